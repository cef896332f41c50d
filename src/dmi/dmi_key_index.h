// The key index of one group class: which instance carries which key value, in insertion order.
//
// Key index record (little-endian), stored under (groupClass << 16) | 0xFFFF:
//   +0  entryCount
//   +4  firstKeyValue   16-bit; 0xFFFF = none
//   +6  lastKeyValue    16-bit; 0xFFFF = none
//   +8  entries, 8 bytes each: keyValue, instance, nextKeyValue, previousKeyValue (16-bit each); the
//       list is linked by key values, not by positions
#ifndef ZERV_DMI_DMI_KEY_INDEX_H_
#define ZERV_DMI_DMI_KEY_INDEX_H_

#include <cstdint>
#include <memory>

class BagFile;

namespace dmikey {
constexpr uint32_t kEntryCount = 0;
constexpr uint32_t kFirstKeyValue = 4;
constexpr uint32_t kLastKeyValue = 6;
constexpr uint32_t kHeaderSize = 8;
constexpr uint32_t kEntrySize = 8;
constexpr uint32_t kEntryKeyValue = 0;
constexpr uint32_t kEntryInstance = 2;
constexpr uint32_t kEntryNext = 4;
constexpr uint32_t kEntryPrevious = 6;
constexpr uint32_t kInitialCapacity = 100;
constexpr uint32_t kGrowth = 16;
constexpr uint16_t kNone = 0xFFFF;
// Bytes the first read of an index takes (that of 255 instances fits); a longer one is read again.
constexpr uint32_t kReadAhead = 2560;
// Longest key text: eight 64-bit key attributes of 16 hexadecimal digits.
constexpr uint32_t kMaxKeyText = 128;
}  // namespace dmikey

// 1000 to 64999.
uint32_t KeyHash(const char* text);

class DmiKeyIndex {
public:
    // store may be null: the index then stays empty and saves nothing.
    DmiKeyIndex(BagFile* store, uint16_t groupClass);
    ~DmiKeyIndex();

    DmiKeyIndex(const DmiKeyIndex&) = delete;
    DmiKeyIndex& operator=(const DmiKeyIndex&) = delete;

    int32_t Load();
    // The 8 entry bytes, or null.
    uint8_t* FindEntry(uint16_t keyValue);
    int32_t AddInstance(uint16_t keyValue, uint16_t instance);
    // Writes the index back now if it changed (or deletes it when it holds no entries), as destruction
    // would; destruction then has nothing left to do.
    int32_t Save();
    // True while the store holds what this index holds: its last save was written and nothing was
    // changed since. Such an index may stand in for a fresh load while nothing else writes the store.
    bool InStep() const { return inStep && !modified; }

    uint32_t Capacity() const { return capacity; }
    uint32_t Length() const { return length; }
    const uint8_t* Image() const { return image.get(); }

private:
    uint32_t EntryCount() const;
    void Release();

    uint32_t recordKey;
    uint32_t capacity = 0;
    uint32_t length = 0;
    uint16_t groupClass;
    std::unique_ptr<uint8_t[]> image;
    BagFile* store;
    bool modified = false;
    bool inStep = false;
};

#endif  // ZERV_DMI_DMI_KEY_INDEX_H_
