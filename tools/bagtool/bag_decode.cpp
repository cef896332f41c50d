/*
 * Reads a bag file into memory and turns its records into JSON. LoadBagFile supplies the bytes,
 * and DecodeRecord takes one entry whose place in them is already known. The low half of the
 * entry's key picks the path: 0xFFFF leads to the key index decoder, any other value to the group
 * decoder, which cuts the record into attributes and hands each to DecodeAttribute. Lengths found
 * inside a group are checked before they are used, and a damaged record gives as much as could be
 * read, together with a list of its problems. DecodedGroups does this for the live groups of a
 * whole picture.
 */
#include "bag_decode.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>

#include "bagfile/bag_format.h"
#include "dmi/dmi_attribute.h"
#include "dmi/dmi_group.h"
#include "dmi/dmi_key_index.h"
#include "dmi_names.h"
#include "le_bytes.h"

#ifdef _WIN32
#include "../common/ansi_text.h"
#endif

namespace {

// 31,104,000 seconds. A 32-bit stamp holds 138 such years and a bit, so the years run from 1990 to
// 2128.
constexpr uint32_t kSecondsPerYear = 360u * 86400u;

// A DMI clock stamp as the calendar date it stands for: the clock counts 360-day years from 1990 and
// takes the day from the day of the year.
std::string StampDate(uint32_t stamp) {
    // For example, 67309261 is two clock years, 59 days and 3661 seconds. The year is 1992, a leap
    // year; day 59 less the 31 of January leaves 28, which is below 29, so the result is
    // 1992-02-29 01:01:01. The day of the year is at most 359, so the last days of December never
    // appear.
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

std::string Escaped(uint8_t c) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\x%02X", c);
    return escape;
}

}  // namespace

// width counts the digits after 0x and is a minimum: Hex(0x1F, 4) gives 0x001F, while a value that
// needs more digits gets them.
std::string Hex(uint64_t v, int width) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", width, static_cast<unsigned long long>(v));
    return text;
}

// On success file holds exactly the bytes read; on failure error says why and the content of file
// is not to be used. An empty file succeeds with an empty vector.
bool LoadBagFile(const std::string& path, std::vector<uint8_t>* file, std::string* error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        *error = "cannot open " + path + ": no such file";
        return false;
    }
    if (fs::is_directory(status)) {
        *error = path + " is a directory, not a bag file";
        return false;
    }
    // Checked before the file is opened, since opening or reading a pipe could wait without end.
    if (!fs::is_regular_file(status)) {
        *error = path + " is not a regular file (a device or a pipe), not a bag file";
        return false;
    }
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) {
        *error = "cannot tell the size of " + path + ": " + ec.message();
        return false;
    }
    // Must come before the buffer is allocated, because the size of the file decides how much
    // memory that takes.
    if (size > kLargestReadable) {
        *error = path + " is " + std::to_string(size) + " bytes, more than the " +
                 std::to_string(kLargestReadable >> 20) + " MiB a bag file reader takes";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open " + path + " for reading";
        return false;
    }
    file->assign(static_cast<size_t>(size), 0);
    // A file that became shorter since its size was taken fails here, and the message gives the
    // count that did arrive.
    if (size != 0 && !in.read(reinterpret_cast<char*>(file->data()), static_cast<std::streamsize>(size))) {
        *error = "cannot read " + path + " (read " + std::to_string(in.gcount()) + " of " + std::to_string(size) +
                 " bytes)";
        return false;
    }
    return true;
}

// The backslash is escaped as well, so a \x in the output always starts an escape: a\b becomes
// a\x5Cb. On Windows the text is first converted from the ANSI code page; elsewhere each byte
// outside printable ASCII is escaped, so 0xE9 shows as \xE9.
std::string DisplayText(const uint8_t* text, uint32_t count) {
    std::string out;
#ifdef _WIN32
    const std::string utf8 = tool::AnsiToUtf8(std::string(reinterpret_cast<const char*>(text), count));
    for (char ch : utf8) {
        const uint8_t c = static_cast<uint8_t>(ch);
        // The bytes of a multi-byte UTF-8 character are all 0x80 or above, so none matches these
        // tests and the character stays whole.
        out += c < 0x20 || c == 0x7F || c == '\\' ? Escaped(c) : std::string(1, ch);
    }
#else
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t c = text[i];
        out += c >= 0x20 && c < 0x7F && c != '\\' ? std::string(1, static_cast<char>(c)) : Escaped(c);
    }
#endif
    return out;
}

// size is the whole attribute record and must be at least kOverhead, or valueLength wraps round;
// DecodeGroup checks this before calling. A value too short for its type, or of a type not handled
// here, is listed as plain bytes.
Json DecodeAttribute(uint32_t groupClass, const uint8_t* a, uint32_t size) {
    Json j;
    const uint32_t id = Load32(a + dmiattr::kId);
    j["id"] = id;
    j["name"] = DmiAttributeLabel(groupClass, id);
    const uint32_t type = Load16(a + dmiattr::kDataType);
    j["type"] = type;
    const uint8_t* v = a + dmiattr::kValue;
    const uint32_t valueLength = size - dmiattr::kOverhead;
    if ((type == 1 || type == 3 || type == 5) && valueLength >= 4) {
        const int32_t value = static_cast<int32_t>(Load32(v));
        j["value"] = value;
        if (const char* name = DmiValueName(groupClass, id, value)) {
            j["valueName"] = name;
        }
    } else if (type == 6 && valueLength >= 8) {
        // The low word is stored first: the words 2 and 1 give 0x0000000100000002.
        j["value"] = Hex(static_cast<uint64_t>(Load32(v + 4)) << 32 | Load32(v), 16);
    } else if (type == 8 && valueLength >= 4 && Load32(v) <= valueLength - 4) {
        // The text's own length comes first. It is compared with valueLength - 4 rather than
        // having 4 added to it, which could overflow for a huge length.
        j["value"] = DisplayText(v + 4, Load32(v));
    } else {
        std::string bytes;
        for (uint32_t i = 0; i < valueLength; ++i) {
            bytes += (i ? " " : "") + Hex(v[i], 2).substr(2);
        }
        j["bytes"] = bytes;
    }
    const std::string unit = DmiAttributeUnit(groupClass, id);
    if (!unit.empty()) {
        j["unit"] = unit;
    }
    return j;
}

namespace {

// One entry of a key index record as the dump lists it.
Json KeyIndexEntry(const uint8_t* en) {
    return {{"keyValue", Load16(en)}, {"instance", Load16(en + 2)}, {"next", Load16(en + 4)},
            {"previous", Load16(en + 6)}};
}

}  // namespace

// The links are followed through a table of where each key value stands (the first entry not yet
// listed comes first, as the chain would reach it), so that an index of n entries costs n steps, never
// a scan of the record per link.
void ForEachKeyIndexEntry(const uint8_t* data, const std::function<void(const Json&)>& visit) {
    // The caller makes sure that count entries lie within the record; DecodeKeyIndex does so by
    // asking RecordProblems first. Each entry is visited exactly once.
    const uint32_t count = Load32(data);
    constexpr uint32_t kNotListed = 0xFFFFFFFFu;
    std::vector<uint32_t> firstWith(0x10000, kNotListed);
    std::vector<uint32_t> nextWith(count, kNotListed);
    // Runs from the back so that each list starts with its lowest entry. With key values 5, 7, 5
    // the list for 5 is entry 0, then entry 2.
    for (uint32_t i = count; i-- > 0;) {
        const uint32_t keyValue = Load16(data + dmikey::kHeaderSize + i * dmikey::kEntrySize);
        nextWith[i] = firstWith[keyValue];
        firstWith[keyValue] = i;
    }
    std::vector<bool> shown(count, false);
    uint32_t keyValue = Load16(data + dmikey::kFirstKeyValue);
    for (uint32_t step = 0; step < count && keyValue != dmikey::kNone; ++step) {
        const uint32_t found = firstWith[keyValue];
        if (found == kNotListed) {
            break;
        }
        // Taking the entry off its list means links that form a loop run out of entries instead of
        // repeating them.
        firstWith[keyValue] = nextWith[found];
        shown[found] = true;
        const uint8_t* en = data + dmikey::kHeaderSize + found * dmikey::kEntrySize;
        visit(KeyIndexEntry(en));
        keyValue = Load16(en + dmikey::kEntryNext);
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (!shown[i]) {
            Json entry = KeyIndexEntry(data + dmikey::kHeaderSize + i * dmikey::kEntrySize);
            entry["unlinked"] = true;
            visit(entry);
        }
    }
}

namespace {

// The entries of a sound key index record: the list follows the links from the first entry; whatever
// the links miss comes after it.
Json KeyIndexEntries(const uint8_t* data) {
    Json list = Json::array();
    ForEachKeyIndexEntry(data, [&list](const Json& entry) { list.push_back(entry); });
    return list;
}

void DecodeKeyIndex(const BagEntry& e, const uint8_t* data, Json& r, bool withIndexEntries) {
    r["kind"] = "key index";
    if (RecordProblems(e.key, data, e.length).empty()) {
        r["first"] = Load16(data + dmikey::kFirstKeyValue);
        r["last"] = Load16(data + dmikey::kLastKeyValue);
        // Null tells the reader that the entries were left out on request; for an unsound record
        // the field is missing altogether.
        r["entries"] = withIndexEntries ? KeyIndexEntries(data) : Json(nullptr);
    }
}

void DecodeGroup(const BagEntry& e, const uint8_t* data, uint32_t groupClass, Json& r) {
    r["kind"] = "group";
    r["instance"] = e.key & 0xFFFF;
    if (e.length < dmigroup::kHeaderSize) {
        return;
    }
    const uint32_t expiry = Load32(data + dmigroup::kExpiry);
    // The two special values are tested first, since 0 would otherwise print as 1 January 1990.
    r["expiry"] = expiry == dmigroup::kNeverExpires ? std::string("never")
                  : expiry == 0                     ? std::string("not stamped")
                                                    : StampDate(expiry) + " (" + Hex(expiry) + ")";
    Json attributes = Json::array();
    const uint32_t count = Load32(data + dmigroup::kAttributeCount);
    uint32_t offset = dmigroup::kHeaderSize;
    // The count is only an upper limit. offset never passes e.length, so the subtraction cannot
    // wrap.
    for (uint32_t i = 0; i < count && e.length - offset >= dmiattr::kOverhead; ++i) {
        const uint32_t size = Load32(data + offset + dmiattr::kRecordLength);
        // A bad length hides where the next attribute starts, so the walk ends here and keeps the
        // attributes already decoded.
        if (size < dmiattr::kOverhead || size > e.length - offset) {
            break;
        }
        attributes.push_back(DecodeAttribute(groupClass, data + offset, size));
        offset += size;
    }
    r["attributes"] = attributes;
}

}  // namespace

// e.offset and e.length must lie within file; this is not checked here, and DecodedGroups filters
// its entries for it.
Json DecodeRecord(const BagEntry& e, const std::vector<uint8_t>& file, bool withIndexEntries) {
    Json r;
    r["key"] = Hex(e.key);
    r["offset"] = e.offset;
    r["length"] = e.length;
    const uint8_t* data = file.data() + e.offset;
    std::vector<std::string> problems = RecordProblems(e.key, data, e.length);
    for (const std::string& why : RecordContentProblems(e.key, data, e.length)) {
        problems.push_back(why);
    }
    const uint32_t groupClass = e.key >> 16;
    r["class"] = groupClass;
    r["className"] = DmiClassLabel(groupClass);
    // Key 0x0002FFFF is the key index of class 2, and 0x00020001 is instance 1 of that class.
    if ((e.key & 0xFFFF) == 0xFFFF) {
        DecodeKeyIndex(e, data, r, withIndexEntries);
    } else {
        DecodeGroup(e, data, groupClass, r);
    }
    if (!problems.empty()) {
        r["problems"] = problems;
    }
    return r;
}

std::map<GroupKey, Json> DecodedGroups(const std::vector<uint8_t>& file, const BagPicture& picture) {
    std::map<GroupKey, Json> groups;
    for (const BagEntry& e : picture.entries) {
        // The offset is compared with the file size first, so the subtraction cannot wrap. In a
        // file of 1000 bytes, an entry at 900 with length 200 is skipped, as 200 is more than the
        // 100 left.
        if (e.state != EntryState::kLive || e.overlapsEarlier || e.offset == 0 || e.offset > file.size() ||
            e.length > file.size() - e.offset || (e.key & 0xFFFF) == 0xFFFF) {
            continue;
        }
        // emplace keeps what is there, so the first of two live entries with the same key wins.
        groups.emplace(GroupKey{e.key >> 16, e.key & 0xFFFF}, DecodeRecord(e, file));
    }
    return groups;
}
