/*
 * Builds, checks and applies the write-ahead journal kept beside a bag file. For a commit, Writer
 * (or Encode, for a Journal held in memory) lays out the bytes, and Finish seals them with a CRC.
 * On open, Recover runs the other way: Decode proves the journal whole, WithinLimits proves it
 * plausible, and Judge compares each region with the bag before the first byte is written. The
 * journal goes only after the bag is flushed. A reader gets the same result without a write: a dry
 * run of Recover hands the journal to a view that overlays it on each read.
 */
#include "bagfile/bag_journal.h"

#include <cstring>
#include <new>

#include "bagfile/bag_format.h"
#include "platform/little_endian.h"


namespace bagjournal {

namespace {

struct CrcTable {
    // entry[0] is the byte-at-a-time table; entry[k] advances a byte through k more zero bytes, so
    // that eight bytes are folded in with eight lookups and no dependency between them.
    uint32_t entry[8][256];
    CrcTable() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // One step per bit, low bit first, in the reflected form of the CRC-32 polynomial: a
            // set low bit shifts out and folds the polynomial in.
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entry[0][i] = c;
        }
        for (int k = 1; k < 8; ++k) {
            for (uint32_t i = 0; i < 256; ++i) entry[k][i] = (entry[k - 1][i] >> 8) ^ entry[0][entry[k - 1][i] & 0xFF];
        }
    }
};

// Built on the first call and shared from then on; the language runs the initialization of a local
// static once, even with several threads.
const CrcTable& Table() {
    static const CrcTable table;
    return table;
}

void Append32(std::vector<uint8_t>* out, uint32_t v) {
    uint8_t b[4];
    PutU32(b, 0, v);
    out->insert(out->end(), b, b + 4);
}

// Emptied and flushed before it goes: a removal alone may not survive a power loss, and an empty
// journal is none.
bool RemoveJournal(BagEnv* env, const std::string& path) {
    std::unique_ptr<BagHandle> handle;
    // A journal that cannot be opened here skips the emptying, and the result then rests on Remove
    // alone.
    if (env->OpenExisting(path.c_str(), false, &handle) == BagOpenResult::kOpened) {
        if (!handle->SetEnd(0) || !handle->Flush()) return false;
        handle.reset();
    }
    return env->Remove(path.c_str());
}

}  // namespace

// The complement on entry undoes the one on exit, so a checksum can be carried on: Crc32(b, n,
// Crc32(a, m)) equals the CRC of a followed by b. With count 0 the given crc comes back unchanged.
uint32_t Crc32(const uint8_t* data, size_t count, uint32_t crc) {
    const CrcTable& t = Table();
    crc = ~crc;
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        // The running CRC mixes into the first four bytes only. A byte's table is picked by how
        // many of the eight follow it: the first has seven after it and uses entry[7], the last
        // uses entry[0].
        const uint32_t one = GetU32(data + i, 0) ^ crc;
        const uint32_t two = GetU32(data + i, 4);
        crc = t.entry[7][one & 0xFF] ^ t.entry[6][(one >> 8) & 0xFF] ^ t.entry[5][(one >> 16) & 0xFF] ^
              t.entry[4][one >> 24] ^ t.entry[3][two & 0xFF] ^ t.entry[2][(two >> 8) & 0xFF] ^
              t.entry[1][(two >> 16) & 0xFF] ^ t.entry[0][two >> 24];
    }
    for (; i < count; ++i) crc = t.entry[0][(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// New is tested first, so a region whose old and new bytes are equal counts as done. The new bytes
// are at hand and are compared in full; of the old ones the journal keeps only the CRC.
Holds Judge(const Region& region, const uint8_t* bytes) {
    const size_t count = region.bytes.size();
    const uint32_t crc = Crc32(bytes, count);
    if (crc == region.postCrc && (count == 0 || std::memcmp(bytes, region.bytes.data(), count) == 0)) {
        return Holds::kNew;
    }
    return crc == region.preCrc ? Holds::kOld : Holds::kNeither;
}

std::string PathFor(const std::string& bagPath) { return bagPath + "-journal"; }

bool WithinLimits(const Journal& journal, const Limits& limits) {
    const uint64_t before = journal.sizeBefore;
    const uint64_t after = journal.sizeAfter;
    if (before < limits.headerEnd || after < limits.headerEnd || before > limits.maxSize || after > limits.maxSize) {
        return false;
    }
    uint64_t reach = 0;
    for (const Region& r : journal.regions) {
        // Summed in 64 bits, so that an offset near the 32-bit limit cannot wrap round and pass as
        // small.
        const uint64_t end = uint64_t{r.offset} + r.bytes.size();
        if (r.offset < limits.headerEnd || end > after) return false;
        reach = end > reach ? end : reach;
    }
    // Growing from 1000 to 1600 needs a region that ends at exactly 1600; regions ending at 1500
    // leave bytes nobody wrote, and the journal is refused. A shrink or an unchanged length needs
    // no such region.
    return after <= before || reach == after;
}

// Whatever *out held is replaced. The header stays zero until Finish, since the region count is
// known only then.
Writer::Writer(std::vector<uint8_t>* out) : out_(out) { out_->assign(kHeaderSize, 0); }

// The bytes must not lie inside *out_ itself, which may move as it grows.
void Writer::Add(uint32_t offset, uint32_t preCrc, uint32_t postCrc, const uint8_t* bytes, size_t count) {
    Append32(out_, offset);
    Append32(out_, static_cast<uint32_t>(count));
    Append32(out_, preCrc);
    Append32(out_, postCrc);
    out_->insert(out_->end(), bytes, bytes + count);
    ++regions_;
}

bool Writer::Finish(uint32_t sizeBefore, uint32_t sizeAfter) {
    // The 4 is the closing CRC, not yet appended.
    if (uint64_t{out_->size()} + 4 > UINT32_MAX) return false;
    uint8_t* p = out_->data();
    PutU32(p, 0, kMagic);
    PutU32(p, 4, kVersion);
    PutU32(p, 8, sizeBefore);
    PutU32(p, 12, sizeAfter);
    PutU32(p, 16, regions_);
    // Comes last because it covers the header just filled in. Appending may move the buffer, so p
    // must not be used after it.
    Append32(out_, Crc32(out_->data(), out_->size()));
    return true;
}

bool Encode(const Journal& journal, std::vector<uint8_t>* out) {
    // Summed in 64 bits before anything is allocated; one region of 512 bytes gives 20 + 4 + 16 +
    // 512 = 552.
    uint64_t total = kHeaderSize + 4;
    for (const Region& r : journal.regions) total += kRegionHeaderSize + r.bytes.size();
    if (total > UINT32_MAX || journal.regions.size() > UINT32_MAX) return false;
    try {
        out->reserve(static_cast<size_t>(total));
        Writer writer(out);
        for (const Region& r : journal.regions) writer.Add(r.offset, r.preCrc, r.postCrc, r.bytes.data(), r.bytes.size());
        return writer.Finish(journal.sizeBefore, journal.sizeAfter);
    } catch (...) {
        return false;
    }
}

// On false *journal may already be partly filled, so its contents count only when the result is
// true.
bool Decode(const std::vector<uint8_t>& bytes, Journal* journal) {
    const size_t size = bytes.size();
    // The smallest journal is 24 bytes, a header and a CRC with no regions. This check also keeps
    // size - 4 from wrapping below.
    if (size < kHeaderSize + 4) return false;
    const uint8_t* p = bytes.data();
    if (GetU32(p) != kMagic || GetU32(p + 4) != kVersion) return false;
    if (Crc32(p, size - 4) != GetU32(p + size - 4)) return false;
    journal->sizeBefore = GetU32(p + 8);
    journal->sizeAfter = GetU32(p + 12);
    const uint32_t count = GetU32(p + 16);
    journal->regions.clear();
    size_t at = kHeaderSize;
    const size_t end = size - 4;
    try {
        for (uint32_t i = 0; i < count; ++i) {
            // Compared as room left: at never passes end, so the subtraction cannot wrap, whereas
            // at + length could where size_t has 32 bits.
            if (end - at < kRegionHeaderSize) return false;
            Region r;
            r.offset = GetU32(p + at);
            const uint32_t length = GetU32(p + at + 4);
            r.preCrc = GetU32(p + at + 8);
            r.postCrc = GetU32(p + at + 12);
            at += kRegionHeaderSize;
            if (end - at < length || uint64_t{r.offset} + length > UINT32_MAX) return false;
            r.bytes.assign(p + at, p + at + length);
            // Judge needs both the CRC and the bytes to match for kNew, so a region where they
            // disagree could never be seen as applied.
            if (Crc32(r.bytes.data(), r.bytes.size()) != r.postCrc) return false;
            at += length;
            journal->regions.push_back(std::move(r));
        }
    } catch (...) {
        return false;
    }
    // Bytes left over between the last region and the CRC make the journal invalid too.
    return at == end;
}

// With size 1000, offset 900 and count 200, 100 bytes are read and the other 100 stay zero. A
// range wholly past the end succeeds without a read.
bool ReadPadded(BagHandle* bag, uint64_t size, uint32_t offset, uint32_t count, uint8_t* out) {
    if (count == 0) return true;
    std::memset(out, 0, count);
    if (offset >= size) return true;
    uint64_t available = size - offset;
    uint32_t want = available < count ? static_cast<uint32_t>(available) : count;
    return bag->ReadAt(offset, out, want) == want;
}

// Can be run again after an interruption: regions already written are judged new and skipped,
// those still old are written. Nothing in the bag changes until every region has been judged.
Outcome Recover(BagEnv* env, const std::string& journalPath, BagHandle* bag, bool dryRun, Journal* pending,
                const Limits& limits) {
    std::unique_ptr<BagHandle> handle;
    BagOpenResult opened = env->OpenExisting(journalPath.c_str(), true, &handle);
    if (opened == BagOpenResult::kMissing) return Outcome::kNone;
    // Anything but a clear "missing" is a failure, since a journal may be there that the bag still
    // needs.
    if (opened != BagOpenResult::kOpened) return Outcome::kFailed;

    std::vector<uint8_t> bytes;
    uint64_t journalSize = 0;
    bool readable = handle->Size(&journalSize) && journalSize <= UINT32_MAX;
    if (readable) {
        try {
            bytes.resize(static_cast<size_t>(journalSize));
        } catch (...) {
            return Outcome::kFailed;
        }
        readable = handle->ReadAt(0, bytes.data(), static_cast<uint32_t>(journalSize)) == journalSize;
    }
    handle.reset();  // closed before anything removes it
    if (!readable) return Outcome::kFailed;
    // A writer keeps its journal file between commits, empty: an empty one is no journal at all.
    if (bytes.empty()) {
        // The result does not matter: if the file stays, the next open finds it empty again.
        if (!dryRun) RemoveJournal(env, journalPath);
        return Outcome::kNone;
    }

    Journal journal;
    if (!Decode(bytes, &journal)) {
        // Torn while it was being written: the bag is written only after the journal is whole on disk.
        if (!dryRun) RemoveJournal(env, journalPath);
        return Outcome::kIncomplete;
    }

    if (!WithinLimits(journal, limits)) {
        if (!dryRun && !RemoveJournal(env, journalPath)) return Outcome::kFailed;
        return Outcome::kRejected;
    }

    uint64_t size = 0;
    if (!bag->Size(&size)) return Outcome::kFailed;
    // A growth or a cut may or may not have reached the disk, so both lengths and those between
    // are accepted. For 4096 growing to 6144, a bag of 5000 passes, while 4000 or 7000 is stale.
    const uint32_t low = journal.sizeBefore < journal.sizeAfter ? journal.sizeBefore : journal.sizeAfter;
    const uint32_t high = journal.sizeBefore < journal.sizeAfter ? journal.sizeAfter : journal.sizeBefore;
    bool stale = size < low || size > high;
    std::vector<bool> todo(journal.regions.size(), false);
    bool anyTodo = false;
    std::vector<uint8_t> now;
    for (size_t i = 0; i < journal.regions.size() && !stale; ++i) {
        const Region& r = journal.regions[i];
        if (uint64_t{r.offset} + r.bytes.size() > high) {
            stale = true;
            break;
        }
        try {
            now.resize(r.bytes.size());
        } catch (...) {
            return Outcome::kFailed;
        }
        // Bytes a growth has not yet added read as zeros, which is what preCrc was taken over, so
        // such a region is judged old and not stale.
        if (!ReadPadded(bag, size, r.offset, static_cast<uint32_t>(r.bytes.size()), now.data())) return Outcome::kFailed;
        const Holds holds = Judge(r, now.data());
        if (holds == Holds::kNew) continue;
        if (holds == Holds::kNeither) {
            stale = true;
            break;
        }
        todo[i] = true;
        anyTodo = true;
    }
    // A journal that stays beside a bag that goes on changing could one day find every region back at
    // its old bytes and be applied over a later state: until it is gone, the bag is not opened.
    if (stale) {
        if (!dryRun && !RemoveJournal(env, journalPath)) return Outcome::kFailed;
        return Outcome::kStale;
    }
    // The bag was already complete and only the journal's removal is left. *pending is not filled
    // in this case.
    if (!anyTodo && size == journal.sizeAfter) {
        if (!dryRun && !RemoveJournal(env, journalPath)) return Outcome::kFailed;
        return Outcome::kFinished;
    }
    if (dryRun) {
        if (pending != nullptr) *pending = std::move(journal);
        return Outcome::kFinished;
    }
    // Growth comes before the writes and a cut after them, so at each step the length stays
    // between low and high and an interrupted run is accepted by the next.
    if (journal.sizeAfter > size && !bag->SetEnd(journal.sizeAfter)) return Outcome::kFailed;
    for (size_t i = 0; i < journal.regions.size(); ++i) {
        const Region& r = journal.regions[i];
        if (todo[i] && bag->WriteAt(r.offset, r.bytes.data(), static_cast<uint32_t>(r.bytes.size())) != r.bytes.size()) {
            return Outcome::kFailed;
        }
    }
    if (journal.sizeAfter < size && !bag->SetEnd(journal.sizeAfter)) return Outcome::kFailed;
    // Must precede the removal: with the journal gone, a power loss could leave half-written
    // regions and nothing to finish them from.
    if (!bag->Flush()) return Outcome::kFailed;
    // The bag is complete even if this fails; the next run finds each region new and tries the
    // removal again.
    if (!RemoveJournal(env, journalPath)) return Outcome::kFailed;
    return Outcome::kFinished;
}

namespace {

// A read-only handle that shows the bag as it will be once the journal is applied. It owns the
// bag's handle and the journal, and uses the bag's length as measured at construction.
class JournalView : public BagHandle {
public:
    JournalView(std::unique_ptr<BagHandle> bag, uint64_t bagSize, Journal journal)
        : bag_(std::move(bag)), bagSize_(bagSize), journal_(std::move(journal)) {}

    uint32_t ReadAt(uint32_t offset, void* buffer, uint32_t count) override {
        const uint64_t size = journal_.sizeAfter;
        if (offset >= size) return 0;
        uint32_t n = size - offset < count ? static_cast<uint32_t>(size - offset) : count;
        uint8_t* out = static_cast<uint8_t*>(buffer);
        // The bag's own bytes first, zeros past its real end, then the regions on top; the other
        // order would cover new bytes with old ones.
        if (!ReadPadded(bag_.get(), bagSize_, offset, n, out)) return 0;
        const uint64_t end = uint64_t{offset} + n;
        for (const Region& r : journal_.regions) {
            // Only the overlap is copied. A read of [100, 300) against a region at [250, 350)
            // takes that region's first 50 bytes to out + 150.
            uint64_t from = r.offset > offset ? r.offset : offset;
            uint64_t to = uint64_t{r.offset} + r.bytes.size() < end ? uint64_t{r.offset} + r.bytes.size() : end;
            if (from < to) std::memcpy(out + (from - offset), r.bytes.data() + (from - r.offset), static_cast<size_t>(to - from));
        }
        return n;
    }
    uint32_t WriteAt(uint32_t, const void*, uint32_t) override { return 0; }
    bool Size(uint64_t* size) override {
        *size = journal_.sizeAfter;
        return true;
    }
    bool SetEnd(uint32_t) override { return false; }
    bool Flush() override { return false; }

private:
    std::unique_ptr<BagHandle> bag_;
    uint64_t bagSize_;
    Journal journal_;
};

}  // namespace

// Takes ownership of the bag and returns either that same handle or a view that owns it. The
// result is null when the view cannot be allocated, so a caller must check it.
std::unique_ptr<BagHandle> ReadThroughJournal(BagEnv* env, const std::string& journalPath,
                                              std::unique_ptr<BagHandle> bag, const Limits& limits) {
    Journal pending;
    uint64_t size = 0;
    if (Recover(env, journalPath, bag.get(), true, &pending, limits) != Outcome::kFinished || pending.regions.empty() ||
        !bag->Size(&size)) {
        return bag;
    }
    std::unique_ptr<BagHandle> view(new (std::nothrow) JournalView(std::move(bag), size, std::move(pending)));
    return view;
}

// Returns string literals, which the caller must not free; the empty string answers a value
// outside the enumerators.
const char* Describe(Outcome outcome) {
    switch (outcome) {
        case Outcome::kNone:
            return "no journal";
        case Outcome::kFinished:
            return "journal finished";
        case Outcome::kIncomplete:
            return "incomplete journal discarded (the file was never changed by it)";
        case Outcome::kStale:
            return "journal discarded: the file has changed since it was written";
        case Outcome::kFailed:
            return "journal could not be finished";
        case Outcome::kRejected:
            return "journal set aside: no commit of this store could have written it (the file was left as it is)";
    }
    return "";
}

}  // namespace bagjournal
