// The store against the reference model (tests/support/bag_model.h): random operation sequences and the
// review's reproducers, compared byte for byte after every operation. ZERV_BAG_MODEL_SWEEP=<seeds> runs
// a longer sweep: that many seeds per shape, with longer sequences.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bag_differential.h"
#include "bag_image.h"
#include "bag_model.h"

namespace {

constexpr uint32_t kNoLimit = 0xFFFFFFFF;

BagModel::Config Shape(uint32_t entries, uint32_t maxSize = kNoLimit, uint32_t base = 0) {
    BagModel::Config c;
    c.entriesPerBlock = entries;
    c.maxFileSize = maxSize;
    c.baseOffset = base;
    return c;
}

// The model's own file after each operation: sound, and with every byte described (a sound run of the
// mended format never leaves space that no entry describes).
::testing::AssertionResult ModelFileSound(const BagModel& model, uint32_t base) {
    std::map<uint32_t, Bytes> records;
    std::string why;
    if (!CheckBag(model.File(), base, model.File().size() >= base + 4 ? Load32(model.File().data() + base) : 0,
                  &records, &why))
        return ::testing::AssertionFailure() << "model's file unsound: " << why;
    why = Undescribed(model.File(), base);
    if (!why.empty()) return ::testing::AssertionFailure() << "model's file: " << why;
    return ::testing::AssertionSuccess();
}

struct RunStats {
    size_t refusedWrites = 0;
};

// One random sequence on one shape; stops at the first disagreement.
void RunRandom(const BagModel::Config& shape, uint32_t seed, size_t steps, RunStats* stats) {
    BagPair pair(shape);
    ASSERT_EQ(FirstDifference(pair.StoreFile(), pair.ModelFile()), "") << "after the construction";
    BagOpSource source(seed, 4 + 12 * shape.entriesPerBlock);
    std::vector<BagOp> ops;
    for (size_t i = 0; i < steps; ++i) {
        ops.push_back(source.Next());
        const BagOp& op = ops.back();
        const std::string why = pair.Step(op);
        ASSERT_EQ(why, "") << "N " << shape.entriesPerBlock << ", max " << shape.maxFileSize << ", base "
                           << shape.baseOffset << ", seed " << seed << ", step " << i << " " << Describe(op)
                           << "\nsequence: " << Describe(ops, i);
        ASSERT_TRUE(ModelFileSound(pair.Model(), shape.baseOffset)) << "seed " << seed << ", step " << i;
        if (op.kind == BagOp::kWrite && op.key != 0xFFFFFFFF && !op.noBuffer && pair.LastOutcome().result == 0)
            ++stats->refusedWrites;
    }
}

size_t SweepSeeds() {
    const char* v = std::getenv("ZERV_BAG_MODEL_SWEEP");
    return v != nullptr ? std::strtoul(v, nullptr, 10) : 0;
}

// Shapes: 1, 2, 3 and 20 entries per block, unbounded and with a maximum size that writes meet, and one
// store behind a base offset.
TEST(BagModelDifferential, RandomSequencesMatchTheModelByteForByte) {
    struct Case {
        uint32_t entries, maxSize, base;
    };
    const Case cases[] = {
        {1, kNoLimit, 0}, {2, kNoLimit, 0}, {3, kNoLimit, 0}, {20, kNoLimit, 0},
        {1, 900, 0},      {2, 1100, 0},     {3, 1300, 0},     {20, 2000, 0},
        {3, kNoLimit, 9},
    };
    const size_t sweep = SweepSeeds();
    const uint32_t seeds = sweep != 0 ? uint32_t(sweep) : 3;
    const size_t steps = sweep != 0 ? 3000 : 700;
    for (const Case& c : cases) {
        RunStats stats;
        for (uint32_t seed = 1; seed <= seeds; ++seed) {
            RunRandom(Shape(c.entries, c.maxSize, c.base), seed, steps, &stats);
            if (HasFatalFailure()) return;
        }
        // The bounded shapes are there to meet the bound.
        if (c.maxSize != kNoLimit) {
            EXPECT_GT(stats.refusedWrites, 0u) << "N " << c.entries << " never met its maximum";
        }
    }
}

// Runs a fixed sequence on both, expecting agreement after every step; returns the store's file after
// each step.
std::vector<Bytes> RunFixed(BagPair& pair, const std::vector<BagOp>& ops) {
    std::vector<Bytes> files;
    for (size_t i = 0; i < ops.size(); ++i) {
        EXPECT_EQ(pair.Step(ops[i]), "") << "step " << i << " " << Describe(ops[i]) << " of " << Describe(ops, i);
        files.push_back(pair.StoreFile());
    }
    return files;
}

// The writable open of a sound file (the model's) changes no byte.
void ExpectReopenChangesNothing(const BagModel::Config& shape, const Bytes& sound) {
    CrashBagEnv files;
    files.Put("sound.bag", sound);
    {
        BagFile store("sound.bag", shape.baseOffset, shape.signature, shape.entriesPerBlock, shape.maxFileSize, 0, 1,
                      &files);
    }
    EXPECT_EQ(FirstDifference(*files.Find("sound.bag"), sound), "") << "the writable open changed a sound file";
}

// Zero-length free extents, counted as empty by the compaction's release of blocks but sorted among the
// free extents, pushed the 34 bytes of a free extent out of the index; the next open's healing then
// changed the file of a sound run.
TEST(BagModelDifferential, ZeroLengthFreeExtentsKeepEveryFreeExtentInTheIndex) {
    using O = BagOp;
    BagPair pair(Shape(1));
    const std::vector<BagOp> ops = {O::W(1, 46), O::W(3, 0), O::W(3, 129), O::W(1, 0), O::D(1), O::W(4, 293),
                                    O::W(1, 34), O::W(3, 0), O::D(1),      O::Reopen(), O::Reopen()};
    const std::vector<Bytes> files = RunFixed(pair, ops);
    EXPECT_EQ(FirstDifference(files.back(), pair.ModelFile()), "") << "after the second reopen";
    EXPECT_TRUE(ModelFileSound(pair.Model(), 0));
    // The second reopen compacts again (its merges of the first left slots to give back), but the
    // healing finds nothing to do at either: no byte of a sound run is left undescribed.
    for (size_t back : {1, 2}) {
        CrashBagEnv env;
        env.Put("sound.bag", files[files.size() - back]);
        BagFile store("sound.bag", 0, pair.Config().signature, 1, pair.Config().maxFileSize, 0, 0, &env);
        std::vector<std::string> notes;
        EXPECT_EQ(store.Repair(true, &notes), 0) << (notes.empty() ? "" : notes.front());
    }
}

// Entries with the same key and offset but different lengths come out of the compaction in the heap
// sort's order, also when the entries were in order already.
TEST(BagModelDifferential, CompactionOrdersTiesAsTheHeapSortDoes) {
    using O = BagOp;
    BagPair pair(Shape(1));
    const std::vector<Bytes> files = RunFixed(pair, {O::W(1, 0), O::W(4, 29), O::D(4), O::D(1), O::Reopen()});
    EXPECT_EQ(FirstDifference(files.back(), pair.ModelFile()), "") << "after the reopen";
    ExpectReopenChangesNothing(pair.Config(), pair.ModelFile());
}

// The compaction's cut of a free tail leaves a zero-length record that stood at the old end past the
// new one; rewriting it with nothing writes nothing there and the file keeps its length.
TEST(BagModelDifferential, ZeroLengthRecordPastTheEndOfTheFile) {
    using O = BagOp;
    BagPair pair(Shape(20));
    const std::vector<Bytes> files =
        RunFixed(pair, {O::W(0, 65), O::W(3, 0), O::W(0, 0), O::C(), O::W(3, 0), O::Reopen(), O::E(3)});
    EXPECT_EQ(files.back().size(), 260u);
    EXPECT_EQ(pair.LastOutcome().result, 1);
}

// The model on its own against files built by hand, so that agreeing with it means agreeing with the
// format and not only with another reading of the store.
TEST(BagModelDifferential, ModelWritesTheFormatsWorkedExamples) {
    {
        BagModel fresh(Shape(20));
        EXPECT_EQ(fresh.File(), FreshDmiImage());
    }
    {
        // 21 new keys fill the first block; the 21st record's data goes to the end of the file and the new
        // block right after it.
        BagModel m(Shape(20));
        BagImage expected(20);
        std::vector<Slot> slots;
        uint32_t end = 260;
        for (uint32_t k = 1; k <= 20; ++k) {
            ASSERT_EQ(m.Write(k, Pattern(3, k).data(), 3), 1);
            slots.push_back({k, end, 3});
            expected.Data(end, Pattern(3, k));
            end += 3;
        }
        ASSERT_EQ(m.Write(21, Pattern(3, 21).data(), 3), 1);
        expected.Header(16).Block(16, end + 3, slots).Data(end, Pattern(3, 21)).Block(end + 3, 0, {{21, end, 3}});
        EXPECT_EQ(FirstDifference(m.File(), expected.bytes()), "");
    }
    {
        // Records R1 and R2, then R2 deleted and the store compacted: the file is cut back to R2's data.
        BagModel m(Shape(2));
        ASSERT_EQ(m.Write(7, Pattern(10, 1).data(), 10), 1);
        ASSERT_EQ(m.Write(5, Pattern(20, 2).data(), 20), 1);
        ASSERT_EQ(m.Delete(5), 1);
        m.Compact();
        BagImage expected(2);
        expected.Header(16).Block(16, 0, {{7, 44, 10}}).Data(44, Pattern(10, 1));
        EXPECT_EQ(FirstDifference(m.File(), expected.bytes()), "");
    }
    {
        // Two blocks of 20 with 3 live records (one in the second block): one block in key order, the
        // second block's region a free extent, then cut off as the end of the file.
        BagImage start(20);
        std::vector<Slot> first = {{7, 504, 4}, {9, 508, 4}};
        for (uint32_t i = 2; i < 20; ++i) first.push_back({0xFFFFFFFF, 0, 0});
        start.Header(16).Block(16, 260, first).Block(260, 0, {{5, 512, 4}});
        start.Data(504, Pattern(4, 7)).Data(508, Pattern(4, 9)).Data(512, Pattern(4, 5));
        BagModel m(Shape(20), true, start.bytes());
        BagImage expected(20);
        expected.Header(16)
            .Block(16, 0, {{5, 512, 4}, {7, 504, 4}, {9, 508, 4}, {0xFFFFFFFF, 260, 244}})
            .Block(260, 0, {{5, 512, 4}})
            .Data(504, Pattern(4, 7))
            .Data(508, Pattern(4, 9))
            .Data(512, Pattern(4, 5));
        EXPECT_EQ(FirstDifference(m.File(), expected.bytes()), "");
    }
    {
        // A Write beyond the maximum size fails and leaves the file and the count of deletions as they
        // were, although its own deletion of the old record came first.
        BagModel m(Shape(20, 300));
        ASSERT_EQ(m.Write(1, Pattern(10, 1).data(), 10), 1);
        const Bytes before = m.File();
        EXPECT_EQ(m.Write(1, Pattern(50, 1).data(), 50), 0);
        EXPECT_EQ(m.File(), before);
        EXPECT_EQ(m.DeleteCount(), 0u);
        EXPECT_EQ(m.Exists(1), 1);
    }
}

}  // namespace
