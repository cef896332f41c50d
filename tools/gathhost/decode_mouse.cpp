#include "gatherer_decoders.h"

namespace {

Json DeviceTypeName(uint32_t type) {
    switch (type) {
        case 0:
            return "none";
        case 1:
            return "bus";
        case 2:
            return "serial";
        case 3:
        case 5:
            return "other";
        case 4:
            return "auxiliary port";
        case 0xFFFE:
            return "named by SYSTEM.INI";
        default:
            return nullptr;
    }
}

}  // namespace

// The fixed part ends with the description's offset word; the text itself starts at that offset.
Json DecodeMousePacket(const uint8_t* p, size_t n) {
    if (n < 39) {
        return nullptr;
    }
    const uint32_t type = ReadU16(p, n, 12);
    const uint32_t port = ReadU16(p, n, 14);
    Json fields;
    fields["packetLength"] = ReadU32(p, n, 0);
    fields["packetId"] = Hex(ReadU32(p, n, 4), 8);
    fields["deviceType"] = Hex(type, 4);
    fields["deviceTypeName"] = DeviceTypeName(type);
    fields["serialPortNumber"] = port;
    fields["serialPort"] = type == 2 ? Json("COM" + std::to_string(port)) : Json(nullptr);
    fields["buttons"] = ReadU16(p, n, 16);
    fields["resolutionCountsPerUnit"] = ReadU16(p, n, 18);
    fields["pointerSpeed"] = ReadU16(p, n, 20);
    fields["doubleClickTimeMs"] = ReadU16(p, n, 22);
    fields["wheelPresent"] = ReadU16(p, n, 24) != 0;
    fields["buttonsSwapped"] = ReadU16(p, n, 26) != 0;
    const uint32_t offset = ReadU16(p, n, 34);
    fields["descriptionOffset"] = offset;
    fields["driverDescription"] = offset != 0 ? Json(OutputText(ReadText(p, n, offset, n))) : Json(nullptr);
    return fields;
}
