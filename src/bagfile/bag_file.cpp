#include "bagfile/bag_file.h"

#include <algorithm>
#include <cstring>

#include "bagfile/bag_format.h"
#include "bagfile/bag_journal.h"
#include "bagfile/held_lock.h"
#include "platform/little_endian.h"

using bagformat::kNoKey;

namespace {
constexpr uint32_t kCompactEvery = 100;
}  // namespace

BagFile::BagFile(const char* path, uint32_t base, uint32_t expectedSignature, uint32_t entries, uint32_t maxSize,
                 uint32_t readOnlyFlag, uint32_t openNow, BagEnv* backend)
    : baseOffset(base),
      pager(backend != nullptr ? backend : BagEnv::Default()),
      maxFileSize(maxSize),
      signature(expectedSignature),
      newEntriesPerBlock(entries),
      readOnly(readOnlyFlag),
      env(backend != nullptr ? backend : BagEnv::Default()) {
    try {
        filePath = path != nullptr ? path : "";
        journalPath = bagjournal::PathFor(filePath);
        tempPath = filePath + ".tmp";
    } catch (...) {
        return;  // without a lock every operation fails
    }
    mutex = env->NewLock();
    if (mutex && openNow) OpenNow();
}

BagFile::~BagFile() {
    if (pager.IsNewFile()) DropNewFile();
    pager.Detach();
}

// ---- transactions ----

// One public operation: its lock, its savepoint, and (outside a transaction) its own transaction.
class BagFile::Operation {
public:
    explicit Operation(BagFile* store)
        : store_(store), held_(store->unheldTransactions.load() == 0 && store->mutex && store->mutex->Lock()) {
        if (!held_) return;
        outer_ = store_->operationDepth++ == 0;
        if (!outer_) return;
        implicit_ = store_->transactionDepth == 0;
        deleteCount_ = store_->deleteCount;
        // An operation that is its own transaction is undone by that transaction's rollback.
        if (implicit_) {
            store_->BeginTransaction();
        } else {
            store_->pager.Savepoint();
        }
    }
    ~Operation() {
        if (!held_) return;
        if (outer_ && !finished_) Finish(0, false);
        --store_->operationDepth;
        store_->mutex->Unlock();
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
    explicit operator bool() const { return held_; }

    // keep: the operation's changes stand (else everything since its start is put back). The result
    // is 0 when its own transaction could not commit.
    int Finish(int result, bool keep) {
        if (!outer_ || finished_) return result;
        finished_ = true;
        if (implicit_) {
            if (!store_->EndTransaction(keep) && keep) result = 0;
            return result;
        }
        if (keep) {
            store_->pager.ReleaseSavepoint();
        } else {
            store_->pager.RollbackTo();
            store_->deleteCount = deleteCount_;
            store_->cachedBlockOffset = 0;
        }
        if (store_->pager.DirtyBytes() > BagPager::kDirtyCap && !store_->CommitNow()) {
            store_->transactionBroken = true;
            result = 0;
        }
        return result;
    }

private:
    BagFile* store_;
    bool held_;
    bool outer_ = false;
    bool implicit_ = false;
    bool finished_ = false;
    uint32_t deleteCount_ = 0;
};

BagFile::Transaction::Transaction(BagFile* store)
    : store_(store), held_(store != nullptr && store->mutex && store->mutex->Lock()) {
    if (held_) {
        store_->BeginTransaction();
    } else if (store_ != nullptr) {
        ++store_->unheldTransactions;
    }
}

BagFile::Transaction::~Transaction() {
    if (!held_) {
        if (store_ != nullptr) --store_->unheldTransactions;
        return;
    }
    if (!done_) store_->EndTransaction(false);
    store_->mutex->Unlock();
}

int BagFile::Transaction::Commit() {
    if (!held_ || done_) return 0;
    done_ = true;
    return store_->EndTransaction(true);
}

void BagFile::Abort() {
    Held held(mutex.get());
    if (held && transactionDepth > 0) transactionBroken = true;
}

void BagFile::BeginTransaction() {
    if (transactionDepth++ > 0) return;
    transactionBroken = false;
    transactionDeleteCount = deleteCount;
}

int BagFile::EndTransaction(bool commit) {
    if (transactionDepth == 0) return 0;
    if (--transactionDepth > 0) {
        if (!commit) transactionBroken = true;
        return commit ? 1 : 0;
    }
    bool committed = commit && !transactionBroken && CommitNow();
    if (!committed) RollbackAll();
    // A close that came while the transaction held the file.
    if (openCount == 0 && IsOpen()) LetGo();
    return committed ? 1 : 0;
}

bool BagFile::CommitNow() {
    if (!IsOpen()) return true;
    if (!pager.Commit() || (pager.IsNewFile() && !PublishNewFile())) return false;
    if (pager.Failed()) CloseOnFailure();
    transactionDeleteCount = deleteCount;
    return true;
}

void BagFile::LetGo() {
    pager.Detach();
    std::vector<uint8_t>().swap(blockBuffer);
    cachedBlockOffset = 0;
}

void BagFile::RollbackAll() {
    pager.Rollback();
    deleteCount = transactionDeleteCount;
    cachedBlockOffset = 0;
    if (pager.IsNewFile() || pager.Failed()) CloseOnFailure();
}

// ---- opening and closing (the rest in bag_file_open.cpp) ----

void BagFile::OpenNow() {
    Operation op(this);
    if (!op) return;
    bool opened = Open() != 0;
    // This opens the file itself, so a failed first open gets a second try here.
    if (!readOnly) HealAndCompact();
    op.Finish(opened ? 1 : 0, true);
}

int BagFile::OpenFile() {
    Operation op(this);
    if (!op) return 0;
    return op.Finish(Open(), true);
}

int BagFile::CloseFile() {
    Held held(mutex.get());
    if (!held || openCount == 0) return 0;
    // Inside a transaction the file stays with it until it ends (EndTransaction).
    if (--openCount == 0 && transactionDepth == 0) LetGo();
    return 1;
}

// Every change not committed is lost with the file: a transaction under way can no longer commit.
void BagFile::CloseOnFailure() {
    if (pager.IsNewFile()) DropNewFile();
    pager.Detach();
    if (transactionDepth > 0) transactionBroken = true;
}

bool BagFile::ExtentInFile(uint32_t offset, uint32_t length) const {
    return offset >= uint64_t{baseOffset} + bagformat::kHeaderSize && uint64_t{offset} + length <= pager.Length();
}

uint64_t BagFile::ChainRoom() const {
    const uint64_t length = pager.Length();
    const uint64_t start = uint64_t{baseOffset} + bagformat::kHeaderSize;
    return length > start ? (length - start) / blockSize : 0;
}

// ---- index blocks ----

int BagFile::ReadBlock(uint32_t offset) {
    if (!IsOpen() || blockBuffer.size() != blockSize) return 0;
    if (offset == cachedBlockOffset && offset != 0) return 1;
    cachedBlockOffset = 0;
    // A block outside the file (or over the header) is a broken chain, treated like a failed read.
    if (!ExtentInFile(offset, blockSize) || !pager.Read(offset, blockBuffer.data(), blockSize)) {
        CloseOnFailure();
        return 0;
    }
    cachedBlockOffset = offset;
    return 1;
}

int BagFile::WriteBlock() {
    if (!IsOpen() || cachedBlockOffset == 0 || blockBuffer.size() != blockSize) return 0;
    // The chain index follows the block from its old bytes to its new ones.
    int64_t j = -1;
    if (chainIndex.Valid() && indexGeneration == pager.Generation()) {
        j = chainIndex.BlockAt(cachedBlockOffset);
        const uint8_t* old = j >= 0 ? pager.View(cachedBlockOffset, blockSize, scratch.data()) : nullptr;
        try {
            if (old != nullptr) before.assign(old, old + blockSize);
        } catch (...) {
            old = nullptr;
        }
        if (old == nullptr) j = -1;
    }
    if (!pager.Write(cachedBlockOffset, blockBuffer.data(), blockSize)) {
        ChainChanged();
        if (pager.Failed()) CloseOnFailure();
        return 0;
    }
    if (j < 0 || !chainIndex.Update(static_cast<uint32_t>(j), before.data(), blockBuffer.data())) ChainChanged();
    return 1;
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
    if (!IsOpen() || blockBuffer.size() != blockSize || offset < uint64_t{baseOffset} + bagformat::kHeaderSize ||
        uint64_t{offset} + blockSize > UINT32_MAX) {
        return 0;
    }
    FillEmptyBlock(blockBuffer.data());
    cursor = 0;
    cachedBlockOffset = offset;
    return WriteBlock();
}

int BagFile::Rewind() {
    int ok = ReadBlock(firstBlockOffset);
    cursor = 0;
    chainPosition = 0;
    walked.clear();
    if (ok && !chainChecked) walked.push_back(firstBlockOffset);
    return ok;
}

// The block behind a link: refused when it leaves the file, makes the walk longer than the file has
// room for (a loop), or, on a chain not checked at the open, lies over a block already walked.
bool BagFile::NextBlock(uint32_t next, const uint8_t** block) {
    bool refused = chainPosition + 1 >= ChainRoom() || !ExtentInFile(next, blockSize);
    std::vector<uint32_t>::iterator at;
    if (!refused && !chainChecked) {
        at = std::lower_bound(walked.begin(), walked.end(), next);
        refused = (at != walked.end() && uint64_t{next} + blockSize > *at) ||
                  (at != walked.begin() && uint64_t{*(at - 1)} + blockSize > next);
    }
    const uint8_t* b = nullptr;
    if (!refused) {
        if (scratch.size() != blockSize) {
            try {
                scratch.resize(blockSize);
            } catch (...) {
                return false;
            }
        }
        b = pager.View(next, blockSize, scratch.data());
    }
    if (b == nullptr) {
        cachedBlockOffset = 0;
        CloseOnFailure();
        return false;
    }
    if (!chainChecked) {
        try {
            walked.insert(at, next);
        } catch (...) {
            // Without the record the walk is still bounded by the file's room for blocks.
        }
    }
    ++chainPosition;
    *block = b;
    return true;
}

// ---- search and space ----

bool BagFile::Matches(const uint8_t* e, uint32_t keyLow, uint32_t keyHigh, uint32_t offsetLow, uint32_t offsetHigh,
                      uint32_t minimumLength) const {
    uint32_t key = GetU32(e + bagformat::kEntryKey);
    if (key < keyLow || key > keyHigh) return false;
    uint32_t offset = GetU32(e + bagformat::kEntryOffset);
    uint32_t length = GetU32(e + bagformat::kEntryLength);
    if (offset < offsetLow || offset > offsetHigh || length < minimumLength) return false;
    // Free space that is not wholly inside the file is never handed out. A zero-length extent has no
    // bytes to lie outside it: one left beyond a tail that compaction cut is used as usual.
    return !(key == kNoKey && offset != 0 && length != 0 && !ExtentInFile(offset, length));
}

// From the cursor in the cached block on along the chain. The blocks passed over are looked at where
// the pager holds them; only the block the search stops in becomes the cached one.
BagFile::Scan BagFile::Find(uint32_t keyLow, uint32_t keyHigh, uint32_t offsetLow, uint32_t offsetHigh,
                            uint32_t minimumLength) {
    if (!IsOpen() || cachedBlockOffset == 0 || cursor >= entriesPerBlock) return Scan::kFailed;
    if (cursor == 0 && chainPosition == 0 && cachedBlockOffset == firstBlockOffset && IndexReady()) {
        const Scan indexed = FindIndexed(keyLow, keyHigh, offsetLow, offsetHigh, minimumLength);
        if (indexed != Scan::kFailed || !IsOpen()) return indexed;
    }
    for (uint32_t i = cursor; i < entriesPerBlock; ++i) {
        if (!Matches(Entry(i), keyLow, keyHigh, offsetLow, offsetHigh, minimumLength)) continue;
        cursor = i;
        return Scan::kFound;
    }
    uint32_t next = GetU32(blockBuffer.data());
    while (next != 0) {
        const uint8_t* b = nullptr;
        if (!NextBlock(next, &b)) return Scan::kFailed;
        const uint8_t* e = b + bagformat::kBlockLinkSize;
        for (uint32_t i = 0; i < entriesPerBlock; ++i, e += bagformat::kEntrySize) {
            if (!Matches(e, keyLow, keyHigh, offsetLow, offsetHigh, minimumLength)) continue;
            std::memcpy(blockBuffer.data(), b, blockSize);
            cachedBlockOffset = next;
            cursor = i;
            return Scan::kFound;
        }
        const uint32_t after = GetU32(b);
        if (after == 0) {
            std::memcpy(blockBuffer.data(), b, blockSize);
            cachedBlockOffset = next;
            cursor = 0;
        }
        next = after;
    }
    return Scan::kNotFound;
}

// ---- the chain index ----

bool BagFile::IndexReady() {
    if (!chainChecked) return false;
    if (indexGeneration != pager.Generation()) {
        ChainChanged();
        indexGeneration = pager.Generation();
    }
    if (chainIndex.Valid()) return true;
    if (indexRefused) return false;
    chainIndex.Begin(entriesPerBlock);
    if (WalkChain([this](uint32_t place, const uint8_t* block) { return chainIndex.Add(place, block); }) ==
        Walk::kWhole) {
        chainIndex.Finish();
    } else {
        chainIndex.Drop();
    }
    indexRefused = !chainIndex.Valid();
    return chainIndex.Valid();
}

void BagFile::CacheChainBlock(uint32_t j, const uint8_t* bytes) {
    std::memcpy(blockBuffer.data(), bytes, blockSize);
    cachedBlockOffset = chainIndex.Offset(j);
    chainPosition = j;
}

// Where the walk from a rewind would stop: on the first match in chain order, or, with none, on the
// last block with the cursor at 0.
BagFile::Scan BagFile::FindIndexed(uint32_t keyLow, uint32_t keyHigh, uint32_t offsetLow, uint32_t offsetHigh,
                                   uint32_t minimumLength) {
    const uint32_t blocks = chainIndex.Blocks();
    const bool record = keyLow == keyHigh && keyLow != kNoKey && offsetLow == 1 && offsetHigh == 0xFFFFFFFFu &&
                        minimumLength == 0;
    const bool free = keyLow == kNoKey && keyHigh == kNoKey && offsetLow == 1 && offsetHigh == 0xFFFFFFFFu;
    const bool empty = keyLow == kNoKey && keyHigh == kNoKey && offsetLow == 0 && offsetHigh == 0 && minimumLength == 0;
    if (blocks == 0 || !(record || free || empty)) return Scan::kFailed;
    auto view = [&](uint32_t j) {
        const uint8_t* b = pager.View(chainIndex.Offset(j), blockSize, scratch.data());
        if (b == nullptr) {
            cachedBlockOffset = 0;
            CloseOnFailure();
        }
        return b;
    };
    if (record) {
        ChainIndex::Place place;
        if (chainIndex.FindKey(keyLow, &place)) {
            const uint8_t* b = view(place.block);
            if (b == nullptr) return Scan::kFailed;
            CacheChainBlock(place.block, b);
            cursor = place.slot;
            return Scan::kFound;
        }
    } else {
        auto next = [&](uint32_t j) { return free ? chainIndex.NextWithFree(j, minimumLength) : chainIndex.NextWithEmpty(j); };
        for (uint32_t j = next(0); j < blocks; j = next(j + 1)) {
            const uint8_t* b = view(j);
            if (b == nullptr) return Scan::kFailed;
            const uint8_t* e = b + bagformat::kBlockLinkSize;
            for (uint32_t i = 0; i < entriesPerBlock; ++i, e += bagformat::kEntrySize) {
                if (!Matches(e, keyLow, keyHigh, offsetLow, offsetHigh, minimumLength)) continue;
                CacheChainBlock(j, b);
                cursor = i;
                return Scan::kFound;
            }
        }
    }
    if (blocks > 1) {
        const uint8_t* b = view(blocks - 1);
        if (b == nullptr) return Scan::kFailed;
        CacheChainBlock(blocks - 1, b);
    }
    cursor = 0;
    return Scan::kNotFound;
}

int BagFile::Search(uint32_t keyLow, uint32_t keyHigh, uint32_t offsetLow, uint32_t offsetHigh,
                    uint32_t minimumLength) {
    Held held(mutex.get());
    if (!held) return 0;
    return Find(keyLow, keyHigh, offsetLow, offsetHigh, minimumLength) == Scan::kFound;
}

uint32_t BagFile::AllocateSpace(uint32_t length) {
    if (!Rewind()) return 0;
    Scan found = Find(kNoKey, kNoKey, 1, 0xFFFFFFFFu, length);
    if (found == Scan::kFailed) return 0;
    if (found == Scan::kFound) {
        uint8_t* e = Entry(cursor);
        uint32_t offset = GetU32(e + bagformat::kEntryOffset);
        uint32_t rest = GetU32(e + bagformat::kEntryLength) - length;
        PutU32(e, bagformat::kEntryOffset, rest != 0 ? offset + length : 0);
        PutU32(e, bagformat::kEntryLength, rest);
        return WriteBlock() ? offset : 0;
    }
    const uint64_t size = pager.Length();
    if (size + length > maxFileSize || !pager.SetLength(size + length)) {
        if (pager.Failed()) CloseOnFailure();
        return 0;
    }
    return static_cast<uint32_t>(size);
}

// ---- records ----

int BagFile::Exists(uint32_t key) {
    if (key == kNoKey) return 0;
    Operation op(this);
    if (!op) return 0;
    if (!Open()) return op.Finish(0, true);
    int found = Rewind() && Find(key, key, 1, 0xFFFFFFFFu, 0) == Scan::kFound;
    CloseFile();
    return op.Finish(found, true);
}

int BagFile::Read(uint32_t key, void* buffer, uint32_t* length) {
    if (key == kNoKey || length == nullptr) return 0;
    Operation op(this);
    if (!op) return 0;
    if (!Open()) return op.Finish(0, true);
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
            if (buffer != nullptr && count != 0 && !pager.Read(offset, buffer, count)) {
                if (pager.Failed()) CloseOnFailure();
                result = 0;
            }
        }
    }
    CloseFile();
    return op.Finish(result, true);
}

int BagFile::Delete(uint32_t key) {
    // A read-only store cannot delete; trying would only fail the block write and close the file.
    if (readOnly || key == kNoKey) return 0;
    Operation op(this);
    if (!op) return 0;
    if (!Open()) return op.Finish(0, true);
    Scan deleted = Remove(key);
    CloseFile();
    return op.Finish(deleted == Scan::kFound, deleted != Scan::kFailed);
}

// kFound: the record was deleted; kNotFound: there was none; kFailed: the operation cannot go on.
BagFile::Scan BagFile::Remove(uint32_t key) {
    if (!Rewind()) return Scan::kFailed;
    Scan found = Find(key, key, 1, 0xFFFFFFFFu, 0);
    if (found != Scan::kFound) return found;
    PutU32(Entry(cursor), bagformat::kEntryKey, kNoKey);
    if (!WriteBlock()) return Scan::kFailed;
    if (++deleteCount >= kCompactEvery) {
        deleteCount = 0;
        if (!CompactOpen()) return Scan::kFailed;
    }
    return Scan::kFound;
}

int BagFile::Write(uint32_t key, const void* data, uint32_t length) {
    if (readOnly || key == kNoKey || (data == nullptr && length != 0)) return 0;
    Operation op(this);
    if (!op) return 0;
    if (!Open()) return op.Finish(0, true);
    bool written = Remove(key) != Scan::kFailed && WriteRecord(key, data, length);
    CloseFile();
    return op.Finish(written ? 1 : 0, written);
}

// The data region is chosen before the entry slot, so that a same-length rewrite lands where the old
// record was.
bool BagFile::WriteRecord(uint32_t key, const void* data, uint32_t length) {
    uint32_t offset = AllocateSpace(length);
    if (offset == 0 || !FindEmptySlot()) return false;
    uint8_t* e = Entry(cursor);
    PutU32(e, bagformat::kEntryKey, key);
    PutU32(e, bagformat::kEntryOffset, offset);
    PutU32(e, bagformat::kEntryLength, length);
    if (!WriteBlock()) return false;
    if (length != 0 && chainIndex.Valid() && chainIndex.Overlaps(offset, length, blockSize)) ChainChanged();
    if (length != 0 && !pager.Write(offset, data, length)) {
        if (pager.Failed()) CloseOnFailure();
        return false;
    }
    return true;
}

// Leaves the cache on a block with an empty slot at cursor, adding a block to the chain if need be.
bool BagFile::FindEmptySlot() {
    if (!Rewind()) return false;
    Scan found = Find(kNoKey, kNoKey, 0, 0, 0);
    if (found != Scan::kNotFound) return found == Scan::kFound;
    uint32_t block = AllocateSpace(blockSize);
    if (block == 0) return false;
    for (uint32_t next = GetU32(blockBuffer.data()); next != 0; next = GetU32(blockBuffer.data())) {
        const uint8_t* b = nullptr;
        if (!NextBlock(next, &b)) return false;
        std::memcpy(blockBuffer.data(), b, blockSize);
        cachedBlockOffset = next;
    }
    PutU32(blockBuffer.data(), 0, block);
    return WriteBlock() && InitBlock(block);
}

void BagFile::Compact() {
    if (readOnly) return;
    Operation op(this);
    if (!op) return;
    if (!Open()) {
        op.Finish(0, true);
        return;
    }
    bool compacted = CompactOpen();
    CloseFile();
    op.Finish(1, compacted);
}
