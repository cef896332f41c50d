// The bag file layout, as other components of the host read it. Everything here binds byte for byte.
//
// All numbers are unsigned 32-bit little-endian (platform/little_endian.h); all offsets are absolute from
// the start of the file.
// The store begins at a base offset chosen by its owner (0 for the DMI bag); bytes before it belong to
// someone else and are never read or written.
//
// Header, 16 bytes at the base offset:
//   +0  signature         chosen by the owner (the DMI bag: 0x444D4931, bytes 31 49 4D 44)
//   +4  magic             0xFE348911
//   +8  entriesPerBlock   N >= 1, the same for every index block of the file
//   +12 firstBlockOffset  first index block; base + 16 when the file is created
//
// Index block, 4 + 12 * N bytes, anywhere at or after base + 16, chained in a singly linked list:
//   +0          nextBlockOffset  next block of the chain, 0 in the last one
//   +4 + 12*i   key              entry i
//   +8 + 12*i   dataOffset
//   +12 + 12*i  dataLength
//
// Entry states:
//   live record   key != 0xFFFFFFFF; the record is dataLength bytes at dataOffset (never 0)
//   free extent   key == 0xFFFFFFFF, dataOffset != 0; those bytes may be handed out again
//   empty slot    key == 0xFFFFFFFF, dataOffset == 0, dataLength == 0
//
// Lookups take the first match in chain order, block by block and entry by entry. New space is taken
// first fit from free extents in chain order, else from the end of the file. Deleting a record only
// flips its key; merging neighbouring free extents and giving the tail back happen in compaction.

#ifndef ZERV_BAGFILE_BAG_FORMAT_H_
#define ZERV_BAGFILE_BAG_FORMAT_H_

#include <cstdint>

namespace bagformat {

constexpr uint32_t kMagic = 0xFE348911u;
constexpr uint32_t kHeaderSize = 16;
constexpr uint32_t kHeaderSignature = 0;
constexpr uint32_t kHeaderMagic = 4;
constexpr uint32_t kHeaderEntriesPerBlock = 8;
constexpr uint32_t kHeaderFirstBlock = 12;

constexpr uint32_t kBlockLinkSize = 4;
constexpr uint32_t kEntrySize = 12;
constexpr uint32_t kEntryKey = 0;
constexpr uint32_t kEntryOffset = 4;
constexpr uint32_t kEntryLength = 8;

// The key of free extents and empty slots; never a record key.
constexpr uint32_t kNoKey = 0xFFFFFFFFu;

// Largest N whose block size still fits 32 bits.
constexpr uint32_t kMaxEntriesPerBlock = (0xFFFFFFFFu - kBlockLinkSize) / kEntrySize;

constexpr uint32_t BlockSize(uint32_t entriesPerBlock) {
    return kBlockLinkSize + kEntrySize * entriesPerBlock;
}
constexpr uint32_t EntryPos(uint32_t index) { return kBlockLinkSize + kEntrySize * index; }

// The order a compaction leaves the entries in: live records by key, then free extents by offset,
// then empty slots (offset 0 sorts last).
constexpr bool SortsBefore(uint32_t keyA, uint32_t offsetA, uint32_t keyB, uint32_t offsetB) {
    return keyA != keyB ? keyA < keyB : offsetA != 0 && (offsetB == 0 || offsetA < offsetB);
}

}  // namespace bagformat

#endif  // ZERV_BAGFILE_BAG_FORMAT_H_
