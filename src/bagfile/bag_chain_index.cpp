/*
 * Reduces the raw bytes of chained blocks to a summary per block and a map of live keys, so that
 * queries read no pages. A build is Begin, Add in chain order, then Finish, which alone sets
 * valid_; Update then follows single block changes. The queries do not test valid_ themselves, so
 * callers must ask Valid() first. An exception while building or updating drops the whole index
 * rather than leaving it half filled.
 */
#include "bagfile/bag_chain_index.h"

#include <algorithm>

#include "bagfile/bag_format.h"
#include "platform/little_endian.h"

using bagformat::kNoKey;

void ChainIndex::Drop() {
    valid_ = false;
    offsets_.clear();
    sorted_.clear();
    byOffset_.clear();
    longestFree_.clear();
    emptySlots_.clear();
    keys_.clear();
}

void ChainIndex::Begin(uint32_t entriesPerBlock) {
    Drop();
    duplicate_ = false;
    n_ = entriesPerBlock;
}

bool ChainIndex::Add(uint32_t offset, const uint8_t* block) {
    try {
        const uint32_t j = static_cast<uint32_t>(offsets_.size());
        offsets_.push_back(offset);
        byOffset_[offset] = j;
        longestFree_.push_back(-1);
        emptySlots_.push_back(0);
        Summarize(j, block);
        const uint8_t* e = block + bagformat::kBlockLinkSize;
        for (uint32_t i = 0; i < n_; ++i, e += bagformat::kEntrySize) {
            const uint32_t key = GetU32(e + bagformat::kEntryKey);
            // Live means a real key with a nonzero offset. Under kNoKey, a nonzero offset marks a
            // free extent and zero an empty slot.
            if (key == kNoKey || GetU32(e + bagformat::kEntryOffset) == 0) continue;
            // Block and slot share one number: with 100 entries per block, block 2 slot 5 is
            // stored as 205, and FindKey divides it back. A repeated key keeps its first place,
            // and Finish then refuses the index.
            if (!keys_.emplace(key, uint64_t{j} * n_ + i).second) duplicate_ = true;
        }
    } catch (...) {
        Drop();
        return false;
    }
    return true;
}

void ChainIndex::Summarize(uint32_t j, const uint8_t* bytes) {
    // Starts below zero so that a free extent of length 0 still counts as one.
    int64_t longest = -1;
    uint32_t empty = 0;
    const uint8_t* e = bytes + bagformat::kBlockLinkSize;
    for (uint32_t i = 0; i < n_; ++i, e += bagformat::kEntrySize) {
        if (GetU32(e + bagformat::kEntryKey) != kNoKey) continue;
        const uint32_t offset = GetU32(e + bagformat::kEntryOffset);
        const uint32_t length = GetU32(e + bagformat::kEntryLength);
        if (offset == 0) {
            ++empty;
        } else if (int64_t{length} > longest) {
            longest = length;
        }
    }
    longestFree_[j] = longest;
    emptySlots_[j] = empty;
}

void ChainIndex::Finish() {
    try {
        sorted_ = offsets_;
        std::sort(sorted_.begin(), sorted_.end());
    } catch (...) {
        Drop();
        return;
    }
    valid_ = !duplicate_;
}

int64_t ChainIndex::BlockAt(uint32_t offset) const {
    auto it = byOffset_.find(offset);
    return it == byOffset_.end() ? -1 : int64_t{it->second};
}

bool ChainIndex::FindKey(uint32_t key, Place* place) const {
    auto it = keys_.find(key);
    if (it == keys_.end()) return false;
    place->block = static_cast<uint32_t>(it->second / n_);
    place->slot = static_cast<uint32_t>(it->second % n_);
    return true;
}

uint32_t ChainIndex::NextWithFree(uint32_t from, uint32_t length) const {
    const uint32_t b = Blocks();
    while (from < b && longestFree_[from] < int64_t{length}) ++from;
    return from;
}

uint32_t ChainIndex::NextWithEmpty(uint32_t from) const {
    const uint32_t b = Blocks();
    while (from < b && emptySlots_[from] == 0) ++from;
    return from;
}

bool ChainIndex::Update(uint32_t j, const uint8_t* before, const uint8_t* after) {
    if (!valid_ || j >= Blocks()) return false;
    // A new link changes the chain itself.
    if (GetU32(before) != GetU32(after)) {
        Drop();
        return false;
    }
    try {
        for (uint32_t i = 0; i < n_; ++i) {
            const uint8_t* was = before + bagformat::EntryPos(i);
            const uint8_t* now = after + bagformat::EntryPos(i);
            const uint32_t oldKey = GetU32(was + bagformat::kEntryKey);
            const uint32_t newKey = GetU32(now + bagformat::kEntryKey);
            const bool oldLive = oldKey != kNoKey && GetU32(was + bagformat::kEntryOffset) != 0;
            const bool newLive = newKey != kNoKey && GetU32(now + bagformat::kEntryOffset) != 0;
            // Only places are indexed, so a live entry whose offset or length alone changed needs
            // no work.
            if (oldLive == newLive && (!oldLive || oldKey == newKey)) continue;
            const uint64_t place = uint64_t{j} * n_ + i;
            if (oldLive) {
                auto it = keys_.find(oldKey);
                if (it != keys_.end() && it->second == place) keys_.erase(it);
            }
            // Slots are compared in ascending order. A key moving to a later slot is erased before
            // it is inserted again; one moving to an earlier slot still holds its old place, so
            // the index is dropped.
            if (newLive && !keys_.emplace(newKey, place).second) {
                // A second live entry with one key: only a walk knows which comes first.
                Drop();
                return false;
            }
        }
    } catch (...) {
        Drop();
        return false;
    }
    // Recounted from the whole block, since the loop skips changes to free and empty slots.
    Summarize(j, after);
    return true;
}

bool ChainIndex::Overlaps(uint32_t offset, uint32_t count, uint32_t blockSize) const {
    const uint64_t end = uint64_t{offset} + count;
    // Only the last block starting before the end can reach the range. With 200-byte blocks at 100
    // and 500, the range 250 to 350 picks 100, whose end at 300 lies past 250: overlap.
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), static_cast<uint32_t>(end));
    if (it == sorted_.begin()) return false;
    --it;
    return uint64_t{*it} + blockSize > offset;
}
