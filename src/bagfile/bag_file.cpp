#include "bagfile/bag_file.h"

#include <cstring>
#include <new>

#include "bagfile/bag_format.h"

using bagformat::Get32;
using bagformat::kNoKey;
using bagformat::Put32;

namespace {

constexpr uint32_t kCompactEvery = 100;

// Holds the store's lock for a scope. A lock that is missing or cannot be taken fails the operation.
class Held {
public:
    explicit Held(BagLock* lock) : lock_(lock), held_(lock != nullptr && lock->Lock()) {}
    ~Held() {
        if (held_) lock_->Unlock();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    explicit operator bool() const { return held_; }

private:
    BagLock* lock_;
    bool held_;
};

}  // namespace

BagFile::BagFile(const char* path, uint32_t base, uint32_t expectedSignature, uint32_t entries, uint32_t maxSize,
                 uint32_t readOnlyFlag, uint32_t openNow, BagEnv* backend)
    : baseOffset(base),
      maxFileSize(maxSize),
      signature(expectedSignature),
      newEntriesPerBlock(entries),
      readOnly(readOnlyFlag),
      env(backend != nullptr ? backend : BagEnv::Default()) {
    try {
        filePath = path != nullptr ? path : "";
    } catch (...) {
        return;  // without a lock every operation fails
    }
    mutex = env->NewLock();
    if (!mutex) return;
    if (!openNow) return;
    OpenFile();
    // Compact opens the file itself, so a failed first open gets a second try here.
    if (!readOnly) Compact();
}

BagFile::~BagFile() = default;

// ---- opening ----

int BagFile::OpenFile() {
    Held held(mutex.get());
    if (!held) return 0;
    if (IsOpen()) {
        if (openCount == UINT32_MAX) return 0;
        ++openCount;
        return 1;
    }
    openCount = 0;
    cachedBlockOffset = 0;

    std::unique_ptr<BagHandle> handle;
    BagOpenResult opened = env->OpenExisting(filePath.c_str(), readOnly != 0, &handle);
    if (opened == BagOpenResult::kOpened) {
        fileHandle = std::move(handle);
        if (!LoadHeader()) {
            CloseOnFailure();
            return 0;
        }
    } else if (opened == BagOpenResult::kMissing) {
        // A shape that could never be worked with is not worth a file.
        uint32_t n = newEntriesPerBlock;
        if (n == 0 || n > bagformat::kMaxEntriesPerBlock ||
            uint64_t{baseOffset} + bagformat::kHeaderSize + bagformat::BlockSize(n) > UINT32_MAX) {
            return 0;
        }
        if (!env->Create(filePath.c_str(), &handle)) return 0;
        fileHandle = std::move(handle);
        if (!CreateHeader()) {
            // Left behind, a half-written file would be refused by every later open and never
            // replaced; it is ours alone, so it goes.
            CloseOnFailure();
            env->Remove(filePath.c_str());
            return 0;
        }
    } else {
        return 0;
    }
    openCount = 1;
    return 1;
}

bool BagFile::LoadHeader() {
    uint8_t header[bagformat::kHeaderSize];
    if (fileHandle->ReadAt(baseOffset, header, sizeof header) != sizeof header) return false;
    if (Get32(header + bagformat::kHeaderMagic) != bagformat::kMagic ||
        Get32(header + bagformat::kHeaderSignature) != signature) {
        return false;
    }
    uint32_t n = Get32(header + bagformat::kHeaderEntriesPerBlock);
    uint32_t first = Get32(header + bagformat::kHeaderFirstBlock);
    if (n == 0 || n > bagformat::kMaxEntriesPerBlock) return false;
    uint64_t size = 0;
    if (!fileHandle->Size(&size)) return false;
    // The first block must lie wholly after the header and inside the file; that also bounds the
    // block buffer by what the file really holds.
    uint32_t blockBytes = bagformat::BlockSize(n);
    if (first < uint64_t{baseOffset} + bagformat::kHeaderSize || uint64_t{first} + blockBytes > size) return false;
    if (!AllocateBlockBuffer(blockBytes)) return false;
    entriesPerBlock = n;
    newEntriesPerBlock = n;
    firstBlockOffset = first;
    blockSize = blockBytes;
    SetKnownSize(size);
    return ReadBlock(firstBlockOffset) != 0;
}

bool BagFile::CreateHeader() {
    uint32_t n = newEntriesPerBlock;
    uint32_t first = baseOffset + bagformat::kHeaderSize;
    uint8_t header[bagformat::kHeaderSize];
    Put32(header + bagformat::kHeaderSignature, signature);
    Put32(header + bagformat::kHeaderMagic, bagformat::kMagic);
    Put32(header + bagformat::kHeaderEntriesPerBlock, n);
    Put32(header + bagformat::kHeaderFirstBlock, first);
    if (fileHandle->WriteAt(baseOffset, header, sizeof header) != sizeof header || !fileHandle->Flush()) {
        return false;
    }
    if (!AllocateBlockBuffer(bagformat::BlockSize(n))) return false;
    entriesPerBlock = n;
    firstBlockOffset = first;
    blockSize = bagformat::BlockSize(n);
    SetKnownSize(first);
    return InitBlock(first) != 0;
}

bool BagFile::AllocateBlockBuffer(uint32_t size) {
    try {
        std::vector<uint8_t>(size).swap(blockBuffer);
    } catch (...) {
        return false;
    }
    return true;
}

int BagFile::CloseFile() {
    Held held(mutex.get());
    if (!held || openCount == 0) return 0;
    if (--openCount == 0) {
        fileHandle.reset();
        std::vector<uint8_t>().swap(blockBuffer);
        cachedBlockOffset = 0;
    }
    return 1;
}

void BagFile::CloseOnFailure() {
    Held held(mutex.get());
    if (held) fileHandle.reset();
}

void BagFile::SetKnownSize(uint64_t size) {
    fileSize = size;
    uint64_t room = size > uint64_t{baseOffset} + bagformat::kHeaderSize
                        ? size - baseOffset - bagformat::kHeaderSize
                        : 0;
    uint64_t blocks = blockSize != 0 ? room / blockSize : 0;
    maxChainBlocks = blocks > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(blocks);
}

bool BagFile::ExtentInFile(uint32_t offset, uint32_t length) const {
    return offset >= uint64_t{baseOffset} + bagformat::kHeaderSize && uint64_t{offset} + length <= fileSize;
}

bool BagFile::BlockInFile(uint32_t offset) const { return ExtentInFile(offset, blockSize); }

// ---- index blocks ----

int BagFile::ReadBlock(uint32_t offset) {
    Held held(mutex.get());
    if (!held || !IsOpen()) return 0;
    if (offset == cachedBlockOffset && offset != 0) return 1;
    cachedBlockOffset = 0;
    // A block outside the file (or over the header) would come back short or clobber what is not
    // ours when written back; it is a broken chain, treated like a failed read.
    if (!BlockInFile(offset) || fileHandle->ReadAt(offset, blockBuffer.data(), blockSize) != blockSize) {
        CloseOnFailure();
        return 0;
    }
    cachedBlockOffset = offset;
    return 1;
}

int BagFile::WriteBlock() {
    Held held(mutex.get());
    if (!held || !IsOpen() || cachedBlockOffset == 0) return 0;
    if (fileHandle->WriteAt(cachedBlockOffset, blockBuffer.data(), blockSize) != blockSize ||
        !fileHandle->Flush()) {
        CloseOnFailure();
        return 0;
    }
    if (uint64_t{cachedBlockOffset} + blockSize > fileSize) SetKnownSize(uint64_t{cachedBlockOffset} + blockSize);
    return 1;
}

void BagFile::FillEmptyBlock(uint8_t* block) const {
    Put32(block, 0);
    for (uint32_t i = 0; i < entriesPerBlock; ++i) {
        uint8_t* e = block + bagformat::EntryPos(i);
        Put32(e + bagformat::kEntryKey, kNoKey);
        Put32(e + bagformat::kEntryOffset, 0);
        Put32(e + bagformat::kEntryLength, 0);
    }
}

int BagFile::InitBlock(uint32_t offset) {
    Held held(mutex.get());
    if (!held || !IsOpen() || offset < uint64_t{baseOffset} + bagformat::kHeaderSize ||
        uint64_t{offset} + blockSize > UINT32_MAX) {
        return 0;
    }
    FillEmptyBlock(blockBuffer.data());
    cursor = 0;
    cachedBlockOffset = offset;
    return WriteBlock();
}

int BagFile::Rewind() {
    Held held(mutex.get());
    if (!held) return 0;
    int ok = ReadBlock(firstBlockOffset);
    cursor = 0;
    chainPosition = 0;
    return ok;
}

// Moves the cache to the next block of the chain, refusing links that leave the file or walk more
// blocks than the file can hold (a loop).
bool BagFile::FollowLink() {
    uint32_t next = Get32(blockBuffer.data());
    if (chainPosition + 1 >= maxChainBlocks || !BlockInFile(next)) {
        cachedBlockOffset = 0;
        CloseOnFailure();
        return false;
    }
    if (!ReadBlock(next)) return false;
    ++chainPosition;
    return true;
}

// ---- search and space ----

BagFile::Scan BagFile::Find(uint32_t keyLow, uint32_t keyHigh, uint32_t offsetLow, uint32_t offsetHigh,
                            uint32_t minimumLength) {
    if (!IsOpen() || cachedBlockOffset == 0 || cursor >= entriesPerBlock) return Scan::kFailed;
    for (;;) {
        for (uint32_t i = cursor; i < entriesPerBlock; ++i) {
            const uint8_t* e = Entry(i);
            uint32_t key = Get32(e + bagformat::kEntryKey);
            uint32_t offset = Get32(e + bagformat::kEntryOffset);
            uint32_t length = Get32(e + bagformat::kEntryLength);
            if (key < keyLow || key > keyHigh || offset < offsetLow || offset > offsetHigh || length < minimumLength) {
                continue;
            }
            // Free space that is not wholly inside the file is never handed out. A zero-length extent
            // has no bytes to lie outside it: one left beyond a tail that compaction cut is used as usual.
            if (key == kNoKey && offset != 0 && length != 0 && !ExtentInFile(offset, length)) continue;
            cursor = i;
            return Scan::kFound;
        }
        if (Get32(blockBuffer.data()) == 0) return Scan::kNotFound;
        if (!FollowLink()) return Scan::kFailed;
        cursor = 0;
    }
}

int BagFile::Search(uint32_t keyLow, uint32_t keyHigh, uint32_t offsetLow, uint32_t offsetHigh,
                    uint32_t minimumLength) {
    Held held(mutex.get());
    if (!held) return 0;
    return Find(keyLow, keyHigh, offsetLow, offsetHigh, minimumLength) == Scan::kFound;
}

uint32_t BagFile::AllocateSpace(uint32_t length) {
    Held held(mutex.get());
    if (!held || !Rewind()) return 0;
    Scan found = Find(kNoKey, kNoKey, 1, 0xFFFFFFFFu, length);
    if (found == Scan::kFailed) return 0;
    if (found == Scan::kFound) {
        uint8_t* e = Entry(cursor);
        uint32_t offset = Get32(e + bagformat::kEntryOffset);
        uint32_t rest = Get32(e + bagformat::kEntryLength) - length;
        // Taking nothing from an extent with bytes left changes nothing; a zero-length one still turns
        // into the empty slot that the record may then be entered in.
        if (length == 0 && rest != 0) return offset;
        Put32(e + bagformat::kEntryOffset, rest != 0 ? offset + length : 0);
        Put32(e + bagformat::kEntryLength, rest);
        return WriteBlock() ? offset : 0;
    }
    uint64_t size = fileSize;
    if (size + length > maxFileSize) return 0;
    if (length != 0) {
        if (!fileHandle->SetEnd(static_cast<uint32_t>(size + length))) return 0;
        SetKnownSize(size + length);
    }
    return static_cast<uint32_t>(size);
}

// ---- records ----

int BagFile::Exists(uint32_t key) {
    if (key == kNoKey) return 0;
    Held held(mutex.get());
    if (!held || !OpenFile()) return 0;
    int found = Rewind() && Find(key, key, 1, 0xFFFFFFFFu, 0) == Scan::kFound;
    CloseFile();
    return found;
}

int BagFile::Read(uint32_t key, void* buffer, uint32_t* length) {
    if (key == kNoKey || length == nullptr) return 0;
    Held held(mutex.get());
    if (!held || !OpenFile()) return 0;
    int result = 0;
    if (!Rewind() || Find(key, key, 1, 0xFFFFFFFFu, 0) != Scan::kFound) {
        *length = 0;
    } else {
        const uint8_t* e = Entry(cursor);
        uint32_t offset = Get32(e + bagformat::kEntryOffset);
        uint32_t stored = Get32(e + bagformat::kEntryLength);
        if (stored != 0 && !ExtentInFile(offset, stored)) {
            // The entry points outside the file: there is nothing to read, so there is no record.
            *length = 0;
        } else {
            uint32_t count = *length < stored ? *length : stored;
            *length = stored;
            result = 1;
            if (buffer != nullptr && count != 0 && fileHandle->ReadAt(offset, buffer, count) != count) {
                CloseOnFailure();
                result = 0;
            }
        }
    }
    CloseFile();
    return result;
}

int BagFile::Delete(uint32_t key) {
    // A read-only store cannot delete; trying would only fail the block write and close the file.
    if (readOnly || key == kNoKey) return 0;
    Held held(mutex.get());
    if (!held || !OpenFile()) return 0;
    Scan deleted = Remove(key);
    CloseFile();
    return deleted == Scan::kFound;
}

// kFound: the record was deleted on disk; kNotFound: there was none; kFailed: it may still be there.
BagFile::Scan BagFile::Remove(uint32_t key) {
    Held held(mutex.get());
    if (!held || !Rewind()) return Scan::kFailed;
    Scan found = Find(key, key, 1, 0xFFFFFFFFu, 0);
    if (found != Scan::kFound) return found;
    Put32(Entry(cursor) + bagformat::kEntryKey, kNoKey);
    // Only a deletion that reached the disk counts, towards the result and the compaction.
    if (!WriteBlock()) return Scan::kFailed;
    if (++deleteCount >= kCompactEvery) {
        deleteCount = 0;
        Compact();
    }
    return Scan::kFound;
}

int BagFile::Write(uint32_t key, const void* data, uint32_t length) {
    if (readOnly || key == kNoKey || (data == nullptr && length != 0)) return 0;
    Held held(mutex.get());
    if (!held || !OpenFile()) return 0;
    // The old record must be gone before the new one is entered, or the key would be found twice.
    int written = Remove(key) != Scan::kFailed && WriteRecord(key, data, length);
    CloseFile();
    return written;
}

// The data region is chosen before the entry slot, so that a same-length rewrite lands where the old
// record was. The data reaches the disk before the entry that points to it: a failed data write leaves
// no entry over torn bytes.
int BagFile::WriteRecord(uint32_t key, const void* data, uint32_t length) {
    if (!IsOpen()) return 0;
    uint32_t offset = AllocateSpace(length);
    if (offset == 0 || !FindEmptySlot()) {
        CloseOnFailure();
        return 0;
    }
    if (length != 0 && (fileHandle->WriteAt(offset, data, length) != length || !fileHandle->Flush())) return 0;
    uint8_t* e = Entry(cursor);
    Put32(e + bagformat::kEntryKey, key);
    Put32(e + bagformat::kEntryOffset, offset);
    Put32(e + bagformat::kEntryLength, length);
    return WriteBlock();
}

// Leaves the cache on a block with an empty slot at cursor, adding a block to the chain if need be.
bool BagFile::FindEmptySlot() {
    if (!Rewind()) return false;
    Scan found = Find(kNoKey, kNoKey, 0, 0, 0);
    if (found != Scan::kNotFound) return found == Scan::kFound;
    uint32_t block = AllocateSpace(blockSize);
    if (block == 0) return false;
    while (Get32(blockBuffer.data()) != 0) {
        if (!FollowLink()) return false;
    }
    // The new block is on disk before the link that makes it part of the chain: linked first, its
    // region (zeros, or old record bytes when it came from a free extent) would read as index entries
    // if the second write never happened.
    std::vector<uint8_t> fresh;
    try {
        fresh.resize(blockSize);
    } catch (...) {
        return false;
    }
    FillEmptyBlock(fresh.data());
    if (fileHandle->WriteAt(block, fresh.data(), blockSize) != blockSize || !fileHandle->Flush()) {
        CloseOnFailure();
        return false;
    }
    if (uint64_t{block} + blockSize > fileSize) SetKnownSize(uint64_t{block} + blockSize);
    Put32(blockBuffer.data(), block);
    if (!WriteBlock()) return false;
    blockBuffer.swap(fresh);
    cachedBlockOffset = block;
    cursor = 0;
    ++chainPosition;
    return true;
}
