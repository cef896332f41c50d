// What the store does about what an interrupted or failed writer leaves: the journal beside the bag,
// the healing of the index at a writable open, creation that never leaves a half file, a file held by
// another process, and a replace that never loses the old record.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "bag_image.h"
#include "test_files.h"
#include "bagfile/bag_file.h"
#include "bagfile/bag_journal.h"
#include "bagfile/fault_bag_env.h"

namespace {

constexpr uint32_t kNoLimit = 0xFFFFFFFF;

class BagRecoveryTest : public ::testing::Test {
protected:
    std::unique_ptr<BagFile> Store(uint32_t openNow = 1, uint32_t readOnly = 0, uint32_t entries = 20,
                                   uint32_t limit = kNoLimit) {
        return std::make_unique<BagFile>(path_.c_str(), 0, kDmiSignature, entries, limit, readOnly, openNow, &env_);
    }
    Bytes File() const { return ReadAll(path_); }

    TempDir dir_;
    std::string path_ = dir_.Path("r.bag");
    std::string journal_ = path_ + "-journal";
    FaultBagEnv env_;
};

// Three 2-entry blocks whose compaction moves every entry: a rewrite no single write can make.
struct Rewrite {
    Bytes before;
    Bytes after;
};

Rewrite ThreeBlockRewrite() {
    BagImage image(2);
    image.Header(16)
        .Block(16, 44, {{6, 100, 4}, {5, 104, 4}})
        .Block(44, 72, {{4, 108, 4}, {3, 112, 4}})
        .Block(72, 0, {{2, 116, 4}, {kFree, 120, 4}})
        .Data(100, Pattern(24, 1));
    Rewrite r{image.bytes(), {}};
    image.Block(16, 44, {{2, 116, 4}, {3, 112, 4}})
        .Block(44, 72, {{4, 108, 4}, {5, 104, 4}})
        .Block(72, 0, {{6, 100, 4}, {kFree, 0, 0}})
        .Size(120);
    r.after = image.bytes();
    return r;
}

// Leaves the journal of a compaction whose every write to the bag failed (and so did putting back).
Bytes LeaveJournal(FaultBagEnv* env, const std::string& path, const Bytes& before) {
    WriteAll(path, before);
    BagFile bag(path.c_str(), 0, kDmiSignature, 2, kNoLimit, 0, 0, env);
    env->Reset();
    env->FailFrom(BagCall::kWrite, 2);
    bag.Compact();
    env->Reset();
    return ReadAll(path + "-journal");
}

TEST_F(BagRecoveryTest, JournalIsFinishedOnlyOnTheFileItWasWrittenFor) {
    const Rewrite r = ThreeBlockRewrite();
    struct Case {
        const char* what;
        // The bag and journal as the next open finds them.
        void (*prepare)(const Rewrite& r, Bytes* bag, Bytes* journal);
        bool finished;  // the bag ends in the new state; otherwise it stays as prepared
    };
    const Case cases[] = {
        {"nothing applied yet", [](const Rewrite&, Bytes*, Bytes*) {}, true},
        {"every write applied", [](const Rewrite& w, Bytes* bag, Bytes*) { *bag = w.after; }, true},
        {"the sector applied, the length not yet cut",
         [](const Rewrite& w, Bytes* bag, Bytes*) { std::copy(w.after.begin(), w.after.end(), bag->begin()); },
         true},
        {"the file changed since",
         [](const Rewrite&, Bytes* bag, Bytes*) { (*bag)[50] ^= 0xFF; }, false},
        {"the file grew since", [](const Rewrite&, Bytes* bag, Bytes*) { bag->resize(bag->size() + 300); }, false},
        {"torn journal", [](const Rewrite&, Bytes*, Bytes* journal) { journal->pop_back(); }, false},
        {"journal with a wrong byte", [](const Rewrite&, Bytes*, Bytes* journal) { (*journal)[30] ^= 1; }, false},
        // What a writer leaves when the emptying of its journal is the last thing it did.
        {"emptied journal", [](const Rewrite&, Bytes*, Bytes* journal) { journal->clear(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes journal = LeaveJournal(&env_, path_, r.before);
        ASSERT_FALSE(journal.empty());
        ASSERT_EQ(File(), r.before);
        Bytes bag = r.before;
        c.prepare(r, &bag, &journal);
        WriteAll(path_, bag);
        WriteAll(journal_, journal);
        {
            // A reader writes nothing: the journal stays and the file is read as it stands.
            auto reader = Store(1, 1, 2);
            EXPECT_EQ(reader->Exists(6), 1);
        }
        EXPECT_EQ(File(), bag);
        EXPECT_TRUE(FileExists(journal_));
        // The open alone, without the compaction of a constructing open.
        auto writer = Store(0, 0, 2);
        EXPECT_EQ(writer->OpenFile(), 1);
        writer->CloseFile();
        EXPECT_EQ(File(), c.finished ? r.after : bag);
        EXPECT_FALSE(FileExists(journal_));
    }
}

// The journal's checksum is the common CRC-32: journals left by any build of the store must still
// check. Against the standard check value, and bit by bit over lengths, alignments and a split.
TEST(BagJournalCrcTest, IsTheCommonCrc32) {
    const char* check = "123456789";
    EXPECT_EQ(bagjournal::Crc32(reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
    auto bitwise = [](const uint8_t* p, size_t n) {
        uint32_t c = 0xFFFFFFFFu;
        for (size_t i = 0; i < n; ++i) {
            c ^= p[i];
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return ~c;
    };
    const Bytes data = Pattern(300, 7);
    std::vector<size_t> lengths = {250};
    for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
    for (size_t start : {0u, 1u, 3u, 5u}) {
        for (size_t n : lengths) {
            SCOPED_TRACE(std::to_string(start) + "+" + std::to_string(n));
            const uint8_t* p = data.data() + start;
            EXPECT_EQ(bagjournal::Crc32(p, n), bitwise(p, n));
            EXPECT_EQ(bagjournal::Crc32(p + n / 3, n - n / 3, bagjournal::Crc32(p, n / 3)), bitwise(p, n));
        }
    }
}

// A writer makes its journal once per open and writes it again for each commit that needs it, rather
// than creating and removing a file each time; letting go of the bag empties and removes it.
// A commit leaves its journal emptied on disk; the empty file serves the open's next commit and goes
// when the store lets go of the bag. A transaction of many operations reaches the disk with one
// journal and three flushes.
TEST_F(BagRecoveryTest, EveryCommitLeavesNoJournalAndATransactionMakesOne) {
    auto bag = Store();
    ASSERT_EQ(bag->Write(1, Pattern(600, 1).data(), 600), 1);
    EXPECT_TRUE(std::filesystem::file_size(journal_) == 0);
    env_.Reset();
    {
        BagFile::Transaction transaction(bag.get());
        for (uint8_t key = 2; key <= 4; ++key) ASSERT_EQ(bag->Write(key, Pattern(600, key).data(), 600), 1);
        ASSERT_EQ(bag->Write(1, Pattern(600, 5).data(), 600), 1);
        EXPECT_EQ(env_.Count(BagCall::kWrite), 0u);
        EXPECT_EQ(transaction.Commit(), 1);
    }
    EXPECT_EQ(env_.Count(BagCall::kCreate), 0u);
    EXPECT_EQ(env_.Count(BagCall::kWrite), 2u);
    EXPECT_EQ(env_.Count(BagCall::kFlush), 3u);
    EXPECT_EQ(env_.Count(BagCall::kSetEnd), 2u);  // the room for the growth, the journal emptied
    EXPECT_EQ(env_.Count(BagCall::kRemove), 0u);
    EXPECT_TRUE(std::filesystem::file_size(journal_) == 0);
    bag.reset();
    EXPECT_EQ(env_.Count(BagCall::kRemove), 1u);
    EXPECT_FALSE(FileExists(journal_));
    auto reader = Store(1, 1);
    for (uint8_t key = 1; key <= 4; ++key) {
        Bytes got(600);
        uint32_t length = 600;
        ASSERT_EQ(reader->Read(key, got.data(), &length), 1);
        EXPECT_EQ(got, Pattern(600, key == 1 ? 5 : key));
    }
}

// Hand-built damage as an interrupted writer leaves it, and what a writable open (healing, then
// compaction) makes of it.
TEST_F(BagRecoveryTest, WritableOpenHealsTheIndexBeforeCompacting) {
    const Bytes data = Pattern(60, 3);
    struct Case {
        const char* what;
        Bytes damaged;
        Bytes healed;
    };
    const Case cases[] = {
        {"a key twice over the same bytes",
         BagImage().Header(16).Block(16, 0, {{1, 260, 10}, {1, 260, 10}, {2, 270, 10}}).Data(260, data).Size(280).bytes(),
         BagImage().Header(16).Block(16, 0, {{1, 260, 10}, {2, 270, 10}}).Data(260, data).Size(280).bytes()},
        {"free space over a record, bytes between",
         BagImage().Header(16).Block(16, 0, {{1, 260, 10}, {kFree, 265, 10}, {2, 275, 5}}).Data(260, data).Size(280).bytes(),
         BagImage().Header(16).Block(16, 0, {{1, 260, 10}, {2, 275, 5}, {kFree, 270, 5}}).Data(260, data).Size(280).bytes()},
        {"a record outside the file, its bytes the tail",
         BagImage().Header(16).Block(16, 0, {{1, 260, 10}, {3, 270, 100}}).Data(260, data).Size(280).bytes(),
         BagImage().Header(16).Block(16, 0, {{1, 260, 10}}).Data(260, data).Size(270).bytes()},
        {"bytes no entry describes",
         BagImage().Header(16).Block(16, 0, {{1, 260, 10}, {2, 290, 10}}).Data(260, data).Size(300).bytes(),
         BagImage().Header(16).Block(16, 0, {{1, 260, 10}, {2, 290, 10}, {kFree, 270, 20}}).Data(260, data).Size(300).bytes()},
        {"a sound file", BagImage().Header(16).Block(16, 0, {{1, 260, 10}}).Data(260, data).Size(270).bytes(),
         BagImage().Header(16).Block(16, 0, {{1, 260, 10}}).Data(260, data).Size(270).bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll(path_, c.damaged);
        Store().reset();
        EXPECT_EQ(File(), c.healed);
        std::map<uint32_t, Bytes> records;
        std::string why;
        EXPECT_TRUE(CheckBag(File(), 0, kDmiSignature, &records, &why)) << why;
    }
}

TEST_F(BagRecoveryTest, FullIndexGetsABlockForTheSpaceItGivesBack) {
    // One entry per block, all taken; 100 undescribed bytes between the records.
    BagImage image(1);
    image.Header(16).Block(16, 32, {{1, 48, 4}}).Block(32, 0, {{2, 152, 4}}).Data(48, Pattern(108, 1));
    WriteAll(path_, image.bytes());
    std::vector<std::string> notes;
    {
        BagFile bag(path_.c_str(), 0, kDmiSignature, 1, kNoLimit, 0, 0, &env_);
        EXPECT_EQ(bag.Repair(false, &notes), 1);
    }
    ASSERT_EQ(notes.size(), 2u);  // a block in the gap, then the rest of the gap in it
    image.Block(32, 52, {{2, 152, 4}}).Block(52, 0, {{kFree, 68, 84}});
    EXPECT_EQ(File(), image.bytes());
    BagFile bag(path_.c_str(), 0, kDmiSignature, 1, kNoLimit, 0, 0, &env_);
    notes.clear();
    EXPECT_EQ(bag.Repair(false, &notes), 0);
    EXPECT_TRUE(notes.empty());
}

TEST_F(BagRecoveryTest, RepairReportsChangesAndDryRunMakesNone) {
    const Bytes damaged =
        BagImage().Header(16).Block(16, 0, {{1, 260, 10}, {1, 260, 10}, {2, 290, 10}}).Data(260, Pattern(40, 1)).bytes();
    const Bytes healed = BagImage()
                             .Header(16)
                             .Block(16, 0, {{1, 260, 10}, {kFree, 270, 20}, {2, 290, 10}})
                             .Data(260, Pattern(40, 1))
                             .bytes();
    WriteAll(path_, damaged);
    std::vector<std::string> dry, real, again;
    EXPECT_EQ(Store(0)->Repair(true, &dry), 1);
    EXPECT_EQ(File(), damaged);
    EXPECT_EQ(Store(0)->Repair(false, &real), 1);
    EXPECT_EQ(dry, real);
    EXPECT_EQ(real.size(), 2u);  // the twin, and the bytes between the records
    EXPECT_EQ(File(), healed);
    EXPECT_EQ(Store(0)->Repair(false, &again), 0);
    EXPECT_TRUE(again.empty());

    // A journal is finished by the repair, and a file that is no bag is unreadable.
    const Rewrite r = ThreeBlockRewrite();
    LeaveJournal(&env_, path_, r.before);
    std::vector<std::string> notes;
    {
        BagFile bag(path_.c_str(), 0, kDmiSignature, 2, kNoLimit, 0, 0, &env_);
        EXPECT_EQ(bag.Repair(false, &notes), 1);
    }
    EXPECT_EQ(File(), r.after);
    EXPECT_FALSE(FileExists(journal_));
    WriteAll(path_, Bytes(40, 7));
    notes.clear();
    EXPECT_EQ(Store(0)->Repair(false, &notes), 2);
    EXPECT_EQ(File(), Bytes(40, 7));
    std::filesystem::remove(path_);
    EXPECT_EQ(Store(0)->Repair(false, &notes), 2);
    EXPECT_FALSE(FileExists(path_));
}

TEST_F(BagRecoveryTest, ChainLinkIntoAnotherBlockIsRefused) {
    // The second block's link leads into the middle of the first one.
    std::vector<Slot> full;
    for (uint32_t k = 1; k <= 20; ++k) full.push_back({k, 4000, 0});
    const Bytes image = BagImage().Header(16).Block(16, 1000, full).Block(1000, 100, {{21, 4000, 0}}).Size(4000).bytes();
    WriteAll(path_, image);
    auto bag = Store();
    EXPECT_EQ(bag->Exists(99), 0);
    EXPECT_EQ(bag->Write(99, "x", 1), 0);
    bag.reset();
    EXPECT_EQ(File(), image);
}

// Some other backend's file appears under the bag's name while ours is being built.
class RacingEnv : public FaultBagEnv {
public:
    explicit RacingEnv(Bytes theirs) : theirs_(std::move(theirs)) {}
    bool Rename(const char* from, const char* to) override {
        WriteAll(to, theirs_);
        return FaultBagEnv::Rename(from, to);
    }

private:
    Bytes theirs_;
};

TEST_F(BagRecoveryTest, CreationNeverLeavesAHalfFileAndOpensTheWinnersFile) {
    // A temporary file left by a creation cut short does not stand in the way.
    WriteAll(path_ + ".tmp", Bytes(7, 1));
    Store().reset();
    EXPECT_EQ(File(), FreshDmiImage());
    EXPECT_FALSE(FileExists(path_ + ".tmp"));

    // Every failed call of a creation leaves no bag at all, and no temporary file.
    for (BagCall kind : {BagCall::kWrite, BagCall::kFlush, BagCall::kRename}) {
        for (uint64_t nth = 1; nth <= 1; ++nth) {
            SCOPED_TRACE(::testing::Message() << "call kind " << static_cast<int>(kind) << " #" << nth);
            std::filesystem::remove(path_);
            env_.Reset();
            env_.FailAt(kind, nth);
            auto bag = Store(0);
            EXPECT_EQ(bag->OpenFile(), 0);
            EXPECT_FALSE(FileExists(path_));
            EXPECT_FALSE(FileExists(path_ + ".tmp"));
        }
    }

    std::filesystem::remove(path_);
    const Bytes theirs = BagImage().Header(16).Block(16, 0, {{5, 260, 3}}).Data(260, {'t', 'h', 'y'}).bytes();
    RacingEnv racing(theirs);
    {
        // The creation is the operation's transaction, and it lost: the operation fails, and the next
        // one opens the winner's file.
        BagFile bag(path_.c_str(), 0, kDmiSignature, 20, kNoLimit, 0, 0, &racing);
        EXPECT_EQ(bag.Exists(5), 0);
        EXPECT_EQ(bag.Exists(5), 1);
    }
    EXPECT_EQ(File(), theirs);
    EXPECT_FALSE(FileExists(path_ + ".tmp"));
}

TEST_F(BagRecoveryTest, BusyFileIsWaitedForOnceAboutASecondPerStore) {
    Store().reset();
    // Another store holds the file, shared with nobody.
    auto holder = std::make_unique<BagFile>(path_.c_str(), 0, kDmiSignature, 20, kNoLimit, 0, 1);
    ASSERT_TRUE(holder->IsOpen());
    auto bag = Store(0);
    env_.Reset();
    EXPECT_EQ(bag->Write(1, "abc", 3), 0);
    const uint64_t waits = env_.Count(BagCall::kSleep);
    EXPECT_EQ(waits, 7u);  // 10 + 20 + 40 + 80 + 160 + 320 + 370 ms
    EXPECT_EQ(env_.Count(BagCall::kOpen), waits + 1);
    // Spent: the next operations try once and fail at once.
    EXPECT_EQ(bag->Exists(1), 0);
    EXPECT_EQ(bag->Write(1, "abc", 3), 0);
    EXPECT_EQ(env_.Count(BagCall::kSleep), waits);
    EXPECT_EQ(env_.Count(BagCall::kOpen), waits + 3);
    holder.reset();
    EXPECT_EQ(bag->Write(1, "abc", 3), 1);

    // A file that cannot be opened for another reason is not waited for.
    std::filesystem::remove(path_);
    std::filesystem::create_directory(path_);
    auto other = Store(0);
    env_.Reset();
    EXPECT_EQ(other->Exists(1), 0);
    EXPECT_EQ(env_.Count(BagCall::kSleep), 0u);
    std::filesystem::remove(path_);
}

TEST_F(BagRecoveryTest, LockFailingInsideAFailedOpenLeavesTheStoreClosed) {
    // A header of another store: every open fails. Whichever lock call fails on the way, the file must
    // not stay open behind a failed open, with nothing to read its blocks into.
    const Bytes foreign = BagImage(20, 0x444D4932).Header(16).Block(16, 0, {{1, 260, 3}}).Data(260, {1, 2, 3}).bytes();
    for (uint64_t nth = 1; nth <= 12; ++nth) {
        SCOPED_TRACE(nth);
        WriteAll(path_, foreign);
        auto bag = Store(0);
        env_.Reset();
        env_.FailAt(BagCall::kLock, nth);
        EXPECT_EQ(bag->Write(1, "abc", 3), 0);
        EXPECT_FALSE(bag->IsOpen());
        EXPECT_EQ(bag->Exists(1), 0);
        EXPECT_EQ(bag->Delete(1), 0);
        bag.reset();
        EXPECT_EQ(File(), foreign);
    }
}

TEST_F(BagRecoveryTest, ReplaceThatCannotGrowKeepsTheOldRecord) {
    // 260 bytes of fresh store plus a 30-byte record leave 10 bytes under the limit.
    auto bag = Store(1, 0, 20, 300);
    ASSERT_EQ(bag->Write(1, Pattern(30, 1).data(), 30), 1);
    bag.reset();  // a writable store shares its file with nobody
    const Bytes before = File();
    bag = Store(1, 0, 20, 300);
    EXPECT_EQ(bag->Write(1, Pattern(45, 2).data(), 45), 0);
    Bytes b(45);
    uint32_t length = 45;
    EXPECT_EQ(bag->Read(1, b.data(), &length), 1);
    EXPECT_EQ(length, 30u);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 30), Pattern(30, 1));
    bag.reset();
    EXPECT_EQ(File(), before);

    // The disk refuses to grow the file (the record's write is what grows it): the same.
    bag.reset();
    bag = Store();
    env_.Reset();
    env_.FailAt(BagCall::kWrite, 1);
    EXPECT_EQ(bag->Write(1, Pattern(45, 2).data(), 45), 0);
    bag.reset();
    EXPECT_EQ(File(), before);
}

// Writes to the bag (not to its journal) follow a script: the first moves only `keep` bytes, the next
// `failures` move nothing.
class TornWritesEnv : public BagEnv {
public:
    TornWritesEnv(std::string bag, uint32_t keep, int failures) : bag_(std::move(bag)), keep_(keep), failures_(failures) {}
    BagOpenResult OpenExisting(const char* path, bool readOnly, std::unique_ptr<BagHandle>* handle) override {
        BagOpenResult r = base_->OpenExisting(path, readOnly, handle);
        if (r == BagOpenResult::kOpened && bag_ == path) handle->reset(new Handle(this, std::move(*handle)));
        return r;
    }
    bool Create(const char* path, std::unique_ptr<BagHandle>* handle) override { return base_->Create(path, handle); }
    bool Remove(const char* path) override { return base_->Remove(path); }
    bool Rename(const char* from, const char* to) override { return base_->Rename(from, to); }
    void Sleep(uint32_t) override {}
    std::unique_ptr<BagLock> NewLock() override { return base_->NewLock(); }

private:
    class Handle : public BagHandle {
    public:
        Handle(TornWritesEnv* env, std::unique_ptr<BagHandle> base) : env_(env), base_(std::move(base)) {}
        uint32_t ReadAt(uint32_t offset, void* buffer, uint32_t count) override { return base_->ReadAt(offset, buffer, count); }
        uint32_t WriteAt(uint32_t offset, const void* data, uint32_t count) override {
            int n = ++env_->writes_;
            if (n == 1) return base_->WriteAt(offset, data, env_->keep_ < count ? env_->keep_ : count);
            if (n <= 1 + env_->failures_) return 0;
            return base_->WriteAt(offset, data, count);
        }
        bool Size(uint64_t* size) override { return base_->Size(size); }
        bool SetEnd(uint32_t size) override { return base_->SetEnd(size); }
        bool Flush() override { return base_->Flush(); }

    private:
        TornWritesEnv* env_;
        std::unique_ptr<BagHandle> base_;
    };

    BagEnv* base_ = BagEnv::Default();
    std::string bag_;
    uint32_t keep_;
    int failures_;
    int writes_ = 0;
};

// The delete's block write lands its first 6 bytes only and reports failure, once or again and again:
// its journal is whole by then, so the delete stands, and the next open finishes it.
TEST_F(BagRecoveryTest, TornBagWriteAfterTheJournalIsFinishedByTheNextOpen) {
    auto bag = Store();
    ASSERT_EQ(bag->Write(7, "seven", 5), 1);
    ASSERT_EQ(bag->Write(8, "eight", 5), 1);
    bag.reset();
    const Bytes before = File();
    bag = Store();
    ASSERT_EQ(bag->Delete(7), 1);
    bag.reset();
    const Bytes deleted = File();
    for (int failures : {1, 3}) {
        SCOPED_TRACE(failures);
        WriteAll(path_, before);
        TornWritesEnv torn(path_, 6, failures);
        {
            BagFile failing(path_.c_str(), 0, kDmiSignature, 20, kNoLimit, 0, 0, &torn);
            EXPECT_EQ(failing.Delete(7), 1);
            EXPECT_FALSE(failing.IsOpen());
        }
        EXPECT_TRUE(FileExists(journal_));
        bag = Store(0);
        EXPECT_EQ(bag->Exists(7), 0);
        EXPECT_EQ(bag->Exists(8), 1);
        bag.reset();
        EXPECT_EQ(File(), deleted);
        EXPECT_FALSE(FileExists(journal_));
    }
}

}  // namespace

namespace {

// Twins of one key over different bytes (damage, or an older writer): the first, which lookups find,
// stays; the other is dropped and its bytes become free space, so that deleting the key leaves no
// copy behind to come back.
TEST_F(BagRecoveryTest, TwinKeysOverDifferentBytesKeepOnlyTheFirst) {
    BagImage image;
    image.Header(16).Block(16, 0, {{5, 260, 10}, {5, 270, 20}}).Data(260, Pattern(10, 1)).Data(270, Pattern(20, 2));
    WriteAll(path_, image.bytes());
    {
        auto bag = Store();
        Bytes got(10);
        uint32_t length = 10;
        ASSERT_EQ(bag->Read(5, got.data(), &length), 1);
        EXPECT_EQ(got, Pattern(10, 1));
        EXPECT_EQ(bag->Delete(5), 1);
        EXPECT_EQ(bag->Exists(5), 0);
    }
    EXPECT_EQ(Store(1, 1)->Exists(5), 0);
    std::map<uint32_t, Bytes> records;
    EXPECT_TRUE(CheckBag(File(), 0, kDmiSignature, &records));
    EXPECT_TRUE(records.empty());
}

// A journal whose checksum holds but which no commit of the store could have written (no region
// reaches the length it asks for, or a length below the header) is set aside, never applied: the bag
// and its records stay, and every open goes on with the bag alone.
TEST_F(BagRecoveryTest, JournalNoCommitCouldWriteIsSetAside) {
    {
        auto bag = Store();
        for (uint32_t k = 1; k <= 20; ++k) ASSERT_EQ(bag->Write(k, Pattern(100, k).data(), 100), 1);
    }
    const Bytes sound = File();
    for (uint32_t sizeAfter : {4294967280u, 0u}) {
        SCOPED_TRACE(sizeAfter);
        WriteAll(path_, sound);
        bagjournal::Journal bogus;
        bogus.sizeBefore = static_cast<uint32_t>(sound.size());
        bogus.sizeAfter = sizeAfter;
        Bytes encoded;
        ASSERT_TRUE(bagjournal::Encode(bogus, &encoded));
        WriteAll(journal_, encoded);
        // A reader does not read through it either.
        EXPECT_EQ(Store(1, 1)->Exists(20), 1);
        EXPECT_EQ(Store(0)->OpenFile(), 1);
        EXPECT_FALSE(FileExists(journal_));
        std::map<uint32_t, Bytes> records;
        EXPECT_TRUE(CheckBag(File(), 0, kDmiSignature, &records));
        EXPECT_EQ(records.size(), 20u);
    }
    // The repair names it.
    WriteAll(path_, sound);
    bagjournal::Journal header;
    header.sizeBefore = header.sizeAfter = static_cast<uint32_t>(sound.size());
    bagjournal::Region r;
    r.offset = 8;
    r.bytes = Pattern(4, 9);
    r.postCrc = bagjournal::Crc32(r.bytes.data(), r.bytes.size());
    header.regions.push_back(r);
    Bytes encoded;
    ASSERT_TRUE(bagjournal::Encode(header, &encoded));
    WriteAll(journal_, encoded);
    std::vector<std::string> notes;
    EXPECT_EQ(Store(0)->Repair(false, &notes), 1);
    ASSERT_FALSE(notes.empty());
    EXPECT_NE(notes[0].find("set aside"), std::string::npos) << notes[0];
    EXPECT_EQ(File(), sound);
}

}  // namespace

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Processes that all find the bag missing build it at once: one of their files becomes the bag, whole,
// and every other open waits for it or finds it; no process publishes another's half-built file, and
// every process's record ends in it.
TEST(BagCreationRace, ProcessesCreatingTheBagAtOnceLeaveOneWholeBag) {
    constexpr int kProcesses = 6;
    constexpr int kRounds = 5;
    TempDir dir;
    const std::string path = dir.Path("race.bag");
    for (int round = 0; round < kRounds; ++round) {
        std::filesystem::remove(path);
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                int ok = 0;
                for (int attempt = 0; attempt < 50 && !ok; ++attempt) {
                    BagFile store(path.c_str(), 0, kDmiSignature, 20, 0xFFFFFFFF, 0, 1);
                    ok = store.Write(static_cast<uint32_t>(p + 1), Pattern(700, p).data(), 700);
                }
                _exit(ok ? 0 : 1);
            }
            children.push_back(pid);
        }
        for (pid_t pid : children) {
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        std::map<uint32_t, Bytes> records;
        ASSERT_TRUE(CheckBag(ReadAll(path), 0, kDmiSignature, &records)) << "round " << round;
        ASSERT_EQ(records.size(), static_cast<size_t>(kProcesses)) << "round " << round;
        for (int p = 0; p < kProcesses; ++p) EXPECT_EQ(records[p + 1], Pattern(700, p));
        EXPECT_FALSE(std::filesystem::exists(path + ".tmp")) << "round " << round;
    }
}

// The two steps that make the race safe: a temporary file that its creator holds is never removed as
// a leftover, and the creator names the file it holds, never one put under that name meanwhile.
TEST(BagCreationRace, HeldTemporaryFileIsNeitherRemovedNorStandsInForAnother) {
    BagEnv* env = BagEnv::Default();
    TempDir dir;
    const std::string temp = dir.Path("b.tmp");
    const std::string bag = dir.Path("b");
    std::unique_ptr<BagHandle> held;
    ASSERT_TRUE(env->Create(temp.c_str(), &held));
    ASSERT_EQ(held->WriteAt(0, "half", 4), 4u);
    EXPECT_FALSE(env->RemoveUnused(temp.c_str()));
    EXPECT_TRUE(std::filesystem::exists(temp));
    // Another file under the name (as a remover that did not check would leave it).
    std::filesystem::remove(temp);
    WriteAll(temp, Bytes{'o', 't', 'h', 'e', 'r'});
    EXPECT_FALSE(env->Publish(&held, temp.c_str(), bag.c_str()));
    EXPECT_FALSE(std::filesystem::exists(bag));
    // A leftover nobody holds goes.
    EXPECT_TRUE(env->RemoveUnused(temp.c_str()));
    EXPECT_FALSE(std::filesystem::exists(temp));
}

}  // namespace
#endif
