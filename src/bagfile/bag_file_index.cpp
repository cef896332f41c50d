// The index in memory while the store holds the file.
//
// Held writable the file is shared with nobody, held read-only only with readers, so nothing but this
// store changes it while it is open: the chain can be read once and kept. It is the chain as the
// operation under way sees it (the disk plus the operation's planned writes), kept in step by every
// block write, and lookups then go to the key map and the summaries of free space instead of walking
// the chain. The cursor and the cached block end where the walk would have left them, so a caller sees
// the same store. Whenever the cache might differ from what the walk would read (a write it cannot
// follow, a failed operation, memory running out) it is dropped, and the walk on disk takes over.

#include <algorithm>
#include <cstring>
#include <new>

#include "bagfile/bag_file.h"
#include "bagfile/bag_format.h"
#include "platform/little_endian.h"

using bagformat::kNoKey;

// Reads the chain the way the walk checks it; a chain the walk would refuse is not cached, so the walk
// meets it and fails as it always has.
void BagFile::LoadIndex() {
    if (!indexInMemory || !indexAllowed || indexRefused || memIndex || !IsOpen() || blockSize == 0) return;
    try {
        std::unique_ptr<IndexCache> cache(new IndexCache(entriesPerBlock, blockSize));
        cache->BeginBulk();
        std::vector<uint8_t> block(blockSize);
        uint32_t offset = firstBlockOffset;
        for (uint32_t count = 0;; ++count) {
            if ((count > 0 && count >= maxChainBlocks) || !BlockInFile(offset) || cache->Overlaps(offset, blockSize)) {
                return;
            }
            if (offset == cachedBlockOffset) {
                std::memcpy(block.data(), blockBuffer.data(), blockSize);
            } else if (planDepth > 0 ? !ReadPlanned(offset, block.data(), blockSize)
                                     : fileHandle->ReadAt(offset, block.data(), blockSize) != blockSize) {
                return;
            }
            cache->Append(offset, block.data());
            offset = GetU32(block.data());
            if (offset == 0) break;
        }
        cache->EndBulk();
        memIndex = std::move(cache);
    } catch (...) {
        indexRefused = true;
    }
}

void BagFile::DropIndex() {
    if (!memIndex) return;
    MaterializeWalk();
    // Inside an operation the walk may go on from the cached block: it needs the disk's image of it.
    try {
        int64_t j = cachedBlockOffset != 0 ? memIndex->IndexOf(cachedBlockOffset) : -1;
        bool added = std::find(newInPlan.begin(), newInPlan.end(), cachedBlockOffset) != newInPlan.end();
        if (j >= 0 && planDepth > 0 && !added && plan.base.find(cachedBlockOffset) == plan.base.end()) {
            const uint8_t* b = memIndex->Block(static_cast<uint32_t>(j));
            plan.base[cachedBlockOffset].assign(b, b + blockSize);
        }
    } catch (...) {
    }
    memIndex.reset();
}

// While the walk is followed in the cache, the blocks walked since the rewind are the chain's first
// ones up to the cached block; written out when the walk leaves the cache's way of counting.
void BagFile::MaterializeWalk() {
    if (!walkImplicit) return;
    walkImplicit = false;
    try {
        const std::vector<uint32_t>& places = memIndex->Places();
        walked.assign(places.begin(), places.begin() + std::min<size_t>(chainPosition + size_t{1}, places.size()));
        std::sort(walked.begin(), walked.end());
    } catch (...) {
        // Without the record the walk is still bounded by the file's room for blocks.
    }
}

// Before a block of the chain changes inside an operation: what the disk holds there, for the commit.
// Until then the cache holds exactly the disk's bytes of that block.
void BagFile::NoteBase(uint32_t offset, uint32_t count) {
    if (planDepth == 0 || count != blockSize) return;
    int64_t j = memIndex->IndexOf(offset);
    if (j < 0 || plan.base.find(offset) != plan.base.end()) return;
    if (std::find(newInPlan.begin(), newInPlan.end(), offset) != newInPlan.end()) return;
    try {
        const uint8_t* b = memIndex->Block(static_cast<uint32_t>(j));
        plan.base[offset].assign(b, b + blockSize);
    } catch (...) {
        indexRefused = true;
        DropIndex();
    }
}

// After bytes were written (or planned): the cache follows a block of the chain, and the chain's end
// when a link changes there; anything else that touches the chain's bytes drops it.
void BagFile::KeepIndex(uint32_t offset, const uint8_t* data, uint32_t count) {
    try {
        int64_t found = count == blockSize ? memIndex->IndexOf(offset) : -1;
        if (found < 0) {
            if (memIndex->Overlaps(offset, count)) DropIndex();
            return;
        }
        const uint32_t j = static_cast<uint32_t>(found);
        const uint32_t oldLink = GetU32(memIndex->Block(j));
        const uint32_t newLink = GetU32(data);
        const bool last = j + 1 == memIndex->Blocks();
        if (newLink == oldLink) {
            memIndex->SetBlock(j, data);
        } else if (newLink == 0) {
            memIndex->SetBlock(j, data);
            memIndex->TruncateAfter(j);
        } else if (last && newLink == appendOffset && appendBytes != nullptr &&
                   !memIndex->Overlaps(newLink, blockSize)) {
            if (planDepth > 0) newInPlan.push_back(newLink);
            memIndex->SetBlock(j, data);
            memIndex->Append(newLink, appendBytes);
        } else {
            DropIndex();
        }
    } catch (...) {
        indexRefused = true;
        DropIndex();
    }
}

void BagFile::MoveToBlock(uint32_t j) {
    if (cachedBlockOffset != memIndex->Place(j)) {
        std::memcpy(blockBuffer.data(), memIndex->Block(j), blockSize);
        cachedBlockOffset = memIndex->Place(j);
    }
    chainPosition = j;
}

// The disk's image of a block inside an operation, or null when there is none to go by.
const uint8_t* BagFile::BaseImage(uint32_t offset) {
    auto base = plan.base.find(offset);
    if (base != plan.base.end()) return base->second.size() == blockSize ? base->second.data() : nullptr;
    if (!memIndex || std::find(newInPlan.begin(), newInPlan.end(), offset) != newInPlan.end()) return nullptr;
    int64_t j = memIndex->IndexOf(offset);
    return j >= 0 ? memIndex->Block(static_cast<uint32_t>(j)) : nullptr;
}

// Where the walk from entry cursor of block j would stop, found without walking.
BagFile::Scan BagFile::FindInIndex(uint32_t j, uint32_t keyLow, uint32_t keyHigh, uint32_t offsetLow,
                                   uint32_t offsetHigh, uint32_t minimumLength) {
    const uint32_t n = entriesPerBlock;
    const uint64_t from = uint64_t{j} * n + cursor;
    const uint64_t total = uint64_t{memIndex->Blocks()} * n;
    auto entry = [&](uint64_t p) { return memIndex->Block(static_cast<uint32_t>(p / n)) + bagformat::EntryPos(static_cast<uint32_t>(p % n)); };
    auto scan = [&](uint64_t p) {
        for (; p < total; ++p) {
            if (Matches(entry(p), keyLow, keyHigh, offsetLow, offsetHigh, minimumLength)) return p;
        }
        return IndexCache::kNone;
    };
    uint64_t hit;
    if (keyLow == keyHigh && keyLow != kNoKey && offsetLow == 1 && offsetHigh == 0xFFFFFFFFu && minimumLength == 0) {
        hit = memIndex->FirstLive(keyLow);
        if (hit != IndexCache::kNone && hit < from) hit = scan(from);
    } else if (keyLow == kNoKey && keyHigh == kNoKey && offsetLow == 1 && offsetHigh == 0xFFFFFFFFu) {
        hit = memIndex->NextFree(from, minimumLength);
        while (hit != IndexCache::kNone && !Matches(entry(hit), keyLow, keyHigh, offsetLow, offsetHigh, minimumLength)) {
            hit = memIndex->NextFree(hit + 1, minimumLength);
        }
    } else if (keyLow == kNoKey && keyHigh == kNoKey && offsetLow == 0 && offsetHigh == 0 && minimumLength == 0) {
        hit = memIndex->NextEmpty(from);
    } else {
        hit = scan(from);
    }
    if (hit == IndexCache::kNone) {
        // The walk ends on the last block; the cursor starts again at 0 in every block it moved to.
        const uint32_t lastBlock = memIndex->Blocks() - 1;
        if (lastBlock != j) {
            MoveToBlock(lastBlock);
            cursor = 0;
        }
        return Scan::kNotFound;
    }
    MoveToBlock(static_cast<uint32_t>(hit / n));
    cursor = static_cast<uint32_t>(hit % n);
    return Scan::kFound;
}

bool BagFile::ChainSettled() {
    if (!memIndex) return false;
    try {
        return memIndex->Settled(uint64_t{baseOffset} + bagformat::kHeaderSize, fileSize);
    } catch (...) {
        return false;
    }
}
