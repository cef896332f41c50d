// Opening a bag: a journal finished or set aside, the header checked (and a creation that was cut short
// completed), the chain checked once; creating a missing one; healing at a writable open; the offline
// repair.

#include <algorithm>
#include <cstring>
#include <new>

#include "bagfile/bag_file.h"
#include "bagfile/bag_format.h"
#include "bagfile/bag_heal.h"
#include "bagfile/bag_journal.h"
#include "bagfile/held_lock.h"
#include "platform/little_endian.h"

namespace {

// Waits, in milliseconds, for a file that another process holds: about a second in all, spent once per
// store object, so that a file held for minutes costs a publication one second and not one per record.
constexpr uint32_t kBusyWaits[] = {10, 20, 40, 80, 160, 320, 370};
constexpr uint32_t kBusyWaitCount = sizeof kBusyWaits / sizeof kBusyWaits[0];

}  // namespace

int BagFile::Open() {
    if (IsOpen()) {
        if (openCount == UINT32_MAX) return 0;
        ++openCount;
        return 1;
    }
    openCount = 0;
    cachedBlockOffset = 0;
    chainChecked = false;
    std::unique_ptr<BagHandle> handle;
    BagOpenResult opened;
    for (;;) {
        opened = OpenExistingWaiting(&handle);
        if (opened != BagOpenResult::kMissing) break;
        if (CreateInMemory()) {
            openCount = 1;
            return 1;
        }
        // Another process is creating it (its temporary file is held): its bag will be there in a
        // moment.
        std::unique_ptr<BagHandle> temp;
        if (env->OpenExisting(tempPath.c_str(), true, &temp) != BagOpenResult::kBusy) return 0;
        if (busyWaits >= kBusyWaitCount) return 0;
        env->Sleep(kBusyWaits[busyWaits++]);
    }
    if (opened != BagOpenResult::kOpened) return 0;
    // An operation cut short may have left its journal: the file is brought to that operation's end
    // (or the journal set aside) before anything reads it. A reader writes nothing: it reads the file
    // as that operation's end will leave it, and leaves both files to the next writer.
    const bagjournal::Limits limits = JournalLimits();
    try {
        if (readOnly) {
            handle = bagjournal::ReadThroughJournal(env, journalPath, std::move(handle), limits);
            if (!handle) return 0;
        } else if (bagjournal::Recover(env, journalPath, handle.get(), false, nullptr, limits) ==
                   bagjournal::Outcome::kFailed) {
            return 0;
        }
    } catch (...) {
        return 0;
    }
    uint64_t size = 0;
    if (!handle->Size(&size)) return 0;
    pager.Attach(std::move(handle), size, journalPath, false);
    if (!LoadHeader(!readOnly) || !CheckChain()) {
        CloseOnFailure();
        return 0;
    }
    openCount = 1;
    return 1;
}

BagOpenResult BagFile::OpenExistingWaiting(std::unique_ptr<BagHandle>* handle) {
    for (;;) {
        BagOpenResult opened = env->OpenExisting(filePath.c_str(), readOnly != 0, handle);
        if (opened != BagOpenResult::kBusy || busyWaits >= kBusyWaitCount) return opened;
        env->Sleep(kBusyWaits[busyWaits++]);
    }
}

// ---- creation ----

// The new file is built in memory and written whole under the bag's name plus ".tmp", in the same
// directory, when its transaction commits; only then is it given the bag's name, which never replaces
// a file. Until then nobody else sees a bag, and a crash leaves at most the temporary file (removed
// by the next creation), never a half bag.
bool BagFile::CreateInMemory() {
    // A shape that could never be worked with is not worth a file.
    if (!ShapeWorkable()) return false;
    const uint32_t n = newEntriesPerBlock;
    try {
        blockBuffer.assign(bagformat::BlockSize(n), 0);
        scratch.assign(bagformat::BlockSize(n), 0);
    } catch (...) {
        return false;
    }
    // One left by a creation that was cut short is of no use to anyone. One that another process is
    // building right now is held open and cannot be removed; our create then fails, and the caller
    // waits for that process's bag.
    env->RemoveUnused(tempPath.c_str());
    std::unique_ptr<BagHandle> handle;
    if (!env->Create(tempPath.c_str(), &handle)) return false;
    pager.Attach(std::move(handle), 0, journalPath, true);
    const uint32_t first = baseOffset + bagformat::kHeaderSize;
    uint8_t header[bagformat::kHeaderSize];
    FillHeader(header);
    entriesPerBlock = n;
    firstBlockOffset = first;
    blockSize = bagformat::BlockSize(n);
    if (!pager.Write(baseOffset, header, sizeof header) || !InitBlock(first)) {
        DropNewFile();
        pager.Detach();
        return false;
    }
    chainChecked = true;
    return true;
}

bool BagFile::PublishNewFile() {
    std::unique_ptr<BagHandle> held = pager.Release();
    // Refused when another process's file got there first: ours is thrown away, and this transaction
    // with it.
    if (!env->Publish(&held, tempPath.c_str(), filePath.c_str())) {
        env->Remove(tempPath.c_str());
        pager.Detach();
        return false;
    }
    env->FlushDir(filePath.c_str());
    // Between the rename and this open another process may have had the bag: what the pages held is
    // read again from the file.
    std::unique_ptr<BagHandle> handle;
    uint64_t size = 0;
    if (OpenExistingWaiting(&handle) != BagOpenResult::kOpened || !handle->Size(&size)) {
        // Committed all the same; the next operation opens the file again.
        pager.Detach();
        return true;
    }
    pager.Attach(std::move(handle), size, journalPath, false);
    cachedBlockOffset = 0;
    if (!LoadHeader(false) || !CheckChain()) CloseOnFailure();
    return true;
}

void BagFile::DropNewFile() {
    if (!pager.IsNewFile()) return;
    pager.Release().reset();
    env->Remove(tempPath.c_str());
}

// ---- the header and the chain ----

bool BagFile::LoadHeader(bool mayComplete, bool inMemoryOnly) {
    const uint64_t size = pager.Length();
    uint8_t header[bagformat::kHeaderSize];
    uint32_t got = size > baseOffset ? static_cast<uint32_t>(std::min<uint64_t>(size - baseOffset, sizeof header)) : 0;
    if (got != 0 && !pager.Read(baseOffset, header, got)) return false;

    uint8_t ours[bagformat::kHeaderSize];
    FillHeader(ours);
    bool complete = false;
    completedOnOpen = false;
    if (got < sizeof header) {
        // Nothing, or the start of the header our creation writes: a creation cut short, holding nothing.
        if (!mayComplete || std::memcmp(header, ours, got) != 0 || !CompleteHeader(inMemoryOnly)) return false;
        std::memcpy(header, ours, sizeof header);
        complete = true;
    }
    if (GetU32(header + bagformat::kHeaderMagic) != bagformat::kMagic ||
        GetU32(header + bagformat::kHeaderSignature) != signature) {
        return false;
    }
    uint32_t n = GetU32(header + bagformat::kHeaderEntriesPerBlock);
    uint32_t first = GetU32(header + bagformat::kHeaderFirstBlock);
    if (n == 0 || n > bagformat::kMaxEntriesPerBlock) return false;
    // The first block must lie wholly after the header and inside the file; that also bounds the
    // block buffer by what the file really holds.
    uint32_t blockBytes = bagformat::BlockSize(n);
    if (first < uint64_t{baseOffset} + bagformat::kHeaderSize) return false;
    if (uint64_t{first} + blockBytes > pager.Length()) {
        // The header exactly as our creation writes it, with no first block behind it (none at all, or
        // a torn one right after the header): there is no index, so nothing to lose by giving it its
        // empty first block. Any other header is not ours to act on (its block could be of any size).
        if (!mayComplete || std::memcmp(header, ours, sizeof header) != 0) return false;
        complete = true;
    }
    try {
        std::vector<uint8_t>(blockBytes).swap(blockBuffer);
    } catch (...) {
        return false;
    }
    entriesPerBlock = n;
    newEntriesPerBlock = n;
    firstBlockOffset = first;
    blockSize = blockBytes;
    completedOnOpen = complete;
    if (complete) {
        // Bytes between the header and the block, and the rest, stay for the healing.
        if (pager.Length() < first && !pager.SetLength(first)) return false;
        return InitBlock(first) != 0;
    }
    return ReadBlock(firstBlockOffset) != 0;
}

// The header is written where it lies, flushed, before anything else: no journal ever holds it.
bool BagFile::CompleteHeader(bool inMemoryOnly) {
    if (!ShapeWorkable()) return false;
    uint8_t header[bagformat::kHeaderSize];
    FillHeader(header);
    if (inMemoryOnly) return pager.Write(baseOffset, header, sizeof header);
    const uint64_t size = std::max<uint64_t>(pager.Length(), uint64_t{baseOffset} + sizeof header);
    std::unique_ptr<BagHandle> handle = pager.Release();
    const bool written = handle->WriteAt(baseOffset, header, sizeof header) == sizeof header && handle->Flush();
    pager.Attach(std::move(handle), size, journalPath, false);
    return written;
}

bagjournal::Limits BagFile::JournalLimits() const {
    return bagjournal::Limits{uint64_t{baseOffset} + bagformat::kHeaderSize, maxFileSize};
}

void BagFile::FillHeader(uint8_t* header) const {
    PutU32(header, bagformat::kHeaderSignature, signature);
    PutU32(header, bagformat::kHeaderMagic, bagformat::kMagic);
    PutU32(header, bagformat::kHeaderEntriesPerBlock, newEntriesPerBlock);
    PutU32(header, bagformat::kHeaderFirstBlock, baseOffset + bagformat::kHeaderSize);
}

bool BagFile::ShapeWorkable() const {
    const uint32_t n = newEntriesPerBlock;
    return n != 0 && n <= bagformat::kMaxEntriesPerBlock &&
           uint64_t{baseOffset} + bagformat::kHeaderSize + bagformat::BlockSize(n) <= UINT32_MAX;
}

// One walk of the whole chain at the open; see chainChecked. False only when the walk could not read
// the file: a chain that is broken is left for the operations to meet, as they would without the walk.
bool BagFile::CheckChain() {
    ChainChanged();
    std::vector<uint32_t> places;
    const Walk walk = WalkChain([&](uint32_t place, const uint8_t*) {
        places.push_back(place);
        return true;
    });
    chainChecked = walk == Walk::kWhole && !bagheal::BlocksOverlap(places, blockSize);
    return walk != Walk::kFailed;
}

BagFile::Walk BagFile::WalkChain(const std::function<bool(uint32_t place, const uint8_t* block)>& visit) {
    const uint64_t room = ChainRoom();
    try {
        if (scratch.size() != blockSize) scratch.resize(blockSize);
        uint64_t blocks = 0;
        for (uint32_t place = firstBlockOffset;;) {
            if (!ExtentInFile(place, blockSize) || blocks++ >= room) return Walk::kBroken;
            const uint8_t* block = pager.View(place, blockSize, scratch.data());
            if (block == nullptr) return Walk::kFailed;
            if (!visit(place, block)) return Walk::kBroken;
            place = GetU32(block);
            if (place == 0) return Walk::kWhole;
        }
    } catch (...) {
        return Walk::kFailed;
    }
}

// The chain's blocks for the healing: false unless every link leads to a block of its own.
bool BagFile::LoadChain(std::vector<uint32_t>* places, std::vector<std::vector<uint8_t>>* blocks) {
    const Walk walk = WalkChain([&](uint32_t place, const uint8_t* block) {
        places->push_back(place);
        blocks->emplace_back(block, block + blockSize);
        return true;
    });
    return walk == Walk::kWhole && !bagheal::BlocksOverlap(*places, blockSize);
}

// ---- healing ----

bool BagFile::Heal(std::vector<std::string>* notes, bool* changed) {
    *changed = false;
    bagheal::Chain chain;
    chain.base = baseOffset;
    chain.entriesPerBlock = entriesPerBlock;
    chain.fileSize = pager.Length();
    try {
        if (!LoadChain(&chain.places, &chain.blocks)) return false;
        *changed = bagheal::Heal(&chain, notes);
    } catch (...) {
        return false;
    }
    if (!*changed) return true;
    ChainChanged();
    if (chain.fileSize > pager.Length() && !pager.SetLength(chain.fileSize)) return false;
    for (size_t j = 0; j < chain.places.size(); ++j) {
        if (!pager.Write(chain.places[j], chain.blocks[j].data(), blockSize)) return false;
    }
    cachedBlockOffset = 0;
    return CheckChain();
}

// The writable open's own work: heal what an interrupted writer left, then compact.
void BagFile::HealAndCompact() {
    if (readOnly || !Open()) return;
    bool changed = false;
    if (Heal(nullptr, &changed)) CompactOpen();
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
    bool repaired = false;
    bagjournal::Journal pending;
    const bagjournal::Limits limits = JournalLimits();
    bagjournal::Outcome outcome;
    try {
        outcome = bagjournal::Recover(env, journalPath, handle.get(), dryRun, &pending, limits);
    } catch (...) {
        outcome = bagjournal::Outcome::kFailed;
    }
    if (outcome == bagjournal::Outcome::kFailed) {
        notes->push_back(bagjournal::Describe(outcome));
        return 2;
    }
    if (outcome != bagjournal::Outcome::kNone) {
        notes->push_back(bagjournal::Describe(outcome));
        repaired = true;
    }
    uint64_t size = 0;
    if (!handle->Size(&size)) {
        notes->push_back("cannot open the file");
        return 2;
    }
    BeginTransaction();
    auto close = [&](int result) {
        EndTransaction(false);
        pager.Detach();
        openCount = 0;
        cachedBlockOffset = 0;
        std::vector<uint8_t>().swap(blockBuffer);
        return result;
    };
    pager.Attach(std::move(handle), size, journalPath, false);
    // What a dry run would have applied from the journal is seen by the healing all the same.
    bool ok = pending.sizeAfter == 0 || pager.SetLength(pending.sizeAfter);
    for (const bagjournal::Region& r : pending.regions) {
        ok = ok && pager.Write(r.offset, r.bytes.data(), static_cast<uint32_t>(r.bytes.size()));
    }
    // A dry run completes a creation cut short as the repair would, in memory only.
    if (!ok || !LoadHeader(true, dryRun)) {
        notes->push_back("not a bag file with a usable header and first block");
        return close(2);
    }
    openCount = 1;
    if (completedOnOpen) {
        notes->push_back("file without an index block given its empty first block");
        repaired = true;
    }
    bool changed = false;
    if (!Heal(notes, &changed)) {
        notes->push_back("the index chain cannot be walked (a link outside the file, into a block, or a loop)");
        return close(2);
    }
    if (!dryRun) {
        const bool committed = CommitNow();
        if ((changed || repaired) && !committed) {
            notes->push_back("the repaired index could not be written");
            return close(2);
        }
    }
    return close(repaired || changed ? 1 : 0);
}
