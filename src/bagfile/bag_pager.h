// The pager: the only copy of a bag file's bytes that the store works on, and the only code that
// writes the file.
//
// The record algorithm reads and writes bytes at offsets here and never touches the file itself. The
// pager holds the file in 4 KB pages, loaded on demand; a change makes its page dirty and keeps the
// page's committed bytes beside it; Commit makes every change since the last commit durable at once.
//
// Invariants:
//   1. The file on disk holds exactly the state of the last commit (or, after a crash during a commit,
//      that state or the next one, whichever the journal beside it settles at the next writable open).
//   2. The bag is overwritten only once the journal of the commit is whole on disk (written and
//      flushed), and that journal holds the new bytes of every byte the commit changes.
//   3. The journal is emptied on disk (its length set to 0 and flushed) only after every write of the
//      bag is flushed, and before the file is let go: no journal outlives the commit that wrote it, so
//      none can ever be applied over a later state.
//   4. A clean page holds what the file holds. A dirty page is never dropped but by Rollback.
//
// States:
//   detached   no file (Attach gives it one)
//   clean      no change since the last commit (Commit and Rollback lead back here)
//   dirty      changes in memory; Savepoint/RollbackTo undo those of one operation
//   failed     a call of the file failed where memory and disk may now disagree (a read that came back
//              short, a write of the bag): every use fails until the file is attached again, which
//              reads it afresh after the journal has been settled.
//
// Commit, step by step (Commit):
//   no change            nothing at all: no call, no flush
//   new file             the whole image into the file under its temporary name, one flush; the caller
//                        gives it the bag's name (that rename is the commit point)
//   otherwise            journal written and flushed: the commit point. Then the bag written and cut
//                        to its length, flushed; then the journal emptied and flushed. The journal
//                        file is created (its directory flushed where the OS needs that) at an
//                        open's first commit and removed at the detach; between commits it is
//                        empty, which every open takes for no journal at all.
// A failure before the commit point leaves the bag untouched and the journal emptied or removed: the
// state before. A failure after it leaves the journal whole, which the next writable open finishes: the
// state after, reported as committed; the pager is failed until the file is attached again.
//
// Memory: clean pages are held up to kCleanCap pages (16 MB), after which the oldest are dropped (they
// are read again when needed). Dirty pages are held until the commit, each with its committed bytes
// when it lies inside the committed file; an operation inside a larger transaction keeps one more copy
// of each page it changes first, except pages past the committed end, which have none. The journal of
// a commit is built in one buffer of the changed bytes plus 16 bytes per region. So a record of L bytes
// written past the end of the file costs L of pages and about L of journal, beyond the caller's own
// copy; memory that cannot be had fails the operation, which then leaves the state before it.

#ifndef ZERV_BAGFILE_BAG_PAGER_H_
#define ZERV_BAGFILE_BAG_PAGER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bagfile/bag_env.h"

class BagPager {
public:
    static constexpr uint32_t kPageSize = 4096;
    // Clean pages held before the oldest are dropped: 16 MB.
    static constexpr size_t kCleanCap = 4096;
    // Dirty bytes past which a transaction commits at its next operation boundary (BagFile).
    static constexpr uint64_t kDirtyCap = uint64_t{32} << 20;

    explicit BagPager(BagEnv* env);
    ~BagPager();
    BagPager(const BagPager&) = delete;
    BagPager& operator=(const BagPager&) = delete;

    // Takes an open file of `size` bytes; journalPath is where its commits put their journal. A new
    // file (created under a temporary name, empty) commits by writing itself whole, without a journal.
    void Attach(std::unique_ptr<BagHandle> handle, uint64_t size, const std::string& journalPath, bool newFile);
    // Closes the file; every change not committed is lost.
    void Detach();
    bool Attached() const { return handle_ != nullptr; }
    bool Failed() const { return failed_; }
    bool IsNewFile() const { return newFile_; }
    // For the new file's rename: the handle is given up (the file is then attached again under the
    // bag's name).
    std::unique_ptr<BagHandle> Release();

    // The file's length as the changes so far leave it.
    uint64_t Length() const { return length_; }
    // False when the bytes are not all inside the length or cannot be read (the pager is then failed).
    bool Read(uint32_t offset, void* out, uint32_t count);
    // The bytes in place when they lie in one page, else copied into scratch (count bytes); null on
    // failure. Valid until the next call of the pager.
    const uint8_t* View(uint32_t offset, uint32_t count, uint8_t* scratch);
    // Writes past the length extend it (with zeros between). False when memory runs out.
    bool Write(uint32_t offset, const void* data, uint32_t count);
    // Extends with zeros or cuts.
    bool SetLength(uint64_t length);

    // The undo of one operation: RollbackTo puts back every byte and the length as they were at
    // Savepoint; Release keeps the changes. One at a time.
    void Savepoint();
    void ReleaseSavepoint();
    void RollbackTo();

    bool Dirty() const { return !dirty_.empty() || length_ != committed_; }
    uint64_t DirtyBytes() const { return uint64_t{dirty_.size()} * kPageSize; }
    // Makes every change durable; see the top of this file. True when the changes are committed.
    bool Commit();
    // Forgets every change since the last commit.
    void Rollback();

    // Moves on whenever held bytes may have changed other than by Write and SetLength: an attach, a
    // detach, a rollback. What is derived from the pages is rebuilt after it moves.
    uint64_t Generation() const { return generation_; }


private:
    struct Page;
    Page* Get(uint32_t index, bool forWrite);
    bool Load(uint32_t index);
    void Trim();
    bool Touch(Page* page, uint32_t index);
    void Fail();
    bool DropJournal();
    void ClearUndo();
    std::unique_ptr<uint8_t[]> TakeBuffer();
    void GiveBuffer(std::unique_ptr<uint8_t[]> buffer);
    bool CommitNewFile();
    bool CommitJournaled();
    bool BuildJournal(std::vector<uint8_t>* out);
    bool WriteBag();
    void Settle();

    BagEnv* env_;
    std::unique_ptr<BagHandle> handle_;
    std::string journalPath_;
    std::unique_ptr<BagHandle> journal_;  // kept from an open's first commit to the detach
    bool journalEmpty_ = true;
    bool newFile_ = false;
    bool failed_ = false;
    uint64_t length_ = 0;     // as the changes leave it
    uint64_t committed_ = 0;  // as the file holds it
    std::vector<std::unique_ptr<Page>> pages_;  // by page number; null: not held
    std::vector<uint32_t> dirty_;               // dirty page numbers, in no order
    std::vector<uint32_t> clean_;               // clean page numbers in load order, oldest first
    size_t cleanHead_ = 0;
    size_t cleanHeld_ = 0;
    // The operation's undo.
    struct Undo {
        uint32_t index;
        std::unique_ptr<uint8_t[]> bytes;  // null: the page was not held
        bool wasDirty;
        bool hadOrig;
    };
    bool inSavepoint_ = false;
    uint32_t savepointId_ = 0;
    uint64_t savedLength_ = 0;
    std::vector<Undo> undo_;
    std::vector<uint8_t> readBuffer_;
    uint64_t generation_ = 0;
    static constexpr size_t kSpareBuffers = 64;
    std::vector<std::unique_ptr<uint8_t[]>> spare_;
};

#endif  // ZERV_BAGFILE_BAG_PAGER_H_
