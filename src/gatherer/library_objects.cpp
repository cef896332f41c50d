// Everything that lives from load to unload, defined in one translation unit so that it is built in
// this order and destroyed in the reverse order: the gatherers register themselves as they are built,
// which gives them their indexes.
#include "gatherers/hardware_driver.h"
#include "gatherers/keyboard_gatherer.h"
#include "gatherers/mouse_gatherer.h"
#include "gatherers/port_gatherer.h"
#include "gatherers/printer_gatherer.h"
#include "gatherers/video_gatherer.h"
#include "sinf/sinf_library.h"
#include "text/resource_strings.h"

namespace {

// Defined first so that it is destroyed last, after every user of the string table.
struct ResourceLibraryRelease {
    ResourceLibraryRelease() = default;
    ResourceLibraryRelease(const ResourceLibraryRelease&) = delete;
    ResourceLibraryRelease& operator=(const ResourceLibraryRelease&) = delete;
    ~ResourceLibraryRelease() { ReleaseResourceLibrary(); }
};

ResourceLibraryRelease resourceLibraryRelease;
SinfLibrary sinfLibrary;
KeyboardGatherer keyboardGatherer;
VideoGatherer videoGatherer;
PortGatherer portGatherer;
MouseGatherer mouseGatherer;
PrinterGatherer printerGatherer;
HardwareDriver hardwareDriver;

}  // namespace

SinfLibrary& Sinf() { return sinfLibrary; }
HardwareDriver& Driver() { return hardwareDriver; }
