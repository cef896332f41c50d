// Compaction: sort the whole index, give surplus index blocks back as free space, merge touching free
// extents and cut a free tail off the file. The kept blocks stay where they are.

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

#include "bagfile/bag_file.h"
#include "bagfile/bag_format.h"
#include "platform/little_endian.h"

using bagformat::kNoKey;

namespace {

// The entries of all block copies, seen as one sequence: entry i is entry i mod N of copy i / N.
class EntrySequence {
public:
    EntrySequence(std::vector<uint8_t>* copies, uint32_t entriesPerBlock, uint32_t blockSize)
        : copies_(copies), n_(entriesPerBlock), blockSize_(blockSize) {}

    uint32_t Count() const { return static_cast<uint32_t>(copies_->size() / blockSize_) * n_; }
    uint8_t* At(uint32_t i) const {
        return copies_->data() + static_cast<size_t>(i / n_) * blockSize_ + bagformat::EntryPos(i % n_);
    }
    uint8_t* Copy(uint32_t j) const { return copies_->data() + static_cast<size_t>(j) * blockSize_; }
    // f(entry) for every entry in order, block by block: the passes over the whole index, without the
    // division that At takes per entry.
    template <typename F>
    void Each(F f) const {
        const size_t blocks = copies_->size() / blockSize_;
        for (size_t j = 0; j < blocks; ++j) {
            uint8_t* block = copies_->data() + j * blockSize_;
            for (uint32_t s = 0; s < n_; ++s) f(block + bagformat::EntryPos(s));
        }
    }

    static uint32_t Key(const uint8_t* e) { return GetU32(e + bagformat::kEntryKey); }
    static uint32_t Offset(const uint8_t* e) { return GetU32(e + bagformat::kEntryOffset); }
    static uint32_t Length(const uint8_t* e) { return GetU32(e + bagformat::kEntryLength); }
    static void Set(uint8_t* e, uint32_t offset, uint32_t length) {
        PutU32(e, bagformat::kEntryOffset, offset);
        PutU32(e, bagformat::kEntryLength, length);
    }

    bool Less(uint32_t a, uint32_t b) const { return LessEntry(At(a), At(b)); }
    static bool LessEntry(const uint8_t* ea, const uint8_t* eb) {
        return bagformat::SortsBefore(Key(ea), Offset(ea), Key(eb), Offset(eb));
    }

    void Swap(uint32_t a, uint32_t b) const {
        uint8_t t[bagformat::kEntrySize];
        std::memcpy(t, At(a), sizeof t);
        std::memcpy(At(a), At(b), sizeof t);
        std::memcpy(At(b), t, sizeof t);
    }

    bool Sorted() const {
        const uint8_t* previous = nullptr;
        bool sorted = true;
        Each([&](const uint8_t* e) {
            if (previous != nullptr && sorted && LessEntry(e, previous)) sorted = false;
            previous = e;
        });
        return sorted;
    }

    struct Item {
        uint32_t key, offset, length;
    };

    // Stable, so entries of one offset keep their order, as the twins check after the sort expects of
    // any sort. scratch is working space.
    static void RadixSortByOffset(std::vector<Item>* items, std::vector<Item>* scratch) {
        if (items->size() < 2) return;
        scratch->resize(items->size());
        for (int shift = 0; shift < 32; shift += 8) {
            size_t count[257] = {};
            for (const Item& it : *items) ++count[((it.offset >> shift) & 0xFF) + 1];
            // A byte that is the same in every offset (the high ones of a small file) moves nothing.
            if (count[((items->front().offset >> shift) & 0xFF) + 1] == items->size()) continue;
            for (int d = 0; d < 256; ++d) count[d + 1] += count[d];
            for (const Item& it : *items) (*scratch)[count[(it.offset >> shift) & 0xFF]++] = it;
            items->swap(*scratch);
        }
    }

    // The heap sort's result, faster: when no two entries that the order cannot tell apart differ in
    // their bytes, every sort leaves the same sequence, so a quick sort over a copy of the entries will
    // do. Otherwise (twins of a damaged file, a zero-length free extent where another one starts), or
    // without the memory for the copy, the heap sort decides.
    void Sort() const {
        const uint32_t n = Count();
        std::vector<Item> items;
        try {
            items.resize(n);
        } catch (...) {
            HeapSort();
            return;
        }
        {
            Item* next = items.data();
            Each([&](const uint8_t* e) { *next++ = {Key(e), Offset(e), Length(e)}; });
        }
        auto less = [](const Item& a, const Item& b) {
            return bagformat::SortsBefore(a.key, a.offset, b.key, b.offset);
        };
        // The last sort left the entries in order; since then records went into empty slots and
        // deletions turned records into free extents. So each kind, taken apart, is nearly in order:
        // what is out of place is sorted on its own and merged back in. An entry above its successor is
        // out of place too, or one high key put into an early slot would make misfits of all after it.
        try {
            std::vector<Item> kinds[3], kept, misfits;
            auto kindOf = [](const Item& it) { return it.key != kNoKey ? 0 : it.offset != 0 ? 1 : 2; };
            size_t sizes[3] = {};
            for (const Item& it : items) ++sizes[kindOf(it)];
            for (int k = 0; k < 3; ++k) kinds[k].reserve(sizes[k]);
            kept.reserve(std::max({sizes[0], sizes[1], sizes[2]}));
            for (const Item& it : items) kinds[kindOf(it)].push_back(it);
            items.clear();
            std::vector<Item> scratch;
            for (std::vector<Item>& kind : kinds) {
                kept.clear();
                misfits.clear();
                for (size_t i = 0; i < kind.size(); ++i) {
                    const Item& it = kind[i];
                    const bool aboveNext = i + 1 < kind.size() && less(kind[i + 1], it);
                    (!aboveNext && (kept.empty() || !less(it, kept.back())) ? kept : misfits).push_back(it);
                }
                // Free extents lie in the slots of the records they were, in no order at all, so they
                // are often most of their kind: by offset alone (their key is the same), in passes
                // over the offset's bytes.
                if (&kind == &kinds[1] && misfits.size() > 256) {
                    RadixSortByOffset(&misfits, &scratch);
                } else {
                    std::sort(misfits.begin(), misfits.end(), less);
                }
                std::merge(kept.begin(), kept.end(), misfits.begin(), misfits.end(), std::back_inserter(items), less);
            }
        } catch (...) {
            HeapSort();
            return;
        }
        for (uint32_t i = 1; i < n; ++i) {
            const Item& a = items[i - 1];
            const Item& b = items[i];
            if (a.key == b.key && a.offset == b.offset && a.length != b.length) {
                HeapSort();
                return;
            }
        }
        const Item* from = items.data();
        Each([&](uint8_t* e) {
            PutU32(e, bagformat::kEntryKey, from->key);
            Set(e, from->offset, from->length);
            ++from;
        });
    }

    // In place over the copies, no second array of entries.
    void HeapSort() const {
        uint32_t n = Count();
        if (n < 2) return;
        for (uint32_t i = n / 2; i-- > 0;) SiftDown(i, n);
        for (uint32_t end = n - 1; end > 0; --end) {
            Swap(0, end);
            SiftDown(0, end);
        }
    }

private:
    void SiftDown(uint32_t root, uint32_t size) const {
        for (;;) {
            uint64_t child = uint64_t{root} * 2 + 1;
            if (child >= size) return;
            uint32_t c = static_cast<uint32_t>(child);
            if (c + 1 < size && Less(c, c + 1)) ++c;
            if (!Less(root, c)) return;
            Swap(root, c);
            root = c;
        }
    }

    std::vector<uint8_t>* copies_;
    uint32_t n_;
    uint32_t blockSize_;
};

}  // namespace

void BagFile::Compact() {
    if (readOnly) return;
    if (!mutex || !mutex->Lock()) return;
    if (OpenFile()) {
        // Entries move across blocks: the rewrite is one commit (journaled when it spans more than one
        // sector), so a crash never leaves a record in two blocks or in none.
        BeginPlan();
        EndPlan(CompactOpenChain());
        CloseFile();
    }
    mutex->Unlock();
}

namespace {

// Surplus blocks: every N + 1 entries that hold no bytes free one block from the end of the chain.
// A zero-length free extent counts as well, as every other writer of the file counts it, although it
// sorts among the free extents and can push the highest of them into a dropped position. True when a
// block was dropped; *kept is the number of blocks left.
bool DropSurplusBlocks(const EntrySequence& seq, uint32_t n, uint32_t blockSize, uint32_t* kept) {
    bool changed = false;
    uint32_t empties = 0;
    seq.Each([&](uint8_t* e) {
        if (EntrySequence::Key(e) != kNoKey || EntrySequence::Length(e) != 0) return;
        if (++empties == n + 1) {
            empties = 0;
            --*kept;
            uint8_t* link = seq.Copy(*kept - 1);
            EntrySequence::Set(e, GetU32(link), blockSize);
            PutU32(link, 0, 0);
            changed = true;
        }
    });
    return changed;
}

// Merge touching free extents; only space wholly inside the file takes part. *last is the last free
// extent that took part. True when any merged.
template <typename InFile>
bool MergeFreeExtents(const EntrySequence& seq, InFile inFile, uint8_t** last) {
    bool changed = false;
    *last = nullptr;
    seq.Each([&](uint8_t* e) {
        uint32_t offset = EntrySequence::Offset(e), length = EntrySequence::Length(e);
        if (EntrySequence::Key(e) != kNoKey || length == 0 || offset == 0 || !inFile(offset, length)) return;
        if (*last != nullptr) {
            uint64_t lastEnd = uint64_t{EntrySequence::Offset(*last)} + EntrySequence::Length(*last);
            uint64_t merged = uint64_t{EntrySequence::Length(*last)} + length;
            if (lastEnd == offset && merged <= UINT32_MAX) {
                EntrySequence::Set(*last, EntrySequence::Offset(*last), static_cast<uint32_t>(merged));
                EntrySequence::Set(e, 0, 0);
                changed = true;
                return;
            }
        }
        *last = e;
    });
    return changed;
}

// The last run of free space is cut off when it ends the file, unless something the index still
// describes lies in it (a damaged index may have free space overlapping a block or a record). True
// when it is cut; *cutAt is then the file's new length.
template <typename InFile>
bool CutFreeTail(const EntrySequence& seq, const std::vector<uint32_t>& places, uint32_t kept, uint32_t blockSize,
                 uint64_t fileSize, InFile inFile, uint8_t* last, uint32_t* cutAt) {
    if (last == nullptr || uint64_t{EntrySequence::Offset(last)} + EntrySequence::Length(last) < fileSize) {
        return false;
    }
    uint64_t inUse = 0;
    for (uint32_t j = 0; j < kept; ++j) {
        if (uint64_t{places[j]} + blockSize > inUse) inUse = uint64_t{places[j]} + blockSize;
    }
    seq.Each([&](const uint8_t* e) {
        uint32_t offset = EntrySequence::Offset(e), length = EntrySequence::Length(e);
        if (EntrySequence::Key(e) != kNoKey && length != 0 && inFile(offset, length) &&
            uint64_t{offset} + length > inUse) {
            inUse = uint64_t{offset} + length;
        }
    });
    if (EntrySequence::Offset(last) < inUse) return false;
    *cutAt = EntrySequence::Offset(last);
    EntrySequence::Set(last, 0, 0);
    return true;
}

}  // namespace

// Load the chain; a read that fails (or a chain that leaves the file or loops) ends it all before
// anything is written.
bool BagFile::CopyChain(std::vector<uint8_t>* copies, std::vector<uint32_t>* places) {
    if (!Rewind()) return false;
    try {
        if (memIndex && walkImplicit && cachedBlockOffset == firstBlockOffset) {
            *copies = memIndex->Bytes();
            *places = memIndex->Places();
            // Where the walk over the whole chain would have left the cache.
            MoveToBlock(memIndex->Blocks() - 1);
        } else {
            for (;;) {
                copies->insert(copies->end(), blockBuffer.begin(), blockBuffer.end());
                places->push_back(cachedBlockOffset);
                if (GetU32(blockBuffer.data()) == 0) break;
                if (!FollowLink()) return false;
            }
        }
    } catch (...) {
        return false;
    }
    return true;
}

// The kept blocks in chain order into the plan, those whose bytes differ from before (all of them when
// before is empty); Commit decides how they reach the disk. False when one of them cannot be planned.
bool BagFile::PlanCompactedBlocks(const std::vector<uint8_t>& before, const std::vector<uint8_t>& copies,
                                  const std::vector<uint32_t>& places, uint32_t kept) {
    // Entries move across the blocks: the cache takes the new bytes and sums them up once at the end.
    if (memIndex) memIndex->BeginBulk();
    try {
        plan.regions.reserve(plan.regions.size() + kept);
    } catch (...) {
    }
    for (uint32_t j = 0; j < kept; ++j) {
        const uint8_t* copy = copies.data() + static_cast<size_t>(j) * blockSize;
        if (!before.empty() && std::memcmp(before.data() + static_cast<size_t>(j) * blockSize, copy, blockSize) == 0) {
            continue;
        }
        std::memcpy(blockBuffer.data(), copy, blockSize);
        cachedBlockOffset = places[j];
        if (!WriteBlock()) {
            // Some blocks of the new arrangement are planned and others not: the operation this
            // compaction is part of must not commit them.
            plan.broken = true;
            DropIndex();
            cachedBlockOffset = 0;
            return false;
        }
    }
    if (memIndex) {
        try {
            memIndex->TruncateAfter(kept - 1);
            memIndex->EndBulk();
        } catch (...) {
            indexRefused = true;
            DropIndex();
        }
    }
    return true;
}

// The first block as planned is the cache, as a Rewind would leave it.
void BagFile::CacheFirstPlannedBlock(const uint8_t* first) {
    std::memcpy(blockBuffer.data(), first, blockSize);
    cachedBlockOffset = firstBlockOffset;
    cursor = 0;
    chainPosition = 0;
    walked.clear();
    walkImplicit = memIndex != nullptr;
    if (!walkImplicit) Walked(firstBlockOffset);
}

// False when the chain cannot be loaded; then nothing is planned.
bool BagFile::CompactOpenChain() {
    std::vector<uint8_t> copies;
    std::vector<uint32_t> places;
    if (!CopyChain(&copies, &places)) return false;
    // The chain as loaded, so that only the blocks whose bytes change are written. Without the memory
    // for it every kept block is written, which leaves the same bytes.
    std::vector<uint8_t> before;
    try {
        before = copies;
    } catch (...) {
    }
    EntrySequence seq(&copies, entriesPerBlock, blockSize);
    uint32_t kept = static_cast<uint32_t>(places.size());
    bool changed = DropSurplusBlocks(seq, entriesPerBlock, blockSize, &kept);
    if (!seq.Sorted()) {
        seq.Sort();
        changed = true;
    }
    auto inFile = [this](uint32_t offset, uint32_t length) { return ExtentInFile(offset, length); };
    uint8_t* last = nullptr;
    changed |= MergeFreeExtents(seq, inFile, &last);
    uint32_t cutAt = 0;
    const bool cut = CutFreeTail(seq, places, kept, blockSize, fileSize, inFile, last, &cutAt);
    changed |= cut;
    if (changed) {
        if (!PlanCompactedBlocks(before, copies, places, kept)) return false;
        if (cut) SetKnownSize(cutAt);
    }
    CacheFirstPlannedBlock(seq.Copy(0));
    return true;
}
