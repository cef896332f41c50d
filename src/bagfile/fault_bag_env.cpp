/*
 * Counts each call by kind in the environment's slots, then either passes it to the wrapped
 * backend or fails it as planned. Plan, LandAt and FailFrom arm a slot; Hit, which the
 * environment's own calls and the handle and lock wrappers go through first, advances its counter
 * and says whether this call is the one to fail. Opened files and new locks are wrapped on the way
 * out, so their later calls land in the same slots. The wrappers keep a plain pointer to the
 * environment, which must outlive them.
 */
#include "bagfile/fault_bag_env.h"

#include <thread>

namespace {

class FaultHandle : public BagHandle {
public:
    FaultHandle(FaultBagEnv* env, std::unique_ptr<BagHandle> base) : env_(env), base_(std::move(base)) {}
    // Counts before the wrapped handle goes, since members are destroyed after this body. The
    // result is dropped: a planned close fault cannot stop the close.
    ~FaultHandle() override { env_->Hit(BagCall::kClose); }

    uint32_t ReadAt(uint32_t offset, void* buffer, uint32_t count) override {
        bool shorten = false;
        uint32_t keep = 0;
        if (env_->Hit(BagCall::kRead, &shorten, &keep)) {
            if (!shorten) return 0;
            // Never asks for more than the caller's buffer holds: keep 100 of 512 moves 100, keep
            // 600 moves 512.
            count = keep < count ? keep : count;
        }
        return base_->ReadAt(offset, buffer, count);
    }

    uint32_t WriteAt(uint32_t offset, const void* data, uint32_t count) override {
        bool shorten = false, land = false;
        uint32_t keep = 0, reported = 0;
        if (env_->Hit(BagCall::kWrite, &shorten, &keep, &land, &reported)) {
            if (land) {
                const uint32_t moved = base_->WriteAt(offset, data, keep < count ? keep : count);
                // Reports no more than really moved: landed 100, reported 30 on a 64-byte write
                // puts 64 bytes in the file and returns 30.
                return reported < moved ? reported : moved;
            }
            if (!shorten) return 0;
            count = keep < count ? keep : count;
        }
        return base_->WriteAt(offset, data, count);
    }

    bool Size(uint64_t* size) override { return !env_->Hit(BagCall::kSize) && base_->Size(size); }
    bool SetEnd(uint32_t size) override {
        bool land = false;
        if (env_->Hit(BagCall::kSetEnd, nullptr, nullptr, &land)) {
            if (land) base_->SetEnd(size);
            return false;
        }
        return base_->SetEnd(size);
    }
    bool Flush() override {
        bool land = false;
        if (env_->Hit(BagCall::kFlush, nullptr, nullptr, &land)) {
            if (land) base_->Flush();
            return false;
        }
        return base_->Flush();
    }

private:
    FaultBagEnv* env_;
    std::unique_ptr<BagHandle> base_;
};

// Tells a holder's nested take from a real one as a re-entrant lock does, whatever the wrapped lock
// does with it: only the holding thread ever finds its own id in owner_, and only the holder touches
// depth_.
class FaultLock : public BagLock {
public:
    FaultLock(FaultBagEnv* env, std::unique_ptr<BagLock> base) : env_(env), base_(std::move(base)) {}
    bool Lock() override {
        // A planned fault returns before the wrapped lock is tried, so the caller holds nothing
        // and must not unlock.
        if (env_->Hit(BagCall::kLock) || !base_->Lock()) return false;
        const std::thread::id self = std::this_thread::get_id();
        // Relaxed order is enough: a thread sees its own last store, and another thread's id,
        // current or stale, is unequal either way.
        if (owner_.load(std::memory_order_relaxed) != self) {
            owner_.store(self, std::memory_order_relaxed);
            env_->CountOutermostLock();
        }
        ++depth_;
        return true;
    }
    void Unlock() override {
        // The owner is cleared while the wrapped lock is still held; done afterwards, it could
        // wipe the id the next holder has just stored.
        if (depth_ > 0 && --depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
        base_->Unlock();
    }

private:

    FaultBagEnv* env_;
    std::unique_ptr<BagLock> base_;
    std::atomic<std::thread::id> owner_{};
    uint32_t depth_ = 0;
};

}  // namespace

// Leaves the real-sleep setting as it is.
void FaultBagEnv::Reset() {
    for (Slot& s : slots_) {
        s.count = 0;
        s.failAt = 0;
        s.sticky = false;
        s.shorten = false;
        s.keep = 0;
        s.land = false;
        s.reported = 0;
    }
    outermostLocks_ = 0;
}

void FaultBagEnv::Plan(BagCall kind, uint64_t nth, bool shorten, uint32_t keep) {
    Slot& s = slot(kind);
    s.shorten = shorten;
    s.keep = keep;
    s.sticky = false;
    s.land = false;
    s.reported = 0;
    // Counted from now: after 7 calls, nth 1 gives 8, the number Hit gives the next call.
    s.failAt = s.count + nth;
}

void FaultBagEnv::LandAt(BagCall kind, uint64_t nth, uint32_t landed, uint32_t reported) {
    Plan(kind, nth, false, landed);
    // Set after Plan, which clears both.
    slot(kind).reported = reported;
    slot(kind).land = true;
}

void FaultBagEnv::FailFrom(BagCall kind, uint64_t nth) {
    Plan(kind, nth, false, 0);
    slot(kind).sticky = true;
}

bool FaultBagEnv::Hit(BagCall kind, bool* shorten, uint32_t* keep, bool* land, uint32_t* reported) {
    Slot& s = slot(kind);
    uint64_t n = ++s.count;
    uint64_t at = s.failAt;
    // Numbers start at 1, so 0 means no plan. With failAt 3, only call 3 fails, or 3 and all later
    // ones when sticky. The outputs are written only on a hit, so callers preset them.
    if (at == 0 || n < at || (n > at && !s.sticky)) return false;
    if (shorten != nullptr) *shorten = s.shorten;
    if (keep != nullptr) *keep = s.keep;
    if (land != nullptr) *land = s.land;
    if (reported != nullptr) *reported = s.reported;
    return true;
}

BagOpenResult FaultBagEnv::OpenExisting(const char* path, bool readOnly, std::unique_ptr<BagHandle>* handle) {
    if (Hit(BagCall::kOpen)) return BagOpenResult::kFailed;
    std::unique_ptr<BagHandle> base;
    BagOpenResult r = base_->OpenExisting(path, readOnly, &base);
    if (r == BagOpenResult::kOpened) handle->reset(new FaultHandle(this, std::move(base)));
    return r;
}

bool FaultBagEnv::Create(const char* path, std::unique_ptr<BagHandle>* handle) {
    if (Hit(BagCall::kCreate)) return false;
    std::unique_ptr<BagHandle> base;
    if (!base_->Create(path, &base)) return false;
    handle->reset(new FaultHandle(this, std::move(base)));
    return true;
}

bool FaultBagEnv::Remove(const char* path) { return !Hit(BagCall::kRemove) && base_->Remove(path); }

// Shares its count and its planned faults with Remove.
bool FaultBagEnv::RemoveUnused(const char* path) { return !Hit(BagCall::kRemove) && base_->RemoveUnused(path); }

bool FaultBagEnv::FlushDir(const char* path) { return !Hit(BagCall::kFlushDir) && base_->FlushDir(path); }

bool FaultBagEnv::Rename(const char* from, const char* to) {
    return !Hit(BagCall::kRename) && base_->Rename(from, to);
}

void FaultBagEnv::Sleep(uint32_t milliseconds) {
    // The result is ignored, as a sleep has no failure to report.
    Hit(BagCall::kSleep);
    if (realSleep_) base_->Sleep(milliseconds);
}

std::unique_ptr<BagLock> FaultBagEnv::NewLock() {
    if (Hit(BagCall::kNewLock)) return nullptr;
    std::unique_ptr<BagLock> base = base_->NewLock();
    if (!base) return nullptr;
    return std::unique_ptr<BagLock>(new FaultLock(this, std::move(base)));
}
