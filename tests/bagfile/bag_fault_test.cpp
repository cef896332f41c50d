// Failure handling, through the counting and fault-injecting backend: every input/output call can fail,
// and the store must fail cleanly, report it, and leave a sound file behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "bag_file_test_access.h"
#include "bag_image.h"
#include "test_files.h"
#include "bagfile/bag_file.h"
#include "bagfile/fault_bag_env.h"

namespace {

constexpr uint32_t kNoLimit = 0xFFFFFFFF;

class BagFaultTest : public ::testing::Test {
protected:
    std::unique_ptr<BagFile> Open(uint32_t openNow = 1, uint32_t readOnly = 0) {
        return std::make_unique<BagFile>(path_.c_str(), 0, kDmiSignature, 20, kNoLimit, readOnly, openNow, &env_);
    }
    Bytes File() const { return ReadAll(path_); }
    std::map<uint32_t, Bytes> Records() const {
        std::map<uint32_t, Bytes> r;
        std::string why;
        EXPECT_TRUE(CheckBag(File(), 0, kDmiSignature, &r, &why)) << why;
        return r;
    }
    // A store holding `count` records of 30 bytes under keys 1..count.
    void Fill(uint32_t count) {
        std::filesystem::remove(path_);
        BagFile bag(path_.c_str(), 0, kDmiSignature, 20, kNoLimit, 0, 1);
        for (uint32_t k = 1; k <= count; ++k) ASSERT_EQ(bag.Write(k, Pattern(30, k).data(), 30), 1);
    }

    TempDir dir_;
    std::string path_ = dir_.Path("f.bag");
    FaultBagEnv env_;
};

struct Calls {
    uint64_t read, write, flush, setEnd;
};

// What each operation costs on a one-block store whose block is cached: nothing beyond what its
// algorithm needs.
TEST_F(BagFaultTest, OperationsMakeOnlyTheCallsTheyNeed) {
    auto bag = Open();
    auto calls = [&] {
        return Calls{env_.Count(BagCall::kRead), env_.Count(BagCall::kWrite), env_.Count(BagCall::kFlush),
                     env_.Count(BagCall::kSetEnd)};
    };
    auto expect = [&](const char* what, Calls want) {
        Calls got = calls();
        EXPECT_EQ(got.read, want.read) << what;
        EXPECT_EQ(got.write, want.write) << what;
        EXPECT_EQ(got.flush, want.flush) << what;
        EXPECT_EQ(got.setEnd, want.setEnd) << what;
        env_.Reset();
    };
    env_.Reset();
    // A change: its journal written and flushed, the bag's page written and flushed, the journal
    // emptied and flushed; a growth takes its room first.
    ASSERT_EQ(bag->Write(1, "abcd", 4), 1);
    expect("new record", {0, 2, 3, 2});
    ASSERT_EQ(bag->Exists(1), 1);
    expect("exists", {0, 0, 0, 0});
    uint8_t b[4];
    uint32_t length = 4;
    ASSERT_EQ(bag->Read(1, b, &length), 1);
    expect("read", {0, 0, 0, 0});  // the file's pages are held while it is open
    ASSERT_EQ(bag->Write(1, "abcd", 4), 1);
    expect("rewrite of the same bytes", {0, 0, 0, 0});  // every byte ends as it was
    ASSERT_EQ(bag->Write(1, "wxyz", 4), 1);
    expect("same-length rewrite", {0, 2, 3, 1});
    ASSERT_EQ(bag->Delete(1), 1);
    expect("delete", {0, 2, 3, 1});
}

struct OpenFault {
    const char* what;
    bool existing;
    BagCall kind;
    uint64_t nth;
};

TEST_F(BagFaultTest, FailedOpenChangesNothingAndLeavesNoHalfMadeFile) {
    const OpenFault cases[] = {
        {"open refused", true, BagCall::kOpen, 1},
        {"file read", true, BagCall::kRead, 1},
        {"size", true, BagCall::kSize, 1},
        {"create refused", false, BagCall::kCreate, 1},
        {"new file's write", false, BagCall::kWrite, 1},
        {"new file's flush", false, BagCall::kFlush, 1},
        {"rename refused", false, BagCall::kRename, 1},
    };
    for (const OpenFault& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path_);
        if (c.existing) Fill(1);
        const Bytes before = c.existing ? File() : Bytes();
        env_.Reset();
        env_.FailAt(c.kind, c.nth);
        auto bag = Open(0);
        EXPECT_EQ(bag->OpenFile(), 0);
        EXPECT_FALSE(bag->IsOpen());
        ASSERT_EQ(FileExists(path_), c.existing);
        EXPECT_FALSE(FileExists(path_ + ".tmp"));
        if (c.existing) {
            EXPECT_EQ(File(), before);
        }
        // The fault was once only: the next operation opens (or creates) the store properly.
        EXPECT_EQ(bag->Exists(1), c.existing ? 1 : 0);
        bag.reset();
        EXPECT_EQ(File(), c.existing ? before : FreshDmiImage());
    }
}

TEST_F(BagFaultTest, AfterAFailedBlockWriteTheNextOperationReadsTheDisk) {
    Fill(1);
    auto bag = Open();
    env_.Reset();
    env_.FailAt(BagCall::kWrite, 1);
    EXPECT_EQ(bag->Delete(1), 0);  // its journal never reached the disk, so neither did it
    EXPECT_EQ(bag->DeleteCount(), 0u);
    EXPECT_EQ(bag->Exists(1), 1);  // not the old buffer, where the key was already flipped
    EXPECT_EQ(bag->Delete(1), 1);
}

TEST_F(BagFaultTest, ShortTransfersOfRecordData) {
    Fill(2);
    auto bag = Open(0);
    ASSERT_EQ(bag->OpenFile(), 1);
    Bytes b(30);
    uint32_t length = 30;
    env_.Reset();
    // The file is read whole when it is opened: a short read there fails the open, and the Read
    // with it, leaving the length as it was.
    bag->CloseFile();
    env_.ShortenAt(BagCall::kRead, 1, 10);
    EXPECT_EQ(bag->Read(1, b.data(), &length), 0);
    EXPECT_EQ(length, 30u);
    EXPECT_FALSE(bag->IsOpen());
    EXPECT_EQ(bag->Read(1, b.data(), &length), 1);
    EXPECT_EQ(b, Pattern(30, 1));

    // A torn journal is never applied, and a rewrite whose journal is torn keeps the old record.
    bag = Open();
    env_.Reset();
    env_.ShortenAt(BagCall::kWrite, 1, 7);
    EXPECT_EQ(bag->Write(2, Pattern(30, 9).data(), 30), 0);
    EXPECT_EQ(bag->Read(2, b.data(), &length), 1);
    EXPECT_EQ(b, Pattern(30, 2));
    bag.reset();
    auto records = Records();
    EXPECT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1], Pattern(30, 1));
    EXPECT_EQ(records[2], Pattern(30, 2));
}

// A short write of the journal fails the operation and leaves the bag as it was; a short write of the
// bag after the journal is whole closes the file, and the journal carries the operation: it succeeded.
TEST_F(BagFaultTest, ShortWritesOfTheJournalFailAndOfTheBagAreFinishedByTheJournal) {
    Fill(2);
    auto bag = Open();
    env_.Reset();
    env_.ShortenAt(BagCall::kWrite, 1, 10);
    EXPECT_EQ(bag->Delete(1), 0);
    EXPECT_EQ(bag->Exists(1), 1);
    // While the store holds the file its journal file stays, empty between commits: no journal.
    EXPECT_TRUE(std::filesystem::file_size(path_ + "-journal") == 0);
    env_.Reset();
    env_.ShortenAt(BagCall::kWrite, 2, 10);
    EXPECT_EQ(bag->Delete(2), 1);  // the short write is made again
    EXPECT_TRUE(bag->IsOpen());
    EXPECT_TRUE(std::filesystem::file_size(path_ + "-journal") == 0);
    env_.Reset();
    env_.FailFrom(BagCall::kWrite, 2);
    EXPECT_EQ(bag->Delete(1), 1);
    EXPECT_FALSE(bag->IsOpen());
    EXPECT_TRUE(FileExists(path_ + "-journal"));
    env_.Reset();
    EXPECT_EQ(bag->Exists(1), 0);  // the open finishes the journal first
    EXPECT_EQ(bag->Exists(2), 0);
    EXPECT_FALSE(FileExists(path_ + "-journal"));
}

struct Scenario {
    const char* what;
    uint32_t records;
    int (*op)(BagFile&);
    uint32_t key;
    bool deletes;
};

int WriteNewKeyWithNewBlock(BagFile& bag) { return bag.Write(21, Pattern(30, 99).data(), 30); }
int RewriteShorter(BagFile& bag) { return bag.Write(3, Pattern(20, 99).data(), 20); }
int RewriteLonger(BagFile& bag) { return bag.Write(3, Pattern(45, 99).data(), 45); }
int DeleteOne(BagFile& bag) { return bag.Delete(3); }

// Every call of every kind fails once, in turn. Whatever the failure, the file stays sound, the other
// records are untouched, and the target key holds its old value, nothing, or the new value, never torn
// bytes. The operation reports success only if the new state is on disk.
TEST_F(BagFaultTest, EveryFailedCallLeavesASoundStore) {
    const Scenario scenarios[] = {
        {"new key needing a new block", 20, WriteNewKeyWithNewBlock, 21, false},
        {"shorter rewrite", 5, RewriteShorter, 3, false},
        {"longer rewrite", 5, RewriteLonger, 3, false},
        {"delete", 5, DeleteOne, 3, true},
    };
    const BagCall kinds[] = {BagCall::kRead, BagCall::kWrite, BagCall::kFlush, BagCall::kSetEnd, BagCall::kSize,
                             BagCall::kLock};
    for (const Scenario& s : scenarios) {
        Fill(s.records);
        const Bytes start = File();
        const std::map<uint32_t, Bytes> old = Records();
        // A clean run tells how many calls of each kind there are to fail, and the new value.
        std::map<uint32_t, Bytes> done;
        uint64_t total[kBagCallKinds];
        {
            auto bag = Open();
            env_.Reset();
            ASSERT_EQ(s.op(*bag), 1) << s.what;
            for (BagCall k : kinds) total[static_cast<int>(k)] = env_.Count(k);
            bag.reset();
            done = Records();
        }
        for (BagCall kind : kinds) {
            for (uint64_t nth = 1; nth <= total[static_cast<int>(kind)]; ++nth) {
                SCOPED_TRACE(::testing::Message() << s.what << ", call kind " << static_cast<int>(kind) << " #" << nth);
                WriteAll(path_, start);
                auto bag = Open();
                env_.Reset();
                env_.FailAt(kind, nth);
                int result = s.op(*bag);
                bag.reset();
                // What the next writable open makes of the file, journal and all.
                Open().reset();
                std::map<uint32_t, Bytes> now = Records();
                for (const auto& [key, data] : old) {
                    if (key != s.key) {
                        EXPECT_EQ(now[key], data) << "key " << key;
                    }
                }
                auto target = now.find(s.key);
                bool isNew = s.deletes ? target == now.end() : target != now.end() && target->second == done[s.key];
                bool isOld = target != now.end() && old.count(s.key) != 0 && target->second == old.at(s.key);
                bool gone = target == now.end();
                EXPECT_TRUE(isNew || isOld || gone);
                if (result == 1) {
                    EXPECT_TRUE(isNew);
                }
                // And the store goes on working.
                env_.Reset();
                auto again = Open();
                EXPECT_EQ(again->Write(s.key, "ok", 2), 1);
                EXPECT_EQ(again->Exists(s.key), 1);
            }
        }
    }
}

TEST_F(BagFaultTest, CompactionThatCannotReadTheChainWritesNothing) {
    // Two blocks, unsorted, with a surplus block at the end: a real compaction would change everything.
    Fill(21);
    {
        BagFile bag(path_.c_str(), 0, kDmiSignature, 20, kNoLimit, 0, 0);
        for (uint32_t k = 2; k <= 21; ++k) ASSERT_EQ(bag.Delete(k), 1);
    }
    const Bytes before = File();
    // The chain is read with the file's first read: when that fails, the compaction has nothing to
    // work on and writes nothing.
    BagFile bag(path_.c_str(), 0, kDmiSignature, 20, kNoLimit, 0, 0, &env_);
    env_.Reset();
    env_.FailFrom(BagCall::kRead, 1);
    bag.Compact();
    EXPECT_EQ(env_.Count(BagCall::kWrite), 0u);
    EXPECT_EQ(env_.Count(BagCall::kSetEnd), 0u);
    EXPECT_EQ(File(), before);
}

// The rewrite of the kept blocks goes through the journal: a failed call at any point leaves the old
// index (what was written is put back), and a disk that keeps failing leaves the journal, which the
// next writable open finishes. Never a mix of the two arrangements.
TEST_F(BagFaultTest, FailedRewriteLeavesTheOldIndexOrTheNew) {
    // Three 2-entry blocks, keys in descending order, a deleted record at the end of the file.
    BagImage image(2);
    image.Header(16)
        .Block(16, 44, {{6, 100, 4}, {5, 104, 4}})
        .Block(44, 72, {{4, 108, 4}, {3, 112, 4}})
        .Block(72, 0, {{2, 116, 4}, {kFree, 120, 4}})
        .Data(100, Pattern(24, 1));
    const Bytes before = image.bytes();
    BagImage complete = image;
    complete.Block(16, 44, {{2, 116, 4}, {3, 112, 4}})
        .Block(44, 72, {{4, 108, 4}, {5, 104, 4}})
        .Block(72, 0, {{6, 100, 4}, {kFree, 0, 0}})
        .Size(120);
    const std::string journal = path_ + "-journal";
    uint64_t writes = 0;
    {
        WriteAll(path_, before);
        BagFile bag(path_.c_str(), 0, kDmiSignature, 2, kNoLimit, 0, 0, &env_);
        env_.Reset();
        bag.Compact();
        writes = env_.Count(BagCall::kWrite);
        EXPECT_EQ(File(), complete.bytes());
        EXPECT_FALSE(FileExists(journal));
    }
    ASSERT_EQ(writes, 2u);  // the journal, then the three blocks in one write: they share a page
    for (uint64_t failing = 1; failing <= writes; ++failing) {
        for (bool dies : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "write " << failing << (dies ? ", disk dies" : ""));
            WriteAll(path_, before);
            std::filesystem::remove(journal);
            {
                BagFile bag(path_.c_str(), 0, kDmiSignature, 2, kNoLimit, 0, 0, &env_);
                env_.Reset();
                if (dies) {
                    env_.FailFrom(BagCall::kWrite, failing);
                } else {
                    env_.FailAt(BagCall::kWrite, failing);
                }
                bag.Compact();
            }
            env_.Reset();
            Bytes now = File();
            // The first write is the journal's: until it is whole on disk the bag is not touched. A
            // write of the bag that fails once is made again.
            if (failing == 1) {
                EXPECT_EQ(now, before);
                EXPECT_FALSE(FileExists(journal));
            } else if (!dies) {
                EXPECT_EQ(now, complete.bytes());
                EXPECT_FALSE(FileExists(journal));
            } else {
                // The journal is whole on disk and the next writable open finishes the rewrite.
                EXPECT_TRUE(FileExists(journal));
                BagFile again(path_.c_str(), 0, kDmiSignature, 2, kNoLimit, 0, 0, &env_);
                EXPECT_EQ(again.OpenFile(), 1);
                again.CloseFile();
                EXPECT_EQ(File(), complete.bytes());
                EXPECT_FALSE(FileExists(journal));
            }
        }
    }
}

// The cut of a free tail is part of the commit: a failed cut is made again, and one that keeps failing
// is left to the journal, which the next open finishes. The tail never stays in the file undescribed.
TEST_F(BagFaultTest, TailThatCannotBeCutAtOnceIsCutAllTheSame) {
    const Bytes expected = BagImage().Header(16).Block(16, 0, {{1, 260, 30}}).Data(260, Pattern(30, 1)).bytes();
    for (bool dies : {false, true}) {
        SCOPED_TRACE(dies ? "every cut fails" : "one cut fails");
        Fill(2);
        auto bag = Open();
        ASSERT_EQ(bag->Delete(2), 1);
        env_.Reset();
        if (dies) {
            env_.FailFrom(BagCall::kSetEnd, 1);
        } else {
            env_.FailAt(BagCall::kSetEnd, 1);
        }
        bag->Compact();
        bag.reset();
        env_.Reset();
        Open(0)->OpenFile();
        EXPECT_EQ(File(), expected);
        EXPECT_FALSE(FileExists(path_ + "-journal"));
    }
}

TEST_F(BagFaultTest, WithoutALockEveryOperationFails) {
    env_.FailAt(BagCall::kNewLock, 1);
    auto bag = Open();
    uint32_t length = 3;
    EXPECT_EQ(bag->OpenFile(), 0);
    EXPECT_EQ(bag->Write(1, "abc", 3), 0);
    EXPECT_EQ(bag->Exists(1), 0);
    EXPECT_EQ(bag->Read(1, nullptr, &length), 0);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(bag->Delete(1), 0);
    bag->Compact();
    EXPECT_FALSE(FileExists(path_));

    // A lock that cannot be taken fails only that operation.
    auto good = Open();
    env_.FailAt(BagCall::kLock, 1);
    EXPECT_EQ(good->Write(1, "abc", 3), 0);
    EXPECT_EQ(good->Write(1, "abc", 3), 1);
}

struct BrokenChain {
    const char* what;
    uint32_t link;
};

TEST_F(BagFaultTest, BrokenChainsAreRefusedWithoutWriting) {
    // The second block's link is damaged; the store must neither hang nor write.
    const BrokenChain cases[] = {
        {"loop to itself", 260}, {"loop to the first block", 16}, {"link past the end", 5000},
        {"link into the header", 4}, {"block running past the end", 400},
    };
    for (const BrokenChain& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Slot> full;
        for (uint32_t k = 1; k <= 20; ++k) full.push_back({k, 504, 0});
        Bytes image = BagImage().Header(16).Block(16, 260, full).Block(260, c.link, {{21, 504, 0}}).Size(504).bytes();
        WriteAll(path_, image);
        env_.Reset();
        auto bag = Open();
        EXPECT_EQ(bag->Exists(99), 0);
        EXPECT_EQ(bag->Delete(99), 0);
        EXPECT_EQ(bag->Write(99, "x", 1), 0);
        EXPECT_EQ(bag->Exists(21), 1);  // what lies before the damage is still found
        bag->Compact();
        bag.reset();
        EXPECT_EQ(env_.Count(BagCall::kWrite), 0u);
        EXPECT_EQ(env_.Count(BagCall::kSetEnd), 0u);
        EXPECT_EQ(File(), image);
    }
}

TEST_F(BagFaultTest, ExtentsOutsideTheFileAreNeverUsed) {
    BagImage image;
    image.Header(16)
        .Block(16, 0,
               {{kFree, 300, 100},         // runs past the end (file is 320 bytes)
                {kFree, 0xFFFFFFF0, 0x20},  // wraps around 32 bits
                {kFree, 4, 8},              // inside the header
                {7, 310, 50},               // a record running past the end
                {8, 260, 10}})
        .Data(260, Pattern(60, 8))
        .Size(320);
    WriteAll(path_, image.bytes());
    auto bag = Open(1, 1);
    uint8_t b[50];
    uint32_t length = 50;
    EXPECT_EQ(bag->Read(7, b, &length), 0);
    EXPECT_EQ(length, 0u);
    bag.reset();

    bag = Open(0);
    ASSERT_EQ(bag->Write(9, Pattern(5, 9).data(), 5), 1);  // from the end of the file, not from free space
    length = 5;
    ASSERT_EQ(bag->Read(9, b, &length), 1);
    EXPECT_EQ(Bytes(b, b + 5), Pattern(5, 9));
    bag.reset();
    image.Block(16, 0,
                {{kFree, 300, 100}, {kFree, 0xFFFFFFF0, 0x20}, {kFree, 4, 8}, {7, 310, 50}, {8, 260, 10}, {9, 320, 5}})
        .Data(320, Pattern(5, 9));
    EXPECT_EQ(File(), image.bytes());
}

}  // namespace
