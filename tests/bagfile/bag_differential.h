// The store and the reference model (bag_model.h) side by side on the same operations: after every
// one, the same result, the same bytes read, and the same file byte for byte.

#ifndef ZERV_TESTS_BAGFILE_BAG_DIFFERENTIAL_H_
#define ZERV_TESTS_BAGFILE_BAG_DIFFERENTIAL_H_

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bag_model.h"
#include "bagfile/bag_file.h"
#include "bagfile/crash_bag_env.h"
#include "le_bytes.h"

struct BagOp {
    enum Kind { kWrite, kDelete, kExists, kRead, kReopen, kCompact } kind;
    uint32_t key = 0;
    uint32_t length = 0;      // Write: the record's length; Read: the buffer's capacity
    bool noBuffer = false;    // Write: data is null; Read: a size query
    uint32_t seed = 0;        // Write: which contents

    static BagOp W(uint32_t key, uint32_t length, uint32_t seed = 0) { return {kWrite, key, length, false, seed}; }
    static BagOp D(uint32_t key) { return {kDelete, key}; }
    static BagOp E(uint32_t key) { return {kExists, key}; }
    static BagOp R(uint32_t key, uint32_t capacity) { return {kRead, key, capacity}; }
    static BagOp Reopen() { return {kReopen}; }
    static BagOp C() { return {kCompact}; }
};

// How an operation sequence is written in a failure message: W(1,46) D1 ... reopen.
std::string Describe(const BagOp& op);
std::string Describe(const std::vector<BagOp>& ops, size_t upTo);

// What the operation returned: its result and, for a read, the length and the buffer after it.
struct BagOutcome {
    int result = 0;
    uint32_t length = 0;
    Bytes buffer;
    bool operator==(const BagOutcome& o) const {
        return result == o.result && length == o.length && buffer == o.buffer;
    }
};

// Runs an operation on a store. reopen is what a Reopen step does (the store's construction).
BagOutcome RunOn(BagFile& store, const BagOp& op);
BagOutcome RunOn(BagModel& model, const BagOp& op);

// "" when a and b are equal, else where they first differ.
std::string FirstDifference(const Bytes& a, const Bytes& b);
// Bytes after the header that no block, live record or free extent describes, in a file that
// CheckBag found sound: "" when there are none, else the first such range.
std::string Undescribed(const Bytes& file, uint32_t base);

// The chain of a file, one line per block, for a failure message.
std::string DumpIndex(const Bytes& file, uint32_t base);

// A store on files in memory and the model, constructed alike.
class BagPair {
public:
    explicit BagPair(const BagModel::Config& config);
    // Runs op on both; "" when they agree afterwards, else what differs.
    std::string Step(const BagOp& op);
    Bytes StoreFile() const;
    // What the store's last step returned.
    const BagOutcome& LastOutcome() const { return lastOutcome_; }
    const Bytes& ModelFile() const { return model_.File(); }
    void ReopenStore();
    BagFile& Store() { return *store_; }
    BagModel& Model() { return model_; }
    const BagModel::Config& Config() const { return config_; }
    CrashBagEnv& Files() { return files_; }
    const std::string& Path() const { return path_; }

private:
    BagModel::Config config_;
    CrashBagEnv files_;
    std::string path_ = "ZERVDMI.BAG";
    std::unique_ptr<BagFile> store_;
    BagModel model_;
    BagOutcome lastOutcome_;
};

// Random operations over few keys, so that records are rewritten, deleted and looked up again, with
// zero-length records and lengths around the block size; reopens now and then.
class BagOpSource {
public:
    BagOpSource(uint32_t seed, uint32_t blockSize) : random_(seed), blockSize_(blockSize) {}
    BagOp Next();

private:
    uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }
    uint32_t Key();
    uint32_t Length();
    std::mt19937 random_;
    uint32_t blockSize_;
    uint32_t count_ = 0;
};

#endif  // ZERV_TESTS_BAGFILE_BAG_DIFFERENTIAL_H_
