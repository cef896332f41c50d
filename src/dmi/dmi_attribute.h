// One attribute record of a DMI group record, built on its own and then copied into its group.
//
// Attribute record (little-endian):
//   +0   attributeId   32-bit; the 16-bit attribute number, zero-extended
//   +4   recordLength  32-bit; total bytes of the record, value length + 11
//   +8   dataType      16-bit; DMI data-type code, stored as given
//   +10  value         integer (5): 4 bytes; 64-bit (6): 8 bytes, low word first;
//                      display string (8): 32-bit count n, n characters, 2 zero bytes
//   +10+value length   end byte, always 0
#ifndef ZERV_DMI_DMI_ATTRIBUTE_H_
#define ZERV_DMI_DMI_ATTRIBUTE_H_

#include <cstdint>
#include <memory>

class DmiGroup;

namespace dmiattr {
constexpr uint32_t kId = 0;
constexpr uint32_t kRecordLength = 4;
constexpr uint32_t kDataType = 8;
constexpr uint32_t kValue = 10;
// Header and end byte around the value.
constexpr uint32_t kOverhead = 11;
// Value bytes of a display string around its characters: the count and two zero bytes.
constexpr uint32_t kStringOverhead = 6;
// Longest text a display string holds; its count and record length are 16-bit quantities to readers.
constexpr uint32_t kMaxStringLength = 0xFFFF;
}  // namespace dmiattr

class DmiAttribute {
public:
    // Each of these builds its record and inserts it into the group; when the record cannot be
    // allocated (or the text cannot be stored) nothing is inserted.
    DmiAttribute(DmiGroup* group, int32_t attributeId, uint16_t dataType, int32_t value);
    DmiAttribute(DmiGroup* group, int32_t attributeId, uint16_t dataType, uint64_t value);
    DmiAttribute(DmiGroup* group, int32_t attributeId, uint16_t dataType, const char* text);
    // A detached copy of a stored record of recordLength bytes that the caller has checked.
    DmiAttribute(DmiGroup* group, const uint8_t* storedRecord, uint32_t recordLength);
    ~DmiAttribute() = default;

    DmiAttribute(const DmiAttribute&) = delete;
    DmiAttribute& operator=(const DmiAttribute&) = delete;

    uint8_t* Allocate(uint32_t valueLength, int32_t attributeId, uint16_t dataType);
    int32_t SetIntegerValue(int32_t value);
    int32_t SetInt64Value(uint64_t value);
    int32_t SetStringValue(const char* text);

    // The 32-bit word at the value (the low word of a 64-bit value); bytes past the record count as 0.
    int32_t IntegerValue() const;
    const uint8_t* ValueBytes() const;
    uint32_t CopyTo(uint8_t* destination) const;

    const uint8_t* Record() const { return record; }
    uint32_t Length() const { return length; }
    uint32_t AttributeId() const;
    uint32_t DataType() const;

private:
    // Integers and short texts, nearly every record a group is given, fit in the object itself: a
    // group of a dozen attributes then costs no allocation per attribute, which the heap of some hosts
    // makes dear.
    static constexpr uint32_t kInlineSize = 64;

    // Points record at `size` bytes, zeroed: the inline buffer or one of its own; null if it cannot.
    uint8_t* Reserve(uint32_t size);

    uint8_t* record = nullptr;
    uint32_t length = 0;
    DmiGroup* group;
    std::unique_ptr<uint8_t[]> heap;
    uint8_t inlineBytes[kInlineSize];
};

#endif  // ZERV_DMI_DMI_ATTRIBUTE_H_
