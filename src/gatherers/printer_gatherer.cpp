#include "gatherers/printer_gatherer.h"

PrinterGatherer::PrinterGatherer() : Gatherer("PrinterData", kPacketID) {}
