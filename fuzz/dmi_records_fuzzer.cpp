// The DMI record layer through the publications, on records of any bytes. The input is a list of
// records (a byte that picks the key among the published classes' groups and key indexes, a 16-bit
// length, the bytes), written into a fresh store in memory; then the keyboard, video and mouse
// publications run over them with facts taken from a hash of the input, as a host's calls would load
// and rewrite those records. Nothing may crash, hang or trip a sanitizer, and afterwards:
//   - the store is sound (tests/support CheckBag);
//   - each published group is a well-formed record holding every published attribute with the
//     published value (older attributes that the publication does not set may stay, and so does an
//     attribute that the loaded record stored twice: the value is the first one's);
//   - the video class's key index is a well-formed record that lists the published instance.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "../tests/support/bag_image.h"
#include "nlohmann/json.hpp"
#include "bag_reader.h"
#include "bagfile/bag_file.h"
#include "bagfile/crash_bag_env.h"
#include "dmi/dmi_key_index.h"
#include "dmi/dmi_publication.h"

namespace {

void Require(bool ok, int line, const std::string& what = std::string()) {
    if (ok) return;
    std::fprintf(stderr, "dmi_records_fuzzer: expectation at dmi_records_fuzzer.cpp:%d failed %s\n", line,
                 what.c_str());
    std::abort();
}
#define REQUIRE(x) Require((x), __LINE__)
#define REQUIRE_WHY(x, why) Require((x), __LINE__, (why))

const char kPath[] = "bag";

// The records the three publications load, their neighbours and another class's.
const uint32_t kKeys[] = {0x001D0001, 0x001DFFFF, 0x00140001, 0x0014FFFF, 0x001C0001, 0x001CFFFF,
                          0x00140002, 0x001D0002, 0x000B0001, 0x000CFFFF};

const char* const kDescriptions[] = {"Enhanced", "", "PC/AT", "101/102-key keyboard with a long description"};

using Json = nlohmann::json;
using Published = std::map<uint32_t, Json>;

std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// The attributes of a well-formed group record by id, each as its value: a number for the integer
// types, a string for a display string, null for any other type.
std::map<uint32_t, Json> Attributes(const uint8_t* record, uint32_t length) {
    std::map<uint32_t, Json> out;
    const uint32_t count = Load32(record + 8);
    uint32_t at = 12;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* a = record + at;
        const uint32_t size = Load32(a + 4), type = Load16(a + 8);
        Json value;
        if ((type == 1 || type == 3 || type == 5) && size >= 15) {
            value = static_cast<int32_t>(Load32(a + 10));
        } else if (type == 8 && size >= 14 && Load32(a + 10) <= size - 14) {
            value = std::string(reinterpret_cast<const char*>(a + 14), Load32(a + 10));
        }
        out.emplace(Load32(a), value);  // the first of an id stored twice, which a reader finds
        at += size;
    }
    (void)length;
    return out;
}

void RequireGroup(const Bytes& file, const BagPicture& picture, uint32_t key, const Published& want) {
    const BagEntry* entry = nullptr;
    for (const BagEntry& e : picture.entries) {
        if (e.state == EntryState::kLive && e.key == key) entry = &e;
    }
    REQUIRE_WHY(entry != nullptr, Hex(key) + " was not published");
    // An attribute that a loaded record stored twice stays so: the publication sets the first.
    for (const std::string& why : RecordProblems(key, file.data() + entry->offset, entry->length)) {
        REQUIRE_WHY(why.find(" stored twice") != std::string::npos, Hex(key) + ": " + why);
    }
    std::map<uint32_t, Json> held = Attributes(file.data() + entry->offset, entry->length);
    for (const auto& [id, value] : want) {
        REQUIRE_WHY(held.count(id) != 0, Hex(key) + " lacks attribute " + std::to_string(id));
        REQUIRE_WHY(held[id] == value, Hex(key) + " attribute " + std::to_string(id) + " holds " + held[id].dump() +
                                           ", published " + value.dump());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    CrashBagEnv env;
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
    {
        BagFile store(kPath, 0, kDmiSignature, 20, 0xFFFFFFFF, 0, 1, &env);
        size_t at = 0;
        while (at + 3 <= size) {
            const uint32_t key = kKeys[data[at] % (sizeof kKeys / sizeof kKeys[0])];
            size_t length = data[at + 1] | static_cast<size_t>(data[at + 2]) << 8;
            at += 3;
            length = std::min(length, size - at);
            REQUIRE(store.Write(key, data + at, static_cast<uint32_t>(length)) == 1);
            at += length;
        }
    }

    const char* description = kDescriptions[hash % 4];
    const uint64_t memoryBytes = static_cast<uint64_t>(hash) * (hash >> 7 & 0xFFFF);
    const uint32_t colorCount = 1u << (hash >> 3 & 31);
    const uint32_t vertical = hash >> 8 & 0xFFF, horizontal = hash >> 12 & 0xFFF;
    const uint32_t deviceType = hash >> 20 & 7, port = hash >> 23 & 0x1F, word3 = hash >> 5;
    {
        BagFile store(kPath, 0, kDmiSignature, 20, 0xFFFFFFFF, 0, 1, &env);
        PublishKeyboardDescription(&store, description);
        PublishVideoGroup(&store, memoryBytes, colorCount, vertical, horizontal);
        PublishMouseGroup(&store, deviceType, port, word3);
    }

    const Bytes* file = env.Find(kPath);
    REQUIRE(file != nullptr);
    std::map<uint32_t, Bytes> records;
    std::string why;
    REQUIRE_WHY(CheckBag(*file, 0, kDmiSignature, &records, &why), why);
    // Records that no publication touched keep whatever layout they came with; the store's structure
    // is CheckBag's, and the published records' own layout is checked below.
    const BagPicture picture = ReadBag(*file, kDmiSignature);

    RequireGroup(*file, picture, 0x001D0001, {{1, description}, {2, description}, {3, -1}, {4, -1}, {5, -1}});
    const uint64_t kilobytes = memoryBytes >> 10;
    RequireGroup(*file, picture, 0x00140001,
                 {{1, 1}, {2, 7}, {3, 0xFFFF}, {4, -1}, {5, -1}, {6, -1},
                  {7, static_cast<int32_t>(kilobytes > 0x7FFFFFFF ? 0x7FFFFFFF : kilobytes)}, {8, -1}, {9, -1},
                  {10, static_cast<int32_t>(vertical)}, {11, static_cast<int32_t>(horizontal)},
                  {12, static_cast<int32_t>(BitsPerPixel(colorCount))}, {13, 0}, {14, 0}, {15, -1}, {16, -1}, {17, -1}});
    const std::string port_text = (deviceType & 0xFFFF) == 2 ? "COM" + std::to_string(port) : "";
    RequireGroup(*file, picture, 0x001C0001,
                 {{1, MouseDmiType(deviceType)}, {2, -1}, {3, static_cast<int32_t>(word3 & 0xFFFF)}, {4, port_text},
                  {5, ""}, {6, ""}, {7, -1}, {8, -1}});

    const auto index = records.find(0x0014FFFF);
    REQUIRE_WHY(index != records.end(), "the video key index is missing");
    const Bytes& image = index->second;
    REQUIRE(image.size() >= dmikey::kHeaderSize);
    const uint32_t count = Load32(image.data());
    REQUIRE(static_cast<uint64_t>(count) * dmikey::kEntrySize + dmikey::kHeaderSize == image.size());
    bool listed = false;
    // The key value comes from the group's key attribute as the loaded record had it; the instance is
    // the published one.
    for (uint32_t i = 0; i < count; ++i) listed = listed || Load16(image.data() + 8 + 8 * i + 2) == 1;
    std::string entries;
    for (uint32_t i = 0; i < count; ++i) {
        entries += " " + std::to_string(Load16(image.data() + 8 + 8 * i)) + "->" + std::to_string(Load16(image.data() + 10 + 8 * i));
    }
    REQUIRE_WHY(listed, "the video key index does not list instance 1:" + entries);
    return 0;
}
