#include "dmi/dmi_group.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "bagfile/bag_file.h"
#include "platform/little_endian.h"
#include "dmi/bag_file_ref.h"
#include "dmi/dmi_clock.h"
#include "dmi/dmi_key_index.h"

using namespace dmigroup;

namespace {

// Offset behind the attribute record at offset within the first `length` bytes of image, or 0 when
// that record is not whole there. Records come from the file, where other writers and damage put them.
uint32_t NextRecordIn(const uint8_t* image, uint32_t length, uint32_t offset) {
    if (offset > length || length - offset < dmiattr::kRecordLength + 4) {
        return 0;
    }
    const uint32_t recordLength = GetU32(image + offset + dmiattr::kRecordLength);
    if (recordLength < dmiattr::kOverhead || recordLength > length - offset) {
        return 0;
    }
    return offset + recordLength;
}

// End of the attribute records of a record image, or 0 when the header or any record does not fit.
uint32_t WellFormedEnd(const uint8_t* image, uint32_t length) {
    if (length < kHeaderSize) {
        return 0;
    }
    const uint32_t count = GetU32(image + kAttributeCount);
    uint32_t offset = kHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
        offset = NextRecordIn(image, length, offset);
        if (offset == 0) {
            return 0;
        }
    }
    return offset;
}

}  // namespace

DmiGroup::DmiGroup(BagFile* bag, uint16_t groupClassNumber, uint16_t instanceNumber, uint8_t mask, int32_t ttl)
    : recordKey(static_cast<uint32_t>(groupClassNumber) << 16 | instanceNumber),
      groupClass(groupClassNumber),
      instance(instanceNumber),
      store(bag),
      timeToLive(ttl),
      keyMask(mask) {
    Load();
}

DmiGroup::~DmiGroup() { Save(); }

void DmiGroup::Release() {
    image.reset();
    capacity = 0;
    length = 0;
}

uint32_t DmiGroup::AttributeCount() const {
    return image && length >= kHeaderSize ? GetU32(image.get() + kAttributeCount) : 0;
}

uint32_t DmiGroup::NextRecord(uint32_t offset) const { return NextRecordIn(image.get(), length, offset); }

int32_t DmiGroup::Load() {
    Release();
    if (!store) {
        return 0;
    }
    // A missing record reads as none.
    uint8_t ahead[kReadAhead];
    uint32_t held = 0;
    bool failed = false;
    std::unique_ptr<uint8_t[]> buffer = bagref::ReadRecord(store, recordKey, ahead, sizeof ahead, &held, &failed);
    // A record that is there but cannot be read is not replaced by a fresh one: the call's
    // transaction fails instead, and the stored group stays as it was.
    if (failed) store->Abort();
    if (!buffer || held < kHeaderSize || GetU32(buffer.get() + kRecordKey) != recordKey) {
        return 0;
    }
    // A damaged record starts the group afresh. Bytes behind the counted attributes are dropped, so
    // that an appended attribute follows the last counted one and every walk finds it.
    const uint32_t end = WellFormedEnd(buffer.get(), held);
    if (end == 0) {
        return 0;
    }
    image = std::move(buffer);
    capacity = held;
    length = end;
    if (keyValue == kNoKeyValue && keyMask != 0) {
        keyValue = ComputeKeyValue(keyMask);
    }
    return 1;
}

int32_t DmiGroup::Save() {
    if (!image || !store) {
        return 1;
    }
    if (AttributeCount() == 0 && store->Exists(recordKey)) {
        if (!store->Delete(recordKey)) store->Abort();
        return 1;
    }
    if (modified) {
        if (timeToLive == -1) {
            PutU32(image.get(), kExpiry, kNeverExpires);
        } else if (timeToLive != 0) {
            PutU32(image.get(), kExpiry, DmiClockNow() + static_cast<uint32_t>(timeToLive));
        }
        PutU32(image.get(), kRecordKey, recordKey);
        // The call's groups and key indexes stand or fall together: one that cannot be written makes
        // the whole call's transaction fail, so no index names a group that is not stored.
        if (!store->Write(recordKey, image.get(), length)) store->Abort();
        modified = false;
    }
    return 1;
}

int32_t DmiGroup::SetInteger(int32_t attributeId, uint16_t dataType, int32_t value) {
    DmiAttribute attribute(this, attributeId, dataType, value);
    return 1;
}

int32_t DmiGroup::SetInt64(int32_t attributeId, uint16_t dataType, uint64_t value) {
    DmiAttribute attribute(this, attributeId, dataType, value);
    return 1;
}

int32_t DmiGroup::SetString(int32_t attributeId, uint16_t dataType, const char* text) {
    DmiAttribute attribute(this, attributeId, dataType, text);
    return 1;
}

const uint8_t* DmiGroup::FindRecord(int32_t attributeId, uint32_t* recordLength) const {
    if (capacity == 0) {
        return nullptr;
    }
    const uint32_t id = static_cast<uint32_t>(attributeId) & 0xFFFF;
    const uint32_t count = AttributeCount();
    uint32_t offset = kHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t next = NextRecord(offset);
        if (next == 0) {
            break;
        }
        if (GetU32(image.get() + offset + dmiattr::kId) == id) {
            *recordLength = next - offset;
            return image.get() + offset;
        }
        offset = next;
    }
    return nullptr;
}

std::unique_ptr<DmiAttribute> DmiGroup::FindAttribute(int32_t attributeId) {
    uint32_t recordLength = 0;
    const uint8_t* found = FindRecord(attributeId, &recordLength);
    if (!found) {
        return nullptr;
    }
    std::unique_ptr<DmiAttribute> copy(new (std::nothrow) DmiAttribute(this, found, recordLength));
    if (!copy || !copy->Record()) {
        return nullptr;
    }
    return copy;
}

bool DmiGroup::Reserve(uint32_t extra) {
    if (!image) {
        image.reset(new (std::nothrow) uint8_t[kInitialCapacity]());
        if (!image) {
            return false;
        }
        capacity = kInitialCapacity;
        length = kHeaderSize;
    }
    if (static_cast<uint64_t>(length) + extra <= capacity) {
        return true;
    }
    const uint64_t grown = static_cast<uint64_t>(capacity) + (extra > kMinimumGrowth ? extra : kMinimumGrowth);
    if (grown > 0xFFFFFFFFu) {
        return false;
    }
    std::unique_ptr<uint8_t[]> larger(new (std::nothrow) uint8_t[static_cast<size_t>(grown)]());
    if (!larger) {
        return false;
    }
    std::memcpy(larger.get(), image.get(), length);
    image = std::move(larger);
    capacity = static_cast<uint32_t>(grown);
    return true;
}

int32_t DmiGroup::InsertAttribute(const DmiAttribute& attribute) {
    modified = true;
    const uint32_t recordLength = attribute.Length();
    if (!attribute.Record() || recordLength < dmiattr::kOverhead) {
        return 1;
    }
    const uint32_t id = attribute.AttributeId();
    bool rescan = image != nullptr;
    while (rescan) {
        rescan = false;
        const uint32_t count = AttributeCount();
        uint32_t offset = kHeaderSize;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t next = NextRecord(offset);
            if (next == 0) {
                break;
            }
            if (GetU32(image.get() + offset + dmiattr::kId) == id) {
                if (next - offset == recordLength) {
                    attribute.CopyTo(image.get() + offset);
                    return 1;
                }
                if (RemoveAttribute(attribute) == 1) {
                    rescan = true;
                    break;
                }
            }
            offset = next;
        }
    }
    if (!Reserve(recordLength)) {
        return 1;
    }
    PutU32(image.get(), kAttributeCount, AttributeCount() + 1);
    attribute.CopyTo(image.get() + length);
    length += recordLength;
    return 1;
}

int32_t DmiGroup::RemoveAttribute(const DmiAttribute& attribute) {
    if (!image) {
        return 0;
    }
    std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[capacity]());
    if (!scratch) {
        return 0;
    }
    modified = true;
    const uint32_t id = attribute.AttributeId();
    std::memcpy(scratch.get(), image.get(), kHeaderSize);
    const uint32_t count = AttributeCount();
    uint32_t output = kHeaderSize;
    uint32_t kept = 0;
    uint32_t offset = kHeaderSize;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t next = NextRecord(offset);
        if (next == 0) {
            break;
        }
        if (GetU32(image.get() + offset + dmiattr::kId) != id) {
            std::memcpy(scratch.get() + output, image.get() + offset, next - offset);
            output += next - offset;
            ++kept;
        }
        offset = next;
    }
    // The count is that of the records kept: a record may hold an id more than once (another writer's
    // record, or an earlier removal that found no memory), and every copy of it goes.
    PutU32(scratch.get(), kAttributeCount, kept);
    length = output;
    std::memcpy(image.get(), scratch.get(), length);
    return 1;
}

uint16_t DmiGroup::ComputeKeyValue(uint8_t mask) {
    char text[dmikey::kMaxKeyText + 1] = {};
    size_t used = 0;
    uint32_t found = 0;
    uint32_t single = 0;
    for (uint32_t bit = 0; bit < 8; ++bit) {
        if ((mask & (1u << bit)) == 0) {
            continue;
        }
        // Read where it lies: every record found is whole and at least a header and end byte long.
        uint32_t recordLength = 0;
        const uint8_t* attribute = FindRecord(static_cast<int32_t>(bit + 1), &recordLength);
        if (!attribute) {
            continue;
        }
        const uint32_t type = GetU16(attribute + dmiattr::kDataType);
        const uint8_t* value = attribute + dmiattr::kValue;
        int written = 0;
        if (type == 1 || type == 3 || type == 5) {
            // A key attribute too short for its own type gives no key, as one of an unusable type.
            if (recordLength < dmiattr::kOverhead + 4) {
                return kNoKeyValue;
            }
            const uint32_t integer = GetU32(value);
            written = std::snprintf(text + used, sizeof text - used, "%08X", static_cast<unsigned>(integer));
            single = integer;
        } else if (type == 6) {
            if (recordLength < dmiattr::kOverhead + 8) {
                return kNoKeyValue;
            }
            written = std::snprintf(text + used, sizeof text - used, "%04X%04X%04X%04X",
                                    static_cast<unsigned>(GetU16(value)),
                                    static_cast<unsigned>(GetU16(value + 2)),
                                    static_cast<unsigned>(GetU16(value + 4)),
                                    static_cast<unsigned>(GetU16(value + 6)));
            single = GetU32(value) - 1;
        } else {
            return kNoKeyValue;
        }
        ++found;
        if (written > 0) {
            used += static_cast<size_t>(written);
            if (used >= sizeof text) {
                used = sizeof text - 1;
            }
        }
    }
    if (found == 1) {
        return static_cast<uint16_t>(single & 0xFFFF);
    }
    return static_cast<uint16_t>(KeyHash(text));
}

int32_t DmiGroup::RegisterKey() {
    DmiKeyIndex index(store, groupClass);
    return RegisterKey(&index);
}

int32_t DmiGroup::RegisterKey(DmiKeyIndex* index) {
    if (keyValue == kNoKeyValue) {
        keyValue = ComputeKeyValue(keyMask);
    }
    index->AddInstance(keyValue, instance);
    keyValue = resetKeyValue;
    index->Save();
    return 1;
}
