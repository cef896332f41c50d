// What the store knows of its chain beside the pages: the blocks in chain order, for each block whether
// it has an empty slot and how long its longest free extent is, and where each live key first stands.
// With it a search from a rewind lands on its block at once instead of walking the chain entry by
// entry, and ends exactly where that walk would (the same cached block, the same cursor).
//
// It is derived from the pages and never a second truth: it is built from them by one walk of the
// chain, kept up by the store's own block writes (which hand it each block's old and new bytes), and
// thrown away whenever anything else could change a block (a link, a compaction, a healing, a
// rollback, a write of record data over a block). A chain that cannot be walked whole, or that holds a
// live key twice, gets no index: the searches then walk it.

#ifndef ZERV_BAGFILE_BAG_CHAIN_INDEX_H_
#define ZERV_BAGFILE_BAG_CHAIN_INDEX_H_

#include <cstdint>
#include <unordered_map>
#include <vector>

class ChainIndex {
public:
    struct Place {
        uint32_t block;  // position in the chain
        uint32_t slot;
    };

    bool Valid() const { return valid_; }
    void Drop();
    // Starts a build for a chain of blocks of n entries; Add each block in chain order, then Finish.
    void Begin(uint32_t entriesPerBlock);
    bool Add(uint32_t offset, const uint8_t* block);
    void Finish();

    uint32_t Blocks() const { return static_cast<uint32_t>(offsets_.size()); }
    uint32_t Offset(uint32_t block) const { return offsets_[block]; }
    // The chain position of the block at a file offset, or -1.
    int64_t BlockAt(uint32_t offset) const;
    // The first live entry with the key, in chain order.
    bool FindKey(uint32_t key, Place* place) const;
    // The first block from `from` on that may hold a free extent of at least `length` bytes (for 0,
    // any free extent), or that has an empty slot; Blocks() when there is none.
    uint32_t NextWithFree(uint32_t from, uint32_t length) const;
    uint32_t NextWithEmpty(uint32_t from) const;
    // The block at chain position j changes from `before` to `after`; false when the index cannot
    // follow (it is then dropped).
    bool Update(uint32_t block, const uint8_t* before, const uint8_t* after);
    // True when [offset, offset + count) shares a byte with a block of the chain.
    bool Overlaps(uint32_t offset, uint32_t count, uint32_t blockSize) const;

private:
    void Summarize(uint32_t block, const uint8_t* bytes);

    bool valid_ = false;
    bool duplicate_ = false;
    uint32_t n_ = 0;
    std::vector<uint32_t> offsets_;
    std::vector<uint32_t> sorted_;          // the offsets in file order
    std::unordered_map<uint32_t, uint32_t> byOffset_;
    std::vector<int64_t> longestFree_;      // -1: no free extent at all
    std::vector<uint32_t> emptySlots_;
    std::unordered_map<uint32_t, uint64_t> keys_;  // key -> block * n + slot
};

#endif  // ZERV_BAGFILE_BAG_CHAIN_INDEX_H_
