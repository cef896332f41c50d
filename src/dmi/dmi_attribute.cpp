#include "dmi/dmi_attribute.h"

#include <cstring>
#include <new>

#include "platform/little_endian.h"
#include "dmi/dmi_group.h"

using namespace dmiattr;

namespace {

// Texts longer than a display string can count are refused rather than cut modulo 65536, which would
// store a few stray characters of a long text as if they were the whole of it.
bool StringFits(const char* text, uint32_t* count) {
    const size_t n = text ? std::strlen(text) : 0;
    if (n > kMaxStringLength) {
        return false;
    }
    *count = static_cast<uint32_t>(n);
    return true;
}

}  // namespace

DmiAttribute::DmiAttribute(DmiGroup* owner, int32_t attributeId, uint16_t dataType, int32_t value) : group(owner) {
    Allocate(4, attributeId, dataType);
    SetIntegerValue(value);
}

DmiAttribute::DmiAttribute(DmiGroup* owner, int32_t attributeId, uint16_t dataType, uint64_t value) : group(owner) {
    Allocate(8, attributeId, dataType);
    SetInt64Value(value);
}

DmiAttribute::DmiAttribute(DmiGroup* owner, int32_t attributeId, uint16_t dataType, const char* text) : group(owner) {
    uint32_t count = 0;
    if (!StringFits(text, &count)) {
        return;
    }
    Allocate(count + kStringOverhead, attributeId, dataType);
    SetStringValue(text);
}

DmiAttribute::DmiAttribute(DmiGroup* owner, const uint8_t* storedRecord, uint32_t recordLength) : group(owner) {
    if (Reserve(recordLength)) {
        std::memcpy(record, storedRecord, recordLength);
        length = recordLength;
    }
}

uint8_t* DmiAttribute::Reserve(uint32_t size) {
    heap.reset();
    record = nullptr;
    if (size <= kInlineSize) {
        record = inlineBytes;
        std::memset(record, 0, size);
    } else {
        heap.reset(new (std::nothrow) uint8_t[size]());
        record = heap.get();
    }
    return record;
}

uint8_t* DmiAttribute::Allocate(uint32_t valueLength, int32_t attributeId, uint16_t dataType) {
    length = 0;
    const uint32_t size = valueLength + kOverhead;
    if (!Reserve(size)) {
        return nullptr;
    }
    length = size;
    PutU32(record, kId, static_cast<uint32_t>(attributeId) & 0xFFFF);
    PutU32(record, kRecordLength, length);
    PutU16(record, kDataType, dataType);
    return record;
}

int32_t DmiAttribute::SetIntegerValue(int32_t value) {
    if (!record || length < kOverhead + 4) {
        return 0;
    }
    PutU32(record, kValue, static_cast<uint32_t>(value));
    if (group) {
        group->InsertAttribute(*this);
    }
    return 1;
}

int32_t DmiAttribute::SetInt64Value(uint64_t value) {
    if (!record || length < kOverhead + 8) {
        return 0;
    }
    PutU32(record, kValue, static_cast<uint32_t>(value));
    PutU32(record, kValue + 4, static_cast<uint32_t>(value >> 32));
    if (group) {
        group->InsertAttribute(*this);
    }
    return 1;
}

int32_t DmiAttribute::SetStringValue(const char* text) {
    uint32_t count = 0;
    if (!record || !StringFits(text, &count)) {
        return 0;
    }
    if (GetU32(record + kRecordLength) != count + kStringOverhead + kOverhead) {
        const uint32_t id = AttributeId();
        const uint16_t type = static_cast<uint16_t>(DataType());
        if (!Allocate(count + kStringOverhead, static_cast<int32_t>(id), type)) {
            return 0;
        }
    }
    PutU32(record, kValue, count);
    if (count) {
        std::memcpy(record + kValue + 4, text, count);
    }
    if (group) {
        group->InsertAttribute(*this);
    }
    return 1;
}

int32_t DmiAttribute::IntegerValue() const {
    uint8_t word[4] = {};
    for (uint32_t i = 0; i < 4 && kValue + i < length; ++i) {
        word[i] = record[kValue + i];
    }
    return static_cast<int32_t>(GetU32(word));
}

const uint8_t* DmiAttribute::ValueBytes() const { return record && length > kValue ? record + kValue : nullptr; }

uint32_t DmiAttribute::CopyTo(uint8_t* destination) const {
    if (record && destination) {
        std::memcpy(destination, record, length);
    }
    return length;
}

uint32_t DmiAttribute::AttributeId() const { return record && length >= 4 ? GetU32(record + kId) : 0; }

uint32_t DmiAttribute::DataType() const {
    return record && length >= kValue ? GetU16(record + kDataType) : 0;
}
