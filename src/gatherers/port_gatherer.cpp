#include "gatherers/port_gatherer.h"

PortGatherer::PortGatherer() : Gatherer("IOPorts", kPacketID) {}
