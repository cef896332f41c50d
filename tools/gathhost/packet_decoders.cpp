/*
 * Routes a packet to the decoder its ID selects, passing the bytes and length on unchanged; the
 * default's nullptr converts to a JSON null, not a pointer.
 */
#include "packet_decoders.h"

Json DecodePacket(uint32_t packetID, const uint8_t* packet, size_t length) {
    switch (packetID) {
        case 0x10203047:
            return DecodeKeyboardPacket(packet, length);
        case 0x10203046:
            return DecodeVideoPacket(packet, length);
        case 0x1020304A:
            return DecodePortPacket(packet, length);
        case 0x10203048:
            return DecodeMousePacket(packet, length);
        case 0x1020304C:
            return DecodePrinterPacket(packet, length);
        default:
            return nullptr;
    }
}
