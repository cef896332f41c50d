// The whole index chain of an open bag in memory, with what lookups need to skip the chain walk: the
// first position of every key in chain order, and per block the largest free extent and the number of
// empty slots, summed up in a tree so that the first fit and the first empty slot after a position are
// found without visiting every block.
//
// It holds the chain as the store's current operation sees it (what is on disk plus the operation's
// planned writes). The store keeps it in step with every block it writes and drops it whenever it
// cannot be sure of that; a store without it works from the file as before.
//
// Positions count entries across the chain: position p is entry p % N of block p / N. Every member
// that allocates may throw std::bad_alloc; the store then drops the cache.

#ifndef ZERV_BAGFILE_BAG_INDEX_CACHE_H_
#define ZERV_BAGFILE_BAG_INDEX_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

class IndexCache {
public:
    static constexpr uint64_t kNone = UINT64_MAX;

    IndexCache(uint32_t entriesPerBlock, uint32_t blockSize) : n_(entriesPerBlock), blockSize_(blockSize) {}

    void Append(uint32_t offset, const uint8_t* bytes);
    // Replaces the bytes of block j, keeping the lookups in step.
    void SetBlock(uint32_t j, const uint8_t* bytes);
    // Blocks after j are no longer part of the chain.
    void TruncateAfter(uint32_t j);
    // While bulk, SetBlock only copies bytes; EndBulk rebuilds the lookups once.
    void BeginBulk() { bulk_ = true; }
    void EndBulk();

    uint32_t Blocks() const { return static_cast<uint32_t>(places_.size()); }
    uint32_t Place(uint32_t j) const { return places_[j]; }
    const uint8_t* Block(uint32_t j) const { return bytes_.data() + static_cast<size_t>(j) * blockSize_; }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }
    const std::vector<uint32_t>& Places() const { return places_; }
    // Chain index of the block at offset, or -1.
    int64_t IndexOf(uint32_t offset) const;
    // True if [offset, offset + count) shares a byte with a block of the chain.
    bool Overlaps(uint32_t offset, uint64_t count) const;

    // First live record under key (an entry with that key and an offset), or kNone.
    uint64_t FirstLive(uint32_t key) const;
    // First free extent (no key, an offset) of at least length bytes at or after position from.
    uint64_t NextFree(uint64_t from, uint32_t length) const;
    // First empty slot (no key, offset 0) at or after position from.
    uint64_t NextEmpty(uint64_t from) const;

    // True when the chain is one that the open-time healing and compaction leave exactly as it is: every
    // entry that describes bytes lies in [start, fileSize), those and the blocks cover it without a gap
    // or an overlap, the entries are in the compaction's order, no surplus block, no touching free
    // extents, no free tail to cut. False says nothing: the full plan decides. May throw std::bad_alloc.
    bool Settled(uint64_t start, uint64_t fileSize) const;

    // Bytes held, for the benchmarks.
    size_t MemoryUse() const;

private:
    // Live keys: open addressing with linear probing, at most three quarters full, so that a lookup is
    // a few probes and the whole map is one allocation.
    class KeyTable {
    public:
        struct Slot {
            uint32_t key;
            uint32_t count;  // 0: a free slot
            uint32_t first;  // position of the first entry in chain order
        };
        const Slot* Find(uint32_t key) const;
        Slot* Find(uint32_t key);
        // The key's slot, a new one with count 0 if it had none.
        Slot& Insert(uint32_t key);
        void Erase(Slot* slot);
        void Clear();
        size_t Bytes() const { return slots_.capacity() * sizeof(Slot); }

    private:
        size_t Home(uint32_t key) const { return (key * 0x9E3779B1u) >> shift_ & (slots_.size() - 1); }
        void Rehash(size_t capacity);
        std::vector<Slot> slots_;
        size_t used_ = 0;
        uint32_t shift_ = 0;
    };
    struct Summary {
        uint64_t freeMax = 0;  // largest free extent's length + 1, 0 = none
        uint32_t empties = 0;
    };

    Summary Summarise(const uint8_t* block) const;
    void Refresh(uint32_t j);
    void Grow();
    void AddKeys(uint32_t j, const uint8_t* block);
    void AddKey(uint32_t key, uint64_t position);
    void RemoveKey(uint32_t key, uint64_t position);
    uint64_t ScanForKey(uint32_t key) const;
    // First block at or after j whose summary passes the test, or Blocks().
    template <typename Test>
    uint32_t NextBlock(uint32_t j, Test test) const;

    uint32_t n_;
    uint32_t blockSize_;
    bool bulk_ = false;
    std::vector<uint32_t> places_;
    std::vector<uint8_t> bytes_;
    // SetBlock's copy of the bytes it replaces.
    std::vector<uint8_t> scratch_;
    std::map<uint32_t, uint32_t> byOffset_;
    KeyTable keys_;
    // A tree over the blocks: leaves from capacity_, node i sums up 2i and 2i + 1.
    uint32_t capacity_ = 0;
    std::vector<Summary> tree_;
};

#endif  // ZERV_BAGFILE_BAG_INDEX_CACHE_H_
