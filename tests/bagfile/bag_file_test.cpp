// The store's format, opening and record operations, checked against file images built by hand.

#include "bagfile/bag_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "bag_file_test_access.h"
#include "bag_image.h"
#include "test_files.h"

namespace {

constexpr uint32_t kNoLimit = 0xFFFFFFFF;

class BagFileTest : public ::testing::Test {
protected:
    std::unique_ptr<BagFile> Dmi(uint32_t readOnly = 0, uint32_t openNow = 1) {
        return std::make_unique<BagFile>(path_.c_str(), 0, kDmiSignature, 20, kNoLimit, readOnly, openNow);
    }
    Bytes File() const { return ReadAll(path_); }

    TempDir dir_;
    std::string path_ = dir_.Path("ZERVDMI.BAG");
};

Bytes Get(BagFile& bag, uint32_t key) {
    uint32_t length = 0;
    EXPECT_EQ(bag.Read(key, nullptr, &length), 1) << "key " << key;
    Bytes b(length);
    EXPECT_EQ(bag.Read(key, b.data(), &length), 1);
    return b;
}

TEST_F(BagFileTest, MissingFileIsCreatedWithHeaderAndOneEmptyBlock) {
    Dmi();
    EXPECT_EQ(File(), FreshDmiImage());
    EXPECT_EQ(File().size(), 260u);

    // Another shape and a base offset: the bytes before the base are left as the file system gives them.
    std::string other = dir_.Path("other.bag");
    BagFile(other.c_str(), 8, 0x01020304, 3, kNoLimit, 0, 1);
    EXPECT_EQ(ReadAll(other), BagImage(3, 0x01020304, 8).Header(24).Block(24, 0).bytes());
}

TEST_F(BagFileTest, StoreAtABaseOffsetLeavesTheBytesBeforeItAlone) {
    const Bytes foreign = {'F', 'O', 'R', 'E', 'I', 'G', 'N', '!'};
    BagImage image(2, 0x55AA55AA, 8);
    image.Data(0, foreign).Header(24).Block(24, 0);
    WriteAll(path_, image.bytes());
    {
        BagFile bag(path_.c_str(), 8, 0x55AA55AA, 2, kNoLimit, 0, 1);
        ASSERT_EQ(bag.Write(7, Pattern(5, 7).data(), 5), 1);
        ASSERT_EQ(bag.Write(9, Pattern(5, 9).data(), 5), 1);
        ASSERT_EQ(bag.Delete(7), 1);
        bag.Compact();
    }
    // 9 sorts first; 7's region is a free extent before 9's data.
    image.Block(24, 0, {{9, 57, 5}, {kFree, 52, 5}}).Data(52, Pattern(5, 7)).Data(57, Pattern(5, 9));
    EXPECT_EQ(File(), image.bytes());
}

struct BadHeader {
    const char* what;
    Bytes image;
    // No index block at all, as a creation cut short leaves it: a writable open completes it.
    bool completed = false;
};

Bytes TornFirstBlock() {
    Bytes fresh = FreshDmiImage();
    fresh.resize(100);
    return fresh;
}

TEST_F(BagFileTest, UnusableHeaderIsRefusedAndTheFileLeftUntouched) {
    auto dmi = [](uint32_t sig, uint32_t magic, uint32_t n, uint32_t first) {
        return BagImage().RawHeader(sig, magic, n, first).Block(16, 0).bytes();
    };
    const BadHeader cases[] = {
        {"other signature", dmi(0x444D4932, 0xFE348911, 20, 16)},
        {"other magic", dmi(kDmiSignature, 0xFE348912, 20, 16)},
        {"short header", Bytes{0x31, 0x49, 0x4D, 0x44, 0x11, 0x89, 0x34, 0xFE, 20, 0}, true},
        {"empty file", Bytes{}, true},
        {"header and a torn first block", TornFirstBlock(), true},
        {"no entries per block", dmi(kDmiSignature, 0xFE348911, 0, 16)},
        {"block size past 32 bits", dmi(kDmiSignature, 0xFE348911, 0x15555556, 16)},
        {"block larger than the file", dmi(kDmiSignature, 0xFE348911, 0x15555555, 16)},
        {"first block at 0", dmi(kDmiSignature, 0xFE348911, 20, 0)},
        {"first block inside the header", dmi(kDmiSignature, 0xFE348911, 20, 8)},
        {"first block at the end of the file", dmi(kDmiSignature, 0xFE348911, 20, 260)},
        {"first block running past the end", dmi(kDmiSignature, 0xFE348911, 20, 100)},
    };
    const Bytes completed = BagImage().Header(16).Block(16, 0, {{1, 260, 3}}).Data(260, {'a', 'b', 'c'}).bytes();
    for (const BadHeader& c : cases) {
        SCOPED_TRACE(c.what);
        WriteAll(path_, c.image);
        {
            // A reader never writes: it refuses every one of them.
            auto reader = Dmi(1);
            EXPECT_EQ(reader->OpenFile(), 0);
            EXPECT_EQ(reader->Exists(1), 0);
        }
        EXPECT_EQ(File(), c.image);
        auto bag = Dmi();
        EXPECT_EQ(bag->OpenFile(), c.completed ? 1 : 0);
        EXPECT_EQ(bag->Exists(1), 0);
        EXPECT_EQ(bag->Write(1, "abc", 3), c.completed ? 1 : 0);
        bag->Compact();
        bag.reset();
        EXPECT_EQ(File(), c.completed ? completed : c.image);
    }
}

TEST_F(BagFileTest, EntriesPerBlockComeFromTheHeaderOfAnExistingFile) {
    BagImage image(10);
    image.Header(16).Block(16, 0);
    WriteAll(path_, image.bytes());
    auto bag = Dmi();
    EXPECT_EQ(bag->EntriesPerBlock(), 10u);
    // Eleven records: the eleventh's data goes to the end and a 124-byte block right after it.
    std::vector<Slot> slots;
    for (uint32_t k = 1; k <= 11; ++k) {
        ASSERT_EQ(bag->Write(k, Pattern(4, k).data(), 4), 1);
        image.Data(140 + 4 * (k - 1), Pattern(4, k));
        if (k <= 10) slots.push_back({k, 140 + 4 * (k - 1), 4});
    }
    bag.reset();
    image.Block(16, 184, slots).Block(184, 0, {{11, 180, 4}});
    EXPECT_EQ(File(), image.bytes());
}

TEST_F(BagFileTest, NestedOpensCloseOnTheLastClose) {
    auto bag = Dmi(0, 0);
    EXPECT_FALSE(bag->IsOpen());
    EXPECT_EQ(bag->OpenFile(), 1);
    EXPECT_EQ(bag->OpenFile(), 1);
    EXPECT_EQ(bag->OpenFile(), 1);
    EXPECT_EQ(bag->CloseFile(), 1);
    EXPECT_EQ(bag->CloseFile(), 1);
    EXPECT_TRUE(bag->IsOpen());
    EXPECT_EQ(bag->CloseFile(), 1);
    EXPECT_FALSE(bag->IsOpen());
    EXPECT_EQ(bag->CloseFile(), 0);

    // Without the constructor's open, each record operation opens and closes the file itself.
    EXPECT_EQ(bag->Write(1, "x", 1), 1);
    EXPECT_FALSE(bag->IsOpen());
    EXPECT_EQ(bag->Exists(1), 1);
}

TEST_F(BagFileTest, WritableStoreHoldsTheFileForItselfAndReadersShare) {
    ASSERT_EQ(Dmi()->Write(1, "one", 3), 1);
    const Bytes before = File();
    auto writer = Dmi();
    ASSERT_TRUE(writer->IsOpen());
    {
        auto second = Dmi();
        EXPECT_EQ(second->OpenFile(), 0);
        EXPECT_EQ(second->Write(2, "two", 3), 0);
        auto reader = Dmi(1);
        EXPECT_EQ(reader->Exists(1), 0);
    }
    writer.reset();
    EXPECT_EQ(File(), before);

    auto reader1 = Dmi(1);
    auto reader2 = Dmi(1);
    EXPECT_TRUE(reader1->IsOpen());
    EXPECT_TRUE(reader2->IsOpen());
    EXPECT_EQ(Get(*reader1, 1), (Bytes{'o', 'n', 'e'}));
    EXPECT_EQ(Get(*reader2, 1), (Bytes{'o', 'n', 'e'}));
    EXPECT_EQ(Dmi()->Exists(1), 0);  // a writer must wait for the readers
}

TEST_F(BagFileTest, PathThatCannotBeOpenedIsNeverReplaced) {
    std::string sub = dir_.Path("adir");
    ASSERT_TRUE(std::filesystem::create_directory(sub));
    BagFile bag(sub.c_str(), 0, kDmiSignature, 20, kNoLimit, 0, 1);
    EXPECT_EQ(bag.OpenFile(), 0);
    EXPECT_EQ(bag.Write(1, "x", 1), 0);
    EXPECT_TRUE(std::filesystem::is_directory(sub));
}

TEST_F(BagFileTest, ReadOnlyStoreReadsButNeverChangesTheFile) {
    {
        auto bag = Dmi();
        ASSERT_EQ(bag->Write(3, "c", 1), 1);
        ASSERT_EQ(bag->Write(1, "a", 1), 1);
    }
    const Bytes before = File();  // unsorted: a writable construction would compact it
    auto bag = Dmi(1);
    EXPECT_EQ(bag->Write(2, "b", 1), 0);
    EXPECT_EQ(bag->Delete(3), 0);
    bag->Compact();
    EXPECT_EQ(Get(*bag, 3), Bytes{'c'});
    EXPECT_TRUE(bag->IsOpen());
    bag.reset();
    EXPECT_EQ(File(), before);

    // A read-only store on a missing file still creates the empty store.
    std::string other = dir_.Path("new.bag");
    BagFile(other.c_str(), 0, kDmiSignature, 20, kNoLimit, 1, 1);
    EXPECT_EQ(ReadAll(other), FreshDmiImage());
}

TEST_F(BagFileTest, WritableConstructionCompactsTheStore) {
    {
        auto bag = Dmi();
        for (uint32_t k : {3u, 1u, 2u}) ASSERT_EQ(bag->Write(k, Pattern(10, k).data(), 10), 1);
    }
    Dmi();
    Bytes expected = BagImage()
                         .Header(16)
                         .Block(16, 0, {{1, 270, 10}, {2, 280, 10}, {3, 260, 10}})
                         .Data(260, Pattern(10, 3))
                         .Data(270, Pattern(10, 1))
                         .Data(280, Pattern(10, 2))
                         .bytes();
    EXPECT_EQ(File(), expected);
}

TEST_F(BagFileTest, ReadGivesTheStoredLengthWhateverTheCapacity) {
    auto bag = Dmi();
    const Bytes forty = Pattern(40, 1);
    ASSERT_EQ(bag->Write(0x00140001, forty.data(), 40), 1);

    uint8_t buffer[40] = {};
    uint32_t length = 1;
    EXPECT_EQ(bag->Read(0x00140001, buffer, &length), 1);
    EXPECT_EQ(length, 40u);
    EXPECT_EQ(buffer[0], forty[0]);
    EXPECT_EQ(buffer[1], 0);

    length = 0;
    EXPECT_EQ(bag->Read(0x00140001, nullptr, &length), 1);
    EXPECT_EQ(length, 40u);

    length = 40;
    EXPECT_EQ(bag->Read(0x00140001, buffer, &length), 1);
    EXPECT_EQ(Bytes(buffer, buffer + 40), forty);

    length = 40;
    EXPECT_EQ(bag->Read(0x00140002, buffer, &length), 0);
    EXPECT_EQ(length, 0u);
}

TEST_F(BagFileTest, TwentyFirstRecordAddsABlockAfterItsData) {
    auto bag = Dmi(0, 0);  // opened per operation, so the file can be read in between
    BagImage image;
    std::vector<Slot> slots;
    for (uint32_t k = 1; k <= 21; ++k) {
        ASSERT_EQ(bag->Write(k, Pattern(50, k).data(), 50), 1);
        image.Data(260 + 50 * (k - 1), Pattern(50, k));
        if (k <= 20) slots.push_back({k, 260 + 50 * (k - 1), 50});
    }
    image.Header(16).Block(16, 1310, slots).Block(1310, 0, {{21, 1260, 50}});
    EXPECT_EQ(File(), image.bytes());
    for (uint32_t k = 1; k <= 21; ++k) EXPECT_EQ(Get(*bag, k), Pattern(50, k));
}

struct Rewrite {
    uint32_t length;
    std::vector<Slot> slots;
    uint32_t at;
    uint32_t size;
};

TEST_F(BagFileTest, RewriteReusesTheOldRegionFirstFit) {
    const Rewrite cases[] = {
        // Same length: same offset, same entry.
        {50, {{1, 260, 50}, {2, 310, 50}, {3, 360, 50}}, 310, 410},
        // Shorter: the old entry keeps the tail as free space, the record takes the first empty slot.
        {30, {{1, 260, 50}, {kFree, 340, 20}, {3, 360, 50}, {2, 310, 30}}, 310, 410},
        // Longer: the old region stays free, the record goes to the end of the file.
        {80, {{1, 260, 50}, {kFree, 310, 50}, {3, 360, 50}, {2, 410, 80}}, 410, 490},
    };
    for (const Rewrite& c : cases) {
        SCOPED_TRACE(c.length);
        std::filesystem::remove(path_);
        auto bag = Dmi(0, 0);
        BagImage image;
        for (uint32_t k = 1; k <= 3; ++k) {
            ASSERT_EQ(bag->Write(k, Pattern(50, k).data(), 50), 1);
            image.Data(260 + 50 * (k - 1), Pattern(50, k));
        }
        ASSERT_EQ(bag->Write(2, Pattern(c.length, 99).data(), c.length), 1);
        image.Header(16).Block(16, 0, c.slots).Data(c.at, Pattern(c.length, 99)).Size(c.size);
        EXPECT_EQ(File(), image.bytes());
        EXPECT_EQ(Get(*bag, 2), Pattern(c.length, 99));
    }
}

TEST_F(BagFileTest, EveryHundredthDeletionThatFoundItsKeyCompacts) {
    auto bag = Dmi(0, 0);  // opened per operation, so the file can be read in between
    const Bytes data = Pattern(20, 5);
    ASSERT_EQ(bag->Write(5, data.data(), 20), 1);
    // Each rewrite deletes the old record first: 99 counted deletions.
    for (int i = 0; i < 99; ++i) ASSERT_EQ(bag->Write(5, data.data(), 20), 1);
    EXPECT_EQ(bag->Delete(6), 0);  // not found: not counted
    EXPECT_EQ(bag->DeleteCount(), 99u);
    const Bytes live = BagImage().Header(16).Block(16, 0, {{5, 260, 20}}).Data(260, data).bytes();
    EXPECT_EQ(File(), live);

    EXPECT_EQ(bag->Delete(5), 1);
    EXPECT_EQ(bag->DeleteCount(), 0u);
    EXPECT_EQ(File(), FreshDmiImage());  // compacted: the freed tail is cut off
    EXPECT_EQ(bag->Delete(5), 0);
    EXPECT_EQ(bag->DeleteCount(), 0u);
}

TEST_F(BagFileTest, ZeroLengthRecordExists) {
    auto bag = Dmi(0, 0);  // opened per operation, so the file can be read in between
    ASSERT_EQ(bag->Write(9, nullptr, 0), 1);
    EXPECT_EQ(bag->Exists(9), 1);
    uint32_t length = 5;
    uint8_t b[5];
    EXPECT_EQ(bag->Read(9, b, &length), 1);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(File(), BagImage().Header(16).Block(16, 0, {{9, 260, 0}}).bytes());
}

struct ZeroLengthStep {
    uint32_t key;
    int32_t length;  // -1: delete the key; -2: compact
};

struct ZeroLengthCase {
    const char* what;
    std::vector<ZeroLengthStep> steps;
    std::vector<Slot> slots;
    uint32_t size;
};

TEST_F(BagFileTest, ZeroLengthRecordTakesTheFirstFreeExtentAndEmptiesAZeroLengthOne) {
    const ZeroLengthCase cases[] = {
        // The deleted record's zero-length extent is taken and becomes the empty slot it is written to.
        {"rewrite", {{9, 0}, {9, 0}}, {{9, 260, 0}}, 260},
        {"other key after a delete", {{9, 0}, {9, -1}, {4, 0}}, {{4, 260, 0}}, 260},
        // An extent with bytes left keeps them all; the record stands at its front.
        {"inside a free extent", {{1, 10}, {1, -1}, {2, 0}}, {{kFree, 260, 10}, {2, 260, 0}}, 270},
        // A zero-length record at the old end of the file stays where it was when compaction cuts the
        // tail below it; its extent, once deleted, has no bytes to lie outside the file and is taken.
        {"beyond a cut tail", {{1, 10}, {2, 0}, {1, -1}, {0, -2}, {2, -1}, {3, 0}}, {{3, 270, 0}}, 260},
    };
    for (const ZeroLengthCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path_);
        auto bag = Dmi(0, 0);  // opened per operation, so the file can be read in between
        for (const ZeroLengthStep& s : c.steps) {
            if (s.length == -2) {
                bag->Compact();
            } else if (s.length < 0) {
                ASSERT_EQ(bag->Delete(s.key), 1);
            } else {
                ASSERT_EQ(bag->Write(s.key, Pattern(s.length, s.key).data(), s.length), 1);
            }
        }
        BagImage image;
        image.Header(16).Block(16, 0, c.slots).Size(c.size);
        if (c.size > 260) image.Data(260, Pattern(c.size - 260, 1));
        EXPECT_EQ(File(), image.bytes());
    }
}

TEST_F(BagFileTest, KeyOfFreeSpaceAndMissingDataAreRefused) {
    auto bag = Dmi(0, 0);  // opened per operation, so the file can be read in between
    ASSERT_EQ(bag->Write(1, "a", 1), 1);
    const Bytes before = File();
    uint32_t length = 7;
    EXPECT_EQ(bag->Write(kFree, "x", 1), 0);
    EXPECT_EQ(bag->Exists(kFree), 0);
    EXPECT_EQ(bag->Read(kFree, nullptr, &length), 0);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(bag->Delete(kFree), 0);
    EXPECT_EQ(bag->Write(1, nullptr, 4), 0);
    EXPECT_EQ(bag->Read(1, nullptr, nullptr), 0);
    EXPECT_EQ(File(), before);
    EXPECT_EQ(Get(*bag, 1), Bytes{'a'});
}

TEST_F(BagFileTest, SizeLimitRefusesGrowthBeyondIt) {
    BagFile bag(path_.c_str(), 0, kDmiSignature, 20, 300, 0, 0);
    ASSERT_EQ(bag.Write(1, Pattern(40, 1).data(), 40), 1);  // exactly to 300
    EXPECT_EQ(bag.Write(2, "x", 1), 0);
    EXPECT_EQ(File().size(), 300u);
    // Freed space is still usable within the limit.
    ASSERT_EQ(bag.Delete(1), 1);
    EXPECT_EQ(bag.Write(2, Pattern(40, 2).data(), 40), 1);
    EXPECT_EQ(Get(bag, 2), Pattern(40, 2));
}

TEST_F(BagFileTest, SearchStopsAtTheFirstMatchInChainOrder) {
    auto bag = Dmi();
    for (uint32_t k = 1; k <= 22; ++k) ASSERT_EQ(bag->Write(k, "x", 1), 1);
    ASSERT_EQ(bag->OpenFile(), 1);
    ASSERT_EQ(BagFileTestAccess::Rewind(*bag), 1);
    EXPECT_EQ(BagFileTestAccess::Search(*bag, 21, 22, 1, kFree, 0), 1);
    EXPECT_EQ(bag->Cursor(), 0u);
    EXPECT_EQ(bag->CachedBlockOffset(), 260u + 20 + 1);  // the second block, after the 21st record
    EXPECT_EQ(BagFileTestAccess::Search(*bag, 22, 22, 1, kFree, 0), 1);
    EXPECT_EQ(bag->Cursor(), 1u);
    EXPECT_EQ(BagFileTestAccess::Search(*bag, 1, 1, 1, kFree, 0), 0);  // the scan does not wrap around
    bag->CloseFile();
}

}  // namespace
