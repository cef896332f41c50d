// Files in memory under names, for tests and the fuzzer: the contract of the real backends without a
// disk. While recording, every change (write, set-end, create, rename, remove) and every flush is
// logged, so that what a crash right after any change leaves on disk can be rebuilt afterwards from
// one run: as a process crash leaves it (every change made so far), or as a power loss does (what was
// flushed, plus any of the rest, one 512-byte sector at a time).
//
// A power loss treats names in one of two ways (Replay's Names). kAtCall: a create, rename or remove is
// durable when it returns, as a file system that journals its names in step with the call. kAtDirFlush:
// it is durable only once FlushDir has flushed its directory, as POSIX promises; until then a power loss
// keeps any prefix of the directory's name changes since its last flush (a file whose creation is lost
// is lost with its bytes, a removal that is lost brings the file back).
//
// Like a Windows file opened with share mode 0, a file with an open handle cannot be opened again,
// renamed or removed: a store that tries finds out here rather than on the host.

#ifndef ZERV_BAGFILE_CRASH_BAG_ENV_H_
#define ZERV_BAGFILE_CRASH_BAG_ENV_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bagfile/bag_env.h"

class CrashBagEnv : public BagEnv {
public:
    using File = std::vector<uint8_t>;
    using Files = std::map<std::string, File>;
    static constexpr uint32_t kSector = 512;

    CrashBagEnv();
    ~CrashBagEnv() override;
    CrashBagEnv(const CrashBagEnv&) = delete;
    CrashBagEnv& operator=(const CrashBagEnv&) = delete;

    // The files as they stand, by name; Put replaces or adds one, nothing is logged.
    Files Current() const;
    void Put(const std::string& name, const File& bytes);
    // Null when there is no such file.
    const File* Find(const std::string& name) const;
    // Replaces every file; open handles keep the files they had.
    void Reset(const Files& files);
    // A disk of that many bytes over all files: a write or set-end that would need more fails and
    // changes nothing, as on a full disk; shrinking and overwriting still work.
    void SetCapacity(uint64_t bytes) {
        capacity_ = bytes;
        limited_ = true;
    }
    void Unlimited() { limited_ = false; }
    uint64_t Used() const;
    // Disk-full refusals so far: writes and set-ends that failed for want of room.
    uint64_t Refusals() const { return refusals_; }
    // Bytes written through every handle so far: what a run has cost.
    uint64_t Written() const { return written_; }

    // From here on every change is logged; the files as they stand are the durable starting point.
    void StartRecording();
    void StopRecording() { recording_ = false; }
    // Changes logged since StartRecording: the cut points are 0 (none made) to Changes().
    size_t Changes() const { return changes_; }
    // The log in words from change `from` on, one line per call, changes numbered from there as the
    // cut points are, for reproducing a case.
    std::vector<std::string> Describe(size_t from = 0) const;
    // Called each time a store's outermost lock is released, that is when one of its operations ends.
    void OnQuiet(std::function<void()> callback) { onQuiet_ = std::move(callback); }

    BagOpenResult OpenExisting(const char* path, bool readOnly, std::unique_ptr<BagHandle>* handle) override;
    bool Create(const char* path, std::unique_ptr<BagHandle>* handle) override;
    bool Remove(const char* path) override;
    bool Rename(const char* from, const char* to) override;
    bool FlushDir(const char* path) override;
    void Sleep(uint32_t) override {}
    std::unique_ptr<BagLock> NewLock() override;

    struct Inode;
    struct Event;
    class Replay;
    // Internal, for the handles and locks.
    uint32_t WriteAt(Inode* inode, uint32_t offset, const void* data, uint32_t count);
    bool SetEnd(Inode* inode, uint32_t size);
    bool Flush(Inode* inode);
    void Quiet();

private:
    std::shared_ptr<Inode> NewInode(const File& bytes);
    void Log(Event event);

    std::map<std::string, std::shared_ptr<Inode>> names_;
    uint64_t nextId_ = 1;
    bool recording_ = false;
    size_t changes_ = 0;
    Files start_;
    std::map<std::string, uint64_t> startIds_;
    std::vector<Event> log_;
    std::function<void()> onQuiet_;
    uint64_t capacity_ = 0;
    bool limited_ = false;
    uint64_t written_ = 0;
    uint64_t refusals_ = 0;
};

// Rebuilds the crash states of a recording in cut order; Advance only goes forward.
class CrashBagEnv::Replay {
public:
    enum class Names { kAtCall, kAtDirFlush };
    explicit Replay(const CrashBagEnv& env, Names names = Names::kAtCall);
    ~Replay();
    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;

    // Moves to the state right after change `cut` (0: before the first change).
    void Advance(size_t cut);
    // Applies the flushes that follow the current change, up to the next change: the state once the
    // operation that made it has returned.
    void Settle();
    size_t Cut() const { return cut_; }

    // Process crash: every change made so far is in the files.
    Files ProcessCrash() const;

    // Power loss: each file holds what was flushed; every sector that a later, unflushed write touched
    // holds one of the versions it went through, and the length one of the lengths it had since the
    // flush; under kAtDirFlush, each directory holds the names it had at its last flush and a prefix of
    // the changes since. Decisions() is how many choices that leaves and Choices(i) how many ways
    // choice i can go; PowerLoss builds the files for one way of taking every choice (0 = as flushed).
    size_t Decisions() const;
    size_t Choices(size_t decision) const;
    Files PowerLoss(const std::vector<size_t>& picks) const;
    // Sectors with a choice, over all files: the torn ones when picks differ between them.
    size_t DirtySectors() const;
    // Name changes that a power loss may still undo (kAtDirFlush only).
    size_t PendingNames() const;

private:
    struct State;
    std::unique_ptr<State> state_;
    const std::vector<Event>* log_;
    Names mode_;
    size_t next_ = 0;  // next log event to apply
    size_t cut_ = 0;
};

#endif  // ZERV_BAGFILE_CRASH_BAG_ENV_H_
