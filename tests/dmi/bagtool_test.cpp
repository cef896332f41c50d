// The bag reader behind bagtool: sound files pass, crafted damage is named.
#include <gtest/gtest.h>

#include "bag_reader.h"
#include "dmi_test_support.h"

namespace {

// Works on its own copy of the bytes, so one sound image can serve as the base of many damaged
// ones.
Bytes Set32(Bytes b, size_t offset, uint32_t v) {
    Put32(b, offset, v);
    return b;
}

// Offset of slot i of the first block.
size_t Slot(size_t i) { return 16 + 4 + 12 * i; }

TEST(BagReader, SoundFilesPass) {
    // A group record is a 12-byte header followed by its attributes; IntAttr takes 15 bytes, so a
    // group with a single one is 27 bytes long. The third file below leaves 260 to 270 as a free
    // extent and puts the record right behind it, which must not count as an overlap.
    const Bytes group = GroupRecord(0x00140001, 0xFFFFFFFF, {IntAttr(1, 1), StrAttr(4, "COM1"), Int64Attr(2, 5)});
    const Bytes index = IndexRecord(1, 1, {{1, 1, 0xFFFF, 0xFFFF}});
    for (const Bytes& file : {FreshBagWith({}), FreshBagWith({{0x0014FFFF, index}, {0x00140001, group}}),
                              DmiBagImage({{0xFFFFFFFF, 260, Bytes(10, 0)}, {0x00140001, 270, group}})}) {
        const BagPicture p = ReadBag(file, 0x444D4931);
        EXPECT_TRUE(p.problems.empty()) << p.problems.front();
    }
}

TEST(BagReader, CraftedDamageIsNamed) {
    const Bytes group = GroupRecord(0x00140001, 0, {IntAttr(1, 1)});
    const Bytes good = FreshBagWith({{0x00140001, group}});
    // The first offset that is no longer inside the file, so the case that uses it tests the exact
    // boundary.
    const uint32_t end = static_cast<uint32_t>(good.size());
    // Most rows change one field of a sound image. The header has its signature at 0, magic at 4,
    // entries per block at 8 and first block offset at 12; the block at 16 starts with the link to
    // the next block, so writing 16 there makes it point at itself. In a slot, +4 is the record's
    // offset and +8 its length: offset 200 falls inside the block, which spans 16 to 260. In a
    // group, 8 is the attribute count and 16 the first attribute's length, where 16 instead of 15
    // is one byte too many.
    const struct {
        const char* what;
        Bytes file;
        const char* problem;
    } cases[] = {
        {"no header", Bytes(10, 0), "no 16-byte header"},
        {"signature", Set32(good, 0, 0x444D4932), "signature"},
        {"magic", Set32(good, 4, 1), "magic"},
        {"no entries per block", Set32(good, 8, 0), "entries per block"},
        {"first block past the end", Set32(good, 12, end), "outside the file"},
        {"first block 0", Set32(good, 12, 0), "first block offset is 0"},
        {"chain loops", Set32(good, 16, 16), "loops"},
        {"record past the end", Set32(good, Slot(0) + 8, 1000), "outside the file"},
        {"record over the block", Set32(good, Slot(0) + 4, 200), "overlaps"},
        {"key twice", DmiBagImage({{0x00140001, 260, group}, {0x00140001, 260 + 27, group}}), "more than once"},
        {"free extent over a record", DmiBagImage({{0x00140001, 260, group}, {0xFFFFFFFF, 270, Bytes(5, 0)}}), "overlaps"},
        {"group under another key", FreshBagWith({{0x00140002, group}}), "not its key"},
        {"attribute past its record", FreshBagWith({{0x00140001, Set32(group, 16, 16)}}), "does not fit"},
        {"count past its record", FreshBagWith({{0x00140001, Set32(group, 8, 2)}}), "runs past"},
        {"bytes behind the attributes", FreshBagWith({{0x00140001, GroupRecord(0x00140001, 0, {Bytes(3, 0)})}}),
         "runs past"},
        {"index count", FreshBagWith({{0x0014FFFF, Set32(IndexRecord(1, 1, {{1, 1, 0xFFFF, 0xFFFF}}), 0, 2)}}),
         "counts 2 entries"},
        {"empty slot with a length", Set32(good, Slot(1) + 8, 4), "empty slot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const BagPicture p = ReadBag(c.file, 0x444D4931);
        ASSERT_FALSE(p.problems.empty());
        // One damaged field may lead to several findings, so it is enough that one of them
        // contains the expected words.
        bool named = false;
        for (const std::string& why : p.problems) {
            named = named || why.find(c.problem) != std::string::npos;
        }
        EXPECT_TRUE(named) << p.problems.front();
    }
}

// What the records say, beyond their layout: each is a separate finding from the store's structure.
TEST(BagReader, ContentDamageIsNamedApartFromStructure) {
    const Bytes group = GroupRecord(0x00140001, 0, {IntAttr(1, 1)});
    const Bytes index = IndexRecord(1, 1, {{1, 1, 0xFFFF, 0xFFFF}});
    // A string attribute's character count lies at offset 22 of a group with one attribute, and
    // "COM1" needs exactly 4 there, so 5 and 3 are both wrong. An attribute has 11 bytes before
    // its value: 15 in all for a 4-byte integer, 19 for a 64-bit one. In an index entry a link of
    // 0xFFFF draws no finding, while 7 must match an entry's key value and does not.
    const struct {
        const char* what;
        Bytes file;
        const char* problem;  // nullptr: none
    } cases[] = {
        {"sound", FreshBagWith({{0x0014FFFF, index}, {0x00140001, group}}), nullptr},
        {"string count past its attribute", FreshBagWith({{0x00140001, Set32(GroupRecord(0x00140001, 0, {StrAttr(4, "COM1")}), 22, 5)}}),
         "counts 5 characters"},
        {"string count short of its attribute", FreshBagWith({{0x00140001, Set32(GroupRecord(0x00140001, 0, {StrAttr(4, "COM1")}), 22, 3)}}),
         "counts 3 characters"},
        {"integer of 8 value bytes", FreshBagWith({{0x00140001, GroupRecord(0x00140001, 0, {IntAttr(1, 1), Int64Attr(2, 1, 5)})}}),
         "of type 5 has length 19, expected 15"},
        {"64-bit value of 4 bytes", FreshBagWith({{0x00140001, GroupRecord(0x00140001, 0, {IntAttr(2, 1, 6)})}}),
         "of type 6 has length 15, expected 19"},
        {"index naming a missing instance", FreshBagWith({{0x0014FFFF, IndexRecord(1, 1, {{1, 2, 0xFFFF, 0xFFFF}})}, {0x00140001, group}}),
         "names instance 2, which has no record"},
        {"index linking to no entry", FreshBagWith({{0x0014FFFF, IndexRecord(1, 1, {{1, 1, 7, 0xFFFF}})}, {0x00140001, group}}),
         "links to key value 7"},
        {"index whose last names no entry", FreshBagWith({{0x0014FFFF, IndexRecord(1, 9, {{1, 1, 0xFFFF, 0xFFFF}})}, {0x00140001, group}}),
         "first or last key value 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const BagPicture p = ReadBag(c.file, 0x444D4931);
        // Holds for the damaged rows too: a content finding must not show up among the structural
        // problems.
        EXPECT_TRUE(p.problems.empty()) << p.problems.front();
        if (!c.problem) {
            EXPECT_TRUE(p.contentProblems.empty()) << p.contentProblems.front();
            continue;
        }
        bool named = false;
        for (const std::string& why : p.contentProblems) {
            named = named || why.find(c.problem) != std::string::npos;
        }
        EXPECT_TRUE(named) << (p.contentProblems.empty() ? std::string("nothing found") : p.contentProblems.front());
    }
}

// Blocks that each begin four bytes behind the one before: a small file that would make a chain of
// thousands of blocks, and as many sets of entries, if every block were read.
TEST(BagReader, ChainEndsAtABlockOverlappingAnother) {
    Bytes file = FreshBagWith({});
    const uint32_t steps = 50;
    // The chain's last link leads to offset 216, and a block takes 244 bytes. The 4 * 50 = 200
    // added bytes keep that block inside the file, so the reader has to stop because of the
    // overlap and not because the file ends.
    file.resize(kFreshBagSize + 4 * steps, 0);
    for (uint32_t k = 0; k < steps; ++k) {
        // Step 0 writes 20 at offset 16, step 1 writes 24 at offset 20, and so on: each link is
        // the first field of the block that the link before it points to.
        file = Set32(file, 16 + 4 * k, 20 + 4 * k);
    }
    const BagPicture p = ReadBag(file, 0x444D4931);
    // Only the block at 16 is kept, with its 20 entries; the one at 20 is named as a problem and
    // adds none.
    ASSERT_EQ(p.blocks.size(), 1u);
    EXPECT_EQ(p.blocks[0].offset, 16u);
    EXPECT_EQ(p.entries.size(), 20u);
    bool named = false;
    for (const std::string& why : p.problems) {
        named = named || why == "index block at 0x00000014 overlaps index block at 0x00000010";
    }
    EXPECT_TRUE(named) << (p.problems.empty() ? std::string("no problem") : p.problems.front());
}

// Many entries may name the same bytes, and walking them again for each would make a small file cost
// quadratic time; a record over bytes already read as another is named for the overlap alone.
TEST(BagReader, RecordOverBytesAlreadyReadIsNamedOnlyForTheOverlap) {
    const Bytes group = GroupRecord(0x00140001, 0, {IntAttr(1, 1)});
    // Both entries name the 27 bytes at 260 (0x104), but the record carries the first key. Walking
    // it again for the second entry would add a finding that the record's id is not its key.
    const BagPicture p = ReadBag(DmiBagImage({{0x00140001, 260, group}, {0x00140002, 260, group}}), 0x444D4931);
    const std::vector<std::string> expected = {
        "record key 0x00140002 at 0x00000104 overlaps record key 0x00140001 at 0x00000104"};
    // Compares the whole list, since a substring search would not notice an extra finding.
    EXPECT_EQ(p.problems, expected);
    // The entries include the block's empty slots, so the two records are simply the first 2 of
    // 20.
    ASSERT_EQ(p.entries.size(), 20u);
    EXPECT_FALSE(p.entries[0].overlapsEarlier);
    EXPECT_TRUE(p.entries[1].overlapsEarlier);
}

TEST(BagReader, SpaceMapShowsEveryByte) {
    // The gaps are deliberate: 260 to 270 before the free extent, 275 to 280 behind it, and 292 to
    // 300 after the record, which is only its 12-byte header.
    Bytes file = DmiBagImage({{0xFFFFFFFF, 270, Bytes(5, 0)}, {0x00140001, 280, GroupRecord(0x00140001, 0, {})}});
    file.resize(300);
    const std::vector<BagRegion> map = SpaceMap(ReadBag(file, 0x444D4931));
    const std::vector<std::pair<uint64_t, std::string>> expected = {
        {0, "header"}, {16, "block"}, {260, "undescribed"}, {270, "free"}, {275, "undescribed"}, {280, "record"},
        {292, "undescribed"}};
    ASSERT_EQ(map.size(), expected.size());
    // Each region must begin where the one before it ended, and the last must end at 300, so the
    // map has neither holes nor overlaps.
    uint64_t reached = 0;
    for (size_t i = 0; i < map.size(); ++i) {
        EXPECT_EQ(map[i].offset, expected[i].first);
        EXPECT_EQ(map[i].kind, expected[i].second);
        EXPECT_EQ(map[i].offset, reached);
        reached = map[i].offset + map[i].length;
    }
    EXPECT_EQ(reached, 300u);
}

}  // namespace
