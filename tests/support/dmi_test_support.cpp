#include "dmi_test_support.h"

#include <gtest/gtest.h>

#include "bag_reader.h"

Bytes IntAttr(uint32_t id, int32_t value, uint16_t type) {
    Bytes b;
    Append32(b, id);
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
    Append32(b, static_cast<uint32_t>(value));
    Append32(b, static_cast<uint32_t>(value >> 32));
    b.push_back(0);
    return b;
}

Bytes StrAttr(uint32_t id, const std::string& text, uint16_t type) {
    Bytes b;
    Append32(b, id);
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
    Bytes b;
    Append32(b, 0x444D4931);
    Append32(b, 0xFE348911);
    Append32(b, 20);
    Append32(b, 16);
    Append32(b, 0);
    for (size_t i = 0; i < 20; ++i) {
        if (i < slots.size()) {
            Append32(b, slots[i].key);
            Append32(b, slots[i].offset);
            Append32(b, static_cast<uint32_t>(slots[i].data.size()));
        } else {
            Append32(b, 0xFFFFFFFF);
            Append32(b, 0);
            Append32(b, 0);
        }
    }
    for (const Placed& p : slots) {
        if (b.size() < p.offset + p.data.size()) {
            b.resize(p.offset + p.data.size(), 0);
        }
        std::copy(p.data.begin(), p.data.end(), b.begin() + p.offset);
    }
    return b;
}

Bytes FreshBagWith(const std::vector<std::pair<uint32_t, Bytes>>& writes) {
    std::vector<Placed> slots;
    uint32_t offset = kFreshBagSize;
    for (const auto& w : writes) {
        slots.push_back({w.first, offset, w.second});
        offset += static_cast<uint32_t>(w.second.size());
    }
    return DmiBagImage(slots);
}

void ExpectSoundBag(const std::string& path) {
    if (!FileExists(path)) {
        return;
    }
    for (const std::string& why : ReadBag(ReadAll(path), 0x444D4931).problems) {
        ADD_FAILURE() << path << ": " << why;
    }
}

void ExpectSoundContents(const std::string& path) {
    if (!FileExists(path)) {
        return;
    }
    for (const std::string& why : ReadBag(ReadAll(path), 0x444D4931).AllProblems()) {
        ADD_FAILURE() << path << ": " << why;
    }
}
