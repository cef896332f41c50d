#include "gatherers/mouse_gatherer.h"

MouseGatherer::MouseGatherer() : Gatherer("MouseData", kPacketID) {}
