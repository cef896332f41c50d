// BagFile: records under 32-bit keys in one file, with a chained index (see bag_format.h).
//
// Every operation returns 1 for success (or found) and 0 otherwise; nothing throws, nothing is logged.
// One BagFile may be shared by several threads: its lock serialises them. Between processes the file's
// share mode is the only protection.
//
// The record operations run the format's algorithm step by step (one cached block, the cursor, the
// chain walk, first fit, compaction with its heap sort) on the bytes that the pager holds
// (bag_pager.h), which is the only code that reads or writes the file. What reaches the disk, and
// when, is the transaction's business:
//   - inside a Transaction, operations are worked out in memory and its Commit() makes them all
//     durable at once: after a crash the file holds all of them or none;
//   - outside one, each operation is a transaction of its own, durable when it returns;
//   - an operation that fails (a full file, a failed read, memory) leaves the state before it and
//     returns 0; a transaction around it goes on;
//   - a transaction whose changes outgrow BagPager::kDirtyCap commits them at the next operation's end
//     and goes on: it is then atomic in parts, each part whole or absent after a crash.
// At every transaction boundary the file holds exactly the bytes that the operations, run one by one,
// leave.

#ifndef ZERV_BAGFILE_BAG_FILE_H_
#define ZERV_BAGFILE_BAG_FILE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bagfile/bag_chain_index.h"
#include "bagfile/bag_env.h"
#include "bagfile/bag_journal.h"
#include "bagfile/bag_pager.h"

class BagFile {
public:
    // With openNow set the file is opened at once and held open for the life of the object; a writable
    // store heals and compacts it right after. env = null: this platform's own backend.
    BagFile(const char* filePath, uint32_t baseOffset, uint32_t signature, uint32_t entriesPerBlock,
            uint32_t maxFileSize, uint32_t readOnly, uint32_t openNow, BagEnv* env = nullptr);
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

    // One transaction: holds the store's lock from construction to Commit() or destruction, and every
    // operation on the store in between (from any code on this thread) reaches the disk in Commit(), all
    // together. Destroyed without a Commit(), it rolls all of them back. A transaction begun inside
    // another joins it: its Commit() leaves the work to the outer one, and its rollback makes the outer
    // one's Commit() fail.
    class Transaction {
    public:
        explicit Transaction(BagFile* store);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        // 1: every operation of the transaction is durable (a failed read or write of one of them, or
        // of the commit itself before its commit point, gives 0, and then none is).
        int Commit();
        // True when it holds the store's lock, so that no other thread's operation comes between its own.
        bool Holds() const { return held_; }

    private:
        BagFile* store_;
        bool held_;
        bool done_ = false;
    };

    // What the constructor's openNow does, for a store constructed without it inside a transaction
    // begun first: the open, and for a writable store its healing and compaction, join that transaction.
    void OpenNow();
    // Makes the transaction under way fail: its Commit() rolls everything back. For a caller that finds
    // it cannot finish what the transaction stands for (a record it could not read whole, say). Outside
    // a transaction it does nothing.
    void Abort();

    // Holding the file open across operations; nested OpenFile/CloseFile pairs.
    int OpenFile();
    int CloseFile();

    // Offline repair of the file: finishes or discards a journal and heals the index (no compaction).
    // Call on a store that is not open. 0: nothing needed, 1: repaired (with dryRun: would repair),
    // 2: the file cannot be opened or read as a bag. notes gets one line per change.
    int Repair(bool dryRun, std::vector<std::string>* notes);

    // For tests, the fuzzer and the benchmark only: the store's state as they check it. The steps they
    // drive one at a time are private, reached through BagFileTestAccess (tests/support).
    bool IsOpen() const { return pager.Attached(); }
    uint32_t OpenCount() const { return openCount; }
    uint32_t EntriesPerBlock() const { return entriesPerBlock; }
    uint32_t FirstBlockOffset() const { return firstBlockOffset; }
    uint32_t CachedBlockOffset() const { return cachedBlockOffset; }
    uint32_t Cursor() const { return cursor; }
    uint32_t DeleteCount() const { return deleteCount; }

private:
    friend struct BagFileTestAccess;
    class Operation;

    // Steps of the operations above, on the index block cached in blockBuffer (bag_file.cpp).
    void CloseOnFailure();
    int ReadBlock(uint32_t offset);
    int WriteBlock();
    int InitBlock(uint32_t offset);
    int Rewind();
    int Search(uint32_t keyLow, uint32_t keyHigh, uint32_t offsetLow, uint32_t offsetHigh, uint32_t minimumLength);
    uint32_t AllocateSpace(uint32_t length);

    enum class Scan { kFound, kNotFound, kFailed };
    Scan Find(uint32_t keyLow, uint32_t keyHigh, uint32_t offsetLow, uint32_t offsetHigh, uint32_t minimumLength);
    bool Matches(const uint8_t* entry, uint32_t keyLow, uint32_t keyHigh, uint32_t offsetLow, uint32_t offsetHigh,
                 uint32_t minimumLength) const;
    bool NextBlock(uint32_t next, const uint8_t** block);
    // The searches that every operation makes from a rewind, through the chain index (see
    // bag_chain_index.h); kFailed when the index cannot answer and the walk must.
    Scan FindIndexed(uint32_t keyLow, uint32_t keyHigh, uint32_t offsetLow, uint32_t offsetHigh,
                     uint32_t minimumLength);
    bool IndexReady();
    // Makes block j of the chain, whose bytes are `bytes`, the cached one.
    void CacheChainBlock(uint32_t j, const uint8_t* bytes);
    void ChainChanged() { chainIndex.Drop(); indexRefused = false; }
    Scan Remove(uint32_t key);
    bool WriteRecord(uint32_t key, const void* data, uint32_t length);
    bool FindEmptySlot();
    void FillEmptyBlock(uint8_t* block) const;
    uint8_t* Entry(uint32_t index) { return blockBuffer.data() + 4 + 12 * index; }
    bool ExtentInFile(uint32_t offset, uint32_t length) const;
    // Most index blocks the file has room for: a walk longer than this has a loop.
    uint64_t ChainRoom() const;
    bool CompactOpen();  // bag_file_compact.cpp; false when the operation cannot go on

    // Opening, creation, recovery and healing (bag_file_open.cpp).
    int Open();
    BagOpenResult OpenExistingWaiting(std::unique_ptr<BagHandle>* handle);
    bool CreateInMemory();
    // mayComplete: a creation cut short is given what it lacks; inMemoryOnly: only in the pages, for a
    // dry run that writes nothing.
    bool LoadHeader(bool mayComplete, bool inMemoryOnly = false);
    bool CompleteHeader(bool inMemoryOnly);
    // The header our creation writes, and whether the shape it names can be worked with at all.
    void FillHeader(uint8_t* header) const;
    // What a journal of this store's commits can hold (bag_journal.h).
    bagjournal::Limits JournalLimits() const;
    bool ShapeWorkable() const;
    bool CheckChain();
    enum class Walk { kWhole, kBroken, kFailed };
    // Every block of the chain in order, handed to visit; kBroken: a link leaves the file, the chain is
    // longer than the file has room for (a loop), or visit refused the block.
    Walk WalkChain(const std::function<bool(uint32_t place, const uint8_t* block)>& visit);
    bool LoadChain(std::vector<uint32_t>* places, std::vector<std::vector<uint8_t>>* blocks);
    bool Heal(std::vector<std::string>* notes, bool* changed);
    void HealAndCompact();
    bool PublishNewFile();
    void DropNewFile();

    // Transactions (bag_file.cpp).
    void BeginTransaction();
    int EndTransaction(bool commit);
    // Commits what the transaction holds; on failure the caller rolls it back.
    bool CommitNow();
    void RollbackAll();
    // The file goes with the last close: its pages, the cached block.
    void LetGo();

    uint32_t baseOffset;
    uint32_t firstBlockOffset = 0;
    std::string filePath;
    std::string journalPath;  // beside the bag (bag_journal.h)
    std::string tempPath;     // where a new bag is built
    BagPager pager;
    std::unique_ptr<BagLock> mutex;
    uint32_t openCount = 0;
    uint32_t entriesPerBlock = 0;
    uint32_t maxFileSize;
    std::vector<uint8_t> blockBuffer;
    uint32_t cachedBlockOffset = 0;
    uint32_t blockSize = 0;
    uint32_t cursor = 0;
    uint32_t signature;
    uint32_t newEntriesPerBlock;
    uint32_t readOnly;
    uint32_t deleteCount = 0;

    BagEnv* env;
    // Waits spent on a file that another process holds; once all are spent, no more waiting.
    uint32_t busyWaits = 0;
    // Set when the whole chain was walked at the open and found sound (every block in the file, none
    // over another). Only this store changes the chain after that, and it keeps it sound, so a walk
    // needs no other check than its length. Otherwise each walk checks every link it follows.
    bool chainChecked = false;
    uint32_t chainPosition = 0;
    std::vector<uint32_t> walked;  // blocks walked since the last Rewind, by offset (unchecked chain)
    std::vector<uint8_t> scratch;  // a block that straddles two pages
    std::vector<uint8_t> before;   // a block's bytes before the store writes it
    ChainIndex chainIndex;
    bool indexRefused = false;  // built and refused (a key twice); built again after the next change
    uint64_t indexGeneration = 0;  // the pager's generation the index was built in
    // Transactions and operations under way on the thread holding the lock.
    uint32_t transactionDepth = 0;
    bool transactionBroken = false;
    uint32_t transactionDeleteCount = 0;
    uint32_t operationDepth = 0;
    // Transactions alive that could not take the lock: until they go, no operation runs, since one
    // that took the lock on its own would be durable alone where its caller asked for all or nothing.
    std::atomic<uint32_t> unheldTransactions{0};
    // Set when the last open gave a file that held no index block its first one.
    bool completedOnOpen = false;
};

#endif  // ZERV_BAGFILE_BAG_FILE_H_
