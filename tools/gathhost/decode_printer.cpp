#include "gatherer_decoders.h"

// Entries are placed by the header's own entry size and first offset; only entries that lie wholly
// inside the packet are shown, whatever count the header claims.
Json DecodePrinterPacket(const uint8_t* p, size_t n) {
    if (n < 24) {
        return nullptr;
    }
    Json fields;
    fields["packetLength"] = ReadU32(p, n, 0);
    fields["packetId"] = Hex(ReadU32(p, n, 4), 8);
    const uint32_t count = ReadU32(p, n, 12);
    const uint32_t entrySize = ReadU32(p, n, 16);
    const uint32_t firstOffset = ReadU32(p, n, 20);
    fields["printerCount"] = count;
    fields["entrySize"] = entrySize;
    fields["firstOffset"] = firstOffset;
    fields["printers"] = Json::array();
    if (entrySize < 384) {
        return fields;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t entry = firstOffset + i * entrySize;
        if (entry + entrySize > n) {
            break;
        }
        const size_t at = static_cast<size_t>(entry);
        Json printer;
        printer["name"] = OutputText(ReadText(p, n, at + 128, 128));
        printer["port"] = OutputText(ReadText(p, n, at + 256, 128));
        printer["driver"] = OutputText(ReadText(p, n, at, 128));
        fields["printers"].push_back(printer);
    }
    return fields;
}
