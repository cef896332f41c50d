// The index held in memory against the chain walked on disk: two stores, one of each kind, on two
// copies of the same file, given the same operations (and the same failing calls). After every
// operation both must have answered alike, left the cursor and the cached block alike, made the same
// changes to the disk in the same order and hold the same bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bag_file_test_access.h"
#include "bag_image.h"
#include "test_files.h"
#include "bagfile/bag_file.h"
#include "bagfile/crash_bag_env.h"
#include "bagfile/fault_bag_env.h"
#include "bagfile/forwarding_bag_env.h"

namespace {

constexpr uint32_t kNoLimit = 0xFFFFFFFF;

// Logs every call that changes a file, with the file's name (not its directory) and the bytes.
class LogEnv : public ForwardingEnv {
public:
    explicit LogEnv(BagEnv* base) : ForwardingEnv(base) {}
    std::vector<std::string> log;

    bool Create(const char* path, std::unique_ptr<BagHandle>* handle) override {
        if (!ForwardingEnv::Create(path, handle)) return false;
        Note("create " + Name(path));
        return true;
    }
    bool Remove(const char* path) override {
        bool ok = ForwardingEnv::Remove(path);
        if (ok) Note("remove " + Name(path));
        return ok;
    }
    bool Rename(const char* from, const char* to) override {
        bool ok = ForwardingEnv::Rename(from, to);
        if (ok) Note("rename " + Name(from) + " " + Name(to));
        return ok;
    }
    void Sleep(uint32_t) override {}
    void Note(const std::string& line) { log.push_back(line); }

private:
    static std::string Name(const char* path) { return std::filesystem::path(path).filename().string(); }

    class Handle : public ForwardingHandle {
    public:
        Handle(LogEnv* env, std::string name, std::unique_ptr<BagHandle> base)
            : ForwardingHandle(std::move(base)), env_(env), name_(std::move(name)) {}
        uint32_t WriteAt(uint32_t offset, const void* data, uint32_t count) override {
            uint32_t put = ForwardingHandle::WriteAt(offset, data, count);
            std::ostringstream line;
            line << "write " << name_ << " " << offset << " " << put << ":";
            const uint8_t* p = static_cast<const uint8_t*>(data);
            for (uint32_t i = 0; i < put; ++i) line << ' ' << static_cast<int>(p[i]);
            env_->Note(line.str());
            return put;
        }
        bool SetEnd(uint32_t size) override {
            bool ok = ForwardingHandle::SetEnd(size);
            if (ok) env_->Note("set-end " + name_ + " " + std::to_string(size));
            return ok;
        }
        bool Flush() override {
            bool ok = ForwardingHandle::Flush();
            if (ok) env_->Note("flush " + name_);
            return ok;
        }

    private:
        LogEnv* env_;
        std::string name_;
    };
    void Wrap(const char* path, std::unique_ptr<BagHandle>* handle) override {
        handle->reset(new Handle(this, Name(path), std::move(*handle)));
    }
};

// One side of the comparison: files in memory (read here while the store holds them, which a
// Windows file held with share mode 0 would refuse), its logging and fault-injecting backends, a store.
struct Side {
    explicit Side(bool indexInMemory) : inMemory(indexInMemory), log(&files), fault(&log) {}
    bool inMemory;
    CrashBagEnv files;
    std::string path = "ZERVDMI.BAG";
    LogEnv log;
    FaultBagEnv fault;
    std::unique_ptr<BagFile> bag;

    void Open(uint32_t entries, uint32_t maxSize, uint32_t readOnly) {
        bag.reset();
        bag.reset(new BagFile(path.c_str(), 0, kDmiSignature, entries, maxSize, readOnly, 1, &fault, inMemory));
    }
    Bytes File() const { return Of(path); }
    Bytes Journal() const { return Of(path + "-journal"); }
    Bytes Of(const std::string& name) const {
        const Bytes* f = files.Find(name);
        return f != nullptr ? *f : Bytes();
    }
};

// Calls whose number is the same for both kinds of store: everything but reads, which the store with
// the index in memory makes far fewer of.
const BagCall kFaultKinds[] = {BagCall::kWrite, BagCall::kFlush, BagCall::kSetEnd, BagCall::kCreate,
                               BagCall::kRemove, BagCall::kRename, BagCall::kOpen, BagCall::kSize};

class Differential {
public:
    Differential(uint32_t seed, uint32_t entries, bool faults, const Bytes* start)
        : rng_(seed), entries_(entries), faults_(faults), disk_(false), memory_(true) {
        if (start != nullptr) {
            disk_.files.Put(disk_.path, *start);
            memory_.files.Put(memory_.path, *start);
        }
        maxSize_ = R() % 4 == 0 ? 3000 + R() % 4000 : kNoLimit;
        Reopen(0);
    }

    void Run(int steps) {
        for (int step = 0; step < steps && !::testing::Test::HasFatalFailure(); ++step) {
            if (faults_ && R() % 4 == 0) {
                BagCall kind = kFaultKinds[R() % (sizeof kFaultKinds / sizeof kFaultKinds[0])];
                uint64_t nth = 1 + R() % 6;
                bool shorten = kind == BagCall::kWrite && R() % 2 == 0;
                uint32_t keep = R() % 16;
                for (Side* s : {&disk_, &memory_}) {
                    s->fault.Reset();
                    if (shorten) {
                        s->fault.ShortenAt(kind, nth, keep);
                    } else {
                        s->fault.FailAt(kind, nth);
                    }
                }
            }
            Step(step);
        }
    }

private:
    uint32_t R() { return static_cast<uint32_t>(rng_()); }
    uint32_t Key() {
        // Few keys, so that rewrites and deletes find what they look for; now and then any key.
        return R() % 8 == 0 ? R() : R() % 60;
    }

    void Reopen(uint32_t readOnly) {
        readOnly_ = readOnly;
        disk_.Open(entries_, maxSize_, readOnly);
        memory_.Open(entries_, maxSize_, readOnly);
        Compare("open");
    }

    void Step(int step) {
        const uint32_t choice = R() % 100;
        const uint32_t key = Key();
        std::string what;
        int a = 0, b = 0;
        if (choice < 35) {
            uint32_t length = R() % 3 == 0 ? R() % 8 : R() % 400;
            Bytes data = Pattern(length, R());
            what = "Write " + std::to_string(key) + " length " + std::to_string(length);
            a = disk_.bag->Write(key, data.data(), length);
            b = memory_.bag->Write(key, data.data(), length);
        } else if (choice < 60) {
            what = "Delete " + std::to_string(key);
            a = disk_.bag->Delete(key);
            b = memory_.bag->Delete(key);
        } else if (choice < 75) {
            uint32_t capacity = R() % 4 == 0 ? R() % 10 : 500;
            bool sizeOnly = R() % 5 == 0;
            Bytes bufA(500, 0xAA), bufB(500, 0xAA);
            uint32_t lenA = capacity, lenB = capacity;
            what = "Read " + std::to_string(key);
            a = disk_.bag->Read(key, sizeOnly ? nullptr : bufA.data(), &lenA);
            b = memory_.bag->Read(key, sizeOnly ? nullptr : bufB.data(), &lenB);
            EXPECT_EQ(lenA, lenB) << what;
            EXPECT_EQ(bufA, bufB) << what;
        } else if (choice < 85) {
            what = "Exists " + std::to_string(key);
            a = disk_.bag->Exists(key);
            b = memory_.bag->Exists(key);
        } else if (choice < 89) {
            what = "Compact";
            disk_.bag->Compact();
            memory_.bag->Compact();
        } else if (choice < 94) {
            // The block layer as a caller may drive it: a search from wherever the last one stopped.
            uint32_t kl = R() % 2 ? key : kFree, kh = R() % 2 ? kl : kFree;
            uint32_t ol = R() % 3, oh = R() % 2 ? 0xFFFFFFFF : ol;
            uint32_t min = R() % 3 == 0 ? R() % 300 : 0;
            bool rewind = R() % 2 == 0;
            what = "Search " + std::to_string(kl) + ".." + std::to_string(kh);
            for (Side* s : {&disk_, &memory_}) {
                if (!s->bag->OpenFile()) continue;
                if (rewind) BagFileTestAccess::Rewind(*s->bag);
                (s == &disk_ ? a : b) = BagFileTestAccess::Search(*s->bag, kl, kh, ol, oh, min);
                s->bag->CloseFile();
            }
        } else {
            // A new store on the file, now and then a reader.
            what = "Reopen";
            Reopen(R() % 5 == 0 ? 1 : 0);
        }
        EXPECT_EQ(a, b) << what << " at step " << step;
        Compare(what + " at step " + std::to_string(step));
    }

    void Compare(const std::string& what) {
        BagFile& x = *disk_.bag;
        BagFile& y = *memory_.bag;
        EXPECT_EQ(x.IsOpen(), y.IsOpen()) << what;
        EXPECT_EQ(x.OpenCount(), y.OpenCount()) << what;
        EXPECT_EQ(x.Cursor(), y.Cursor()) << what;
        EXPECT_EQ(x.CachedBlockOffset(), y.CachedBlockOffset()) << what;
        EXPECT_EQ(x.DeleteCount(), y.DeleteCount()) << what;
        EXPECT_FALSE(x.IndexHeld()) << what;
        EXPECT_EQ(disk_.log.log, memory_.log.log) << what;
        ASSERT_EQ(disk_.File(), memory_.File()) << what;
        ASSERT_EQ(disk_.Journal(), memory_.Journal()) << what;
        disk_.log.log.clear();
        memory_.log.log.clear();
        if (y.IsOpen()) held_ += y.IndexHeld();
    }

public:
    uint64_t held_ = 0;

private:
    std::mt19937 rng_;
    uint32_t entries_;
    bool faults_;
    uint32_t maxSize_ = kNoLimit;
    uint32_t readOnly_ = 0;
    Side disk_;
    Side memory_;
};

TEST(BagIndexTest, RandomWorkloadsMatchTheChainWalkedOnDisk) {
    for (uint32_t entries : {1u, 2u, 3u, 20u}) {
        for (uint32_t seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE("entries per block " + std::to_string(entries) + ", seed " + std::to_string(seed));
            Differential run(seed * 7919 + entries, entries, false, nullptr);
            run.Run(800);
            // The comparison is worth something only if the index was really held.
            EXPECT_GT(run.held_, 0u);
        }
    }
}

TEST(BagIndexTest, RandomWorkloadsWithFailingCallsMatchTheChainWalkedOnDisk) {
    for (uint32_t entries : {1u, 2u, 20u}) {
        for (uint32_t seed = 1; seed <= 4; ++seed) {
            SCOPED_TRACE("entries per block " + std::to_string(entries) + ", seed " + std::to_string(seed));
            Differential run(seed * 104729 + entries, entries, true, nullptr);
            run.Run(600);
        }
    }
}

// The fuzzer's seed files: damaged chains, loops, twins, space outside the file.
TEST(BagIndexTest, FuzzerSeedsMatchTheChainWalkedOnDisk) {
    const std::filesystem::path corpus = std::filesystem::path(ZERV_SOURCE_DIR) / "fuzz" / "corpus";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        const Bytes start = ReadAll(entry.path().string());
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(entry.path().filename().string() + ", seed " + std::to_string(seed));
            Differential run(seed, 20, seed == 3, &start);
            run.Run(150);
        }
        ++files;
    }
    EXPECT_GT(files, 0);
}

// The writable open skips its healing and compaction when the index in memory shows them idle. Every
// file a random workload passes through (and every fuzzer seed) is opened both ways: whenever the test
// calls the chain settled, the full plan, made by a store that walks the chain on disk, must write
// nothing at all. A file whose plan writes nothing but which the test does not call settled costs
// only time, and is counted.
struct Judged {
    bool settled;  // the skip's test
    bool idle;     // the full plan wrote nothing
};

Judged Judge(const Bytes& file, uint32_t entries) {
    const char* path = "settled.bag";
    CrashBagEnv probeFiles;
    probeFiles.Put(path, file);
    BagFile probe(path, 0, kDmiSignature, entries, kNoLimit, 0, 0, &probeFiles, true);
    const bool settled = BagFileTestAccess::ChainSettled(probe);

    CrashBagEnv planFiles;
    planFiles.Put(path, file);
    FaultBagEnv counting(&planFiles);
    { BagFile full(path, 0, kDmiSignature, entries, kNoLimit, 0, 1, &counting, false); }
    const bool idle = counting.Count(BagCall::kWrite) == 0 && counting.Count(BagCall::kSetEnd) == 0 &&
                      counting.Count(BagCall::kCreate) == 0 && *planFiles.Find(path) == file;
    return {settled, idle};
}

class SettledCheck {
public:
    void Check(const Bytes& file, uint32_t entries, const std::string& what) {
        const Judged j = Judge(file, entries);
        const bool settled = j.settled, idle = j.idle;
        if (settled) {
            EXPECT_TRUE(idle) << what;
            ++settled_;
        } else if (idle) {
            ++missed_;
        }
        ++files_;
    }
    uint64_t settled_ = 0, missed_ = 0, files_ = 0;
};

// Chains one step away from settled, each of which the full plan changes, beside one it leaves alone.
TEST(BagIndexTest, OpenTimeCompactionIsSkippedOnlyForASettledChain) {
    const struct {
        const char* what;
        uint32_t entries;
        Bytes file;
        bool settled;
    } cases[] = {
        {"sorted, every byte described", 2,
         BagImage(2).Header(16).Block(16, 0, {{1, 44, 4}, {2, 48, 4}}).Data(44, Pattern(8, 1)).bytes(), true},
        {"a free extent between records", 3,
         BagImage(3).Header(16).Block(16, 0, {{1, 56, 4}, {2, 64, 4}, {kFree, 60, 4}}).Data(56, Pattern(12, 2)).bytes(),
         true},
        {"a free tail to cut", 2,
         BagImage(2).Header(16).Block(16, 0, {{1, 44, 4}, {kFree, 48, 4}}).Data(44, Pattern(8, 3)).bytes(), false},
        {"touching free extents", 3,
         BagImage(3).Header(16).Block(16, 0, {{1, 64, 4}, {kFree, 56, 4}, {kFree, 60, 4}}).Data(56, Pattern(12, 4)).bytes(),
         false},
        {"bytes no entry describes", 2,
         BagImage(2).Header(16).Block(16, 0, {{1, 48, 4}}).Data(44, Pattern(8, 5)).bytes(), false},
        {"twins over the same bytes", 3,
         BagImage(3).Header(16).Block(16, 0, {{1, 56, 4}, {2, 56, 4}}).Data(56, Pattern(4, 6)).bytes(), false},
        {"keys out of order", 2,
         BagImage(2).Header(16).Block(16, 0, {{2, 44, 4}, {1, 48, 4}}).Data(44, Pattern(8, 7)).bytes(), false},
        {"a surplus block", 1, BagImage(1).Header(16).Block(16, 32).Block(32, 0).bytes(), false},
        {"a record outside the file", 2,
         BagImage(2).Header(16).Block(16, 0, {{1, 44, 4}, {2, 48, 8}}).Data(44, Pattern(8, 8)).bytes(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Judged j = Judge(c.file, c.entries);
        EXPECT_EQ(j.settled, c.settled);
        EXPECT_EQ(j.idle, c.settled);
    }
}

TEST(BagIndexTest, SkippedOpenTimeCompactionIsOneThatWouldWriteNothing) {
    SettledCheck check;
    for (uint32_t entries : {1u, 2u, 3u, 20u}) {
        for (uint32_t seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE("entries per block " + std::to_string(entries) + ", seed " + std::to_string(seed));
            std::mt19937 rng(seed * 31337 + entries);
            auto R = [&] { return static_cast<uint32_t>(rng()); };
            CrashBagEnv files;
            const std::string path = "work.bag";
            auto bag = std::make_unique<BagFile>(path.c_str(), 0, kDmiSignature, entries, kNoLimit, 0, 1, &files);
            for (int step = 0; step < 300 && !::testing::Test::HasFailure(); ++step) {
                const uint32_t choice = R() % 100;
                const uint32_t key = R() % 8 == 0 ? R() : R() % 40;
                if (choice < 45) {
                    const uint32_t length = R() % 4 == 0 ? R() % 4 : R() % 300;
                    bag->Write(key, Pattern(length, R()).data(), length);
                } else if (choice < 80) {
                    bag->Delete(key);
                } else if (choice < 88) {
                    bag->Compact();
                } else {
                    bag.reset();
                    bag = std::make_unique<BagFile>(path.c_str(), 0, kDmiSignature, entries, kNoLimit, 0, 1, &files);
                }
                check.Check(*files.Find(path), entries, "step " + std::to_string(step));
            }
        }
    }
    const std::filesystem::path corpus = std::filesystem::path(ZERV_SOURCE_DIR) / "fuzz" / "corpus";
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        check.Check(ReadAll(entry.path().string()), 20, entry.path().filename().string());
    }
    // Worth something only if the skip was really taken, and taken for most of the files it could be.
    EXPECT_GT(check.settled_, check.files_ / 10);
    EXPECT_LT(check.missed_, check.settled_);
    std::printf("open-time compaction skipped for %llu of %llu files; %llu more would have written nothing\n",
                static_cast<unsigned long long>(check.settled_), static_cast<unsigned long long>(check.files_),
                static_cast<unsigned long long>(check.missed_));
}

// An open store reads nothing: lookups and changes go to the index in memory, a Read takes its record's
// bytes from the file's bytes held in memory, and the compaction sorts what it holds.
TEST(BagIndexTest, OpenStoreReadsNoIndexBlock) {
    CrashBagEnv files;
    const std::string path = "f.bag";
    FaultBagEnv env(&files);
    BagFile bag(path.c_str(), 0, kDmiSignature, 20, kNoLimit, 0, 1, &env);
    for (uint32_t k = 0; k < 300; ++k) ASSERT_EQ(bag.Write(k * 7 % 300, Pattern(40, k).data(), 40), 1);
    ASSERT_TRUE(bag.IndexHeld());
    env.Reset();
    uint32_t length = 40;
    Bytes buffer(40);
    EXPECT_EQ(bag.Read(299, buffer.data(), &length), 1);
    EXPECT_EQ(buffer, Pattern(40, 299 * 43 % 300));
    EXPECT_EQ(bag.Exists(150), 1);
    EXPECT_EQ(bag.Exists(301), 0);
    EXPECT_EQ(bag.Write(150, Pattern(60, 1).data(), 60), 1);
    EXPECT_EQ(bag.Delete(10), 1);
    bag.Compact();
    EXPECT_EQ(env.Count(BagCall::kRead), 0u);
    EXPECT_TRUE(bag.IndexHeld());
    std::map<uint32_t, Bytes> records;
    std::string why;
    ASSERT_TRUE(CheckBag(*files.Find(path), 0, kDmiSignature, &records, &why)) << why;
    EXPECT_EQ(records.size(), 299u);
}

}  // namespace
