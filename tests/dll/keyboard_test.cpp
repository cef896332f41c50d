// The keyboard gatherer through the exports, against a scripted system information library.
#include <gtest/gtest.h>

#include <cstring>

#include "gath_library.h"
#include "sinf_record.h"

namespace {

constexpr uint32_t kKeyboard = 0;

struct KeyboardRecord {
    uint16_t type = 0;
    const char* shortText = "";  // copied into its 3-byte field, without a NUL when it fills it
    const char* longText = "";   // copied into its 5-byte field, likewise
    uint16_t value1 = 0, value2 = 0, value3 = 0;
};

void Script(FakeSinfQuery& q, const KeyboardRecord& r) {
    std::memset(q.record, 0xEE, sizeof q.record);  // the bytes the gatherer must not use
    q.record[0] = 0x11;
    q.record[1] = 0x22;
    Put16(q.record + 2, r.type);
    std::memset(q.record + 4, 0, 8);
    std::memcpy(q.record + 4, r.shortText, std::min<size_t>(std::strlen(r.shortText), 3));
    std::memcpy(q.record + 7, r.longText, std::min<size_t>(std::strlen(r.longText), 5));
    Put16(q.record + 12, r.value1);
    Put16(q.record + 14, r.value2);
    Put16(q.record + 16, r.value3);
}

// The packet as the host sees it in a sentinel-filled 40-byte buffer: the fixed fields, the texts with
// their NUL and nothing behind it, everything else as the buffer held it.
std::vector<uint8_t> ExpectedPacket(uint16_t type, const std::string& shortText, const std::string& longText,
                                    uint16_t v1, uint16_t v2, uint16_t v3) {
    std::vector<uint8_t> p = Sentinel(40);
    Put32(p, 0, 32);
    Put32(p, 4, 0x10203047);
    Put32(p, 8, 0);
    Put16(p, 12, type);
    std::memcpy(p.data() + 14, shortText.c_str(), shortText.size() + 1);
    std::memcpy(p.data() + 17, longText.c_str(), longText.size() + 1);
    Put16(p, 22, v1);
    Put16(p, 24, v2);
    Put16(p, 26, v3);
    Put16(p, 30, 0);
    return p;
}

std::vector<uint8_t> Packet(GathLibrary& lib) {
    std::vector<uint8_t> buffer = Sentinel(40);
    EXPECT_EQ(lib.x.GetDataBufLen(kKeyboard, 0, 0), 32);
    EXPECT_EQ(lib.x.FillDataBuf(kKeyboard, buffer.data(), 0, 0), 1);
    return buffer;
}

TEST(Keyboard, WithoutAUsableLibraryThePacketIsEmpty) {
    for (SinfVariant variant : {SinfVariant::Absent, SinfVariant::Minimal}) {
        GathLibrary lib(variant);
        ASSERT_TRUE(lib.Loaded());
        EXPECT_EQ(lib.x.Update(kKeyboard, 0, 0), 1);
        EXPECT_EQ(Packet(lib), ExpectedPacket(0, "", "", 0, 0, 0));
    }
}

TEST(Keyboard, PacketCarriesTheRecordFieldByField) {
    GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) {
        Script(s.keyboard, {0xAB41, "DE", "0407", 0x1234, 0xBEEF, 0x0102});
    });
    ASSERT_TRUE(lib.Loaded());
    EXPECT_EQ(Packet(lib), ExpectedPacket(0, "", "", 0, 0, 0)) << "nothing gathered at load";
    ASSERT_EQ(lib.x.Update(kKeyboard, 0, 0), 1);
    EXPECT_EQ(Packet(lib), ExpectedPacket(0xAB41, "DE", "0407", 0x1234, 0xBEEF, 0x0102));
}

TEST(Keyboard, TypeCodesAreTranslated) {
    const struct {
        uint16_t library, reported;
    } cases[] = {{3, 0xAB84}, {4, 0xAB83}, {7, 0xAB83}, {0xAB41, 0xAB41}, {0, 0}, {5, 5}, {0xAB84, 0xAB84}};
    for (const auto& c : cases) {
        GathLibrary lib(SinfVariant::Full, [&](FakeSinfState& s) { Script(s.keyboard, {c.library}); });
        ASSERT_TRUE(lib.Loaded());
        ASSERT_EQ(lib.x.Update(kKeyboard, 0, 0), 1);
        EXPECT_EQ(Packet(lib), ExpectedPacket(c.reported, "", "", 0, 0, 0)) << c.library;
        // A second gather translates the library's code again, not the translated one.
        ASSERT_EQ(lib.x.Update(kKeyboard, 0, 0), 1);
        EXPECT_EQ(Packet(lib), ExpectedPacket(c.reported, "", "", 0, 0, 0)) << c.library;
    }
}

TEST(Keyboard, TextsAreCopiedUpToTheirNulAndNeverPastTheirField) {
    const struct {
        const char *shortIn, *longIn, *shortOut, *longOut;
    } cases[] = {
        {"US", "0409", "US", "0409"},
        {"U", "04", "U", "04"},  // bytes behind each NUL keep the host's sentinel
        {"", "", "", ""},
        {"ABC", "VWXYZ", "AB", "VWXY"},  // unterminated in the record: cut so the field ends in a NUL
    };
    for (const auto& c : cases) {
        GathLibrary lib(SinfVariant::Full,
                        [&](FakeSinfState& s) { Script(s.keyboard, {4, c.shortIn, c.longIn, 1, 2, 3}); });
        ASSERT_TRUE(lib.Loaded());
        ASSERT_EQ(lib.x.Update(kKeyboard, 0, 0), 1);
        EXPECT_EQ(Packet(lib), ExpectedPacket(0xAB83, c.shortOut, c.longOut, 1, 2, 3)) << c.shortIn << "/" << c.longIn;
    }
}

TEST(Keyboard, SizeQueryThenZeroedBufferOfThatSize) {
    const struct {
        RecordCase answer;
        KeyboardRecord record;
        std::vector<uint8_t> packet;
    } cases[] = {
        // Only the low 16 bits count: a 64-byte record.
        {{"64-byte record", 0x30040, 64}, {3, "X", "Y", 9, 8, 7}, ExpectedPacket(0xAB84, "X", "Y", 9, 8, 7)},
        // Type and short text only, the long text cut after "C": what lies behind reads as zeros.
        {{"short record", 8, 8}, {3, "AB", "CDEF", 5, 6, 7}, ExpectedPacket(0xAB84, "AB", "C", 0, 0, 0)},
    };
    for (const auto& c : cases) {
        GathLibrary lib(SinfVariant::Full, [&](FakeSinfState& s) {
            Script(s.keyboard, c.record);
            s.keyboard.reportedSize = c.answer.reportedSize;
            s.keyboard.recordLength = c.answer.recordLength;
        });
        ASSERT_TRUE(lib.Loaded());
        ASSERT_EQ(lib.x.Update(kKeyboard, 0, 0), 1) << c.answer.what;
        ExpectRecordProtocol(lib.sinf->keyboard, c.answer);
        EXPECT_EQ(Packet(lib), c.packet) << c.answer.what;
    }
}

TEST(Keyboard, ZeroSizeChangesNothing) {
    GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) { Script(s.keyboard, {3, "AB", "CD", 1, 1, 1}); });
    ASSERT_TRUE(lib.Loaded());
    ASSERT_EQ(lib.x.Update(kKeyboard, 0, 0), 1);
    lib.sinf->keyboard.reportedSize = 0x10000;
    EXPECT_EQ(lib.x.Update(kKeyboard, 0, 0), 1);
    EXPECT_EQ(lib.sinf->keyboard.fillCalls, 1u);
    EXPECT_EQ(Packet(lib), ExpectedPacket(0xAB84, "AB", "CD", 1, 1, 1));
}

TEST(Keyboard, FailedFillKeepsThePreviousFactsAndIsReportedOnlyByUpdate) {
    GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) { Script(s.keyboard, {4, "US", "0409", 1, 2, 3}); });
    ASSERT_TRUE(lib.Loaded());
    ASSERT_EQ(lib.x.Update(kKeyboard, 0, 0), 1);
    Script(lib.sinf->keyboard, {3, "FR", "040C", 4, 5, 6});
    lib.sinf->keyboard.fillResult = 0;
    EXPECT_EQ(lib.x.Update(kKeyboard, 0, 0), 0);
    EXPECT_EQ(lib.x.DMIUpdate(kKeyboard, 0x0200), 1);
    EXPECT_EQ(lib.sinf->keyboard.fillCalls, 3u);
    EXPECT_EQ(Packet(lib), ExpectedPacket(0xAB83, "US", "0409", 1, 2, 3));
}

TEST(Keyboard, DmiUpdateGathersOnlyOnItsOwnBit) {
    GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) { Script(s.keyboard, {3}); });
    ASSERT_TRUE(lib.Loaded());
    EXPECT_EQ(lib.x.DMIUpdate(kKeyboard, 0x0100), 1);
    EXPECT_EQ(lib.x.DMIUpdate(kKeyboard, 0xFFFFFDFF), 1);
    EXPECT_EQ(lib.sinf->keyboard.fillCalls, 0u);
    EXPECT_EQ(lib.x.DMIUpdate(kKeyboard, 0x0200), 1);
    EXPECT_EQ(lib.x.DMIUpdate(kKeyboard, 0xFFFFFFFF), 1);
    EXPECT_EQ(lib.sinf->keyboard.fillCalls, 2u);
    EXPECT_EQ(Packet(lib), ExpectedPacket(0xAB84, "", "", 0, 0, 0));
}

}  // namespace
