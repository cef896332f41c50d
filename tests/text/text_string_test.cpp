// TextString: capacity rules, number formatting, comparison and the string table.
#include "text/text_string.h"

#include <gtest/gtest.h>

namespace {

TEST(TextString, EmptyStringHasNoBufferAndReadsAsEmpty) {
    TextString empty;
    EXPECT_EQ(empty.Text(), nullptr);
    EXPECT_EQ(empty.Length(), 0u);
    EXPECT_EQ(empty.Capacity(), 0u);
    EXPECT_EQ(empty.Compare(""), 0);
    EXPECT_EQ(empty.Compare(nullptr), 0);
    EXPECT_EQ(empty.Differs(""), 0);
    // An operand without a buffer adds nothing: the result needs 3 characters and the NUL, hence
    // capacity 4.
    TextString joined = TextString::Concat(empty, TextString("COM"));
    EXPECT_STREQ(joined.Text(), "COM");
    EXPECT_EQ(joined.Capacity(), 4u);
    TextString copy(empty);
    EXPECT_EQ(copy.Text(), nullptr);
}

TEST(TextString, ConstructionAndCopiesTakeExactlyTheTextAndItsNul) {
    TextString text("LPT");
    EXPECT_STREQ(text.Text(), "LPT");
    EXPECT_EQ(text.Capacity(), 4u);
    // A null text still gives a buffer holding just the NUL, unlike default construction, which
    // leaves Text() null.
    TextString fromNull(static_cast<const char*>(nullptr));
    ASSERT_NE(fromNull.Text(), nullptr);
    EXPECT_STREQ(fromNull.Text(), "");
    EXPECT_EQ(fromNull.Capacity(), 1u);
    TextString grown;
    // The 13 characters and the NUL need 14 bytes, and Assign takes (3 * 14) / 2 = 21. The copy
    // below goes by the text and not by the source's capacity, so it has 14.
    grown.Assign("a longer text");  // capacity 21
    TextString copy(grown);
    EXPECT_EQ(copy.Capacity(), 14u);
    EXPECT_NE(copy.Text(), grown.Text());
    TextString joined = TextString::Concat(TextString("LPT"), TextString(12, 0, ' '));
    EXPECT_STREQ(joined.Text(), "LPT12");
    EXPECT_EQ(joined.Capacity(), 6u);
}

TEST(TextString, AssignGrowsByHalfAndShrinksWhenMoreThanTwiceTooLarge) {
    TextString s;
    // From no buffer at all, 1 byte is needed and (3 * 1) / 2 rounds down to 1.
    s.Assign("");
    ASSERT_NE(s.Text(), nullptr);
    EXPECT_EQ(s.Capacity(), 1u);
    TextString t("abc");  // capacity 4
    // The order of the steps matters: each starts from the capacity the previous one left. Sizes
    // include the NUL, and halves round down, so "abcdef" gives (3 * 7) / 2 = 10.
    const struct {
        const char* text;
        uint32_t capacity;
    } steps[] = {
        {"123456789", 15},  // 10 > 4: (3 * 10) / 2
        {"abc", 6},         // 2 * 4 < 15: (3 * 4) / 2
        {"abcd", 6},        // 5 <= 6 and 10 >= 6: kept
        {"abcde", 6},       // 6 <= 6: kept
        {"abcdef", 10},     // 7 > 6
        {"", 1},            // 2 * 1 < 10
    };
    for (const auto& step : steps) {
        t.Assign(step.text);
        EXPECT_STREQ(t.Text(), step.text);
        EXPECT_EQ(t.Capacity(), step.capacity) << step.text;
    }
    // Needs 13 bytes where the last step left 1, so the capacity becomes 19.
    t.Assign("selfselfself");
    // The 9 bytes needed are less than half of 19, so this one changes the capacity too, to 13.
    // The source lies in the old buffer and has to be read before that buffer is given up.
    t.Assign(t.Text() + 4);  // a text inside the string's own buffer
    EXPECT_STREQ(t.Text(), "selfself");
    t.Assign(t.Text() + 7);  // and one that makes it shrink
    EXPECT_STREQ(t.Text(), "f");
    t.Assign(nullptr);
    EXPECT_STREQ(t.Text(), "");
}

// The width is a minimum: shorter numbers are padded on the left, longer ones stay whole. The fill
// goes in front of the sign as well, so -5 in width 4 with '0' reads "00-5". Hex takes the value
// as unsigned, which makes -1 eight F digits.
TEST(TextString, NumbersAreRightAlignedAndNeverCut) {
    const struct {
        bool hex;
        int32_t value;
        uint32_t width;
        char fill;
        const char* text;
    } cases[] = {
        {true, 0x1A2, 4, '0', "01A2"},  {true, 0xABCD, 2, '0', "ABCD"},     {true, 0, 4, '0', "0000"},
        {true, 0, 0, ' ', "0"},         {true, -1, 0, ' ', "FFFFFFFF"},     {true, -1, 10, '*', "**FFFFFFFF"},
        {false, 7, 0, ' ', "7"},        {false, 7, 3, ' ', "  7"},          {false, -5, 4, '0', "00-5"},
        {false, -2147483647 - 1, 0, ' ', "-2147483648"},                     {false, 123, 2, '0', "123"},
        {false, 0, 20, '.', "...................0"},
    };
    for (const auto& c : cases) {
        if (c.hex) {
            // Starting from a text shows that AssignHex replaces what was there and does not
            // append to it.
            TextString s("x");
            s.AssignHex(static_cast<uint32_t>(c.value), c.width, c.fill);
            EXPECT_STREQ(s.Text(), c.text);
        } else {
            TextString s(c.value, c.width, c.fill);
            EXPECT_STREQ(s.Text(), c.text);
        }
    }
}

TEST(TextString, AFieldTooWideToAllocateLeavesTheTextAlone) {
    TextString s("kept");
    // With its NUL the field would need 0x100000000 bytes, one more than 32 bits can count.
    s.AssignHex(0xAB, 0xFFFFFFFFu, '0');
    EXPECT_STREQ(s.Text(), "kept");
    // A constructor has no earlier text to keep, so here the same width leaves the string without
    // a buffer.
    TextString number(5, 0xFFFFFFFFu, ' ');
    EXPECT_EQ(number.Text(), nullptr);
}

TEST(TextString, CompareGivesTheSignOfTheComparison) {
    TextString abc("abc");
    EXPECT_EQ(abc.Compare("abc"), 0);
    // The result is exactly -1, 0 or 1, so callers may compare it with these values.
    EXPECT_EQ(abc.Compare("abd"), -1);
    EXPECT_EQ(abc.Compare("abb"), 1);
    EXPECT_EQ(abc.Compare(""), 1);
    EXPECT_EQ(abc.Differs("abc"), 0);
    // The sum is 2 when each call returns 1: case counts as a difference, and so does an empty
    // argument.
    EXPECT_EQ(abc.Differs("ABC") + abc.Differs(""), 2);
    // This string owns a buffer with an empty text, yet it equals "" and null just as the
    // bufferless one does.
    TextString blank("");
    EXPECT_EQ(blank.Differs(""), 0);
    EXPECT_EQ(blank.Differs(nullptr), 0);
    EXPECT_EQ(blank.Differs("x"), 1);
}

TEST(ResourceStrings, EntriesOfTheStringTable) {
    for (uint32_t id : {3001u, 3002u, 3003u, 3004u, 3005u, 3006u, 3007u, 3010u, 11009u, 11016u}) {
        TextString s{ResourceId{id}};
        ASSERT_NE(s.Text(), nullptr) << id;
        EXPECT_GT(s.Length(), 0u) << id;
        // A loaded text gets exactly its length and the NUL, without the extra half that Assign
        // adds.
        EXPECT_EQ(s.Capacity(), s.Length() + 1) << id;
    }
    // An id without an entry leaves no buffer, which tells a missing text from an empty one of
    // capacity 1.
    TextString missing{ResourceId{3008}};
    EXPECT_EQ(missing.Text(), nullptr);
    EXPECT_EQ(missing.Capacity(), 0u);
}

}  // namespace
