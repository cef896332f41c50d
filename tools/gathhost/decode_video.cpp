#include "gatherer_decoders.h"

namespace {

constexpr size_t kFixedLength = 123;
constexpr size_t kFirstTextField = 68;
constexpr uint32_t kSaturated = 0xFFFFFFFFu;

// Texts 3 to 5 are the string table's default adapter and monitor texts.
constexpr const char* kTextNames[] = {"adapterDescription", "monitorDescription", "defaultAdapterText",
                                      "defaultMonitorText", "secondDefaultMonitorText", "chipType"};

}  // namespace

Json DecodeVideoPacket(const uint8_t* p, size_t n) {
    if (n < kFixedLength) {
        return nullptr;
    }
    const uint32_t memory = ReadU32(p, n, 16);
    Json fields;
    fields["packetLength"] = ReadU32(p, n, 0);
    fields["packetId"] = Hex(ReadU32(p, n, 4), 8);
    fields["packetVersion"] = ReadU32(p, n, 8);
    fields["memoryBytes"] = memory;
    // The word saturates for adapters of 4 GB and more; the DMI group holds the full size.
    fields["memoryAtLeast4GB"] = memory == kSaturated;
    fields["colorCount"] = ReadU32(p, n, 28);
    fields["horizontalResolutionPx"] = static_cast<int32_t>(ReadU32(p, n, 32));
    fields["horizontalSizeMm"] = static_cast<int32_t>(ReadU32(p, n, 36));
    fields["verticalResolutionPx"] = static_cast<int32_t>(ReadU32(p, n, 40));
    fields["verticalSizeMm"] = static_cast<int32_t>(ReadU32(p, n, 44));
    fields["gatherMark"] = Hex(ReadU16(p, n, 66), 4);
    Json offsets = Json::array();
    for (size_t i = 0; i < sizeof kTextNames / sizeof kTextNames[0]; ++i) {
        const uint32_t offset = ReadU32(p, n, kFirstTextField + 4 * i);
        offsets.push_back(offset);
        // An offset that points outside the packet shows as an empty text rather than a read past it.
        fields[kTextNames[i]] = offset < n ? OutputText(ReadText(p, n, offset, n - offset)) : std::string();
    }
    fields["textOffsets"] = offsets;
    return fields;
}
