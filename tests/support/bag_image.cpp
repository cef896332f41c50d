/*
 * Builds bag file images for tests and checks the structure of finished ones. The building calls
 * grow a byte vector as needed, write 32-bit fields into it and return the image, so they can be
 * chained in one expression. CheckBag walks the same layout from the reading side: a 16-byte
 * header at a base offset, then a chain of blocks whose entries point at data extents, with all
 * offsets counted from the start of the file.
 */
#include "bag_image.h"

#include <algorithm>
#include <set>

namespace {

bool Fail(std::string* why, const std::string& what) {
    if (why != nullptr) *why = what;
    return false;
}

}  // namespace

// Grows with zeros and never shrinks, so parts can be put in any order.
void BagImage::Reach(uint32_t end) {
    if (bytes_.size() < end) bytes_.resize(end, 0);
}

BagImage& BagImage::Put(uint32_t at, uint32_t value) {
    Reach(at + 4);
    Put32(bytes_, at, value);
    return *this;
}

// Takes any values, so a damaged header can be made. The entries argument does not change n_,
// which still decides how many slots Block writes.
BagImage& BagImage::RawHeader(uint32_t signature, uint32_t magic, uint32_t entries, uint32_t firstBlock) {
    return Put(base_, signature).Put(base_ + 4, magic).Put(base_ + 8, entries).Put(base_ + 12, firstBlock);
}

BagImage& BagImage::Header(uint32_t firstBlock) { return RawHeader(signature_, 0xFE348911, n_, firstBlock); }

// Slots not given are written as free, and those beyond n_ are ignored. In a block at 16, slot 1
// has its key at 32, offset at 36 and length at 40.
BagImage& BagImage::Block(uint32_t at, uint32_t next, const std::vector<Slot>& slots) {
    Put(at, next);
    for (uint32_t i = 0; i < n_; ++i) {
        Slot s = i < slots.size() ? slots[i] : Slot{kFree, 0, 0};
        Put(at + 4 + 12 * i, s.key).Put(at + 8 + 12 * i, s.offset).Put(at + 12 + 12 * i, s.length);
    }
    return *this;
}

BagImage& BagImage::Data(uint32_t at, const Bytes& data) {
    Reach(at + static_cast<uint32_t>(data.size()));
    std::copy(data.begin(), data.end(), bytes_.begin() + at);
    return *this;
}

// Sets the exact size, so it can also cut off what was put earlier; a later Put or Data may grow
// the image again.
BagImage& BagImage::Size(uint32_t size) {
    bytes_.resize(size, 0);
    return *this;
}

Bytes FreshDmiImage() { return BagImage().Header(16).Block(16, 0).bytes(); }

// The same length and seed give the same bytes. Bits 16 to 23 are used because the low bits of
// such a generator repeat quickly.
Bytes Pattern(uint32_t length, uint32_t seed) {
    Bytes b(length);
    uint32_t x = seed * 2654435761u + 12345;
    for (uint32_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345;
        b[i] = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

// On failure records is left alone and why, if given, gets the first problem found.
bool CheckBag(const Bytes& file, uint32_t base, uint32_t signature, std::map<uint32_t, Bytes>* records,
              std::string* why) {
    // Sums are done in 64 bits, since offset 0xFFFFFFF0 plus length 0x20 would wrap to 0x10 in 32
    // and pass the bounds check.
    const uint64_t size = file.size();
    if (size < uint64_t{base} + 16) return Fail(why, "no header");
    if (Load32(file.data() + base) != signature || Load32(file.data() + base + 4) != 0xFE348911) {
        return Fail(why, "bad header");
    }
    const uint64_t n = Load32(file.data() + base + 8);
    const uint64_t blockSize = 4 + 12 * n;
    if (n == 0 || blockSize > 0xFFFFFFFF) return Fail(why, "bad entries per block");
    const uint64_t low = uint64_t{base} + 16;
    std::vector<std::pair<uint64_t, uint64_t>> regions;  // [start, end)
    std::set<uint64_t> seen;
    std::map<uint32_t, Bytes> found;
    uint64_t block = Load32(file.data() + base + 12);
    if (block == 0) return Fail(why, "no first block");
    while (block != 0) {
        if (block < low || block + blockSize > size) return Fail(why, "block outside the file");
        // Without this a chain that points back to an earlier block would never end.
        if (!seen.insert(block).second) return Fail(why, "chain loops");
        regions.emplace_back(block, block + blockSize);
        for (uint64_t i = 0; i < n; ++i) {
            uint64_t e = block + 4 + 12 * i;
            const uint8_t* entry = file.data() + e;
            uint32_t key = Load32(entry), offset = Load32(entry + 4), length = Load32(entry + 8);
            if (key == kFree && offset == 0) {
                if (length != 0) return Fail(why, "empty slot with a length");
                continue;
            }
            if (offset == 0) return Fail(why, "record at offset 0");
            if (length != 0) {
                if (offset < low || uint64_t{offset} + length > size) return Fail(why, "extent outside the file");
                regions.emplace_back(offset, uint64_t{offset} + length);
            }
            // A free key with a nonzero offset still claims its extent for the overlap check but
            // is not a record.
            if (key != kFree) {
                if (found.count(key) != 0) return Fail(why, "key twice");
                found[key] = length != 0 ? Bytes(file.begin() + offset, file.begin() + offset + length) : Bytes();
            }
        }
        block = Load32(file.data() + block);
    }
    std::sort(regions.begin(), regions.end());
    // Once sorted by start, any overlap shows between neighbours. Regions that touch, such as [16,
    // 260) and [260, 300), are fine, and so are gaps.
    for (size_t i = 1; i < regions.size(); ++i) {
        if (regions[i].first < regions[i - 1].second) return Fail(why, "regions overlap");
    }
    if (records != nullptr) records->swap(found);
    return true;
}

