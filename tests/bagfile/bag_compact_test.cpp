// Compaction, checked on hand-built files against hand-built results.

#include <gtest/gtest.h>

#include <memory>

#include "bag_image.h"
#include "test_files.h"
#include "bagfile/bag_file.h"
#include "bagfile/fault_bag_env.h"

namespace {

class BagCompactTest : public ::testing::Test {
protected:
    // Opens the store without the constructor's own compaction, so each test compacts once.
    std::unique_ptr<BagFile> Open(uint32_t entries = 20) {
        return std::make_unique<BagFile>(path_.c_str(), 0, kDmiSignature, entries, 0xFFFFFFFF, 0, 0, &env_);
    }
    void CompactImage(const Bytes& before, const Bytes& after, uint32_t entries = 20) {
        WriteAll(path_, before);
        auto bag = Open(entries);
        bag->Compact();
        EXPECT_EQ(ReadAll(path_), after);
    }

    TempDir dir_;
    std::string path_ = dir_.Path("c.bag");
    FaultBagEnv env_;
};

TEST_F(BagCompactTest, FreshStoreIsLeftAsItIsWithoutWriting) {
    WriteAll(path_, FreshDmiImage());
    BagFile(path_.c_str(), 0, kDmiSignature, 20, 0xFFFFFFFF, 0, 1, &env_).Compact();
    EXPECT_EQ(ReadAll(path_), FreshDmiImage());
    EXPECT_EQ(env_.Count(BagCall::kWrite), 0u);
    EXPECT_EQ(env_.Count(BagCall::kSetEnd), 0u);
}

TEST_F(BagCompactTest, DeletedLastRecordIsCutOffTheFile) {
    auto bag = std::make_unique<BagFile>(path_.c_str(), 0, kDmiSignature, 20, 0xFFFFFFFF, 0, 1, &env_);
    ASSERT_EQ(bag->Write(1, Pattern(30, 1).data(), 30), 1);
    ASSERT_EQ(bag->Write(2, Pattern(40, 2).data(), 40), 1);
    ASSERT_EQ(bag->Delete(2), 1);
    bag->Compact();
    EXPECT_EQ(bag->CachedBlockOffset(), 16u);
    EXPECT_EQ(bag->Cursor(), 0u);
    bag.reset();
    EXPECT_EQ(ReadAll(path_), BagImage().Header(16).Block(16, 0, {{1, 260, 30}}).Data(260, Pattern(30, 1)).bytes());
}

TEST_F(BagCompactTest, SurplusBlockBecomesFreeSpaceOrIsCut) {
    // Two 20-entry blocks, 3 live records, 37 empty slots.
    auto two = [](uint32_t size) {
        return BagImage()
            .Header(16)
            .Block(16, 290, {{3, 280, 10}, {kFree, 0, 0}, {kFree, 0, 0}, {kFree, 0, 0}, {kFree, 0, 0}, {1, 260, 10}})
            .Data(260, Pattern(30, 1))
            .Block(290, 0, {{kFree, 0, 0}, {kFree, 0, 0}, {2, 270, 10}})
            .Size(size)
            .bytes();
    };
    auto kept = [](uint32_t size, bool freeExtent) {
        std::vector<Slot> slots = {{1, 260, 10}, {2, 270, 10}, {3, 280, 10}};
        if (freeExtent) slots.push_back({kFree, 290, 244});
        BagImage image;
        image.Header(16).Block(16, 0, slots).Data(260, Pattern(30, 1));
        if (freeExtent) image.Block(290, 0, {{kFree, 0, 0}, {kFree, 0, 0}, {2, 270, 10}});
        return image.Size(size).bytes();
    };
    {
        SCOPED_TRACE("file goes on after the second block");
        CompactImage(two(600), kept(600, true));
    }
    {
        SCOPED_TRACE("second block ends the file");
        CompactImage(two(534), kept(290, false));
    }
}

TEST_F(BagCompactTest, TouchingFreeExtentsMerge) {
    Bytes before = BagImage()
                       .Header(16)
                       .Block(16, 260, {{kFree, 700, 50}, {1, 750, 10}})
                       .Block(260, 0, {{kFree, 600, 100}})
                       .Size(760)
                       .bytes();
    // The second block is released (37 empty slots) and sorts before the merged run; the entry merged
    // away is an empty slot where it stands.
    Bytes after = BagImage()
                      .Header(16)
                      .Block(16, 0, {{1, 750, 10}, {kFree, 260, 244}, {kFree, 600, 150}, {kFree, 0, 0}})
                      .Block(260, 0, {{kFree, 600, 100}})
                      .Size(760)
                      .bytes();
    CompactImage(before, after);
}

TEST_F(BagCompactTest, LiveRecordsComeOutInKeyOrderAcrossBlocks) {
    BagImage image(2);
    image.Header(16).Data(72, Pattern(16, 3));
    image.Block(16, 44, {{7, 72, 4}, {9, 76, 4}}).Block(44, 0, {{5, 80, 4}, {8, 84, 4}});
    Bytes before = image.bytes();
    image.Block(16, 44, {{5, 80, 4}, {7, 72, 4}}).Block(44, 0, {{8, 84, 4}, {9, 76, 4}});
    CompactImage(before, image.bytes(), 2);
}

TEST_F(BagCompactTest, ZeroLengthFreeExtentsCountTowardsReleasingABlock) {
    // One entry per block. The zero-length free extent at 40 holds no bytes: it becomes an empty slot,
    // and with the other empty slot makes N + 1, so the third block is released as a free extent at
    // 48; the extent at 64 joins it and the tail from 48 on is cut.
    BagImage image(1);
    image.Header(16).Block(16, 32, {{kFree, 40, 0}}).Block(32, 48).Block(48, 0, {{kFree, 64, 10}}).Size(74);
    Bytes before = image.bytes();
    BagImage after(1);
    after.Header(16).Block(16, 32).Block(32, 0).Size(48);
    CompactImage(before, after.bytes(), 1);
    std::map<uint32_t, Bytes> records;
    EXPECT_TRUE(CheckBag(ReadAll(path_), 0, kDmiSignature, &records));
}

TEST_F(BagCompactTest, RandomStoresKeepTheirRecordsAndStaySound) {
    // Many writes and deletes with compaction at every step: the records read back are the ones written,
    // and the file stays sound. Keys are written in a scrambled order so each compaction sorts.
    auto bag = Open(3);
    std::map<uint32_t, Bytes> model;
    uint32_t x = 7;
    for (int step = 0; step < 300; ++step) {
        x = x * 1103515245u + 12345;
        uint32_t key = (x >> 8) % 40;
        if ((x >> 20) % 3 == 0) {
            EXPECT_EQ(bag->Delete(key), model.erase(key) ? 1 : 0);
        } else {
            Bytes data = Pattern((x >> 12) % 60, x);
            ASSERT_EQ(bag->Write(key, data.data(), static_cast<uint32_t>(data.size())), 1);
            model[key] = data;
        }
        if (step % 7 == 0) bag->Compact();
        std::map<uint32_t, Bytes> stored;
        std::string why;
        ASSERT_TRUE(CheckBag(ReadAll(path_), 0, kDmiSignature, &stored, &why)) << why << " at step " << step;
        ASSERT_EQ(stored, model) << "at step " << step;
    }
    bag->Compact();
    for (const auto& [key, data] : model) {
        uint32_t length = 100;
        Bytes b(100);
        ASSERT_EQ(bag->Read(key, b.data(), &length), 1);
        EXPECT_EQ(Bytes(b.begin(), b.begin() + length), data);
    }
}

}  // namespace
