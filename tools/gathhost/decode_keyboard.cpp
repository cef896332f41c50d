#include "packet_decoders.h"

Json DecodeKeyboardPacket(const uint8_t* p, size_t n) {
    if (n < 32) {
        return nullptr;
    }
    Json fields;
    fields["length"] = ReadU32(p, n, 0);
    fields["packetID"] = Hex(ReadU32(p, n, 4), 8);
    fields["keyboardType"] = Hex(ReadU16(p, n, 12), 4);
    fields["shortText"] = ReadText(p, n, 14, 3);
    fields["longText"] = ReadText(p, n, 17, 5);
    fields["value1"] = ReadU16(p, n, 22);
    fields["value2"] = ReadU16(p, n, 24);
    fields["value3"] = ReadU16(p, n, 26);
    return fields;
}
