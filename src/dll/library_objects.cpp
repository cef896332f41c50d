// Everything that lives from load to unload, defined in one translation unit so that it is built in
// this order and destroyed in the reverse order: the gatherers register themselves as they are built,
// which gives them their indexes, and are handed the services they use.
#include "dll/library_objects.h"

#include "devices/hardware_driver.h"
#include "devices/sinf_library.h"
#include "gatherer/event_gate.h"
#include "gatherer/registry.h"
#include "gatherers/keyboard_gatherer.h"
#include "gatherers/mouse_gatherer.h"
#include "gatherers/port_gatherer.h"
#include "gatherers/printer_gatherer.h"
#include "gatherers/video_gatherer.h"
#include "text/resource_strings.h"

namespace {

// Defined first so that it is destroyed last, after every user of the string table.
struct ResourceLibraryRelease {
    ResourceLibraryRelease() = default;
    ResourceLibraryRelease(const ResourceLibraryRelease&) = delete;
    ResourceLibraryRelease& operator=(const ResourceLibraryRelease&) = delete;
    ~ResourceLibraryRelease() { ReleaseResourceLibrary(); }
};

// Constant-initialised on the registry's flag, so it takes no part in the order below.
constexpr EventGate eventGate(gRegistry.refreshFlag);

// The holder is built after the gatherers, yet the port gatherer is handed it now: a reference to a
// static object is good before the object is built, and the gatherer uses it only from its first
// gather on, after load.
extern HardwareDriver hardwareDriver;

ResourceLibraryRelease resourceLibraryRelease;
SinfLibrary sinfLibrary;
KeyboardGatherer keyboardGatherer(sinfLibrary, eventGate);
VideoGatherer videoGatherer(eventGate);
PortGatherer portGatherer(sinfLibrary, hardwareDriver, eventGate);
MouseGatherer mouseGatherer(sinfLibrary, eventGate);
PrinterGatherer printerGatherer;
HardwareDriver hardwareDriver;

}  // namespace

void LeaveCompanionsAtProcessExit() {
    sinfLibrary.LeaveAtProcessExit();
    LeaveResourceLibraryAtProcessExit();
}
