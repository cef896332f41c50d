// A backend for tests and benchmarks that wraps a real one: it counts every call by kind, and can make
// the k-th call of a kind fail or, for reads and writes, transfer fewer bytes than asked, or report
// failure after it has done its work (wholly or, for a write, in part), as a disk or a network file
// system may.

#ifndef ZERV_BAGFILE_FAULT_BAG_ENV_H_
#define ZERV_BAGFILE_FAULT_BAG_ENV_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "bagfile/bag_env.h"

enum class BagCall { kOpen, kCreate, kRemove, kRead, kWrite, kSize, kSetEnd, kFlush, kClose, kNewLock, kLock, kRename, kSleep, kFlushDir };
constexpr int kBagCallKinds = 14;

class FaultBagEnv : public BagEnv {
public:
    explicit FaultBagEnv(BagEnv* base = BagEnv::Default()) : base_(base) { Reset(); }

    // Calls of a kind since the last Reset.
    uint64_t Count(BagCall kind) const { return slot(kind).count.load(); }
    // Lock calls that really took the lock, not a holder's nested take: with the Win32 backend, the
    // mutex waits, the calls that cost a round trip to the server.
    uint64_t OutermostLocks() const { return outermostLocks_.load(); }
    // Forgets counts and planned faults.
    void Reset();
    // The nth call of the kind from now on (1 = the next one) fails: an open or create refuses, a
    // transfer moves nothing, the rest report failure. The fault fires once.
    void FailAt(BagCall kind, uint64_t nth) { Plan(kind, nth, false, 0); }
    // The nth read or write from now on really moves only `keep` bytes and reports that.
    void ShortenAt(BagCall kind, uint64_t nth, uint32_t keep) { Plan(kind, nth, true, keep); }
    // The nth call of the kind from now on does its work and then reports failure: a write passes its
    // first `landed` bytes (all of them if fewer) to the file and reports `reported` of them (0: none,
    // a plain failure), a set-end or flush is made and reports false. Fires once.
    void LandAt(BagCall kind, uint64_t nth, uint32_t landed = UINT32_MAX, uint32_t reported = 0);
    // Every call of the kind from the nth on fails, as a disk that has died.
    void FailFrom(BagCall kind, uint64_t nth);

    BagOpenResult OpenExisting(const char* path, bool readOnly, std::unique_ptr<BagHandle>* handle) override;
    bool Create(const char* path, std::unique_ptr<BagHandle>* handle) override;
    bool Remove(const char* path) override;
    bool Rename(const char* from, const char* to) override;
    bool FlushDir(const char* path) override;
    bool RemoveUnused(const char* path) override;
    // Counted; passed on to the wrapped backend only when real waits are wanted.
    void Sleep(uint32_t milliseconds) override;
    void SetRealSleep(bool real) { realSleep_ = real; }
    std::unique_ptr<BagLock> NewLock() override;

    // For the wrappers: counts the call; true if it is to fail. *keep is set for a shortened transfer;
    // *land (when asked) says the call is made all the same, *reported what a write then reports.
    bool Hit(BagCall kind, bool* shorten = nullptr, uint32_t* keep = nullptr, bool* land = nullptr,
             uint32_t* reported = nullptr);
    void CountOutermostLock() { ++outermostLocks_; }

private:
    struct Slot {
        std::atomic<uint64_t> count{0};
        std::atomic<uint64_t> failAt{0};
        std::atomic<bool> sticky{false};
        std::atomic<bool> shorten{false};
        std::atomic<uint32_t> keep{0};
        std::atomic<bool> land{false};
        std::atomic<uint32_t> reported{0};
    };
    const Slot& slot(BagCall kind) const { return slots_[static_cast<int>(kind)]; }
    Slot& slot(BagCall kind) { return slots_[static_cast<int>(kind)]; }
    void Plan(BagCall kind, uint64_t nth, bool shorten, uint32_t keep);

    BagEnv* base_;
    Slot slots_[kBagCallKinds];
    std::atomic<uint64_t> outermostLocks_{0};
    std::atomic<bool> realSleep_{false};
};

#endif  // ZERV_BAGFILE_FAULT_BAG_ENV_H_
