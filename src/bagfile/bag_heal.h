// Healing of an index that an interrupted writer (ours, or another writer of the format) left behind,
// on the chain's blocks in memory. Shared by the store's writable open and `bagtool repair`.
//
// Rules, for entries that describe bytes (length > 0; entries without bytes are left as they are):
//   - live records first, then free extents, each in chain order; an entry over bytes that the header,
//     a block of the chain or an earlier entry already describes is dropped (twins over the same bytes:
//     the first, the one lookups find, stays), and so is one that lies outside the file;
//   - bytes that nothing describes afterwards become free extents, in the first empty slots in chain
//     order; when the slots run out a new block is added, in undescribed space that can hold it or
//     else at the end of the file, and linked at the end of the chain.
// A sound index is left exactly as it is.

#ifndef ZERV_BAGFILE_BAG_HEAL_H_
#define ZERV_BAGFILE_BAG_HEAL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace bagheal {

struct Chain {
    uint32_t base = 0;           // the store's base offset (header there)
    uint32_t entriesPerBlock = 0;
    uint64_t fileSize = 0;       // grows when a new block goes at the end
    std::vector<uint32_t> places;              // block offsets in chain order
    std::vector<std::vector<uint8_t>> blocks;  // their bytes; new blocks are appended
};

// True if anything changed. notes (may be null) gets one line per change.
bool Heal(Chain* chain, std::vector<std::string>* notes);

// True when some blocks of the chain overlap one another (a link into another block).
bool BlocksOverlap(const std::vector<uint32_t>& places, uint32_t blockSize);

}  // namespace bagheal

#endif  // ZERV_BAGFILE_BAG_HEAL_H_
