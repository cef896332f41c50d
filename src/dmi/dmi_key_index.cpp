#include "dmi/dmi_key_index.h"

#include <cstring>
#include <new>

#include "bagfile/bag_file.h"
#include "dmi/bag_file_ref.h"
#include "platform/little_endian.h"

using namespace dmikey;

uint32_t KeyHash(const char* text) {
    uint32_t a = 0;
    for (const char* c = text; c && *c; ++c) {
        a = a * 65u + static_cast<uint8_t>(*c);
    }
    return a % 64000u + 1000u;
}

DmiKeyIndex::DmiKeyIndex(BagFile* bag, uint16_t groupClassNumber)
    : recordKey(static_cast<uint32_t>(groupClassNumber) << 16 | 0xFFFFu), groupClass(groupClassNumber), store(bag) {
    Load();
}

DmiKeyIndex::~DmiKeyIndex() { Save(); }

int32_t DmiKeyIndex::Save() {
    if (image && store) {
        if (EntryCount() == 0 && store->Exists(recordKey)) {
            if (!store->Delete(recordKey)) store->Abort();
            inStep = false;
        } else if (modified) {
            inStep = store->Write(recordKey, image.get(), length) != 0;
            if (!inStep) store->Abort();
            modified = false;
        }
    }
    return 1;
}

void DmiKeyIndex::Release() {
    image.reset();
    capacity = 0;
    length = 0;
}

uint32_t DmiKeyIndex::EntryCount() const {
    return image && length >= kHeaderSize ? GetU32(image.get() + kEntryCount) : 0;
}

int32_t DmiKeyIndex::Load() {
    Release();
    // A read that fails looks like a missing record: only a save that was written says what is stored.
    inStep = false;
    if (!store) {
        return 0;
    }
    // A missing record reads as none; most indexes come whole with the first read.
    uint8_t ahead[kReadAhead];
    uint32_t held = 0;
    bool failed = false;
    std::unique_ptr<uint8_t[]> buffer = bagref::ReadRecord(store, recordKey, ahead, sizeof ahead, &held, &failed);
    if (failed) {
        // An index that is there but cannot be read must not be replaced by one that lists only the
        // instances of this call: the call's transaction fails, and the stored index stays.
        store->Abort();
        return 0;
    }
    if (!buffer) {
        return 0;
    }
    // An index whose entries do not fit its length is damaged: the class starts a fresh index, which
    // its next save puts in place of the damaged one. Bytes behind the counted entries are dropped so
    // that a new entry follows the last counted one.
    if (held < kHeaderSize) {
        return 0;
    }
    const uint32_t count = GetU32(buffer.get() + kEntryCount);
    if (count > (held - kHeaderSize) / kEntrySize) {
        return 0;
    }
    image = std::move(buffer);
    capacity = held;
    length = kHeaderSize + count * kEntrySize;
    return 1;
}

uint8_t* DmiKeyIndex::FindEntry(uint16_t keyValue) {
    if (!image || capacity == 0 || keyValue == kNone) {
        return nullptr;
    }
    const uint32_t count = EntryCount();
    for (uint32_t i = 0; i < count && kHeaderSize + (i + 1) * kEntrySize <= length; ++i) {
        uint8_t* entry = image.get() + kHeaderSize + i * kEntrySize;
        if (GetU16(entry + kEntryKeyValue) == keyValue) {
            return entry;
        }
    }
    return nullptr;
}

int32_t DmiKeyIndex::AddInstance(uint16_t keyValue, uint16_t instanceNumber) {
    modified = true;
    if (image) {
        const uint32_t count = EntryCount();
        for (uint32_t i = 0; i < count && kHeaderSize + (i + 1) * kEntrySize <= length; ++i) {
            uint8_t* entry = image.get() + kHeaderSize + i * kEntrySize;
            if (GetU16(entry + kEntryKeyValue) == keyValue) {
                PutU16(entry, kEntryInstance, instanceNumber);
                return 1;
            }
        }
    }
    if (!image) {
        image.reset(new (std::nothrow) uint8_t[kInitialCapacity]());
        if (!image) {
            return 1;
        }
        capacity = kInitialCapacity;
        length = kHeaderSize;
        PutU16(image.get(), kFirstKeyValue, kNone);
        PutU16(image.get(), kLastKeyValue, kNone);
    } else if (capacity < length + kEntrySize) {
        std::unique_ptr<uint8_t[]> larger(new (std::nothrow) uint8_t[capacity + kGrowth]());
        if (!larger) {
            return 1;
        }
        std::memcpy(larger.get(), image.get(), length);
        image = std::move(larger);
        capacity += kGrowth;
    }
    const uint32_t count = EntryCount() + 1;
    const uint16_t previous = static_cast<uint16_t>(GetU16(image.get() + kLastKeyValue));
    PutU32(image.get(), kEntryCount, count);
    if (count == 1) {
        PutU16(image.get(), kFirstKeyValue, keyValue);
    } else if (uint8_t* last = FindEntry(previous)) {
        PutU16(last, kEntryNext, keyValue);
    }
    uint8_t* entry = image.get() + length;
    PutU16(entry, kEntryKeyValue, keyValue);
    PutU16(entry, kEntryInstance, instanceNumber);
    PutU16(entry, kEntryNext, kNone);
    PutU16(entry, kEntryPrevious, previous);
    PutU16(image.get(), kLastKeyValue, keyValue);
    length += kEntrySize;
    return 1;
}
