// Expected DMI records and bag files built by hand from the published layouts, independent of the
// code under test; the file plumbing comes with them.
#ifndef ZERV_TESTS_SUPPORT_DMI_TEST_SUPPORT_H_
#define ZERV_TESTS_SUPPORT_DMI_TEST_SUPPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "le_bytes.h"
#include "test_files.h"

// Attribute records.
Bytes IntAttr(uint32_t id, int32_t value, uint16_t type = 5);
Bytes Int64Attr(uint32_t id, uint64_t value, uint16_t type = 6);
Bytes StrAttr(uint32_t id, const std::string& text, uint16_t type = 8);
// A group record: header and the attribute records in order.
Bytes GroupRecord(uint32_t key, uint32_t expiry, const std::vector<Bytes>& attributes);

struct IndexEntry {
    uint16_t keyValue, instance, next, previous;
};
Bytes IndexRecord(uint16_t first, uint16_t last, const std::vector<IndexEntry>& entries);

// A DMI bag (signature 0x444D4931, one 20-entry block at 16) whose slots hold the given records, in
// slot order, at the given offsets; the file ends behind the last byte placed.
struct Placed {
    uint32_t key;
    uint32_t offset;
    Bytes data;
};
Bytes DmiBagImage(const std::vector<Placed>& slots);
// Records written one after another into a fresh bag: each goes behind the previous, in the next slot.
Bytes FreshBagWith(const std::vector<std::pair<uint32_t, Bytes>>& writes);
constexpr uint32_t kFreshBagSize = 260;

// The file's structure as CheckBag judges it (base 0, the DMI signature) and as bagtool check does, the
// layout of each record included: no problems, or adds a failure naming each.
void ExpectSoundBag(const std::string& path);
// The same, and also of what its records say (value lengths by type, key indexes naming stored
// instances): for files the publication wrote, which must read as DMI groups throughout.
void ExpectSoundContents(const std::string& path);

#endif  // ZERV_TESTS_SUPPORT_DMI_TEST_SUPPORT_H_
