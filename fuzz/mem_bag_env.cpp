/*
 * Keeps each file as a byte vector in a map keyed by path. Opening or creating a path hands out a
 * handle that co-owns the vector, so the handle stays usable after its path is removed or renamed.
 * Flushing does nothing, and locks are always granted.
 */
#include "mem_bag_env.h"

#include <cstring>

namespace {

// Offsets past what a 32-bit store can address are refused rather than allocated.
constexpr uint64_t kMaxFile = 64u << 20;

class MemHandle : public BagHandle {
public:
    explicit MemHandle(std::shared_ptr<MemBagEnv::File> file) : file_(std::move(file)) {}

    uint32_t ReadAt(uint32_t offset, void* buffer, uint32_t count) override {
        // Tested first so that the subtraction below cannot wrap. Reading 4 bytes at offset 8 of a
        // 10-byte file returns 2.
        if (offset >= file_->size()) return 0;
        uint64_t n = std::min<uint64_t>(count, file_->size() - offset);
        std::memcpy(buffer, file_->data() + offset, n);
        return static_cast<uint32_t>(n);
    }

    uint32_t WriteAt(uint32_t offset, const void* data, uint32_t count) override {
        // Summed in 64 bits, so an offset near 0xFFFFFFFF cannot wrap round to pass the limit.
        if (uint64_t{offset} + count > kMaxFile) return 0;
        // Growth fills any gap with zeros: 4 bytes written at offset 10 of a 6-byte file leave
        // bytes 6 to 9 zero.
        if (file_->size() < uint64_t{offset} + count) file_->resize(uint64_t{offset} + count);
        if (count != 0) std::memcpy(file_->data() + offset, data, count);
        return count;
    }

    bool Size(uint64_t* size) override {
        *size = file_->size();
        return true;
    }

    bool SetEnd(uint32_t size) override {
        if (size > kMaxFile) return false;
        file_->resize(size);
        return true;
    }

    bool Flush() override { return true; }

private:
    std::shared_ptr<MemBagEnv::File> file_;
};

class MemLock : public BagLock {
public:
    bool Lock() override { return true; }
    void Unlock() override {}
};

}  // namespace

BagOpenResult MemBagEnv::OpenExisting(const char* path, bool, std::unique_ptr<BagHandle>* handle) {
    auto it = files_.find(path);
    if (it == files_.end() || !it->second) return BagOpenResult::kMissing;
    handle->reset(new MemHandle(it->second));
    return BagOpenResult::kOpened;
}

bool MemBagEnv::Create(const char* path, std::unique_ptr<BagHandle>* handle) {
    // The lookup inserts a null entry for a new path; OpenExisting and Rename count null as
    // missing too.
    auto& file = files_[path];
    if (file) return false;
    file = std::make_shared<File>();
    handle->reset(new MemHandle(file));
    return true;
}

bool MemBagEnv::Rename(const char* from, const char* to) {
    auto source = files_.find(from);
    if (source == files_.end() || !source->second) return false;
    auto& target = files_[to];
    if (target) return false;
    target = std::move(source->second);
    files_.erase(source);
    return true;
}

std::unique_ptr<BagLock> MemBagEnv::NewLock() { return std::unique_ptr<BagLock>(new MemLock); }
