// How an operation's changes reach the disk.
//
// Every mutating operation (Write, Delete, Compact, the open-time healing and compaction) first runs
// the format's algorithm against a plan in memory: block writes, data writes and changes of length
// land in the plan and later reads of the operation see them, so the bytes worked out are exactly
// those of the step-by-step algorithm. Commit then takes the plan to disk in one of two ways:
//
//   direct     when at most one write touches bytes that the file on disk describes, and that write
//              changes bytes within one 512-byte sector: first the writes into space that nothing on
//              disk describes (the extended tail, free extents being taken) and a flush, then that one
//              write and a flush, then a cut of the tail. A crash leaves the old index or the new one;
//              space taken and not yet described is what the next writable open heals.
//   journaled  otherwise (a record rewritten where it lies, entries moved across blocks, a change that
//              spans sectors): the new bytes go to the journal beside the bag (bag_journal.h) and are
//              flushed; then every write goes to the bag in any order under one flush. The journal
//              stays in its file, finished, until a later commit could make it look unfinished or the
//              store lets go of the file. A crash before the journal is whole leaves the bag
//              untouched; after it, the next writable open finishes the operation.
//
// A failed call puts back what the operation had written and gives back the length it had added, so
// that a failed operation leaves the old state (and an old record under its key).

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <new>

#include "bagfile/bag_file.h"
#include "bagfile/bag_file_image.h"
#include "bagfile/bag_format.h"
#include "bagfile/bag_heal.h"
#include "bagfile/bag_journal.h"
#include "bagfile/held_lock.h"
#include "platform/little_endian.h"

namespace {

constexpr uint32_t kSector = 512;

// True when the bytes that differ between the two images lie in one sector of the file.
bool ChangeInOneSector(uint32_t offset, const std::vector<uint8_t>& pre, const std::vector<uint8_t>& post) {
    size_t first = 0;
    while (first < post.size() && pre[first] == post[first]) ++first;
    if (first == post.size()) return true;
    size_t last = post.size() - 1;
    while (last > first && pre[last] == post[last]) --last;
    return (uint64_t{offset} + first) / kSector == (uint64_t{offset} + last) / kSector;
}

// One journal region per sector piece of a change: power loss may leave each sector of a write old or
// new on its own, and the next open must still see every piece as one or the other.
void AddSectorRegions(uint32_t offset, const std::vector<uint8_t>& pre, const std::vector<uint8_t>& post,
                      bagjournal::Journal* journal) {
    for (size_t at = 0; at < post.size();) {
        const uint64_t start = uint64_t{offset} + at;
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(post.size() - at, kSector - start % kSector));
        bagjournal::Region r;
        r.offset = static_cast<uint32_t>(start);
        r.preCrc = bagjournal::Crc32(pre.data() + at, piece);
        r.postCrc = bagjournal::Crc32(post.data() + at, piece);
        r.bytes.assign(post.begin() + at, post.begin() + at + piece);
        journal->regions.push_back(std::move(r));
        at += piece;
    }
}

}  // namespace

// Writes and flushes a whole journal; false, with no journal left behind, when it cannot.
bool BagFile::WriteJournal(const std::vector<uint8_t>& bytes, bool replaceLeftover) {
    if (!journal) {
        std::string path;
        try {
            path = bagjournal::PathFor(filePath);
        } catch (...) {
            return false;
        }
        if (!env->Create(path.c_str(), &journal)) {
            if (!replaceLeftover) return false;
            // One left behind that no open could finish or remove: it is of no use any more.
            env->Remove(path.c_str());
            if (!env->Create(path.c_str(), &journal)) return false;
        }
        journalLength = 0;
    }
    // Written over the finished one that the file may hold: until the flush, any mix of the two is torn
    // (refused by every open) or the finished one whole, which the commits since have kept harmless.
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    journalLive = true;
    journalKept = false;
    bool logged = journal->WriteAt(0, bytes.data(), size) == size;
    if (logged && size < journalLength) logged = journal->SetEnd(size);
    if (logged) journalLength = size;
    if (logged && journal->Flush()) return true;
    journalLive = false;
    DropJournalFile();
    return false;
}

// Whether a crash or power loss during or after this commit could leave the bag in a state that the
// finished journal kept in its file would be applied to. Each journal region lies in one sector, so it
// holds either what it holds now or what this commit leaves there; the length is the one now or the one
// after. The journal is safe when some region is neither old nor new either way (it is found stale),
// or when every length is out of its range; otherwise it is at risk when a region may read old or a
// length may differ from its end length. When it is safe the regions' bytes move on to what this
// commit leaves.
bool BagFile::MightRevive(const std::vector<Change>& changes, uint64_t sizeNow, uint64_t finalSize) {
    using bagjournal::Holds;
    auto inRange = [&](uint64_t size) { return finished.low <= size && size <= finished.high; };
    // Only the regions this commit writes can change kind; the others keep theirs, counted.
    std::map<size_t, std::vector<uint8_t>> touched;
    try {
        for (const Change& c : changes) {
            const uint64_t end = uint64_t{c.offset} + c.post.size();
            auto at = std::upper_bound(finished.regions.begin(), finished.regions.end(), c.offset,
                                       [](uint64_t offset, const FinishedJournal::Region& r) {
                                           return offset < uint64_t{r.journal.offset} + r.now.size();
                                       });
            for (; at != finished.regions.end() && at->journal.offset < end; ++at) {
                const size_t i = static_cast<size_t>(at - finished.regions.begin());
                const uint32_t start = at->journal.offset;
                auto slot = touched.find(i);
                if (slot == touched.end()) slot = touched.emplace(i, at->now).first;
                const uint64_t from = std::max<uint64_t>(start, c.offset);
                const uint64_t to = std::min<uint64_t>(uint64_t{start} + at->now.size(), end);
                std::memcpy(slot->second.data() + (from - start), c.post.data() + (from - c.offset),
                            static_cast<size_t>(to - from));
            }
        }
    } catch (...) {
        return true;
    }
    std::vector<Holds> after;
    after.reserve(touched.size());
    size_t neitherLeft = finished.neitherNow;
    bool pinned = false, mayRead = finished.oldNow > 0;
    for (const auto& t : touched) {
        const FinishedJournal::Region& r = finished.regions[t.first];
        const Holds k = bagjournal::Judge(r.journal, t.second.data());
        after.push_back(k);
        if (r.kind == Holds::kNeither) {
            --neitherLeft;
            if (k == Holds::kNeither) pinned = true;
        }
        if (k == Holds::kOld) mayRead = true;
    }
    if (neitherLeft > 0) pinned = true;
    const bool outOfRange = !inRange(sizeNow) && !inRange(finalSize);
    if (!pinned && !outOfRange) {
        const bool lengthMoves = (inRange(sizeNow) && sizeNow != finished.after) ||
                                 (inRange(finalSize) && finalSize != finished.after);
        if (mayRead || lengthMoves) return true;
    }
    size_t n = 0;
    for (auto& t : touched) {
        FinishedJournal::Region& r = finished.regions[t.first];
        finished.Count(r.kind, false);
        r.kind = after[n++];
        finished.Count(r.kind, true);
        r.now.swap(t.second);
    }
    return false;
}

// Empties the finished journal, on disk before the bag is written again (or removes it).
bool BagFile::SettleJournal() {
    if (!journal || !journalKept) return true;
    if (journal->SetEnd(0) && journal->Flush()) {
        journalKept = false;
        journalLength = 0;
        return true;
    }
    return DropJournalFile();
}

// Closes the journal; a finished one is emptied on disk and removed (a removal alone may not outlive a
// power loss), a live one stays for the next open to finish.
void BagFile::LetGoOfJournal() {
    if (!journal) return;
    if (journalLive) {
        journal.reset();
        journalLive = false;
        return;
    }
    // A settle that fails has removed the file already.
    SettleJournal();
    if (journal) DropJournalFile();
}

bool BagFile::DropJournalFile() {
    journal.reset();
    journalKept = false;
    journalLength = 0;
    try {
        return env->Remove(bagjournal::PathFor(filePath).c_str());
    } catch (...) {
        return false;
    }
}

void BagFile::BeginPlan() {
    if (planDepth++ > 0) return;
    plan = Plan();
    newInPlan.clear();
    plan.realSize = fileSize;
    plan.deleteCount = deleteCount;
    // The cached block is what the disk holds; it is the first base image.
    if (cachedBlockOffset != 0) {
        try {
            plan.base[cachedBlockOffset] = blockBuffer;
        } catch (...) {
            cachedBlockOffset = 0;
        }
    }
}

bool BagFile::EndPlan(bool ok) {
    if (--planDepth > 0) return ok;
    bool committed = ok && !plan.broken && IsOpen() && Commit();
    if (!committed) Discard();
    plan = Plan();
    newInPlan.clear();
    return committed;
}

// Nothing of the plan reached the disk (or what did was put back): forget it, cache included.
void BagFile::Discard() {
    deleteCount = plan.deleteCount;
    cachedBlockOffset = 0;
    DropIndex();
    if (IsOpen()) SetKnownSize(plan.realSize);
}

// The region that starts last before end, or null: with the regions disjoint, the only one that can
// reach into [.., end) from below.
const BagFile::PlanRegion* BagFile::LastRegionBefore(uint64_t end) const {
    auto it = end > UINT32_MAX ? plan.byOffset.end() : plan.byOffset.lower_bound(static_cast<uint32_t>(end));
    if (it == plan.byOffset.begin()) return nullptr;
    return &plan.regions[std::prev(it)->second];
}

void BagFile::PlanWrite(uint32_t offset, const uint8_t* data, uint32_t count) {
    if (count == 0) return;
    const uint64_t end = uint64_t{offset} + count;
    auto same = plan.byOffset.find(offset);
    if (same != plan.byOffset.end() && plan.regions[same->second].bytes.size() == count) {
        std::memcpy(plan.regions[same->second].bytes.data(), data, count);
        return;
    }
    const PlanRegion* below = LastRegionBefore(end);
    if (below == nullptr || uint64_t{below->offset} + below->bytes.size() <= offset) {
        // The common case (a block or record planned for the first time): it goes last, as a merge would.
        plan.regions.push_back({offset, std::vector<uint8_t>(data, data + count)});
        plan.byOffset[offset] = plan.regions.size() - 1;
        return;
    }
    // Regions stay disjoint: one that overlaps others absorbs them, newest bytes last.
    uint64_t low = offset, high = end;
    for (const PlanRegion& r : plan.regions) {
        if (r.offset < end && uint64_t{r.offset} + r.bytes.size() > offset) {
            low = std::min<uint64_t>(low, r.offset);
            high = std::max<uint64_t>(high, uint64_t{r.offset} + r.bytes.size());
        }
    }
    PlanRegion merged{static_cast<uint32_t>(low), std::vector<uint8_t>(static_cast<size_t>(high - low))};
    if (low != offset || high != end) {
        if (!ReadOnDisk(merged.offset, merged.bytes.data(), static_cast<uint32_t>(merged.bytes.size()))) {
            throw std::bad_alloc();  // treated like any failure to plan: the operation fails
        }
    }
    std::vector<PlanRegion> kept;
    for (PlanRegion& r : plan.regions) {
        if (r.offset < high && uint64_t{r.offset} + r.bytes.size() > low) {
            std::memcpy(merged.bytes.data() + (r.offset - low), r.bytes.data(), r.bytes.size());
        } else {
            kept.push_back(std::move(r));
        }
    }
    std::memcpy(merged.bytes.data() + (offset - low), data, count);
    kept.push_back(std::move(merged));
    std::map<uint32_t, size_t> byOffset;
    for (size_t i = 0; i < kept.size(); ++i) byOffset[kept[i].offset] = i;
    plan.regions.swap(kept);
    plan.byOffset.swap(byOffset);
}

bool BagFile::ReadOnDisk(uint32_t offset, uint8_t* out, uint32_t count) {
    return bagjournal::ReadPadded(fileHandle.get(), plan.realSize, offset, count, out);
}

bool BagFile::ReadPlanned(uint32_t offset, uint8_t* out, uint32_t count) {
    auto base = plan.base.find(offset);
    if (base != plan.base.end() && base->second.size() == count) {
        std::memcpy(out, base->second.data(), count);
    } else {
        if (!ReadOnDisk(offset, out, count)) return false;
        try {
            plan.base[offset].assign(out, out + count);
        } catch (...) {
        }
    }
    const uint64_t end = uint64_t{offset} + count;
    // From the region that starts last at or before offset (it may reach in) to the last that starts
    // before end.
    auto it = plan.byOffset.upper_bound(offset);
    if (it != plan.byOffset.begin()) --it;
    for (; it != plan.byOffset.end() && it->first < end; ++it) {
        const PlanRegion& r = plan.regions[it->second];
        uint64_t from = std::max<uint64_t>(offset, r.offset);
        uint64_t to = std::min<uint64_t>(end, uint64_t{r.offset} + r.bytes.size());
        if (from < to) std::memcpy(out + (from - offset), r.bytes.data() + (from - r.offset), static_cast<size_t>(to - from));
    }
    return true;
}

bool BagFile::InFresh(uint64_t start, uint64_t end) const {
    for (const auto& f : plan.fresh) {
        if (f.first <= start && end <= f.second) return true;
    }
    return false;
}

bool BagFile::WriteBytes(uint32_t offset, const std::vector<uint8_t>& bytes) {
    return bytes.empty() || fileHandle->WriteAt(offset, bytes.data(), static_cast<uint32_t>(bytes.size())) == bytes.size();
}

bool BagFile::Commit() {
    const uint64_t finalSize = fileSize;
    std::vector<Change> changes;
    size_t guarded = 0;
    const Change* only = nullptr;
    try {
        for (const PlanRegion& r : plan.regions) {
            // Bytes beyond the final length are cut off anyway.
            uint64_t end = std::min<uint64_t>(uint64_t{r.offset} + r.bytes.size(), finalSize);
            if (r.offset >= end) continue;
            uint32_t count = static_cast<uint32_t>(end - r.offset);
            Change c{r.offset, std::vector<uint8_t>(r.bytes.begin(), r.bytes.begin() + count),
                     std::vector<uint8_t>(count), false};
            auto base = plan.base.find(r.offset);
            if (base != plan.base.end() && base->second.size() >= count) {
                std::memcpy(c.pre.data(), base->second.data(), count);
            } else if (!ReadOnDisk(r.offset, c.pre.data(), count)) {
                return false;
            }
            if (c.pre == c.post) continue;
            c.prep = InFresh(r.offset, end);
            changes.push_back(std::move(c));
        }
    } catch (...) {
        return false;
    }
    if (changes.empty() && finalSize == plan.realSize) return true;
    for (const Change& c : changes) {
        if (!c.prep) {
            ++guarded;
            only = &c;
        }
    }
    bool direct = guarded == 0 || (guarded == 1 && ChangeInOneSector(only->offset, only->pre, only->post));
    return direct ? CommitDirect(changes, finalSize) : CommitJournaled(changes, finalSize);
}

bool BagFile::WriteTracked(uint32_t offset, const std::vector<uint8_t>& bytes, std::vector<uint8_t>* onDisk) {
    if (bytes.empty()) return true;
    uint32_t moved = fileHandle->WriteAt(offset, bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (moved > bytes.size()) moved = static_cast<uint32_t>(bytes.size());
    std::copy(bytes.begin(), bytes.begin() + moved, onDisk->begin());
    return moved == bytes.size();
}

// The index bytes of a failed direct write go back to what they were. A put-back that fails as well
// would leave a torn block that nothing in the format can tell from a sound one (a key made of two
// entries' bytes), so the old bytes then go into a journal of their own, judged against what the
// failed writes left: the next writable open puts them back, or finds the file changed and leaves it.
void BagFile::PutBack(uint32_t offset, const std::vector<uint8_t>& old, std::vector<uint8_t>* onDisk,
                      uint64_t sizeNow, uint64_t sizeAfter) {
    constexpr int kTries = 3;
    for (int i = 0; i < kTries && *onDisk != old; ++i) {
        if (WriteTracked(offset, old, onDisk)) break;
    }
    if (*onDisk == old) {
        fileHandle->Flush();
        return;
    }
    bagjournal::Journal undo;
    undo.sizeBefore = static_cast<uint32_t>(sizeNow);
    undo.sizeAfter = static_cast<uint32_t>(sizeAfter);
    std::vector<uint8_t> bytes;
    try {
        AddSectorRegions(offset, *onDisk, old, &undo);
        if (!bagjournal::Encode(undo, &bytes)) return;
    } catch (...) {
        return;
    }
    WriteJournal(bytes, false);
}

bool BagFile::CommitDirect(std::vector<Change>& changes, uint64_t finalSize) {
    const uint64_t realSize = plan.realSize;
    const bool grown = finalSize > realSize;
    auto giveBack = [&] {
        if (grown) fileHandle->SetEnd(static_cast<uint32_t>(realSize));
        CloseOnFailure();
        return false;
    };
    if (journalKept && MightRevive(changes, realSize, finalSize) && !SettleJournal()) return giveBack();
    // A write that reaches the new end extends the file itself; only a tail that no write reaches (the
    // zeros of a new block, say) needs the length set.
    bool tailWritten = false;
    for (const Change& c : changes) {
        if (c.prep && uint64_t{c.offset} + c.post.size() == finalSize) tailWritten = true;
    }
    if (grown && !tailWritten && !fileHandle->SetEnd(static_cast<uint32_t>(finalSize))) return giveBack();
    bool prepared = grown;
    Change* guarded = nullptr;
    for (Change& c : changes) {
        if (!c.prep) {
            guarded = &c;
        } else if (!WriteBytes(c.offset, c.post)) {
            return giveBack();
        } else {
            prepared = true;
        }
    }
    // What the index will point to is on disk before the index does.
    if (prepared && !fileHandle->Flush()) return giveBack();
    if (guarded != nullptr) {
        std::vector<uint8_t> onDisk;
        try {
            onDisk = guarded->pre;
        } catch (...) {
            return giveBack();
        }
        if (!WriteTracked(guarded->offset, guarded->post, &onDisk) || !fileHandle->Flush()) {
            // A torn or unflushed write of the one sector is put back, so the old bytes are there.
            PutBack(guarded->offset, guarded->pre, &onDisk, grown ? finalSize : realSize, realSize);
            return giveBack();
        }
    }
    if (finalSize < realSize) {
        // A tail that cannot be cut stays in the file, described by nothing: the next writable open
        // gives it back.
        if (fileHandle->SetEnd(static_cast<uint32_t>(finalSize))) {
            fileHandle->Flush();
        } else {
            SetKnownSize(realSize);
        }
    }
    return true;
}

// The writes of a journaled commit: its changes in the file's order, those that lie close together
// joined into one. A compaction rewrites most blocks of a long chain, and a call per block costs more
// than its bytes. The bytes between two changes go along as they are on disk when they touch no 4 KB
// page that the changes do not touch anyway, so the flush has no more pages to write, and when both
// the old and the new length cover them; they are the same bytes, so whatever part of the write a
// crash keeps, they are what they were. A write is at most kMaxRun bytes, so a long file costs no more
// memory than that.
bool BagFile::PlanWrites(const std::vector<Change>& changes, uint64_t unchangedBelow, std::vector<const Change*>* order,
                         std::vector<DiskWrite>* writes) {
    constexpr uint64_t kPage = 4096;
    constexpr uint64_t kMaxRun = 1u << 20;
    try {
        order->reserve(changes.size());
        for (const Change& c : changes) order->push_back(&c);
        std::sort(order->begin(), order->end(), [](const Change* a, const Change* b) { return a->offset < b->offset; });
        for (size_t i = 0; i < order->size();) {
            const Change& first = *(*order)[i];
            uint64_t end = uint64_t{first.offset} + first.post.size();
            size_t last = i;
            while (last + 1 < order->size()) {
                const Change& next = *(*order)[last + 1];
                const uint64_t nextEnd = uint64_t{next.offset} + next.post.size();
                if (next.offset > unchangedBelow || next.offset / kPage > (end - 1) / kPage + 1 ||
                    nextEnd - first.offset > kMaxRun) {
                    break;
                }
                end = nextEnd;
                ++last;
            }
            writes->push_back({first.offset, static_cast<uint32_t>(end - first.offset), i, last});
            i = last + 1;
        }
    } catch (...) {
        return false;
    }
    return true;
}

// A joined write takes the span as on disk and puts its changes over it. With the file's bytes in
// memory that is done in the copy and the span written from there: no second copy of what lies between
// the changes. A read that fails fails the commit as a failed write would.
bool BagFile::MakeWrite(const std::vector<const Change*>& order, const DiskWrite& w) {
    if (w.first == w.last) return WriteBytes(order[w.first]->offset, order[w.first]->post);
    uint8_t* span = bagimage::Span(fileHandle.get(), w.offset, w.count);
    if (span == nullptr) {
        try {
            if (joinBuffer.size() < w.count) joinBuffer.resize(w.count);
        } catch (...) {
            for (size_t k = w.first; k <= w.last; ++k) {
                if (!WriteBytes(order[k]->offset, order[k]->post)) return false;
            }
            return true;
        }
        span = joinBuffer.data();
        if (!ReadOnDisk(w.offset, span, w.count)) return false;
    }
    for (size_t k = w.first; k <= w.last; ++k) {
        const Change& c = *order[k];
        std::memcpy(span + (c.offset - w.offset), c.post.data(), c.post.size());
    }
    return fileHandle->WriteAt(w.offset, span, w.count) == w.count;
}

bool BagFile::CommitJournaled(std::vector<Change>& changes, uint64_t finalSize) {
    const uint64_t realSize = plan.realSize;
    const bool grown = finalSize > realSize;
    const bool cut = finalSize < realSize;
    auto giveBack = [&] {
        if (grown) fileHandle->SetEnd(static_cast<uint32_t>(realSize));
        CloseOnFailure();
        return false;
    };
    bagjournal::Journal redo;
    redo.sizeBefore = static_cast<uint32_t>(realSize);
    redo.sizeAfter = static_cast<uint32_t>(finalSize);
    std::vector<uint8_t> bytes;
    try {
        for (const Change& c : changes) AddSectorRegions(c.offset, c.pre, c.post, &redo);
    } catch (...) {
        return giveBack();
    }
    if (!bagjournal::Encode(redo, &bytes)) return giveBack();
    FinishedJournal spans;
    try {
        for (bagjournal::Region& r : redo.regions) {
            std::vector<uint8_t> now = r.bytes;
            spans.regions.push_back({std::move(r), std::move(now), bagjournal::Holds::kNew});
        }
        std::sort(spans.regions.begin(), spans.regions.end(),
                  [](const FinishedJournal::Region& a, const FinishedJournal::Region& b) {
                      return a.journal.offset < b.journal.offset;
                  });
    } catch (...) {
        return giveBack();
    }
    spans.low = std::min(realSize, finalSize);
    spans.high = std::max(realSize, finalSize);
    spans.after = finalSize;
    redo.regions.clear();
    // The bytes a cut gives back: a failed flush after the cut puts them back with the rest, or the
    // length would come back as zeros over what was there (a block of the old chain, say).
    std::vector<uint8_t> tail;
    if (cut) {
        try {
            tail.resize(static_cast<size_t>(realSize - finalSize));
        } catch (...) {
            return giveBack();
        }
        if (!ReadOnDisk(static_cast<uint32_t>(finalSize), tail.data(), static_cast<uint32_t>(tail.size()))) {
            return giveBack();
        }
    }

    std::vector<const Change*> order;
    std::vector<DiskWrite> writes;
    if (!PlanWrites(changes, std::min(realSize, finalSize), &order, &writes)) return giveBack();

    if (grown && !fileHandle->SetEnd(static_cast<uint32_t>(finalSize))) return giveBack();
    if (!WriteJournal(bytes, true)) return giveBack();

    bool applied = true;
    for (const DiskWrite& w : writes) applied = applied && MakeWrite(order, w);
    bool cutFailed = false;
    if (applied && cut && !fileHandle->SetEnd(static_cast<uint32_t>(finalSize))) cutFailed = true;
    applied = applied && fileHandle->Flush();
    if (!applied) {
        // Put the old bytes back; if that fails too, the journal stays and the next open finishes the
        // operation instead.
        bool back = true;
        for (const Change& c : changes) back = WriteBytes(c.offset, c.pre) && back;
        if (grown || cut) back = fileHandle->SetEnd(static_cast<uint32_t>(realSize)) && back;
        if (cut) back = WriteBytes(static_cast<uint32_t>(finalSize), tail) && back;
        back = back && fileHandle->Flush();
        // Put back whole: the journal is emptied as the store lets go, so that it cannot finish later
        // the operation this call reports failed.
        if (back) {
            journalLive = false;
            journalKept = true;
        }
        CloseOnFailure();
        return false;
    }
    if (cutFailed) SetKnownSize(realSize);
    // Done and durable. The journal stays in its file, finished: the next open would find every region
    // new and do nothing, and a later commit that could change that empties it first.
    journalLive = false;
    journalKept = true;
    finished = std::move(spans);
    return true;
}

// ---- open-time healing ----

bool BagFile::LoadChain(std::vector<uint32_t>* places, std::vector<std::vector<uint8_t>>* blocks) {
    if (!Rewind()) return false;
    try {
        for (;;) {
            blocks->push_back(blockBuffer);
            places->push_back(cachedBlockOffset);
            if (GetU32(blockBuffer.data()) == 0) return true;
            if (!FollowLink()) return false;
        }
    } catch (...) {
        return false;
    }
}

bool BagFile::Heal(std::vector<std::string>* notes, bool* changed) {
    *changed = false;
    bagheal::Chain chain;
    chain.base = baseOffset;
    chain.entriesPerBlock = entriesPerBlock;
    chain.fileSize = fileSize;
    if (!LoadChain(&chain.places, &chain.blocks)) return false;
    try {
        *changed = bagheal::Heal(&chain, notes);
        if (!*changed) return true;
        // Blocks rewritten and added behind the cache's back: the walk reads them from the plan.
        DropIndex();
        for (size_t j = 0; j < chain.places.size(); ++j) {
            PlanWrite(chain.places[j], chain.blocks[j].data(), blockSize);
        }
    } catch (...) {
        return false;
    }
    SetKnownSize(chain.fileSize);
    cachedBlockOffset = 0;
    return true;
}

// The writable open's own work: heal what an interrupted writer left, then compact, in one commit.
void BagFile::HealAndCompact() {
    if (readOnly) return;
    Held held(mutex.get());
    if (!held) return;
    if (!OpenFile()) return;
    BeginPlan();
    bool changed = false;
    // The chain the last writer left is nearly always healed and compact already: the index in memory
    // tells so at a glance, where the full plan would copy and sort it all to find nothing to change.
    // A rewind is what the full plan starts with and leaves the store where such a plan would.
    bool ok = (Rewind() && ChainSettled()) || (Heal(nullptr, &changed) && CompactOpenChain());
    EndPlan(ok);
    CloseFile();
}

int BagFile::Repair(bool dryRun, std::vector<std::string>* notes) {
    Held held(mutex.get());
    if (!held || IsOpen()) return 2;
    std::unique_ptr<BagHandle> handle;
    if (env->OpenExisting(filePath.c_str(), dryRun, &handle) != BagOpenResult::kOpened) {
        notes->push_back("cannot open the file");
        return 2;
    }
    fileHandle = std::move(handle);
    openCount = 1;
    cachedBlockOffset = 0;
    completedOnOpen = false;
    DropIndex();
    indexAllowed = false;
    auto close = [&](int result) {
        LetGoOfJournal();
        fileHandle.reset();
        openCount = 0;
        cachedBlockOffset = 0;
        std::vector<uint8_t>().swap(blockBuffer);
        return result;
    };
    bool repaired = false;
    bagjournal::Journal pending;
    bagjournal::Outcome outcome =
        bagjournal::Recover(env, bagjournal::PathFor(filePath), fileHandle.get(), dryRun, &pending);
    if (outcome == bagjournal::Outcome::kFailed) {
        notes->push_back(bagjournal::Describe(outcome));
        return close(2);
    }
    if (outcome != bagjournal::Outcome::kNone) {
        notes->push_back(bagjournal::Describe(outcome));
        repaired = true;
    }
    if (!LoadHeader(!dryRun)) {
        notes->push_back("not a bag file with a usable header and first block");
        return close(2);
    }
    if (completedOnOpen) {
        notes->push_back("file without an index block given its empty first block");
        repaired = true;
    }
    BeginPlan();
    bool ok = true;
    try {
        // What a dry run would have applied from the journal is seen by the healing all the same.
        for (const bagjournal::Region& r : pending.regions) {
            PlanWrite(r.offset, r.bytes.data(), static_cast<uint32_t>(r.bytes.size()));
        }
    } catch (...) {
        ok = false;
    }
    if (!pending.regions.empty() || pending.sizeAfter != 0) SetKnownSize(pending.sizeAfter);
    cachedBlockOffset = 0;
    bool changed = false;
    ok = ok && Heal(notes, &changed);
    bool committed = EndPlan(ok && !dryRun);
    if (!ok) {
        notes->push_back("the index chain cannot be walked (a link outside the file, into a block, or a loop)");
        return close(2);
    }
    if (!dryRun && changed && !committed) {
        notes->push_back("the repaired index could not be written");
        return close(2);
    }
    return close(repaired || changed ? 1 : 0);
}
