// A reference model of the bag file store: the record algorithm written out once more, plainly and on
// its own, over a file held as a byte vector. It shares no code with the store (not even its layout
// header), so that a test or the fuzzer running both side by side compares two independent readings of
// the format, byte for byte after every operation.
//
// It models one writable store on a sound file: I/O never fails here, except that a file may not grow
// beyond maxFileSize. Beside the format's own rules it carries the store's declared mends, each marked
// "Mend" in bag_model.cpp:
//   M1  the compaction turns every zero-length free extent into an empty slot first, so that its count
//       of empty entries and its sort agree and no free extent of nonzero length drops out of the index;
//   M2  a Write that fails leaves the file and the delete count as they were before it;
//   M3  the key 0xFFFFFFFF, and a Write of no data with a nonzero length, are refused and change nothing
//       (a Read refused so leaves the caller's length as it was).

#ifndef ZERV_TESTS_SUPPORT_BAG_MODEL_H_
#define ZERV_TESTS_SUPPORT_BAG_MODEL_H_

#include <cstdint>
#include <vector>

class BagModel {
public:
    using Bytes = std::vector<uint8_t>;

    struct Config {
        uint32_t baseOffset = 0;
        uint32_t signature = 0x444D4931;
        uint32_t entriesPerBlock = 20;
        uint32_t maxFileSize = 0xFFFFFFFF;
    };

    // The store constructed writable with openNow set: the file opened (created with its header and one
    // empty block when it is missing or empty) and compacted. fileExists false: no file yet.
    BagModel(const Config& config, bool fileExists, Bytes file);
    explicit BagModel(const Config& config) : BagModel(config, false, Bytes()) {}

    // The store destroyed and constructed again on the same file.
    void Reopen();

    int Exists(uint32_t key);
    int Read(uint32_t key, void* buffer, uint32_t* length);
    int Write(uint32_t key, const void* data, uint32_t length);
    int Delete(uint32_t key);
    void Compact();

    const Bytes& File() const { return file_; }
    bool FileExists() const { return exists_; }
    bool IsOpen() const { return open_; }
    uint32_t DeleteCount() const { return deleteCount_; }

private:
    struct Entry {
        uint32_t key, offset, length;
    };

    bool OpenFile();
    void CloseOnFailure();
    bool ReadBlock(uint32_t offset);
    bool WriteBlock();
    bool InitBlock(uint32_t offset);
    bool Rewind();
    bool Search(uint32_t keyLow, uint32_t keyHigh, uint32_t offsetLow, uint32_t offsetHigh, uint32_t minimumLength);
    uint32_t AllocateSpace(uint32_t length);
    bool WriteSteps(uint32_t key, const void* data, uint32_t length);
    uint32_t MaxChainBlocks() const;

    Entry EntryAt(uint32_t index) const;
    void SetEntry(uint32_t index, const Entry& e);
    uint32_t Link() const;
    void SetLink(uint32_t next);
    void WriteAt(uint64_t offset, const uint8_t* data, uint64_t count);

    Config config_;
    Bytes file_;
    bool exists_;
    bool open_ = false;
    uint32_t firstBlockOffset_ = 0;
    uint32_t entriesPerBlock_ = 0;
    uint32_t newEntriesPerBlock_;
    uint32_t blockSize_ = 0;
    Bytes blockBuffer_;
    uint32_t cachedBlockOffset_ = 0;
    uint32_t cursor_ = 0;
    uint32_t deleteCount_ = 0;
};

#endif  // ZERV_TESTS_SUPPORT_BAG_MODEL_H_
