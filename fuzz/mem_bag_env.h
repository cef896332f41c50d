// Files in memory, for the fuzzer: the same contract as the real backends, without a disk.

#ifndef ZERV_FUZZ_MEM_BAG_ENV_H_
#define ZERV_FUZZ_MEM_BAG_ENV_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bagfile/bag_env.h"

class MemBagEnv : public BagEnv {
public:
    using File = std::vector<uint8_t>;

    std::shared_ptr<File>& operator[](const std::string& path) { return files_[path]; }

    BagOpenResult OpenExisting(const char* path, bool readOnly, std::unique_ptr<BagHandle>* handle) override;
    bool Create(const char* path, std::unique_ptr<BagHandle>* handle) override;
    bool Remove(const char* path) override { return files_.erase(path) != 0; }
    bool Rename(const char* from, const char* to) override;
    void Sleep(uint32_t) override {}
    std::unique_ptr<BagLock> NewLock() override;

private:
    std::map<std::string, std::shared_ptr<File>> files_;
};

#endif  // ZERV_FUZZ_MEM_BAG_ENV_H_
