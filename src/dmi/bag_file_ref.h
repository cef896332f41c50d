// Holds the DMI bag file open as a BagFile for the length of one publication, as one transaction: the
// open's own healing and compaction and every group the call writes reach the disk together in
// Commit(), or not at all. Where the file lies is the library's concern (dll/bag_file_location.h); this
// holder only opens the path it is given.
#ifndef ZERV_DMI_BAG_FILE_REF_H_
#define ZERV_DMI_BAG_FILE_REF_H_

#include <cstdint>
#include <memory>

#include "bagfile/bag_file.h"

namespace bagref {
constexpr const char* kDmiFileName = "ZERVDMI.BAG";
constexpr uint32_t kDmiSignature = 0x444D4931;
constexpr uint32_t kPathSize = 256;
constexpr uint32_t kEntriesPerBlock = 20;
constexpr uint32_t kNoSizeLimit = 0xFFFFFFFFu;

// A record's bytes, read whole: nearly every record fits the first read, into ahead (aheadSize bytes
// of the caller's), so that it costs one lookup in the store; a longer one is read again into a buffer
// of its length. *held is what both reads cover, since another writer may change the record between
// them. Null when the record is missing, empty or cannot be read or held; *failed then tells the last
// two from the first two, since a record that is there but cannot be read must not be taken for none.
std::unique_ptr<uint8_t[]> ReadRecord(BagFile* store, uint32_t key, uint8_t* ahead, uint32_t aheadSize,
                                      uint32_t* held, bool* failed);
}  // namespace bagref

class BagFileRef {
public:
    // path is taken up to bagref::kPathSize - 1 characters.
    BagFileRef(const char* path, uint32_t signature, int32_t readOnly);
    ~BagFileRef();

    BagFileRef(const BagFileRef&) = delete;
    BagFileRef& operator=(const BagFileRef&) = delete;

    // Null when the store could not be allocated.
    BagFile* Store() const { return store.get(); }
    const char* Path() const { return path; }
    // Makes the call's work durable; 1 when it is. The ref commits when it goes, if this was not called.
    // Operations after it are transactions of their own.
    int Commit();

private:
    std::unique_ptr<BagFile> store;
    char path[bagref::kPathSize] = {};
    uint32_t signature;
    // Destroyed before the store.
    std::unique_ptr<BagFile::Transaction> call;
    int committed = 0;
};

#endif  // ZERV_DMI_BAG_FILE_REF_H_
