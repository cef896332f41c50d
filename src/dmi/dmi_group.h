// One DMI group instance: the in-memory image of its record in the bag file, loaded at construction and
// written back (or deleted when it holds no attributes) at destruction.
//
// Group record (little-endian), stored under recordKey = (groupClass << 16) | instance:
//   +0  recordKey       equal to the key it is stored under; rewritten at every save
//   +4  expiry          DMI clock stamp (dmi_clock.h); 0xFFFFFFFF = never; 0 = never stamped
//   +8  attributeCount  attribute records that follow
//   +12 attribute records back to back (dmi_attribute.h)
#ifndef ZERV_DMI_DMI_GROUP_H_
#define ZERV_DMI_DMI_GROUP_H_

#include <cstdint>
#include <memory>

#include "dmi/dmi_attribute.h"

class BagFile;
class DmiKeyIndex;

namespace dmigroup {
constexpr uint32_t kRecordKey = 0;
constexpr uint32_t kExpiry = 4;
constexpr uint32_t kAttributeCount = 8;
constexpr uint32_t kHeaderSize = 12;
constexpr uint32_t kInitialCapacity = 100;
constexpr uint32_t kMinimumGrowth = 100;
// Bytes the first read of a record takes; a longer record is read a second time.
constexpr uint32_t kReadAhead = 512;
constexpr uint32_t kNeverExpires = 0xFFFFFFFFu;
constexpr uint16_t kNoKeyValue = 0xFFFF;
}  // namespace dmigroup

class DmiGroup {
public:
    // store may be null: the group then stays empty and saves nothing.
    DmiGroup(BagFile* store, uint16_t groupClass, uint16_t instance, uint8_t keyMask, int32_t timeToLive);
    ~DmiGroup();

    DmiGroup(const DmiGroup&) = delete;
    DmiGroup& operator=(const DmiGroup&) = delete;

    int32_t Load();
    int32_t Save();

    int32_t SetInteger(int32_t attributeId, uint16_t dataType, int32_t value);
    int32_t SetInt64(int32_t attributeId, uint16_t dataType, uint64_t value);
    int32_t SetString(int32_t attributeId, uint16_t dataType, const char* text);

    // A detached copy of the first record with the id, or null.
    std::unique_ptr<DmiAttribute> FindAttribute(int32_t attributeId);
    int32_t InsertAttribute(const DmiAttribute& attribute);
    int32_t RemoveAttribute(const DmiAttribute& attribute);

    uint16_t ComputeKeyValue(uint8_t mask);
    int32_t RegisterKey();
    // The same, in an index of the group's class that the caller holds (and may go on using); it is
    // saved before this returns, as the index RegisterKey() loads is.
    int32_t RegisterKey(DmiKeyIndex* index);

    uint32_t RecordKey() const { return recordKey; }
    uint32_t Capacity() const { return capacity; }
    uint32_t Length() const { return length; }
    uint16_t KeyValue() const { return keyValue; }
    const uint8_t* Image() const { return image.get(); }
    uint32_t AttributeCount() const;

private:
    // Offset of the next attribute record after the one at offset, or 0 when the record at offset does
    // not lie whole within length.
    uint32_t NextRecord(uint32_t offset) const;
    // The first record with the id within the image, or null; *recordLength gets its length.
    const uint8_t* FindRecord(int32_t attributeId, uint32_t* recordLength) const;
    // Makes sure `extra` more bytes fit behind length; false when the image cannot be had.
    bool Reserve(uint32_t extra);
    void Release();

    uint32_t recordKey;
    uint32_t capacity = 0;
    uint32_t length = 0;
    uint16_t groupClass;
    uint16_t instance;
    uint16_t keyValue = dmigroup::kNoKeyValue;
    uint16_t resetKeyValue = dmigroup::kNoKeyValue;
    std::unique_ptr<uint8_t[]> image;
    BagFile* store;
    bool modified = false;
    int32_t timeToLive;
    uint8_t keyMask;
};

#endif  // ZERV_DMI_DMI_GROUP_H_
