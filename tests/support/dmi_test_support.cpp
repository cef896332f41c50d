/*
 * Builds DMI attribute, group and index records as little-endian bytes, sets them into a one-block
 * bag image, and checks bag files on disk. Attribute bytes go into GroupRecord, and finished
 * records go as Placed data into DmiBagImage, either at offsets the test picks or at those
 * FreshBagWith works out. The two exported checks share ExpectSound and differ in whether record
 * contents are judged too.
 */
#include "dmi_test_support.h"

#include <gtest/gtest.h>

// The tool's reader first: its scoped EntryState::kFree is then not taken for a shadow of the image
// builder's kFree.
#include "bag_reader.h"
#include "bag_image.h"

Bytes IntAttr(uint32_t id, int32_t value, uint16_t type) {
    Bytes b;
    Append32(b, id);
    // The length counts the whole attribute, itself included: 4 id + 4 length + 2 type + 4 value +
    // 1 trailing zero = 15.
    Append32(b, 15);
    Append16(b, type);
    Append32(b, static_cast<uint32_t>(value));
    b.push_back(0);
    return b;
}

Bytes Int64Attr(uint32_t id, uint64_t value, uint16_t type) {
    Bytes b;
    Append32(b, id);
    Append32(b, 19);
    Append16(b, type);
    // Low half first, so that the two 32-bit writes form one little-endian 64-bit value:
    // 0x0000000100000002 becomes 02 00 00 00 01 00 00 00.
    Append32(b, static_cast<uint32_t>(value));
    Append32(b, static_cast<uint32_t>(value >> 32));
    b.push_back(0);
    return b;
}

Bytes StrAttr(uint32_t id, const std::string& text, uint16_t type) {
    Bytes b;
    Append32(b, id);
    // 17 is the fixed part: 14 bytes of fields before the text and 3 zeros after it. "COM" gives
    // 20 here and 3 in the text length below.
    Append32(b, static_cast<uint32_t>(text.size() + 17));
    Append16(b, type);
    Append32(b, static_cast<uint32_t>(text.size()));
    b.insert(b.end(), text.begin(), text.end());
    b.insert(b.end(), 3, 0);
    return b;
}

Bytes GroupRecord(uint32_t key, uint32_t expiry, const std::vector<Bytes>& attributes) {
    Bytes b;
    Append32(b, key);
    Append32(b, expiry);
    Append32(b, static_cast<uint32_t>(attributes.size()));
    for (const Bytes& a : attributes) {
        b.insert(b.end(), a.begin(), a.end());
    }
    return b;
}

Bytes IndexRecord(uint16_t first, uint16_t last, const std::vector<IndexEntry>& entries) {
    Bytes b;
    Append32(b, static_cast<uint32_t>(entries.size()));
    Append16(b, first);
    Append16(b, last);
    for (const IndexEntry& e : entries) {
        Append16(b, e.keyValue);
        Append16(b, e.instance);
        Append16(b, e.next);
        Append16(b, e.previous);
    }
    return b;
}

Bytes DmiBagImage(const std::vector<Placed>& slots) {
    BagImage image;
    std::vector<Slot> entries;
    for (const Placed& p : slots) {
        entries.push_back({p.key, p.offset, static_cast<uint32_t>(p.data.size())});
    }
    image.Header(16).Block(16, 0, entries);
    for (const Placed& p : slots) {
        image.Data(p.offset, p.data);
    }
    return image.bytes();
}

Bytes FreshBagWith(const std::vector<std::pair<uint32_t, Bytes>>& writes) {
    std::vector<Placed> slots;
    // 260 is the 16-byte header plus one block of 4 + 12 * 20 bytes, so the first record starts
    // right behind the block; if it has 10 bytes, the next starts at 270.
    uint32_t offset = kFreshBagSize;
    for (const auto& w : writes) {
        slots.push_back({w.first, offset, w.second});
        offset += static_cast<uint32_t>(w.second.size());
    }
    return DmiBagImage(slots);
}

namespace {

// The store's invariants by the tests' own checker first; the reader then adds each record's layout
// (and, when asked, what the records say), which only it knows.
void ExpectSound(const std::string& path, bool contents) {
    // A missing file passes, so a test that requires one has to assert that separately.
    if (!FileExists(path)) {
        return;
    }
    const Bytes file = ReadAll(path);
    std::string why;
    if (!CheckBag(file, 0, kDmiSignature, nullptr, &why)) {
        ADD_FAILURE() << path << ": " << why;
    }
    const BagPicture picture = ReadBag(file, kDmiSignature);
    for (const std::string& problem : contents ? picture.AllProblems() : picture.problems) {
        ADD_FAILURE() << path << ": " << problem;
    }
}

}  // namespace

void ExpectSoundBag(const std::string& path) { ExpectSound(path, false); }

void ExpectSoundContents(const std::string& path) { ExpectSound(path, true); }
