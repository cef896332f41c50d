// BagFile: records under 32-bit keys in one file, with a chained index (see bag_format.h).
//
// Every operation returns 1 for success (or found) and 0 otherwise; nothing throws, nothing is logged.
// One BagFile may be shared by several threads: its lock serialises them. Between processes the file's
// share mode is the only protection.

#ifndef ZERV_BAGFILE_BAG_FILE_H_
#define ZERV_BAGFILE_BAG_FILE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bagfile/bag_env.h"
#include "bagfile/bag_index_cache.h"
#include "bagfile/bag_journal.h"

// A build with ZERV_BAGFILE_WALK_CHAIN defined makes every store walk the chain on disk unless told
// otherwise: the figures without the index in memory, for comparison.
#ifdef ZERV_BAGFILE_WALK_CHAIN
constexpr bool kBagIndexInMemory = false;
#else
constexpr bool kBagIndexInMemory = true;
#endif

class BagFile {
public:
    // With openNow set the file is opened at once and held open for the life of the object; a writable
    // store is compacted right after. env = null: this platform's own backend. indexInMemory: while the
    // file is open its whole index is kept in memory, so that lookups read no index block; without it
    // (for tests that compare the two) every lookup walks the chain on disk. Files, results and the
    // calls that change the file are the same either way.
    BagFile(const char* filePath, uint32_t baseOffset, uint32_t signature, uint32_t entriesPerBlock,
            uint32_t maxFileSize, uint32_t readOnly, uint32_t openNow, BagEnv* env = nullptr,
            bool indexInMemory = kBagIndexInMemory);
    virtual ~BagFile();

    BagFile(const BagFile&) = delete;
    BagFile& operator=(const BagFile&) = delete;

    // Records. The key 0xFFFFFFFF is never a record key and is refused.
    int Exists(uint32_t key);
    // *length: in, the buffer's capacity; out, the record's stored length. buffer may be null to ask
    // for the length only.
    int Read(uint32_t key, void* buffer, uint32_t* length);
    int Write(uint32_t key, const void* data, uint32_t length);
    int Delete(uint32_t key);
    void Compact();

    // Holds the store's lock across a run of operations (a whole group's records, say), so that the run
    // waits for it once instead of once per operation: every operation takes the lock again, and a
    // take by the thread that holds it already costs no call to the system. Other threads sharing the
    // store wait until the run ends. Without the lock each operation fails on its own, as ever.
    class Batch {
    public:
        explicit Batch(BagFile* store);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        // True when the run holds the lock, so that no other thread's operation comes between its own.
        bool Holds() const { return held_; }

    private:
        BagLock* lock_;
        bool held_;
    };

    // Holding the file open across operations; nested OpenFile/CloseFile pairs.
    int OpenFile();
    int CloseFile();

    // Offline repair of the file: finishes or discards a journal and heals the index (no compaction).
    // Call on a store that is not open. 0: nothing needed, 1: repaired (with dryRun: would repair),
    // 2: the file cannot be opened or read as a bag. notes gets one line per change.
    int Repair(bool dryRun, std::vector<std::string>* notes);

    // For tests, the fuzzer and the benchmark only: the store's state as they check it. The steps they
    // drive one at a time are private, reached through BagFileTestAccess (tests/support).
    bool IsOpen() const { return fileHandle != nullptr; }
    uint32_t OpenCount() const { return openCount; }
    uint32_t EntriesPerBlock() const { return entriesPerBlock; }
    uint32_t FirstBlockOffset() const { return firstBlockOffset; }
    uint32_t CachedBlockOffset() const { return cachedBlockOffset; }
    uint32_t Cursor() const { return cursor; }
    uint32_t DeleteCount() const { return deleteCount; }
    // True while the index is held in memory; its size in bytes.
    bool IndexHeld() const { return memIndex != nullptr; }
    size_t IndexMemory() const { return memIndex ? memIndex->MemoryUse() : 0; }

private:
    friend struct BagFileTestAccess;

    // Steps of the operations above, on the index block cached in blockBuffer.
    void CloseOnFailure();
    int ReadBlock(uint32_t offset);
    int WriteBlock();
    int InitBlock(uint32_t offset);
    int Rewind();
    int Search(uint32_t keyLow, uint32_t keyHigh, uint32_t offsetLow, uint32_t offsetHigh, uint32_t minimumLength);
    uint32_t AllocateSpace(uint32_t length);

    enum class Scan { kFound, kNotFound, kFailed };

    // The changes of one operation, worked out in memory before any of them is written: every block
    // write, data write and change of length lands here, reads see it, and Commit takes it to disk in
    // an order that a crash, a failed call or a full disk cannot tear (see bag_file.cpp).
    struct PlanRegion {
        uint32_t offset;
        std::vector<uint8_t> bytes;
    };
    struct Plan {
        uint64_t realSize = 0;     // the file's length on disk
        uint32_t deleteCount = 0;  // to put back when the operation fails
        std::vector<PlanRegion> regions;                   // disjoint, in the order first planned
        std::map<uint32_t, size_t> byOffset;               // region start -> its place in regions
        std::map<uint32_t, std::vector<uint8_t>> base;     // block bytes as on disk, by offset
        std::vector<std::pair<uint64_t, uint64_t>> fresh;  // ranges no entry described on disk
        // A nested step (the compaction of a 100th deletion) failed after planning part of its
        // changes: what the plan holds is neither the old index nor the new one, so it is never committed.
        bool broken = false;
    };

    bool LoadHeader(bool mayComplete);
    bool CompleteFile(uint64_t size, bool headerToo);
    bool CreateNewFile();
    BagOpenResult OpenExistingWaiting(std::unique_ptr<BagHandle>* handle);
    bool CreateHeader(BagHandle* handle);
    void BeginPlan();
    bool EndPlan(bool ok);
    bool Commit();
    struct Change {
        uint32_t offset;
        std::vector<uint8_t> post;
        std::vector<uint8_t> pre;
        bool prep;  // lands where nothing on disk is described: may go first, unguarded
    };
    bool CommitDirect(std::vector<Change>& changes, uint64_t finalSize);
    bool CommitJournaled(std::vector<Change>& changes, uint64_t finalSize);
    bool WriteBytes(uint32_t offset, const std::vector<uint8_t>& bytes);
    // One write of a journaled commit: changes first to last of an order by offset, and what lies
    // between them.
    struct DiskWrite {
        uint32_t offset;
        uint32_t count;
        size_t first, last;
    };
    bool PlanWrites(const std::vector<Change>& changes, uint64_t unchangedBelow, std::vector<const Change*>* order,
                    std::vector<DiskWrite>* writes);
    bool MakeWrite(const std::vector<const Change*>& order, const DiskWrite& w);
    bool WriteTracked(uint32_t offset, const std::vector<uint8_t>& bytes, std::vector<uint8_t>* onDisk);
    bool WriteJournal(const std::vector<uint8_t>& bytes, bool replaceLeftover);
    bool SettleJournal();
    void LetGoOfJournal();
    bool DropJournalFile();
    void PutBack(uint32_t offset, const std::vector<uint8_t>& old, std::vector<uint8_t>* onDisk, uint64_t sizeNow,
                 uint64_t sizeAfter);
    bool Overlaps(uint32_t offset) const;
    void Walked(uint32_t offset);
    void Discard();
    void PlanWrite(uint32_t offset, const uint8_t* data, uint32_t count);
    const PlanRegion* LastRegionBefore(uint64_t end) const;
    bool ReadPlanned(uint32_t offset, uint8_t* out, uint32_t count);
    bool ReadOnDisk(uint32_t offset, uint8_t* out, uint32_t count);
    bool WriteOrPlan(uint32_t offset, const uint8_t* data, uint32_t count);
    bool InFresh(uint64_t start, uint64_t end) const;
    bool LoadChain(std::vector<uint32_t>* places, std::vector<std::vector<uint8_t>>* blocks);
    bool Heal(std::vector<std::string>* notes, bool* changed);
    void HealAndCompact();
    // True when the index in memory shows that healing and compacting the chain would change nothing.
    bool ChainSettled();
    bool AllocateBlockBuffer(uint32_t size);
    Scan Find(uint32_t keyLow, uint32_t keyHigh, uint32_t offsetLow, uint32_t offsetHigh, uint32_t minimumLength);
    bool FollowLink();
    bool FindEmptySlot();
    void FillEmptyBlock(uint8_t* block) const;
    Scan Remove(uint32_t key);
    int WriteRecord(uint32_t key, const void* data, uint32_t length);
    bool ExtentInFile(uint32_t offset, uint32_t length) const;
    bool BlockInFile(uint32_t offset) const;
    void SetKnownSize(uint64_t size);
    uint8_t* Entry(uint32_t index) { return blockBuffer.data() + 4 + 12 * index; }
    bool CompactOpenChain();
    // Its phases (bag_file_compact.cpp).
    bool CopyChain(std::vector<uint8_t>* copies, std::vector<uint32_t>* places);
    bool PlanCompactedBlocks(const std::vector<uint8_t>& before, const std::vector<uint8_t>& copies,
                             const std::vector<uint32_t>& places, uint32_t kept);
    void CacheFirstPlannedBlock(const uint8_t* first);
    // The index in memory (bag_index_cache.h).
    void LoadIndex();
    void DropIndex();
    void MaterializeWalk();
    void NoteBase(uint32_t offset, uint32_t count);
    void KeepIndex(uint32_t offset, const uint8_t* data, uint32_t count);
    void MoveToBlock(uint32_t j);
    Scan FindInIndex(uint32_t j, uint32_t keyLow, uint32_t keyHigh, uint32_t offsetLow, uint32_t offsetHigh,
                     uint32_t minimumLength);
    bool Matches(const uint8_t* entry, uint32_t keyLow, uint32_t keyHigh, uint32_t offsetLow, uint32_t offsetHigh,
                 uint32_t minimumLength) const;
    const uint8_t* BaseImage(uint32_t offset);

    uint32_t baseOffset;
    uint32_t firstBlockOffset = 0;
    std::string filePath;
    std::unique_ptr<BagHandle> fileHandle;
    std::unique_ptr<BagLock> mutex;
    uint32_t openCount = 0;
    uint32_t entriesPerBlock = 0;
    uint32_t maxFileSize;
    std::vector<uint8_t> blockBuffer;
    std::vector<uint8_t> joinBuffer;  // a journaled commit's joined write, kept from commit to commit
    uint32_t cachedBlockOffset = 0;
    uint32_t blockSize = 0;
    uint32_t cursor = 0;
    uint32_t signature;
    uint32_t newEntriesPerBlock;
    uint32_t readOnly;
    uint32_t deleteCount = 0;

    BagEnv* env;
    // The file cannot change under an open store (no sharing while writable, readers only while
    // read-only), so its length is known from the open on and kept up to date by our own changes.
    uint64_t fileSize = 0;
    // Most index blocks the file has room for; a chain walk longer than this has a loop.
    uint32_t maxChainBlocks = 0;
    // Place of the cached block in the chain since the last Rewind, and the blocks walked since, sorted
    // by offset, so that a link into the middle of one of them is refused as a loop is.
    uint32_t chainPosition = 0;
    std::vector<uint32_t> walked;
    // Nesting of the mutating operations under way; the outermost one commits the plan.
    int planDepth = 0;
    Plan plan;
    // Waits spent on a file that another process holds; once all are spent, no more waiting.
    uint32_t busyWaits = 0;
    // The journal file, kept from the first journaled commit of an open until the file is let go, so
    // that each commit writes it where it lies instead of creating and removing a file (under Wine each
    // of those is a round trip to the server, on disk a change of the directory). Live: it holds a
    // journal the bag may still need, and stays when the file is let go. Kept: it holds the journal of
    // a commit that is whole in the bag. The next open would find each of its regions new and do
    // nothing; a later commit that could leave a region old, or the length inside the journal's range
    // and not at its end, empties it on disk first (see MightRevive).
    std::unique_ptr<BagHandle> journal;
    uint32_t journalLength = 0;
    bool journalLive = false;
    bool journalKept = false;
    struct FinishedJournal {
        struct Region {
            bagjournal::Region journal;  // offset, CRCs and new bytes, as written
            std::vector<uint8_t> now;    // what the bag holds there since
            bagjournal::Holds kind;      // what the next open would make of `now`
        };
        std::vector<Region> regions;  // by offset, disjoint
        uint64_t low = 0, high = 0, after = 0;
        size_t oldNow = 0, neitherNow = 0;  // regions whose bytes now are old, neither
        void Count(bagjournal::Holds kind, bool add) {
            size_t* count = kind == bagjournal::Holds::kOld ? &oldNow
                            : kind == bagjournal::Holds::kNeither ? &neitherNow
                                                                  : nullptr;
            if (count != nullptr) *count = add ? *count + 1 : *count - 1;
        }
    };
    FinishedJournal finished;
    bool MightRevive(const std::vector<Change>& changes, uint64_t sizeNow, uint64_t finalSize);
    // Set when the last open completed a file that held no index block.
    bool completedOnOpen = false;

    // The index in memory: wanted at all, allowed for this open (not for an offline repair), refused for
    // this open because memory ran out. It is loaded at the first rewind of an open and dropped whenever
    // it might not match what the operation sees.
    bool indexInMemory;
    // With the index in memory the file's bytes are held too (bag_file_image.h), unless a test keeps
    // them on disk to reach the reads that a file too long to hold makes.
    bool imageAllowed = true;
    bool indexAllowed = false;
    bool indexRefused = false;
    std::unique_ptr<IndexCache> memIndex;
    // Set while the blocks walked since the last Rewind are the cache's first chainPosition + 1 blocks,
    // so that `walked` need not be kept up one by one.
    bool walkImplicit = false;
    // Blocks that joined the chain in the operation under way: the disk holds no base image of them.
    std::vector<uint32_t> newInPlan;
    // The block that the next link write adds to the chain, and its bytes.
    uint32_t appendOffset = 0;
    const uint8_t* appendBytes = nullptr;
};

#endif  // ZERV_BAGFILE_BAG_FILE_H_
