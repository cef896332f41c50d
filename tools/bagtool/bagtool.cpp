// bagtool: reads a DMI bag file and shows what is in it (dump), whether its structure is sound (check)
// and how its space is used (map); repair heals it as a writable open of the store would.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bag_reader.h"
#include "repair_command.h"
#include "bagfile/bag_format.h"
#include "dmi/dmi_attribute.h"
#include "dmi/dmi_group.h"
#include "dmi/dmi_key_index.h"

using Json = nlohmann::ordered_json;
using bagformat::Get32;

namespace {

constexpr uint32_t kDmiSignature = 0x444D4931;
constexpr uint32_t kSecondsPerYear = 360u * 86400u;

std::string Hex(uint64_t v, int width = 8) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", width, static_cast<unsigned long long>(v));
    return text;
}

uint32_t Get16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8); }

// A DMI clock stamp as the calendar date it stands for: the clock counts 360-day years from 1990 and
// takes the day from the day of the year.
std::string StampDate(uint32_t stamp) {
    const int year = 1990 + static_cast<int>(stamp / kSecondsPerYear);
    uint32_t rest = stamp % kSecondsPerYear;
    int yday = static_cast<int>(rest / 86400);
    rest %= 86400;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int lengths[12] = {31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = 0;
    while (month < 11 && yday >= lengths[month]) {
        yday -= lengths[month++];
    }
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02u:%02u:%02u", year, month + 1, yday + 1, rest / 3600,
                  rest / 60 % 60, rest % 60);
    return text;
}

std::string Printable(const uint8_t* text, uint32_t count) {
    std::string out;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t c = text[i];
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            out += escape;
        }
    }
    return out;
}

Json Attribute(const uint8_t* a, uint32_t size) {
    Json j;
    j["id"] = Get32(a + dmiattr::kId);
    const uint32_t type = Get16(a + dmiattr::kDataType);
    j["type"] = type;
    const uint8_t* v = a + dmiattr::kValue;
    const uint32_t valueLength = size - dmiattr::kOverhead;
    if ((type == 1 || type == 3 || type == 5) && valueLength >= 4) {
        j["value"] = static_cast<int32_t>(Get32(v));
    } else if (type == 6 && valueLength >= 8) {
        j["value"] = Hex(static_cast<uint64_t>(Get32(v + 4)) << 32 | Get32(v), 16);
    } else if (type == 8 && valueLength >= 4 && Get32(v) <= valueLength - 4) {
        j["value"] = Printable(v + 4, Get32(v));
    } else {
        std::string bytes;
        for (uint32_t i = 0; i < valueLength; ++i) {
            bytes += (i ? " " : "") + Hex(v[i], 2).substr(2);
        }
        j["bytes"] = bytes;
    }
    return j;
}

Json DecodeRecord(const BagEntry& e, const std::vector<uint8_t>& file) {
    Json r;
    r["key"] = Hex(e.key);
    r["offset"] = e.offset;
    r["length"] = e.length;
    const uint8_t* data = file.data() + e.offset;
    const std::vector<std::string> problems = RecordProblems(e.key, data, e.length);
    if ((e.key & 0xFFFF) == 0xFFFF) {
        r["kind"] = "key index";
        r["class"] = e.key >> 16;
        if (problems.empty()) {
            const uint32_t count = Get32(data);
            r["first"] = Get16(data + dmikey::kFirstKeyValue);
            r["last"] = Get16(data + dmikey::kLastKeyValue);
            Json list = Json::array();
            std::vector<bool> shown(count, false);
            uint32_t keyValue = Get16(data + dmikey::kFirstKeyValue);
            // The list follows the links from the first entry; whatever the links miss comes after it.
            for (uint32_t step = 0; step < count && keyValue != dmikey::kNone; ++step) {
                uint32_t found = count;
                for (uint32_t i = 0; i < count; ++i) {
                    if (Get16(data + dmikey::kHeaderSize + i * dmikey::kEntrySize) == keyValue && !shown[i]) {
                        found = i;
                        break;
                    }
                }
                if (found == count) {
                    break;
                }
                shown[found] = true;
                const uint8_t* en = data + dmikey::kHeaderSize + found * dmikey::kEntrySize;
                list.push_back({{"keyValue", Get16(en)}, {"instance", Get16(en + 2)}, {"next", Get16(en + 4)},
                                {"previous", Get16(en + 6)}});
                keyValue = Get16(en + dmikey::kEntryNext);
            }
            for (uint32_t i = 0; i < count; ++i) {
                if (!shown[i]) {
                    const uint8_t* en = data + dmikey::kHeaderSize + i * dmikey::kEntrySize;
                    list.push_back({{"keyValue", Get16(en)}, {"instance", Get16(en + 2)}, {"next", Get16(en + 4)},
                                    {"previous", Get16(en + 6)}, {"unlinked", true}});
                }
            }
            r["entries"] = list;
        }
    } else {
        r["kind"] = "group";
        r["class"] = e.key >> 16;
        r["instance"] = e.key & 0xFFFF;
        if (e.length >= dmigroup::kHeaderSize) {
            const uint32_t expiry = Get32(data + dmigroup::kExpiry);
            r["expiry"] = expiry == dmigroup::kNeverExpires ? std::string("never")
                          : expiry == 0                     ? std::string("not stamped")
                                                            : StampDate(expiry) + " (" + Hex(expiry) + ")";
            Json attributes = Json::array();
            const uint32_t count = Get32(data + dmigroup::kAttributeCount);
            uint32_t offset = dmigroup::kHeaderSize;
            for (uint32_t i = 0; i < count && e.length - offset >= dmiattr::kOverhead; ++i) {
                const uint32_t size = Get32(data + offset + dmiattr::kRecordLength);
                if (size < dmiattr::kOverhead || size > e.length - offset) {
                    break;
                }
                attributes.push_back(Attribute(data + offset, size));
                offset += size;
            }
            r["attributes"] = attributes;
        }
    }
    if (!problems.empty()) {
        r["problems"] = problems;
    }
    return r;
}

const char* StateName(EntryState s) {
    return s == EntryState::kLive ? "live" : s == EntryState::kFree ? "free" : "empty";
}

Json Dump(const std::string& path, const std::vector<uint8_t>& file, const BagPicture& p) {
    Json j;
    j["file"] = path;
    j["size"] = p.fileSize;
    if (p.headerRead) {
        j["header"] = {{"signature", Hex(p.signature)},
                       {"magic", Hex(p.magic)},
                       {"entriesPerBlock", p.entriesPerBlock},
                       {"firstBlockOffset", p.firstBlockOffset}};
    }
    Json chain = Json::array();
    for (const BagBlock& b : p.blocks) {
        chain.push_back({{"offset", b.offset}, {"next", b.next}});
    }
    j["chain"] = chain;
    Json entries = Json::array();
    Json records = Json::array();
    for (const BagEntry& e : p.entries) {
        entries.push_back({{"block", e.block}, {"slot", e.slot}, {"state", StateName(e.state)}, {"key", Hex(e.key)},
                           {"offset", e.offset}, {"length", e.length}});
        if (e.state == EntryState::kLive && !e.overlapsEarlier && e.offset != 0 && e.offset <= file.size() &&
            e.length <= file.size() - e.offset) {
            records.push_back(DecodeRecord(e, file));
        }
    }
    j["entries"] = entries;
    j["records"] = records;
    j["problems"] = p.problems;
    return j;
}

void PrintDump(const Json& j) {
    std::printf("%s: %llu bytes\n", j["file"].get<std::string>().c_str(), j["size"].get<unsigned long long>());
    if (j.contains("header")) {
        const Json& h = j["header"];
        std::printf("header: signature %s, magic %s, %u entries per block, first block at %u\n",
                    h["signature"].get<std::string>().c_str(), h["magic"].get<std::string>().c_str(),
                    h["entriesPerBlock"].get<unsigned>(), h["firstBlockOffset"].get<unsigned>());
    }
    std::printf("index chain:");
    for (const Json& b : j["chain"]) {
        std::printf(" %u", b["offset"].get<unsigned>());
    }
    std::printf("\nentries:\n");
    for (const Json& e : j["entries"]) {
        std::printf("  %u/%-3u %-5s key %s offset %u length %u\n", e["block"].get<unsigned>(), e["slot"].get<unsigned>(),
                    e["state"].get<std::string>().c_str(), e["key"].get<std::string>().c_str(),
                    e["offset"].get<unsigned>(), e["length"].get<unsigned>());
    }
    std::printf("records:\n");
    for (const Json& r : j["records"]) {
        if (r["kind"] == "group") {
            std::printf("  %s group class %u instance %u, %u bytes at %u, expiry %s\n", r["key"].get<std::string>().c_str(),
                        r["class"].get<unsigned>(), r["instance"].get<unsigned>(), r["length"].get<unsigned>(),
                        r["offset"].get<unsigned>(), r.value("expiry", std::string("-")).c_str());
            for (const Json& a : r.value("attributes", Json::array())) {
                std::printf("    attribute %u type %u: %s\n", a["id"].get<unsigned>(), a["type"].get<unsigned>(),
                            a.contains("value") ? a["value"].dump(-1, ' ', false, Json::error_handler_t::replace).c_str() : ("bytes " + a["bytes"].get<std::string>()).c_str());
            }
        } else {
            std::printf("  %s key index of class %u, %u bytes at %u", r["key"].get<std::string>().c_str(),
                        r["class"].get<unsigned>(), r["length"].get<unsigned>(), r["offset"].get<unsigned>());
            if (r.contains("first")) {
                std::printf(", first %u, last %u\n", r["first"].get<unsigned>(), r["last"].get<unsigned>());
                for (const Json& e : r["entries"]) {
                    std::printf("    key value %u -> instance %u (next %u, previous %u)%s\n", e["keyValue"].get<unsigned>(),
                                e["instance"].get<unsigned>(), e["next"].get<unsigned>(), e["previous"].get<unsigned>(),
                                e.contains("unlinked") ? " not linked" : "");
                }
            } else {
                std::printf("\n");
            }
        }
        for (const Json& why : r.value("problems", Json::array())) {
            std::printf("    problem: %s\n", why.get<std::string>().c_str());
        }
    }
    for (const Json& why : j["problems"]) {
        std::printf("problem: %s\n", why.get<std::string>().c_str());
    }
}

bool Load(const std::string& path, std::vector<uint8_t>* file) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "bagtool: cannot open %s\n", path.c_str());
        return false;
    }
    file->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Reads a DMI bag file; only repair ever changes it."};
    app.require_subcommand(1);
    std::string path;
    bool json = false;
    CLI::App* dump = app.add_subcommand("dump", "header, index chain, every entry and every record");
    CLI::App* check = app.add_subcommand("check", "verify the structure; exit status 1 when a problem is found");
    CLI::App* map = app.add_subcommand("map", "how the file's space is used");
    for (CLI::App* command : {dump, check, map}) {
        command->add_option("FILE", path, "the bag file")->required();
    }
    dump->add_flag("--json", json, "print JSON");
    check->add_flag("--json", json, "print JSON");
    RepairCommand repair;
    AddRepairCommand(&app, &repair);
    CLI11_PARSE(app, argc, argv);
    if (repair.command->parsed()) return RunRepairCommand(repair, kDmiSignature);

    std::vector<uint8_t> file;
    if (!Load(path, &file)) {
        return 2;
    }
    const BagPicture picture = ReadBag(file, kDmiSignature);
    if (dump->parsed()) {
        const Json j = Dump(path, file, picture);
        if (json) {
            std::printf("%s\n", j.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
        } else {
            PrintDump(j);
        }
        return 0;
    }
    if (check->parsed()) {
        if (json) {
            Json j = {{"file", path}, {"ok", picture.problems.empty()}, {"problems", picture.problems}};
            std::printf("%s\n", j.dump(2, ' ', false, Json::error_handler_t::replace).c_str());
        } else if (picture.problems.empty()) {
            std::printf("%s: ok (%zu index blocks, %llu bytes)\n", path.c_str(), picture.blocks.size(),
                        static_cast<unsigned long long>(picture.fileSize));
        } else {
            for (const std::string& why : picture.problems) {
                std::fprintf(stderr, "%s: %s\n", path.c_str(), why.c_str());
            }
        }
        return picture.problems.empty() ? 0 : 1;
    }
    for (const BagRegion& r : SpaceMap(picture)) {
        std::printf("%10llu %10llu  %-11s %s\n", static_cast<unsigned long long>(r.offset),
                    static_cast<unsigned long long>(r.length), r.kind.c_str(), r.detail.c_str());
    }
    return 0;
}
