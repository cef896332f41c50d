// gathhost's packet decoders on any bytes: the first byte picks the packet ID (one of the five
// gatherers' or another), the rest is the packet. Nothing may crash or trip a sanitizer, and:
//   - a decoder answers null exactly when the packet is shorter than its layout's fixed part, or the ID
//     is none of ours;
//   - what it answers is JSON of valid UTF-8 (a strict dump throws on anything else) whose length and
//     ID fields are the packet's own words;
//   - the Prometheus exposition of a report holding the packet has only comment lines and samples of
//     the format's grammar, with every label value escaped.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "packet_decoders.h"
#include "prometheus_text.h"

namespace {

void Require(bool ok, int line, const std::string& what = std::string()) {
    if (ok) return;
    std::fprintf(stderr, "packet_decoders_fuzzer: expectation at packet_decoders_fuzzer.cpp:%d failed %s\n", line,
                 what.c_str());
    std::abort();
}
#define REQUIRE(x) Require((x), __LINE__)
#define REQUIRE_WHY(x, why) Require((x), __LINE__, (why))

struct Kind {
    uint32_t id;
    size_t fixed;  // bytes of the fixed part; shorter packets decode to null
    const char* gatherer;
};

const Kind kKinds[] = {
    {0x10203047, 32, "Keyboard"}, {0x10203046, 123, "VideoSubsys"}, {0x1020304A, 296, "IOPorts"},
    {0x10203048, 39, "MouseData"}, {0x1020304C, 24, "PrinterData"}, {0x10203049, 0, "Other"},
};

bool NameChar(char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (!first && c >= '0' && c <= '9');
}

// One sample line: name, optional {label="value",...} with the format's escapes, a space, a value.
bool SampleLine(const std::string& line) {
    size_t i = 0;
    if (line.empty() || !NameChar(line[0], true)) return false;
    while (i < line.size() && NameChar(line[i], i == 0)) ++i;
    if (i < line.size() && line[i] == '{') {
        ++i;
        while (i < line.size() && line[i] != '}') {
            const size_t name = i;
            while (i < line.size() && NameChar(line[i], i == name)) ++i;
            if (i == name || i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') return false;
            i += 2;
            while (i < line.size() && line[i] != '"') {
                if (line[i] == '\\') {
                    if (i + 1 >= line.size() || (line[i + 1] != '\\' && line[i + 1] != '"' && line[i + 1] != 'n'))
                        return false;
                    ++i;
                }
                ++i;
            }
            if (i >= line.size()) return false;
            ++i;  // the closing quote
            if (i < line.size() && line[i] == ',') ++i;
        }
        if (i >= line.size()) return false;
        ++i;
    }
    if (i >= line.size() || line[i] != ' ') return false;
    const std::string value = line.substr(i + 1);
    if (value.empty() || value.find(' ') != std::string::npos) return false;
    char* end = nullptr;
    std::strtod(value.c_str(), &end);
    return *end == '\0';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 16)) return 0;
    const Kind& kind = kKinds[data[0] % (sizeof kKinds / sizeof kKinds[0])];
    const uint8_t* packet = data + 1;
    const size_t length = size - 1;
    const Json fields = DecodePacket(kind.id, packet, length);
    REQUIRE(fields.is_null() == (kind.fixed == 0 || length < kind.fixed));
    if (fields.is_null()) return 0;
    std::string text;
    try {
        text = fields.dump(2);  // strict: invalid UTF-8 throws
    } catch (const std::exception& e) {
        REQUIRE_WHY(false, e.what());
    }
    REQUIRE(Json::parse(text) == fields);
    REQUIRE(fields["packetLength"] == ReadU32(packet, length, 0));
    REQUIRE(fields["packetId"] == Hex(ReadU32(packet, length, 4), 8));

    Json gatherer;
    gatherer["index"] = 0;
    gatherer["name"] = kind.gatherer;
    gatherer["packetId"] = Hex(kind.id, 8);
    gatherer["initResult"] = 1;
    gatherer["updateResult"] = 1;
    gatherer["packetLength"] = length;
    gatherer["packet"] = fields;
    Json report;
    report["gatherers"] = Json::array({gatherer});
    const std::string exposition = PrometheusText(report, ExpositionExtras());
    REQUIRE(!exposition.empty() && exposition.back() == '\n');
    try {
        (void)Json(exposition).dump();  // valid UTF-8 throughout
    } catch (const std::exception& e) {
        REQUIRE_WHY(false, e.what());
    }
    size_t from = 0;
    while (from < exposition.size()) {
        const size_t end = exposition.find('\n', from);
        const std::string line = exposition.substr(from, end - from);
        from = end + 1;
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) continue;
        REQUIRE_WHY(SampleLine(line), line);
    }
    return 0;
}
