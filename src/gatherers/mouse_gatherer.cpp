#include "gatherers/mouse_gatherer.h"

#include <windows.h>

#include <cstring>

#include "devices/sinf_library.h"
#include "dmi/bag_file_ref.h"
#include "dmi/dmi_publication.h"
#include "gatherer/event_gate.h"
#include "gatherers/packet_writer.h"

namespace {

// Offsets in the library's record. Words 3 and 5 to 8 are values whose meaning the library keeps to
// itself: they go into the packet unchanged (word 3 is published too).
constexpr size_t kDeviceTypeOffset = 2;
constexpr size_t kSerialPortOffset = 4;
constexpr size_t kWord3Offset = 6;
constexpr size_t kResolutionOffset = 8;
constexpr size_t kWord5Offset = 10;
constexpr size_t kWord6Offset = 12;
constexpr size_t kWord7Offset = 14;
constexpr size_t kWord8Offset = 16;

constexpr size_t kDescriptionOffset = 38;

uint32_t ConvertResolution(uint32_t code) {
    switch (code) {
        case 0:
            return 10;
        case 1:
            return 20;
        case 2:
            return 40;
        case 3:
            return 80;
        default:
            return code;
    }
}

}  // namespace

MouseGatherer::MouseGatherer(SinfLibrary& sinfLibrary, const EventGate& eventGate)
    : Gatherer("MouseData", kPacketID), sinf(sinfLibrary), gate(eventGate) {}

int32_t MouseGatherer::Update() {
    // Nothing to report or a failed fill: the previous facts stay, and the host is told nothing.
    if (sinf.ReadRecord(SinfEntry::GetMouseConfiguration, MouseConfiguration, kRecordSize) !=
        SinfLibrary::RecordResult::Filled) {
        return 1;
    }
    PutU16(MouseConfiguration, kResolutionOffset, ConvertResolution(GetU16(MouseConfiguration, kResolutionOffset)));
    if (DeviceType() == kDriverDescribedType) {
        ReadDriverDescription();
    }
    return 1;
}

void MouseGatherer::ReadDriverDescription() {
    char text[kDescriptionBufferSize] = {};
    GetPrivateProfileStringA("boot.description", "mouse.drv", "1", text, sizeof text, "SYSTEM.INI");
    text[sizeof text - 1] = '\0';
    // "1" is what the profile gives when no driver is named; a description read earlier is worth more.
    if (text[0] != '1') {
        driverDescription.Assign(text);
    }
}

int32_t MouseGatherer::FlagDMIUpdates(uint32_t eventCode, uint32_t, uint32_t* flags) {
    gate.FlagUpdate(eventCode, kUpdateBit, flags);
    return 1;
}

int32_t MouseGatherer::DMIUpdate(uint32_t flags) { return UpdateIfFlagged(flags, kUpdateBit); }

int32_t MouseGatherer::GetDataBufLen() {
    return static_cast<int32_t>((driverDescription.Length() + kFixedPacketLength) & 0xFFFF);
}

int32_t MouseGatherer::FillDataBuf(uint8_t* buffer) {
    if (!buffer) {
        return 0;
    }
    const uint32_t length = static_cast<uint32_t>(GetDataBufLen());
    std::memset(buffer, 0, length);
    PutU32(buffer, 0, length);
    PutU32(buffer, 4, GetUniquePacketID());
    PutU32(buffer, 8, 0);
    PutU16(buffer, 12, GetU16(MouseConfiguration, kDeviceTypeOffset));
    PutU16(buffer, 14, GetU16(MouseConfiguration, kSerialPortOffset));
    PutU16(buffer, 16, GetU16(MouseConfiguration, kWord3Offset));
    PutU16(buffer, 18, GetU16(MouseConfiguration, kResolutionOffset));
    PutU16(buffer, 20, GetU16(MouseConfiguration, kWord5Offset));
    PutU16(buffer, 22, GetU16(MouseConfiguration, kWord6Offset));
    PutU16(buffer, 24, GetU16(MouseConfiguration, kWord7Offset));
    PutU16(buffer, 26, GetU16(MouseConfiguration, kWord8Offset));
    PutU32(buffer, 28, 0);
    PutU16(buffer, 32, 17);
    const char* description = driverDescription.Text();
    PutU16(buffer, 34, description ? kDescriptionOffset : 0);
    PutU16(buffer, 36, 0);
    if (description) {
        // The length was measured for the packet length above, so the copy ends at the packet's end.
        std::memcpy(buffer + kDescriptionOffset, description, length - kDescriptionOffset);
    }
    return 1;
}

uint32_t MouseGatherer::DeviceType() const { return GetU16(MouseConfiguration, kDeviceTypeOffset); }

uint32_t MouseGatherer::SerialPortNumber() const { return GetU16(MouseConfiguration, kSerialPortOffset); }

uint32_t MouseGatherer::Word3() const { return GetU16(MouseConfiguration, kWord3Offset); }

int32_t MouseGatherer::FillDMIInfo(uint32_t eventCode, uint32_t, uint32_t, BagFileRef* bag) {
    if (bag && gate.TakesPartInEvent(eventCode)) {
        PublishMouseGroup(bag->Store(), DeviceType(), SerialPortNumber(), Word3());
    }
    return 1;
}
