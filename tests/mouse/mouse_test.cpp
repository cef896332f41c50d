// The mouse gatherer through the exports, against a scripted system information library and a
// [boot.description] entry the test writes into the prefix's SYSTEM.INI.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "gath_library.h"
#include "sinf_record.h"

namespace {

constexpr uint32_t kMouse = 3;
constexpr uint32_t kDriverDescribed = 0xFFFE;
constexpr const char* kSection = "boot.description";
constexpr const char* kKey = "mouse.drv";
constexpr const char* kFile = "SYSTEM.INI";

// The ten words of the library's record; words 0 and 9 are not ours to report.
struct MouseRecord {
    uint16_t words[10] = {};
};

MouseRecord Record(uint16_t deviceType, uint16_t port = 0, uint16_t word3 = 0, uint16_t resolution = 0,
                   uint16_t w5 = 0, uint16_t w6 = 0, uint16_t w7 = 0, uint16_t w8 = 0) {
    MouseRecord r;
    r.words[0] = 0xA5A5;
    r.words[1] = deviceType;
    r.words[2] = port;
    r.words[3] = word3;
    r.words[4] = resolution;
    r.words[5] = w5;
    r.words[6] = w6;
    r.words[7] = w7;
    r.words[8] = w8;
    r.words[9] = 0x5A5A;
    return r;
}

void Script(FakeSinfQuery& q, const MouseRecord& r) {
    std::memset(q.record, 0xEE, sizeof q.record);  // behind the 20 bytes: never ours to read
    for (int i = 0; i < 10; ++i) {
        Put16(q.record + 2 * i, r.words[i]);
    }
}

// The packet as the host sees it in a sentinel-filled buffer larger than any mouse packet: words 1 to 8
// of the record (resolution already converted), the constant 17, the description with its NUL.
std::vector<uint8_t> ExpectedPacket(const MouseRecord& reported, const std::optional<std::string>& description) {
    std::vector<uint8_t> p = Sentinel(320);
    const size_t length = 39 + (description ? description->size() : 0);
    std::fill(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(length), 0);
    Put32(p, 0, static_cast<uint32_t>(length));
    Put32(p, 4, 0x10203048);
    for (int i = 1; i <= 8; ++i) {
        Put16(p, 12 + 2 * (i - 1), reported.words[i]);
    }
    Put16(p, 32, 17);
    if (description) {
        Put16(p, 34, 38);
        std::memcpy(p.data() + 38, description->c_str(), description->size() + 1);
    }
    return p;
}

std::vector<uint8_t> Packet(GathLibrary& lib) {
    std::vector<uint8_t> buffer = Sentinel(320);
    const int32_t length = lib.x.GetDataBufLen(kMouse, 0, 0);
    EXPECT_GE(length, 39);
    EXPECT_LE(length, 300);
    EXPECT_EQ(lib.x.FillDataBuf(kMouse, buffer.data(), 0, 0), 1);
    return buffer;
}

// Sets [boot.description] mouse.drv in the Windows directory's SYSTEM.INI for the life of the object
// and puts the file back as it was: the earlier value, or no key (and no section if there was none).
class MouseDriverEntry {
public:
    MouseDriverEntry() {
        char section[4096];
        sectionExisted = GetPrivateProfileSectionA(kSection, section, sizeof section, kFile) > 0;
        char value[1024];
        GetPrivateProfileStringA(kSection, kKey, "\x01", value, sizeof value, kFile);
        if (std::strcmp(value, "\x01") != 0) {
            previous = value;
        }
    }
    explicit MouseDriverEntry(const char* value) : MouseDriverEntry() { Set(value); }
    ~MouseDriverEntry() {
        if (previous) {
            WritePrivateProfileStringA(kSection, kKey, previous->c_str(), kFile);
        } else if (sectionExisted) {
            WritePrivateProfileStringA(kSection, kKey, nullptr, kFile);
        } else {
            WritePrivateProfileStringA(kSection, nullptr, nullptr, kFile);
        }
    }
    MouseDriverEntry(const MouseDriverEntry&) = delete;
    MouseDriverEntry& operator=(const MouseDriverEntry&) = delete;

    // A null value removes the key.
    void Set(const char* value) { ASSERT_TRUE(WritePrivateProfileStringA(kSection, kKey, value, kFile)); }

private:
    bool sectionExisted = false;
    std::optional<std::string> previous;
};

TEST(Mouse, WithoutAUsableLibraryThePacketCarriesZeros) {
    const MouseRecord none{};
    for (SinfVariant variant : {SinfVariant::Absent, SinfVariant::Minimal}) {
        GathLibrary lib(variant);
        ASSERT_TRUE(lib.Loaded());
        EXPECT_EQ(lib.x.GetDataBufLen(kMouse, 0, 0), 39);
        EXPECT_EQ(lib.x.Update(kMouse, 0, 0), 1);
        EXPECT_EQ(Packet(lib), ExpectedPacket(none, std::nullopt));
    }
}

TEST(Mouse, NothingIsGatheredAtLoadOrByInit) {
    GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) { Script(s.mouse, Record(2, 1, 3, 1)); });
    ASSERT_TRUE(lib.Loaded());
    EXPECT_EQ(lib.x.Init(kMouse), 1);
    EXPECT_EQ(lib.sinf->mouse.sizeCalls, 0u);
    EXPECT_EQ(Packet(lib), ExpectedPacket(MouseRecord{}, std::nullopt));
    // A selector reaches the same gather through the base.
    EXPECT_EQ(lib.x.Update(kMouse, 1, 0), 1);
    EXPECT_EQ(lib.sinf->mouse.fillCalls, 1u);
    MouseRecord reported = Record(2, 1, 3, 20);
    reported.words[0] = reported.words[9] = 0;
    EXPECT_EQ(Packet(lib), ExpectedPacket(reported, std::nullopt));
}

TEST(Mouse, PacketCarriesTheRecordWordByWord) {
    const MouseRecord library = Record(2, 3, 0xBEEF, 1, 0x1111, 0x2222, 0x8001, 0xFFFF);
    GathLibrary lib(SinfVariant::Full, [&](FakeSinfState& s) { Script(s.mouse, library); });
    ASSERT_TRUE(lib.Loaded());
    ASSERT_EQ(lib.x.Update(kMouse, 0, 0), 1);
    EXPECT_EQ(Packet(lib), ExpectedPacket(Record(2, 3, 0xBEEF, 20, 0x1111, 0x2222, 0x8001, 0xFFFF), std::nullopt));
}

TEST(Mouse, ResolutionCodesAreConverted) {
    const struct {
        uint16_t library, reported;
    } cases[] = {{0, 10}, {1, 20}, {2, 40}, {3, 80}, {4, 4}, {10, 10}, {80, 80}, {0xFFFF, 0xFFFF}};
    for (const auto& c : cases) {
        GathLibrary lib(SinfVariant::Full, [&](FakeSinfState& s) { Script(s.mouse, Record(5, 0, 0, c.library)); });
        ASSERT_TRUE(lib.Loaded());
        ASSERT_EQ(lib.x.Update(kMouse, 0, 0), 1);
        EXPECT_EQ(Packet(lib), ExpectedPacket(Record(5, 0, 0, c.reported), std::nullopt)) << c.library;
    }
}

TEST(Mouse, DriverDescriptionFollowsTheEntryWhenTheDriverDescribesTheDevice) {
    const std::string longest(255, 'D');
    const struct {
        const char* entry;  // null: no key
        std::optional<std::string> description;
    } cases[] = {
        {"Ball Mouse", std::string("Ball Mouse")},  // the 49-byte packet
        {nullptr, std::nullopt},                    // the profile's default "1"
        {"1", std::nullopt},
        {"1 Button Mouse", std::nullopt},  // a leading 1 reads as the default
        {"", std::string()},               // an empty entry is a description all the same
        {" 1 Mouse", std::nullopt},  // the profile drops leading blanks
        {"Mouse 1", std::string("Mouse 1")},
        {"Maus \xE4\xF6\xFC", std::string("Maus \xE4\xF6\xFC")},
        {longest.c_str(), longest},
    };
    for (const auto& c : cases) {
        MouseDriverEntry entry(c.entry);
        GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) { Script(s.mouse, Record(kDriverDescribed, 0, 7, 3)); });
        ASSERT_TRUE(lib.Loaded());
        ASSERT_EQ(lib.x.Update(kMouse, 0, 0), 1);
        EXPECT_EQ(lib.x.GetDataBufLen(kMouse, 0, 0), static_cast<int32_t>(39 + (c.description ? c.description->size() : 0)));
        EXPECT_EQ(Packet(lib), ExpectedPacket(Record(kDriverDescribed, 0, 7, 80), c.description))
            << (c.entry ? c.entry : "(no key)");
    }
}

TEST(Mouse, OverlongEntryIsCutToTheProfileBuffer) {
    const std::string overlong = std::string(250, 'x') + std::string(400, 'y');
    MouseDriverEntry entry(overlong.c_str());
    GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) { Script(s.mouse, Record(kDriverDescribed)); });
    ASSERT_TRUE(lib.Loaded());
    ASSERT_EQ(lib.x.Update(kMouse, 0, 0), 1);
    EXPECT_EQ(Packet(lib), ExpectedPacket(Record(kDriverDescribed, 0, 0, 10), overlong.substr(0, 255)));
}

TEST(Mouse, DescriptionReadEarlierStaysUntilAnotherIsRead) {
    MouseDriverEntry entry("Ball Mouse");
    GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) { Script(s.mouse, Record(kDriverDescribed)); });
    ASSERT_TRUE(lib.Loaded());
    ASSERT_EQ(lib.x.Update(kMouse, 0, 0), 1);
    const std::string first = "Ball Mouse";

    entry.Set("Track Ball");
    Script(lib.sinf->mouse, Record(2, 1));
    ASSERT_EQ(lib.x.Update(kMouse, 0, 0), 1);
    EXPECT_EQ(Packet(lib), ExpectedPacket(Record(2, 1, 0, 10), first)) << "another device type reads no entry";

    for (const char* ignored : {"1", "1st Mouse", static_cast<const char*>(nullptr)}) {
        entry.Set(ignored);
        Script(lib.sinf->mouse, Record(kDriverDescribed, 0, 0, 2));
        ASSERT_EQ(lib.x.Update(kMouse, 0, 0), 1);
        EXPECT_EQ(Packet(lib), ExpectedPacket(Record(kDriverDescribed, 0, 0, 40), first)) << (ignored ? ignored : "(no key)");
    }

    entry.Set("Track Ball");
    lib.sinf->mouse.fillResult = 0;
    ASSERT_EQ(lib.x.Update(kMouse, 0, 0), 1);
    EXPECT_EQ(Packet(lib), ExpectedPacket(Record(kDriverDescribed, 0, 0, 40), first)) << "a failed gather reads nothing";

    lib.sinf->mouse.fillResult = 1;
    ASSERT_EQ(lib.x.Update(kMouse, 0, 0), 1);
    EXPECT_EQ(Packet(lib), ExpectedPacket(Record(kDriverDescribed, 0, 0, 40), std::string("Track Ball")));
}

TEST(Mouse, SizeQueryThenZeroedBufferOfItsLow16Bits) {
    const struct {
        RecordCase answer;
        MouseRecord record;
        MouseRecord reported;  // resolution converted
    } cases[] = {
        {{"64-byte record", 0x30040, 64}, Record(2, 4, 1, 0, 5, 6, 7, 8), Record(2, 4, 1, 10, 5, 6, 7, 8)},
        // Device type, port and half of word 3: the missing resolution reads as code 0.
        {{"short record", 7, 7}, Record(2, 3, 0x1234, 2, 5, 6, 7, 8), Record(2, 3, 0x0034, 10)},
    };
    for (const auto& c : cases) {
        GathLibrary lib(SinfVariant::Full, [&](FakeSinfState& s) {
            Script(s.mouse, c.record);
            s.mouse.reportedSize = c.answer.reportedSize;
            s.mouse.recordLength = c.answer.recordLength;
        });
        ASSERT_TRUE(lib.Loaded());
        ASSERT_EQ(lib.x.Update(kMouse, 0, 0), 1) << c.answer.what;
        ExpectRecordProtocol(lib.sinf->mouse, c.answer);
        EXPECT_EQ(Packet(lib), ExpectedPacket(c.reported, std::nullopt)) << c.answer.what;
    }
}

TEST(Mouse, FailedQueriesKeepThePreviousFacts) {
    const struct {
        const char* what;
        uint32_t reportedSize;
        int32_t fillResult;
        uint32_t fillCalls;
    } cases[] = {{"size 0", 0, 1, 0}, {"low 16 bits 0", 0x10000, 1, 0}, {"fill fails", 20, 0, 1}};
    for (const auto& c : cases) {
        GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) { Script(s.mouse, Record(2, 1, 2, 3, 4, 5, 6, 7)); });
        ASSERT_TRUE(lib.Loaded());
        ASSERT_EQ(lib.x.Update(kMouse, 0, 0), 1);
        Script(lib.sinf->mouse, Record(9, 9, 9, 9, 9, 9, 9, 9));
        lib.sinf->mouse.reportedSize = c.reportedSize;
        lib.sinf->mouse.fillResult = c.fillResult;
        EXPECT_EQ(lib.x.Update(kMouse, 0, 0), 1) << c.what;
        EXPECT_EQ(lib.sinf->mouse.fillCalls, 1u + c.fillCalls) << c.what;
        EXPECT_EQ(Packet(lib), ExpectedPacket(Record(2, 1, 2, 80, 4, 5, 6, 7), std::nullopt)) << c.what;
    }
}

TEST(Mouse, DmiUpdateGathersOnlyOnItsOwnBit) {
    GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) { Script(s.mouse, Record(2, 2)); });
    ASSERT_TRUE(lib.Loaded());
    for (uint32_t word : {0x0200u, 0x0080u, 0xFFFFFEFFu, 0u}) {
        EXPECT_EQ(lib.x.DMIUpdate(kMouse, word), 1);
    }
    EXPECT_EQ(lib.x.DMIInit(kMouse, 0xFFFFFFFF), 1);
    EXPECT_EQ(lib.sinf->mouse.fillCalls, 0u);
    EXPECT_EQ(lib.x.DMIUpdate(kMouse, 0x0100), 1);
    EXPECT_EQ(lib.x.DMIUpdate(kMouse, 0xFFFFFFFF), 1);
    EXPECT_EQ(lib.sinf->mouse.fillCalls, 2u);
    EXPECT_EQ(Packet(lib), ExpectedPacket(Record(2, 2, 0, 10), std::nullopt));
}

}  // namespace
