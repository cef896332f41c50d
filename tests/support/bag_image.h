// Test helpers that know the bag file layout on their own, without the store's code: an image builder
// for expected bytes and a checker for the store's invariants.

#ifndef ZERV_TESTS_SUPPORT_BAG_IMAGE_H_
#define ZERV_TESTS_SUPPORT_BAG_IMAGE_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "le_bytes.h"

constexpr uint32_t kDmiSignature = 0x444D4931;
constexpr uint32_t kFree = 0xFFFFFFFF;

struct Slot {
    uint32_t key;
    uint32_t offset;
    uint32_t length;
};

// Little-endian file bytes built by hand.
class BagImage {
public:
    explicit BagImage(uint32_t entriesPerBlock = 20, uint32_t signature = kDmiSignature, uint32_t base = 0)
        : n_(entriesPerBlock), signature_(signature), base_(base) {}

    uint32_t BlockSize() const { return 4 + 12 * n_; }
    BagImage& Header(uint32_t firstBlock);
    BagImage& RawHeader(uint32_t signature, uint32_t magic, uint32_t entries, uint32_t firstBlock);
    // Slots after the given ones are empty.
    BagImage& Block(uint32_t at, uint32_t next, const std::vector<Slot>& slots = {});
    BagImage& Data(uint32_t at, const Bytes& data);
    BagImage& Put(uint32_t at, uint32_t value);
    BagImage& Size(uint32_t size);
    const Bytes& bytes() const { return bytes_; }

private:
    void Reach(uint32_t end);
    uint32_t n_;
    uint32_t signature_;
    uint32_t base_;
    Bytes bytes_;
};

// A fresh DMI bag: header and one empty 20-entry block.
Bytes FreshDmiImage();
// Record contents that tell one record from another.
Bytes Pattern(uint32_t length, uint32_t seed);

// Parses a bag and checks what every store operation must preserve: a sound header, a chain inside the
// file without loops, entries in one of the three states, no live key twice, and no two described
// regions (blocks, records, free extents) overlapping. Space that no entry describes is allowed.
// On success *records holds every live record's bytes.
bool CheckBag(const Bytes& file, uint32_t base, uint32_t signature, std::map<uint32_t, Bytes>* records,
              std::string* why = nullptr);

#endif  // ZERV_TESTS_SUPPORT_BAG_IMAGE_H_
