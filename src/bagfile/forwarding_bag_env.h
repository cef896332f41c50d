// Pass-through backends for the tests and benchmarks that watch or change a few calls of a real
// backend (log them, replay them, make flushes free): a subclass overrides only those.

#ifndef ZERV_BAGFILE_FORWARDING_BAG_ENV_H_
#define ZERV_BAGFILE_FORWARDING_BAG_ENV_H_

#include <cstdint>
#include <memory>

#include "bagfile/bag_env.h"

class ForwardingHandle : public BagHandle {
public:
    explicit ForwardingHandle(std::unique_ptr<BagHandle> base) : base_(std::move(base)) {}
    uint32_t ReadAt(uint32_t offset, void* buffer, uint32_t count) override { return base_->ReadAt(offset, buffer, count); }
    uint32_t WriteAt(uint32_t offset, const void* data, uint32_t count) override {
        return base_->WriteAt(offset, data, count);
    }
    bool Size(uint64_t* size) override { return base_->Size(size); }
    bool SetEnd(uint32_t size) override { return base_->SetEnd(size); }
    bool Flush() override { return base_->Flush(); }

private:
    std::unique_ptr<BagHandle> base_;
};

class ForwardingEnv : public BagEnv {
public:
    explicit ForwardingEnv(BagEnv* base) : base_(base) {}
    BagOpenResult OpenExisting(const char* path, bool readOnly, std::unique_ptr<BagHandle>* handle) override {
        BagOpenResult r = base_->OpenExisting(path, readOnly, handle);
        if (r == BagOpenResult::kOpened) Wrap(path, handle);
        return r;
    }
    bool Create(const char* path, std::unique_ptr<BagHandle>* handle) override {
        if (!base_->Create(path, handle)) return false;
        Wrap(path, handle);
        return true;
    }
    bool Remove(const char* path) override { return base_->Remove(path); }
    bool Rename(const char* from, const char* to) override { return base_->Rename(from, to); }
    bool FlushDir(const char* path) override { return base_->FlushDir(path); }
    bool RemoveUnused(const char* path) override { return base_->RemoveUnused(path); }
    void Sleep(uint32_t milliseconds) override { base_->Sleep(milliseconds); }
    std::unique_ptr<BagLock> NewLock() override { return base_->NewLock(); }

protected:
    // Puts the subclass's own handle around one just opened or created; by default none.
    virtual void Wrap(const char* /*path*/, std::unique_ptr<BagHandle>* /*handle*/) {}

private:
    BagEnv* base_;
};

#endif  // ZERV_BAGFILE_FORWARDING_BAG_ENV_H_
