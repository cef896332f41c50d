#include "packet_decoders.h"

// The fixed part ends with the description's offset word; the text itself starts at that offset.
Json DecodeMousePacket(const uint8_t* p, size_t n) {
    if (n < 39) {
        return nullptr;
    }
    Json fields;
    fields["length"] = ReadU32(p, n, 0);
    fields["packetID"] = Hex(ReadU32(p, n, 4), 8);
    fields["deviceType"] = Hex(ReadU16(p, n, 12), 4);
    fields["serialPortNumber"] = ReadU16(p, n, 14);
    fields["word3"] = ReadU16(p, n, 16);
    fields["resolution"] = ReadU16(p, n, 18);
    fields["word5"] = ReadU16(p, n, 20);
    fields["word6"] = ReadU16(p, n, 22);
    fields["word7"] = ReadU16(p, n, 24);
    fields["word8"] = ReadU16(p, n, 26);
    fields["constant32"] = ReadU16(p, n, 32);
    const uint32_t offset = ReadU16(p, n, 34);
    fields["descriptionOffset"] = offset;
    if (offset != 0) {
        fields["driverDescription"] = ReadText(p, n, offset, n);
    }
    return fields;
}
