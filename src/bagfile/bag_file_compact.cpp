// Compaction: the chain's entries sorted, surplus blocks given back, touching free extents merged and
// a free tail cut off, on copies of the blocks, then the kept blocks written back where they lie.

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "bagfile/bag_file.h"
#include "bagfile/bag_format.h"
#include "platform/little_endian.h"

using bagformat::kNoKey;

namespace {

struct Sorted {
    uint32_t key, offset, length;
};

bool Before(const Sorted& a, const Sorted& b) { return bagformat::SortsBefore(a.key, a.offset, b.key, b.offset); }

void SiftDown(std::vector<Sorted>& v, size_t root, size_t count) {
    for (;;) {
        size_t child = 2 * root + 1;
        if (child >= count) return;
        if (child + 1 < count && Before(v[child], v[child + 1])) ++child;
        if (!Before(v[root], v[child])) return;
        std::swap(v[root], v[child]);
        root = child;
    }
}

// A max-heap under the entry order, built by sifting down, then emptied by moving its top to the end
// of the shrinking heap.
void HeapSort(std::vector<Sorted>& v) {
    const size_t n = v.size();
    if (n < 2) return;
    for (size_t i = n / 2; i-- > 0;) SiftDown(v, i, n);
    for (size_t end = n - 1; end > 0; --end) {
        std::swap(v[0], v[end]);
        SiftDown(v, 0, end);
    }
}

}  // namespace

// The entries of all blocks are one sequence (entry i is entry i mod N of block i / N); the sort works
// on them taken out into one array, which is the same sort step for step.
bool BagFile::CompactOpen() {
    const uint32_t n = entriesPerBlock;
    std::vector<uint32_t> places;
    std::vector<uint32_t> links;
    std::vector<Sorted> entries;
    if (!Rewind()) return false;
    try {
        const uint8_t* block = blockBuffer.data();
        uint32_t place = cachedBlockOffset;
        for (;;) {
            places.push_back(place);
            links.push_back(GetU32(block));
            const uint8_t* e = block + bagformat::kBlockLinkSize;
            for (uint32_t i = 0; i < n; ++i, e += bagformat::kEntrySize) {
                entries.push_back(Sorted{GetU32(e + bagformat::kEntryKey), GetU32(e + bagformat::kEntryOffset),
                                        GetU32(e + bagformat::kEntryLength)});
            }
            if (links.back() == 0) break;
            place = links.back();
            if (!NextBlock(place, &block)) return false;
        }
    } catch (...) {
        return true;  // no room for the copies: nothing is written, as when a block cannot be read
    }

    ChainChanged();  // every block is written again below

    // A zero-length free extent holds no bytes: it is an empty slot to the count below, and so it is
    // one in the sort too. Left with its offset it would sort among the free extents and could push
    // the free extents with the highest offsets into the dropped blocks, out of the index.
    for (Sorted& e : entries) {
        if (e.key == kNoKey && e.length == 0) e.offset = 0;
    }

    // Surplus blocks: every N + 1 empty slots give back the last block still kept.
    size_t kept = places.size();
    uint32_t counter = 0;
    for (Sorted& e : entries) {
        if (e.key != kNoKey || e.length != 0) continue;
        if (++counter != n + 1) continue;
        counter = 0;
        --kept;
        e.offset = links[kept - 1];
        e.length = blockSize;
        links[kept - 1] = 0;
    }

    HeapSort(entries);

    // Touching free extents merged into the first of them. Only space wholly inside the file takes
    // part: a damaged index may hold extents beyond its end, which must not grow the file.
    Sorted* previous = nullptr;
    for (Sorted& e : entries) {
        if (e.key != kNoKey || e.length == 0 || !ExtentInFile(e.offset, e.length)) continue;
        if (previous != nullptr && uint64_t{previous->offset} + previous->length == e.offset &&
            uint64_t{previous->length} + e.length <= UINT32_MAX) {
            previous->length += e.length;
            e.offset = 0;
            e.length = 0;
        } else {
            previous = &e;
        }
    }

    // The last run of free space by offset, when it ends the file, goes back to the file system,
    // unless something the index still describes lies in it (a damaged index may have free space over
    // a block or a record).
    if (previous != nullptr && pager.Length() <= uint64_t{previous->offset} + previous->length) {
        uint64_t inUse = 0;
        for (size_t j = 0; j < kept; ++j) inUse = std::max<uint64_t>(inUse, uint64_t{places[j]} + blockSize);
        for (const Sorted& e : entries) {
            if (e.key != kNoKey && e.length != 0 && ExtentInFile(e.offset, e.length)) {
                inUse = std::max<uint64_t>(inUse, uint64_t{e.offset} + e.length);
            }
        }
        if (previous->offset >= inUse) {
            pager.SetLength(previous->offset);
            previous->offset = 0;
            previous->length = 0;
        }
    }

    // The kept blocks, where they were.
    std::vector<uint8_t> block;
    try {
        block.resize(blockSize);
    } catch (...) {
        return false;
    }
    for (size_t j = 0; j < kept; ++j) {
        PutU32(block.data(), 0, links[j]);
        uint8_t* e = block.data() + bagformat::kBlockLinkSize;
        for (uint32_t i = 0; i < n; ++i, e += bagformat::kEntrySize) {
            const Sorted& from = entries[j * n + i];
            PutU32(e, bagformat::kEntryKey, from.key);
            PutU32(e, bagformat::kEntryOffset, from.offset);
            PutU32(e, bagformat::kEntryLength, from.length);
        }
        if (!pager.Write(places[j], block.data(), blockSize)) {
            if (pager.Failed()) CloseOnFailure();
            return false;
        }
    }
    cachedBlockOffset = 0;
    return Rewind() != 0;
}
