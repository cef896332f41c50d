// The write-ahead journal beside a bag file: the new bytes of one operation's changes, written and
// flushed before the first of them reaches the bag, so that an operation the bag cannot take in one
// atomic step is finished (or thrown away) by the next writable open.
//
// Name: the bag's path followed by "-journal", in the bag's directory. Layout, little-endian 32-bit:
//   +0   magic        0x4C4A425A ("ZBJL")
//   +4   version      1
//   +8   sizeBefore   the bag's length before the operation
//   +12  sizeAfter    its length afterwards
//   +16  regionCount  R
//   then R regions: offset, length, preCrc, postCrc, then `length` new bytes
//   then crc          CRC-32 of every byte before it
// preCrc is the CRC-32 of the bytes the region held before the operation (bytes past the end of the
// bag read as zeros, as a file extended by SetEnd holds them), postCrc that of the new bytes. No region
// crosses a 512-byte sector boundary, so that each can be judged old or new on its own after a power
// loss that kept some sectors of a write and not others.
//
// A journal is applied only to a bag that holds, in every region, either the old bytes or the new ones,
// at a length between sizeBefore and sizeAfter: a bag that has changed since is never touched.

#ifndef ZERV_BAGFILE_BAG_JOURNAL_H_
#define ZERV_BAGFILE_BAG_JOURNAL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bagfile/bag_env.h"

namespace bagjournal {

constexpr uint32_t kMagic = 0x4C4A425Au;
constexpr uint32_t kVersion = 1;
constexpr uint32_t kHeaderSize = 20;
constexpr uint32_t kRegionHeaderSize = 16;

struct Region {
    uint32_t offset = 0;
    uint32_t preCrc = 0;
    uint32_t postCrc = 0;
    std::vector<uint8_t> bytes;  // the new bytes
};

struct Journal {
    uint32_t sizeBefore = 0;
    uint32_t sizeAfter = 0;
    std::vector<Region> regions;
};

uint32_t Crc32(const uint8_t* data, size_t count, uint32_t crc = 0);

// What the bag holds where a region lies: the region's new bytes, its old ones (as their CRC tells),
// or neither. A journal is applied only to a bag where no region holds neither.
enum class Holds { kNew, kOld, kNeither };
// bytes: region.bytes.size() of them, as the bag holds them.
Holds Judge(const Region& region, const uint8_t* bytes);

std::string PathFor(const std::string& bagPath);

// Lays a journal out in *out region by region, without a Journal of copied bytes in between. Add
// and Finish may throw std::bad_alloc.
class Writer {
public:
    explicit Writer(std::vector<uint8_t>* out);
    void Add(uint32_t offset, uint32_t preCrc, uint32_t postCrc, const uint8_t* bytes, size_t count);
    uint32_t Regions() const { return regions_; }
    // The header and the closing CRC; false when the journal does not fit 32 bits.
    bool Finish(uint32_t sizeBefore, uint32_t sizeAfter);

private:
    std::vector<uint8_t>* out_;
    uint32_t regions_ = 0;
};

// False when the journal does not fit memory or 32 bits.
bool Encode(const Journal& journal, std::vector<uint8_t>* out);
// False for anything but a complete, intact journal.
bool Decode(const std::vector<uint8_t>& bytes, Journal* journal);

// The bag's bytes [offset, offset + count) as they stand, zeros past `size`; false on a failed read.
bool ReadPadded(BagHandle* bag, uint64_t size, uint32_t offset, uint32_t count, uint8_t* out);

// What a commit of the store can write: no region over the header (written only at creation), both
// lengths at least the header's end and within the store's largest size, and a growth reached by the
// regions (a commit writes every byte it adds). A journal outside these is none of ours and is never
// applied.
struct Limits {
    uint64_t headerEnd = 0;
    uint64_t maxSize = UINT32_MAX;
};
bool WithinLimits(const Journal& journal, const Limits& limits);

enum class Outcome {
    kNone,        // no journal
    kFinished,    // the bag now holds the journal's new state (applied, or found applied)
    kIncomplete,  // torn or unreadable journal: the bag was never touched by it; thrown away
    kStale,       // the bag has changed since the journal was written; thrown away, bag untouched
    kFailed,      // the journal could not be read, applied or removed; left for a later open
    kRejected,    // a journal no commit of the store could have written; set aside, bag untouched
};

// Finishes or discards the journal of the bag open (writable) in `bag`. With dryRun nothing is
// written or removed, and a journal that would be applied is handed back in *pending.
Outcome Recover(BagEnv* env, const std::string& journalPath, BagHandle* bag, bool dryRun, Journal* pending,
                const Limits& limits = Limits());

const char* Describe(Outcome outcome);

// For a reader, who writes nothing: when the journal beside the bag would be finished, the bag as it
// will be afterwards (reads see the new bytes and length; writes fail). Otherwise the bag as it is.
std::unique_ptr<BagHandle> ReadThroughJournal(BagEnv* env, const std::string& journalPath,
                                              std::unique_ptr<BagHandle> bag, const Limits& limits = Limits());

}  // namespace bagjournal

#endif  // ZERV_BAGFILE_BAG_JOURNAL_H_
