#include "packet_decoders.h"

#include <windows.h>

#include <vector>

namespace {

constexpr size_t kFixedLength = 123;
constexpr size_t kFirstTextField = 68;

constexpr const char* kTextNames[] = {"adapterDescription", "monitorDescription", "text3",
                                      "text4",              "text5",              "chipType"};

// The packet's texts are in the ANSI code page, JSON text is UTF-8: a non-ASCII adapter name would
// otherwise stop the report.
std::string AnsiToUtf8(const std::string& ansi) {
    if (ansi.empty()) {
        return ansi;
    }
    const int count = static_cast<int>(ansi.size());
    std::vector<wchar_t> wide(ansi.size());
    const int characters = MultiByteToWideChar(CP_ACP, 0, ansi.data(), count, wide.data(), count);
    if (characters <= 0) {
        return std::string();
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), characters, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        return std::string();
    }
    std::string utf8(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), characters, &utf8[0], bytes, nullptr, nullptr);
    return utf8;
}

}  // namespace

Json DecodeVideoPacket(const uint8_t* p, size_t n) {
    if (n < kFixedLength) {
        return nullptr;
    }
    Json fields;
    fields["length"] = ReadU32(p, n, 0);
    fields["packetID"] = Hex(ReadU32(p, n, 4), 8);
    fields["version"] = ReadU32(p, n, 8);
    fields["memorySize"] = ReadU32(p, n, 16);
    fields["colorCount"] = ReadU32(p, n, 28);
    fields["horizontalResolution"] = static_cast<int32_t>(ReadU32(p, n, 32));
    fields["horizontalSize"] = static_cast<int32_t>(ReadU32(p, n, 36));
    fields["verticalResolution"] = static_cast<int32_t>(ReadU32(p, n, 40));
    fields["verticalSize"] = static_cast<int32_t>(ReadU32(p, n, 44));
    fields["blockOffset"] = ReadU32(p, n, 48);
    fields["gatherMark"] = Hex(ReadU16(p, n, 66), 4);
    fields["marker"] = ReadU16(p, n, 92);
    Json texts;
    for (size_t i = 0; i < sizeof kTextNames / sizeof kTextNames[0]; ++i) {
        const uint32_t offset = ReadU32(p, n, kFirstTextField + 4 * i);
        Json text;
        text["offset"] = offset;
        // An offset that points outside the packet shows as an empty text rather than a read past it.
        text["text"] = offset < n ? AnsiToUtf8(ReadText(p, n, offset, n - offset)) : std::string();
        texts[kTextNames[i]] = text;
    }
    fields["texts"] = texts;
    return fields;
}
