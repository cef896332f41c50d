#include "bagfile/bag_file.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bagfile/bag_file_image.h"
#include "bagfile/bag_format.h"
#include "bagfile/bag_heal.h"
#include "bagfile/bag_journal.h"
#include "bagfile/held_lock.h"
#include "platform/little_endian.h"

using bagformat::kNoKey;

namespace {

constexpr uint32_t kCompactEvery = 100;

// Waits, in milliseconds, for a file that another process holds: about a second in all, spent once per
// store object, so that a file held for minutes costs a publication one second and not one per record.
constexpr uint32_t kBusyWaits[] = {10, 20, 40, 80, 160, 320, 370};
constexpr uint32_t kBusyWaitCount = sizeof kBusyWaits / sizeof kBusyWaits[0];

}  // namespace

BagFile::BagFile(const char* path, uint32_t base, uint32_t expectedSignature, uint32_t entries, uint32_t maxSize,
                 uint32_t readOnlyFlag, uint32_t openNow, BagEnv* backend, bool indexInMemoryFlag)
    : baseOffset(base),
      maxFileSize(maxSize),
      signature(expectedSignature),
      newEntriesPerBlock(entries),
      readOnly(readOnlyFlag),
      env(backend != nullptr ? backend : BagEnv::Default()),
      indexInMemory(indexInMemoryFlag) {
    try {
        filePath = path != nullptr ? path : "";
    } catch (...) {
        return;  // without a lock every operation fails
    }
    mutex = env->NewLock();
    if (!mutex) return;
    if (!openNow) return;
    OpenFile();
    // This opens the file itself, so a failed first open gets a second try here.
    if (!readOnly) HealAndCompact();
}

BagFile::~BagFile() { LetGoOfJournal(); }

BagFile::Batch::Batch(BagFile* store)
    : lock_(store != nullptr ? store->mutex.get() : nullptr), held_(lock_ != nullptr && lock_->LockRun()) {}

BagFile::Batch::~Batch() {
    if (held_) lock_->UnlockRun();
}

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
    completedOnOpen = false;
    DropIndex();
    indexAllowed = false;
    indexRefused = false;

    std::unique_ptr<BagHandle> handle;
    BagOpenResult opened = OpenExistingWaiting(&handle);
    if (opened == BagOpenResult::kMissing) {
        if (!CreateNewFile()) return 0;
        // Ours, or the one another process put there first.
        opened = OpenExistingWaiting(&handle);
    }
    if (opened != BagOpenResult::kOpened) return 0;
    fileHandle = std::move(handle);
    // An operation cut short may have left its journal: the file is brought to that operation's end
    // (or the journal thrown away) before anything reads it. A reader writes nothing: it reads the file
    // as that operation's end will leave it, and leaves both files to the next writer.
    if (readOnly) {
        try {
            fileHandle = bagjournal::ReadThroughJournal(env, bagjournal::PathFor(filePath), std::move(fileHandle));
        } catch (...) {
        }
        if (!fileHandle) return 0;
    } else {
        bagjournal::Outcome outcome;
        try {
            outcome = bagjournal::Recover(env, bagjournal::PathFor(filePath), fileHandle.get(), false, nullptr);
        } catch (...) {
            outcome = bagjournal::Outcome::kFailed;
        }
        if (outcome == bagjournal::Outcome::kFailed) {
            CloseOnFailure();
            return 0;
        }
    }
    if (!LoadHeader(!readOnly)) {
        CloseOnFailure();
        return 0;
    }
    openCount = 1;
    indexAllowed = indexInMemory;
    // With the index in memory, the records' bytes as well: lookups and reads then make no call at all.
    if (indexAllowed && imageAllowed) fileHandle = bagimage::Hold(std::move(fileHandle), fileSize);
    return 1;
}

BagOpenResult BagFile::OpenExistingWaiting(std::unique_ptr<BagHandle>* handle) {
    for (;;) {
        BagOpenResult opened = env->OpenExisting(filePath.c_str(), readOnly != 0, handle);
        if (opened != BagOpenResult::kBusy || busyWaits >= kBusyWaitCount) return opened;
        env->Sleep(kBusyWaits[busyWaits++]);
    }
}

// The new file is built whole under the bag's name plus ".tmp", in the same directory, and only then
// given the bag's name, which never replaces a file: a crash can leave the temporary file (removed by
// the next creation), never a half bag.
bool BagFile::CreateNewFile() {
    uint32_t n = newEntriesPerBlock;
    // A shape that could never be worked with is not worth a file.
    if (n == 0 || n > bagformat::kMaxEntriesPerBlock ||
        uint64_t{baseOffset} + bagformat::kHeaderSize + bagformat::BlockSize(n) > UINT32_MAX) {
        return false;
    }
    std::string temp;
    try {
        temp = filePath + ".tmp";
    } catch (...) {
        return false;
    }
    // One left by a creation that was cut short is of no use to anyone. One that another process is
    // building right now is held open and cannot be removed; our create then fails and so does this
    // open, as it would have while that process held the bag itself.
    env->Remove(temp.c_str());
    std::unique_ptr<BagHandle> handle;
    if (!env->Create(temp.c_str(), &handle)) return false;
    bool built = CreateHeader(handle.get());
    handle.reset();
    if (!built) {
        env->Remove(temp.c_str());
        return false;
    }
    // Refused when another process's file got there first: that one is opened instead.
    if (!env->Rename(temp.c_str(), filePath.c_str())) env->Remove(temp.c_str());
    return true;
}

bool BagFile::CreateHeader(BagHandle* handle) {
    uint32_t n = newEntriesPerBlock;
    uint32_t first = baseOffset + bagformat::kHeaderSize;
    uint8_t header[bagformat::kHeaderSize];
    PutU32(header, bagformat::kHeaderSignature, signature);
    PutU32(header, bagformat::kHeaderMagic, bagformat::kMagic);
    PutU32(header, bagformat::kHeaderEntriesPerBlock, n);
    PutU32(header, bagformat::kHeaderFirstBlock, first);
    if (handle->WriteAt(baseOffset, header, sizeof header) != sizeof header || !handle->Flush()) return false;
    std::vector<uint8_t> block;
    try {
        block.resize(bagformat::BlockSize(n));
    } catch (...) {
        return false;
    }
    uint32_t saved = entriesPerBlock;
    entriesPerBlock = n;
    FillEmptyBlock(block.data());
    entriesPerBlock = saved;
    return handle->WriteAt(first, block.data(), static_cast<uint32_t>(block.size())) == block.size() &&
           handle->Flush();
}

bool BagFile::LoadHeader(bool mayComplete) {
    uint64_t size = 0;
    if (!fileHandle->Size(&size)) return false;
    uint8_t header[bagformat::kHeaderSize];
    uint32_t got = size > baseOffset ? static_cast<uint32_t>(std::min<uint64_t>(size - baseOffset, sizeof header)) : 0;
    if (got != 0 && fileHandle->ReadAt(baseOffset, header, got) != got) return false;

    if (mayComplete && got < sizeof header) {
        // Nothing, or the start of the header our creation writes: a creation cut short, holding nothing.
        uint8_t ours[bagformat::kHeaderSize];
        PutU32(ours, bagformat::kHeaderSignature, signature);
        PutU32(ours, bagformat::kHeaderMagic, bagformat::kMagic);
        PutU32(ours, bagformat::kHeaderEntriesPerBlock, newEntriesPerBlock);
        PutU32(ours, bagformat::kHeaderFirstBlock, baseOffset + bagformat::kHeaderSize);
        if (std::memcmp(header, ours, got) == 0) return CompleteFile(size, true);
        return false;
    }
    if (got < sizeof header) return false;
    if (GetU32(header + bagformat::kHeaderMagic) != bagformat::kMagic ||
        GetU32(header + bagformat::kHeaderSignature) != signature) {
        return false;
    }
    uint32_t n = GetU32(header + bagformat::kHeaderEntriesPerBlock);
    uint32_t first = GetU32(header + bagformat::kHeaderFirstBlock);
    if (n == 0 || n > bagformat::kMaxEntriesPerBlock) return false;
    // The first block must lie wholly after the header and inside the file; that also bounds the
    // block buffer by what the file really holds.
    uint32_t blockBytes = bagformat::BlockSize(n);
    if (first < uint64_t{baseOffset} + bagformat::kHeaderSize) return false;
    if (uint64_t{first} + blockBytes > size) {
        // The header exactly as our creation writes it, with no first block behind it (none at all, or
        // a torn one right after the header): there is no index, so nothing to lose by giving it its
        // empty first block. Any other header is not ours to act on (its block could be of any size).
        bool ours = n == newEntriesPerBlock && first == uint64_t{baseOffset} + bagformat::kHeaderSize;
        if (!mayComplete || !ours) return false;
        return CompleteFile(size, false);
    }
    if (!AllocateBlockBuffer(blockBytes)) return false;
    entriesPerBlock = n;
    newEntriesPerBlock = n;
    firstBlockOffset = first;
    blockSize = blockBytes;
    SetKnownSize(size);
    return ReadBlock(firstBlockOffset) != 0;
}

// Gives a file that holds no index block what its creation would have written. Only the header (when
// asked) and the first block are written; bytes between them and the rest stay for the healing.
bool BagFile::CompleteFile(uint64_t size, bool headerToo) {
    uint32_t n = newEntriesPerBlock;
    if (n == 0 || n > bagformat::kMaxEntriesPerBlock) return false;
    uint32_t first = baseOffset + bagformat::kHeaderSize;
    if (uint64_t{first} + bagformat::BlockSize(n) > UINT32_MAX) return false;
    if (headerToo) {
        uint8_t header[bagformat::kHeaderSize];
        PutU32(header, bagformat::kHeaderSignature, signature);
        PutU32(header, bagformat::kHeaderMagic, bagformat::kMagic);
        PutU32(header, bagformat::kHeaderEntriesPerBlock, n);
        PutU32(header, bagformat::kHeaderFirstBlock, first);
        if (fileHandle->WriteAt(baseOffset, header, sizeof header) != sizeof header || !fileHandle->Flush()) {
            return false;
        }
    }
    if (!AllocateBlockBuffer(bagformat::BlockSize(n))) return false;
    entriesPerBlock = n;
    firstBlockOffset = first;
    blockSize = bagformat::BlockSize(n);
    SetKnownSize(std::max<uint64_t>(size, first));
    if (!InitBlock(first)) return false;
    completedOnOpen = true;
    return true;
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
        DropIndex();
        indexAllowed = false;
        LetGoOfJournal();
        fileHandle.reset();
        std::vector<uint8_t>().swap(blockBuffer);
        std::vector<uint8_t>().swap(joinBuffer);
        cachedBlockOffset = 0;
    }
    return 1;
}

// Closes even when the lock cannot be taken: every caller inside the store already holds it, and a
// handle left open after a failure would let later operations work on a file whose open failed.
void BagFile::CloseOnFailure() {
    Held held(mutex.get());
    DropIndex();
    LetGoOfJournal();
    fileHandle.reset();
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
    if (!held || !IsOpen() || blockBuffer.size() != blockSize) return 0;
    if (offset == cachedBlockOffset && offset != 0) return 1;
    // Away from the walk: from here on the blocks walked are counted one by one again.
    MaterializeWalk();
    if (memIndex) {
        int64_t j = memIndex->IndexOf(offset);
        if (j >= 0) {
            std::memcpy(blockBuffer.data(), memIndex->Block(static_cast<uint32_t>(j)), blockSize);
            cachedBlockOffset = offset;
            return 1;
        }
    }
    cachedBlockOffset = 0;
    // A block outside the file (or over the header) would come back short or clobber what is not
    // ours when written back; it is a broken chain, treated like a failed read.
    bool read = BlockInFile(offset) && (planDepth > 0 ? ReadPlanned(offset, blockBuffer.data(), blockSize)
                                                      : fileHandle->ReadAt(offset, blockBuffer.data(), blockSize) == blockSize);
    if (!read) {
        CloseOnFailure();
        return 0;
    }
    cachedBlockOffset = offset;
    return 1;
}

int BagFile::WriteBlock() {
    Held held(mutex.get());
    if (!held || !IsOpen() || cachedBlockOffset == 0 || blockBuffer.size() != blockSize) return 0;
    if (!WriteOrPlan(cachedBlockOffset, blockBuffer.data(), blockSize)) {
        CloseOnFailure();
        return 0;
    }
    if (uint64_t{cachedBlockOffset} + blockSize > fileSize) SetKnownSize(uint64_t{cachedBlockOffset} + blockSize);
    return 1;
}

// Inside an operation the bytes join its plan; outside one (a caller driving the block layer itself)
// they go to disk at once, flushed.
bool BagFile::WriteOrPlan(uint32_t offset, const uint8_t* data, uint32_t count) {
    if (memIndex) NoteBase(offset, count);
    if (planDepth > 0) {
        try {
            PlanWrite(offset, data, count);
        } catch (...) {
            return false;
        }
    } else if (fileHandle->WriteAt(offset, data, count) != count || !fileHandle->Flush()) {
        return false;
    }
    if (memIndex) KeepIndex(offset, data, count);
    return true;
}

void BagFile::FillEmptyBlock(uint8_t* block) const {
    PutU32(block, 0, 0);
    for (uint32_t i = 0; i < entriesPerBlock; ++i) {
        uint8_t* e = block + bagformat::EntryPos(i);
        PutU32(e, bagformat::kEntryKey, kNoKey);
        PutU32(e, bagformat::kEntryOffset, 0);
        PutU32(e, bagformat::kEntryLength, 0);
    }
}

int BagFile::InitBlock(uint32_t offset) {
    Held held(mutex.get());
    if (!held || !IsOpen() || offset < uint64_t{baseOffset} + bagformat::kHeaderSize ||
        uint64_t{offset} + blockSize > UINT32_MAX) {
        return 0;
    }
    if (offset != cachedBlockOffset) MaterializeWalk();
    FillEmptyBlock(blockBuffer.data());
    cursor = 0;
    cachedBlockOffset = offset;
    return WriteBlock();
}

int BagFile::Rewind() {
    Held held(mutex.get());
    if (!held) return 0;
    if (!memIndex) LoadIndex();
    walkImplicit = false;
    int ok = ReadBlock(firstBlockOffset);
    cursor = 0;
    chainPosition = 0;
    walked.clear();
    if (ok && memIndex) {
        walkImplicit = true;
    } else if (ok) {
        Walked(firstBlockOffset);
    }
    return ok;
}

void BagFile::Walked(uint32_t offset) {
    try {
        walked.insert(std::lower_bound(walked.begin(), walked.end(), offset), offset);
    } catch (...) {
        // Without the record the walk is still bounded by the file's room for blocks.
    }
}

// True if a block at offset would share bytes with a block walked since the last Rewind.
bool BagFile::Overlaps(uint32_t offset) const {
    auto it = std::lower_bound(walked.begin(), walked.end(), offset);
    if (it != walked.end() && uint64_t{offset} + blockSize > *it) return true;
    return it != walked.begin() && uint64_t{*(it - 1)} + blockSize > offset;
}

// Moves the cache to the next block of the chain, refusing links that leave the file, walk more
// blocks than the file can hold (a loop) or lead into a block already walked.
bool BagFile::FollowLink() {
    uint32_t next = GetU32(blockBuffer.data());
    if (memIndex && walkImplicit) {
        int64_t j = memIndex->IndexOf(cachedBlockOffset);
        if (j >= 0 && j + 1 < memIndex->Blocks() && memIndex->Place(static_cast<uint32_t>(j + 1)) == next) {
            MoveToBlock(static_cast<uint32_t>(j + 1));
            return true;
        }
    }
    MaterializeWalk();
    if (chainPosition + 1 >= maxChainBlocks || !BlockInFile(next) || Overlaps(next)) {
        cachedBlockOffset = 0;
        CloseOnFailure();
        return false;
    }
    if (!ReadBlock(next)) return false;
    ++chainPosition;
    Walked(next);
    return true;
}

// ---- search and space ----

BagFile::Scan BagFile::Find(uint32_t keyLow, uint32_t keyHigh, uint32_t offsetLow, uint32_t offsetHigh,
                            uint32_t minimumLength) {
    if (!IsOpen() || cachedBlockOffset == 0 || cursor >= entriesPerBlock) return Scan::kFailed;
    if (memIndex && walkImplicit) {
        int64_t j = memIndex->IndexOf(cachedBlockOffset);
        if (j >= 0) return FindInIndex(static_cast<uint32_t>(j), keyLow, keyHigh, offsetLow, offsetHigh, minimumLength);
    }
    MaterializeWalk();
    for (;;) {
        for (uint32_t i = cursor; i < entriesPerBlock; ++i) {
            if (!Matches(Entry(i), keyLow, keyHigh, offsetLow, offsetHigh, minimumLength)) continue;
            cursor = i;
            return Scan::kFound;
        }
        if (GetU32(blockBuffer.data()) == 0) return Scan::kNotFound;
        if (!FollowLink()) return Scan::kFailed;
        cursor = 0;
    }
}

bool BagFile::Matches(const uint8_t* e, uint32_t keyLow, uint32_t keyHigh, uint32_t offsetLow, uint32_t offsetHigh,
                      uint32_t minimumLength) const {
    uint32_t key = GetU32(e + bagformat::kEntryKey);
    uint32_t offset = GetU32(e + bagformat::kEntryOffset);
    uint32_t length = GetU32(e + bagformat::kEntryLength);
    if (key < keyLow || key > keyHigh || offset < offsetLow || offset > offsetHigh || length < minimumLength) {
        return false;
    }
    // Free space that is not wholly inside the file is never handed out. A zero-length extent has no
    // bytes to lie outside it: one left beyond a tail that compaction cut is used as usual.
    return !(key == kNoKey && offset != 0 && length != 0 && !ExtentInFile(offset, length));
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
        uint32_t offset = GetU32(e + bagformat::kEntryOffset);
        uint32_t rest = GetU32(e + bagformat::kEntryLength) - length;
        // Taking nothing from an extent with bytes left changes nothing; a zero-length one still turns
        // into the empty slot that the record may then be entered in.
        if (length == 0 && rest != 0) return offset;
        if (planDepth > 0 && length != 0) {
            // Space that was already free on disk may take the new bytes before the index changes.
            const uint8_t* image = BaseImage(cachedBlockOffset);
            if (image != nullptr) {
                const uint8_t* was = image + bagformat::EntryPos(cursor);
                uint32_t wasOffset = GetU32(was + bagformat::kEntryOffset);
                if (GetU32(was + bagformat::kEntryKey) == kNoKey && wasOffset != 0 && wasOffset <= offset &&
                    uint64_t{offset} + length <= uint64_t{wasOffset} + GetU32(was + bagformat::kEntryLength)) {
                    try {
                        plan.fresh.emplace_back(offset, uint64_t{offset} + length);
                    } catch (...) {
                    }
                }
            }
        }
        PutU32(e, bagformat::kEntryOffset, rest != 0 ? offset + length : 0);
        PutU32(e, bagformat::kEntryLength, rest);
        return WriteBlock() ? offset : 0;
    }
    uint64_t size = fileSize;
    if (size + length > maxFileSize) return 0;
    if (length != 0) {
        if (planDepth > 0) {
            // The file is extended when the plan is committed; what lies past its length on disk is
            // described by nothing there.
            uint64_t from = std::max(size, plan.realSize);
            try {
                if (size + length > from) plan.fresh.emplace_back(from, size + length);
            } catch (...) {
            }
        } else if (!fileHandle->SetEnd(static_cast<uint32_t>(size + length))) {
            return 0;
        }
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
        uint32_t offset = GetU32(e + bagformat::kEntryOffset);
        uint32_t stored = GetU32(e + bagformat::kEntryLength);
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
    BeginPlan();
    Scan deleted = Remove(key);
    bool committed = EndPlan(deleted != Scan::kFailed);
    CloseFile();
    return committed && deleted == Scan::kFound;
}

// kFound: the record was deleted on disk; kNotFound: there was none; kFailed: it may still be there.
BagFile::Scan BagFile::Remove(uint32_t key) {
    Held held(mutex.get());
    if (!held || !Rewind()) return Scan::kFailed;
    Scan found = Find(key, key, 1, 0xFFFFFFFFu, 0);
    if (found != Scan::kFound) return found;
    PutU32(Entry(cursor), bagformat::kEntryKey, kNoKey);
    // Only a deletion that reached the disk counts, towards the result and the compaction.
    if (!WriteBlock()) return Scan::kFailed;
    if (++deleteCount >= kCompactEvery) {
        deleteCount = 0;
        Compact();
        if (plan.broken) return Scan::kFailed;
    }
    return Scan::kFound;
}

int BagFile::Write(uint32_t key, const void* data, uint32_t length) {
    if (readOnly || key == kNoKey || (data == nullptr && length != 0)) return 0;
    Held held(mutex.get());
    if (!held || !OpenFile()) return 0;
    // The old record is deleted first, as the format's order of steps has it, but only in the plan: on
    // disk the old record stays until the new one takes its place in one commit.
    BeginPlan();
    bool planned = Remove(key) != Scan::kFailed && WriteRecord(key, data, length);
    int written = EndPlan(planned) ? 1 : 0;
    CloseFile();
    return written;
}

// The data region is chosen before the entry slot, so that a same-length rewrite lands where the old
// record was.
int BagFile::WriteRecord(uint32_t key, const void* data, uint32_t length) {
    if (!IsOpen()) return 0;
    uint32_t offset = AllocateSpace(length);
    if (offset == 0 || !FindEmptySlot()) {
        CloseOnFailure();
        return 0;
    }
    if (length != 0 && !WriteOrPlan(offset, static_cast<const uint8_t*>(data), length)) {
        CloseOnFailure();
        return 0;
    }
    uint8_t* e = Entry(cursor);
    PutU32(e, bagformat::kEntryKey, key);
    PutU32(e, bagformat::kEntryOffset, offset);
    PutU32(e, bagformat::kEntryLength, length);
    return WriteBlock();
}

// Leaves the cache on a block with an empty slot at cursor, adding a block to the chain if need be.
bool BagFile::FindEmptySlot() {
    if (!Rewind()) return false;
    Scan found = Find(kNoKey, kNoKey, 0, 0, 0);
    if (found != Scan::kNotFound) return found == Scan::kFound;
    uint32_t block = AllocateSpace(blockSize);
    if (block == 0) return false;
    if (memIndex && walkImplicit && memIndex->IndexOf(cachedBlockOffset) >= 0) MoveToBlock(memIndex->Blocks() - 1);
    while (GetU32(blockBuffer.data()) != 0) {
        if (!FollowLink()) return false;
    }
    // The new block and the link to it are committed together with the entry that needs them.
    std::vector<uint8_t> fresh;
    try {
        fresh.resize(blockSize);
    } catch (...) {
        return false;
    }
    FillEmptyBlock(fresh.data());
    if (!WriteOrPlan(block, fresh.data(), blockSize)) {
        CloseOnFailure();
        return false;
    }
    if (uint64_t{block} + blockSize > fileSize) SetKnownSize(uint64_t{block} + blockSize);
    PutU32(blockBuffer.data(), 0, block);
    appendOffset = block;
    appendBytes = fresh.data();
    bool linked = WriteBlock() != 0;
    appendOffset = 0;
    appendBytes = nullptr;
    if (!linked) return false;
    blockBuffer.swap(fresh);
    cachedBlockOffset = block;
    cursor = 0;
    ++chainPosition;
    if (!walkImplicit) Walked(block);
    return true;
}
