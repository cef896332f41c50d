#include "gatherer_decoders.h"

// Beside the keyboard type, the library's record carries the active layout's country and language
// and three counts of the keyboard, in this order.
Json DecodeKeyboardPacket(const uint8_t* p, size_t n) {
    if (n < 32) {
        return nullptr;
    }
    Json fields;
    fields["packetLength"] = ReadU32(p, n, 0);
    fields["packetId"] = Hex(ReadU32(p, n, 4), 8);
    fields["keyboardType"] = Hex(ReadU16(p, n, 12), 4);
    fields["layoutCountry"] = OutputText(ReadText(p, n, 14, 3));
    fields["layoutLanguage"] = OutputText(ReadText(p, n, 17, 5));
    fields["functionKeys"] = ReadU16(p, n, 22);
    fields["keyboardSubtype"] = ReadU16(p, n, 24);
    fields["repeatDelaySetting"] = ReadU16(p, n, 26);
    return fields;
}
