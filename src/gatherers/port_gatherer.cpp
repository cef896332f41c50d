#include "gatherers/port_gatherer.h"

#include <windows.h>

#include <cstdio>
#include <utility>

#include "devices/hardware_driver.h"
#include "devices/sinf_library.h"
#include "dmi/bag_file_ref.h"
#include "dmi/dmi_publication.h"
#include "gatherer/event_gate.h"
#include "gatherers/packet_writer.h"
#include "platform/unique_handle.h"
#include "text/text_string.h"

namespace {

constexpr size_t kCopiedEntries = 4;

enum class PortState { Absent, InUse, Opened };

struct ProbeResult {
    PortState state = PortState::Absent;
    UniqueFile handle;  // open only when state is Opened
};

TextString DeviceName(const char* prefix, int number) {
    return TextString::Concat(TextString(prefix), TextString(number, 0, ' '));
}

// The name is looked up in the DOS device table as it stands, but opened through the device namespace:
// only COM1..COM9 and LPT1..LPT9 are reserved names, so a bare "LPT12" would open a file of that name in
// the current directory instead of the port.
ProbeResult ProbeDevice(const TextString& name) {
    ProbeResult result;
    const char* text = name.Text();
    if (!text) {
        return result;
    }
    char target[512];
    if (QueryDosDeviceA(text, target, sizeof target) == 0) {
        return result;
    }
    char path[64];
    const int length = std::snprintf(path, sizeof path, "\\\\.\\%s", text);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) {
        return result;
    }
    UniqueFile handle(CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) {
        // Access denied and a sharing violation both mean another owner has the port. Any other refusal
        // comes from a port the device table lists but that cannot be opened at all: it is there, but it
        // is no more ours to use than a busy one, so it counts the same way.
        result.state = PortState::InUse;
        return result;
    }
    result.state = PortState::Opened;
    result.handle = std::move(handle);
    return result;
}

}  // namespace

PortGatherer::PortGatherer(SinfLibrary& sinfLibrary, HardwareDriver& driverHolder, const EventGate& eventGate)
    : Gatherer("IOPorts", kPacketID), sinf(sinfLibrary), driver(driverHolder), gate(eventGate) {
    gathered = 0;
}

int32_t PortGatherer::Update() {
    numPhyParPorts = 0;
    numPhySerPorts = 0;
    serPortsFound = 0;
    parPortsFound = 0;

    // Taken through a local so that a failing library cannot leave a half-written count behind.
    uint16_t serialCount = 0;
    uint32_t size = sizeof serialCount;
    static_assert(sizeof serialCount == 2 && sizeof size == 4, "a 16-bit count and a 32-bit size cell holding 2");
    if (sinf.GetNumPhySerPorts(&serialCount, &size) == 0) {
        return 1;
    }
    numPhySerPorts = serialCount;
    numPhyParPorts = static_cast<uint16_t>(driver.parallelPortCount() & 0xFF);

    serPresentMask = 0;
    serAvailMask = 0;
    for (uint16_t& word : reserved) {
        word = 0;
    }
    for (int i = 0; i < kSerialPorts; ++i) {
        ProbeSerialPort(i);
    }
    parPresentMask = 0;
    parAvailMask = 0;
    for (int j = 0; j < kParallelPorts; ++j) {
        ProbeParallelPort(j);
    }
    gathered = 1;
    return 1;
}

void PortGatherer::ProbeSerialPort(int index) {
    portReservedW1[index] = 0;
    portReservedW2[index] = 0;
    portBaudRate[index] = 0;
    portReservedD1[index] = 0;
    portReservedD2[index] = 0;
    const ProbeResult probe = ProbeDevice(DeviceName("COM", index + 1));
    if (probe.state == PortState::Absent) {
        return;
    }
    const uint16_t bit = static_cast<uint16_t>(1u << index);
    serPresentMask |= bit;
    ++serPortsFound;
    if (probe.state != PortState::Opened) {
        return;
    }
    serAvailMask |= bit;
    DCB state = {};
    state.DCBlength = sizeof state;
    if (GetCommState(probe.handle.Get(), &state)) {
        portBaudRate[index] = state.BaudRate;
    }
}

void PortGatherer::ProbeParallelPort(int index) {
    const ProbeResult probe = ProbeDevice(DeviceName("LPT", index + 1));
    if (probe.state == PortState::Absent) {
        return;
    }
    const uint16_t bit = static_cast<uint16_t>(1u << index);
    parPresentMask |= bit;
    ++parPortsFound;
    if (probe.state == PortState::Opened) {
        parAvailMask |= bit;
    }
}

int32_t PortGatherer::FlagDMIUpdates(uint32_t eventCode, uint32_t, uint32_t* flags) {
    gate.FlagUpdate(eventCode, kUpdateBit, flags);
    return 1;
}

int32_t PortGatherer::DMIUpdate(uint32_t flags) { return UpdateIfFlagged(flags, kUpdateBit); }

int32_t PortGatherer::GetDataBufLen() { return gathered ? static_cast<int32_t>(kPacketLength) : 0; }

int32_t PortGatherer::FillDataBuf(uint8_t* buffer) {
    if (!buffer) {
        return 0;
    }
    PutU32(buffer, 0, static_cast<uint32_t>(GetDataBufLen()));
    PutU32(buffer, 4, GetUniquePacketID());
    PutU32(buffer, 8, 0);
    PutU16(buffer, 12, numPhySerPorts);
    PutU16(buffer, 14, serPortsFound);
    PutU16(buffer, 16, serPresentMask);
    PutU16(buffer, 18, serAvailMask);
    for (size_t k = 0; k < 4; ++k) {
        PutU16(buffer, 20 + 2 * k, reserved[k]);
    }
    // Entries 4..15 of the per-port tables are reserved room that no gather fills; the host's bytes there
    // are left as they were.
    for (size_t i = 0; i < kCopiedEntries; ++i) {
        PutU16(buffer, 28 + 2 * i, portReservedW1[i]);
        PutU16(buffer, 60 + 2 * i, portReservedW2[i]);
        PutU32(buffer, 92 + 4 * i, portBaudRate[i]);
        PutU32(buffer, 156 + 4 * i, portReservedD2[i]);
        PutU32(buffer, 220 + 4 * i, portReservedD1[i]);
    }
    PutU16(buffer, 284, numPhyParPorts);
    PutU16(buffer, 286, parPortsFound);
    PutU16(buffer, 288, parPresentMask);
    PutU16(buffer, 290, parAvailMask);
    PutU16(buffer, 292, 0);
    PutU16(buffer, 294, 0);
    return 1;
}

int32_t PortGatherer::FillDMIInfo(uint32_t eventCode, uint32_t, uint32_t, BagFileRef* bag) {
    if (bag && gate.TakesPartInEvent(eventCode)) {
        PublishPortGroups(bag->Store(), NumPhyParPorts(), NumPhySerPorts(), ParPresentMask(), SerPresentMask());
    }
    return 1;
}
