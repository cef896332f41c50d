// Finds the DMI bag file and holds it open as a BagFile for the length of one publication.
#ifndef ZERV_DMI_BAG_FILE_REF_H_
#define ZERV_DMI_BAG_FILE_REF_H_

#include <cstdint>
#include <memory>

class BagFile;

namespace bagref {
constexpr const char* kParametersKey = "SOFTWARE\\Varnox\\Tesmar\\Parameters";
constexpr const char* kPathValue = "DMIPATH";
constexpr const char* kDmiFileName = "ZERVDMI.BAG";
constexpr uint32_t kDmiSignature = 0x444D4931;
constexpr uint32_t kPathSize = 256;
constexpr uint32_t kSystemDirectorySize = 64;
constexpr uint32_t kEntriesPerBlock = 20;
constexpr uint32_t kNoSizeLimit = 0xFFFFFFFFu;
}  // namespace bagref

class BagFileRef {
public:
    // The directory comes from "DMIPATH", else from the system directory where the host library says
    // so, else the file name stands alone. A directory that does not fit leaves the bare file name.
    BagFileRef(const char* fileName, uint32_t signature, int32_t readOnly);
    ~BagFileRef();

    BagFileRef(const BagFileRef&) = delete;
    BagFileRef& operator=(const BagFileRef&) = delete;

    // Null when the store could not be allocated.
    BagFile* Store() const { return store.get(); }
    const char* Path() const { return path; }

private:
    void Locate(const char* fileName);

    std::unique_ptr<BagFile> store;
    char path[bagref::kPathSize] = {};
    uint32_t signature;
};

#endif  // ZERV_DMI_BAG_FILE_REF_H_
