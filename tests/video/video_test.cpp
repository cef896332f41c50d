// The video gatherer through the exports, with values planted in Wine's own video device key and in the
// monitor keys, and a host library whose platform answer the test sets.
#include <gtest/gtest.h>

#include "gath_library.h"
#include "video_fixtures.h"

namespace {

// Passed as the first argument of the gatherer calls in these tests.
constexpr uint32_t kVideo = 1;
// Packet compares the reported length with this before it lets the library write, because the
// FillDataBuf call passes no buffer size.
constexpr size_t kBufferSize = 1024;

const char* const kMemory = "HardwareInformation.MemorySize";
const char* const kWideMemory = "HardwareInformation.qwMemorySize";
const char* const kAdapter = "HardwareInformation.AdapterString";
const char* const kChip = "HardwareInformation.ChipType";
const char* const kDrivers = "InstalledDisplayDrivers";

const char* const kMultifunctionMonitor =
    "HARDWARE\\DESCRIPTION\\System\\MultifunctionAdapter\\0\\DisplayController\\0\\MonitorPeripheral\\0";
const char* const kEisaMonitor =
    "HARDWARE\\DESCRIPTION\\System\\EisaAdapter\\0\\DisplayController\\0\\MonitorPeripheral\\0";

RegValue Binary(const Bytes& data) { return {REG_BINARY, data}; }
RegValue WideText(const std::u16string& text) { return Binary(Utf16(text)); }

std::string Repeat(char c, size_t count) { return std::string(count, c); }

// The values the gather reads from the device key; an empty one is removed for the test.
struct DeviceValues {
    // The cases fill this by position, so the order of the members matters. wideMemory stands
    // last: an initialiser of four values leaves it empty, and Plant then removes the 64-bit size
    // from the key.
    std::optional<RegValue> memory, adapter, chip, drivers, wideMemory;
};

// Sets or removes all five values on every call, so nothing from an earlier case stays behind;
// with {} it clears the key of all five. The ScopedKey remembers the state before the test and
// puts it back at the end.
void Plant(ScopedKey& device, const DeviceValues& values) {
    device.Set(kMemory, values.memory);
    device.Set(kWideMemory, values.wideMemory);
    device.Set(kAdapter, values.adapter);
    device.Set(kChip, values.chip);
    device.Set(kDrivers, values.drivers);
}

// Asks for the length first and fills the buffer when the packet fits. The whole buffer is
// returned, not just the packet, so a comparison with ExpectedPacket also catches a write behind
// the reported end. When the length is out of range the buffer comes back as Sentinel made it, and
// the caller's comparison fails too.
std::vector<uint8_t> Packet(GathLibrary& lib) {
    std::vector<uint8_t> buffer = Sentinel(kBufferSize);
    const int32_t length = lib.x.GetDataBufLen(kVideo, 0, 0);
    EXPECT_GT(length, 0);
    if (length > 0 && static_cast<size_t>(length) <= kBufferSize) {
        EXPECT_EQ(lib.x.FillDataBuf(kVideo, buffer.data(), 0, 0), 1);
    }
    return buffer;
}

class Video : public ::testing::Test {
protected:
    // The members are built before this runs, so their state can be checked here. A failed ASSERT
    // makes googletest skip the test body, which needs the host, the device key and the library.
    void SetUp() override {
        ASSERT_TRUE(host.Loaded()) << "test ZERVHOST.DLL missing";
        ASSERT_FALSE(devicePath.empty()) << "Wine built no video device map";
        ASSERT_TRUE(device.Valid());
        // Wine's own descriptions would otherwise decide the texts of every case.
        Plant(device, {});
        ASSERT_TRUE(lib.Loaded());
    }

    // The order of these members matters. The host answer is set before lib is built, and device
    // needs devicePath. Destruction runs backwards: lib goes first, then the device values are put
    // back, and the host last.
    TestHost host{1};
    std::string devicePath = WineVideoDeviceKey();
    ScopedKey device{devicePath};
    GathLibrary lib;
};

TEST_F(Video, BeforeAnyGatherThePacketHoldsSixEmptyTexts) {
    // 123 fixed bytes and one NUL for each of the six empty texts: 123 + 6 = 129.
    EXPECT_EQ(lib.x.GetDataBufLen(kVideo, 0, 0), 129);
    EXPECT_EQ(Packet(lib), ExpectedPacket(VideoPacket{}, kBufferSize));
    EXPECT_EQ(lib.x.FillDataBuf(kVideo, nullptr, 0, 0), 0) << "no buffer is no packet";
    EXPECT_EQ(host.Calls(), 0u) << "nothing is gathered at load";
}

// Memory size, adapter, chip, driver list and monitor are all planted, and none may show up in the
// packet. Init still returns 1 and the host is asked once, so a zero answer limits what is
// gathered but is no failure.
TEST_F(Video, HostAnswerZeroGivesTheDisplayFactsAndDefaultTextsOnly) {
    Plant(device, {Binary({0, 0, 0x40, 0}), WideText(u"Zerv Graphics"), WideText(u"ZG-9"), Binary(Ansi("zervvid"))});
    ScopedKey monitor(kMultifunctionMonitor, REG_OPTION_VOLATILE);
    monitor.Set("Identifier", RegValue{REG_SZ, Ansi("ZRV-1701")});
    // Takes over from the fixture's answer of 1 and starts the call count again, so the count
    // below covers this test's Init alone.
    TestHost zero(0);

    EXPECT_EQ(lib.x.Init(kVideo), 1);
    EXPECT_EQ(zero.Calls(), 1u);
    const VideoPacket expected = DefaultGather();
    EXPECT_EQ(lib.x.GetDataBufLen(kVideo, 0, 0), static_cast<int32_t>(PacketLength(expected)));
    EXPECT_EQ(Packet(lib), ExpectedPacket(expected, kBufferSize));
}

// The first text comes from the adapter value, else the chip type, else the first driver name,
// else the default. An adapter value that was read but gives no text still counts as present: the
// first text stays at the default and the chip goes to the last text. When the chip takes the
// first place, the last text stays empty. A chip that cannot be converted gives way to the driver
// list. A value over its size limit counts as missing.
TEST_F(Video, DeviceValuesChooseTheAdapterTexts) {
    // Two names and the closing NUL of the list; the cases expect the first name, zervvid, and
    // never alt.
    const RegValue drivers{REG_MULTI_SZ, Bytes{'z', 'e', 'r', 'v', 'v', 'i', 'd', 0, 'a', 'l', 't', 0, 0}};
    const std::u16string foreign = u"Zerv \u4E2D";  // no character of the ANSI code page for it
    // The longest adapter text that fits: 127 characters and a NUL are 128 UTF-16 units, or 256
    // bytes.
    const std::string longest = Repeat('A', 127);
    const struct {
        const char* what;
        DeviceValues values;
        std::string adapter;  // empty: the default text
        // Unlike adapter, an empty chip stands for an empty text in the packet, not for a default
        // to look up.
        std::string chip;
    } cases[] = {
        {"adapter and chip", {std::nullopt, WideText(u"Zerv Graphics"), WideText(u"ZG-9"), drivers}, "Zerv Graphics", "ZG-9"},
        {"adapter outside the code page", {std::nullopt, WideText(foreign), WideText(u"ZG-9"), drivers}, "", "ZG-9"},
        {"chip alone", {std::nullopt, std::nullopt, WideText(u"ZG-9"), drivers}, "ZG-9", ""},
        {"unconvertible chip alone", {std::nullopt, std::nullopt, WideText(foreign), drivers}, "zervvid", ""},
        {"driver list alone", {std::nullopt, std::nullopt, std::nullopt, drivers}, "zervvid", ""},
        {"nothing", {}, "", ""},
        {"unconvertible adapter keeps the list out", {std::nullopt, WideText(foreign), std::nullopt, drivers}, "", ""},
        {"adapter without its NUL", {std::nullopt, Binary(Utf16(u"Zerv", false)), std::nullopt, std::nullopt}, "Zerv", ""},
        {"adapter of an odd byte count", {std::nullopt, Binary({'Z', 0, 'e', 0, 'r', 0, 'v', 0, 'X'}), std::nullopt, std::nullopt}, "Zerv", ""},
        {"adapter with a NUL inside", {std::nullopt, Binary(Utf16(std::u16string(u"Ab\0Cd", 5))), std::nullopt, std::nullopt}, "Ab", ""},
        {"empty adapter value", {std::nullopt, Binary({}), WideText(u"ZG-9"), drivers}, "", "ZG-9"},
        {"127 characters and NUL fill 256 bytes", {std::nullopt, WideText(std::u16string(127, u'A')), std::nullopt, std::nullopt}, longest, ""},
        {"128 characters leave no room for the NUL", {std::nullopt, Binary(Utf16(std::u16string(128, u'A'), false)), WideText(u"ZG-9"), drivers}, "", "ZG-9"},
        {"adapter longer than 256 bytes is not read", {std::nullopt, WideText(std::u16string(200, u'A')), WideText(u"ZG-9"), drivers}, "ZG-9", ""},
        {"chip longer than 256 bytes is not read", {std::nullopt, std::nullopt, WideText(std::u16string(200, u'C')), drivers}, "zervvid", ""},
        {"driver list as plain text", {std::nullopt, std::nullopt, std::nullopt, RegValue{REG_SZ, Ansi("zervsz")}}, "zervsz", ""},
        {"driver list filling 128 bytes without NUL", {std::nullopt, std::nullopt, std::nullopt, Binary(Ansi(Repeat('d', 128), false))}, Repeat('d', 128), ""},
        {"driver list longer than 128 bytes is not read", {std::nullopt, std::nullopt, std::nullopt, Binary(Ansi(Repeat('d', 129)))}, "", ""},
    };
    // One loaded library serves all rows, so each row also checks that the texts of the row before
    // are gone.
    for (const auto& c : cases) {
        Plant(device, c.values);
        ASSERT_EQ(lib.x.Init(kVideo), 1) << c.what;
        VideoPacket expected = DefaultGather();
        if (!c.adapter.empty()) {
            expected.texts[0] = c.adapter;
        }
        expected.texts[5] = c.chip;
        EXPECT_EQ(Packet(lib), ExpectedPacket(expected, kBufferSize)) << c.what;
    }
}

// The first gather fills both adapter texts and the second finds no values. The texts must fall
// back to the defaults, unlike the memory size, which keeps its last reading.
TEST_F(Video, TextsStartFromTheDefaultsAtEveryGather) {
    Plant(device, {std::nullopt, WideText(u"Zerv Graphics"), WideText(u"ZG-9"), std::nullopt});
    ASSERT_EQ(lib.x.Init(kVideo), 1);
    Plant(device, {});
    ASSERT_EQ(lib.x.Init(kVideo), 1);
    EXPECT_EQ(Packet(lib), ExpectedPacket(DefaultGather(), kBufferSize));
}

// The length decides: four bytes count as binary and as a double word. The rows depend on their
// order, since the library stays loaded. The second row stores 78 56 34 12, which reads as
// 0x12345678, and the next four rows expect that number to survive an unreadable value. The last
// row shows that a stored zero is a reading and replaces it.
TEST_F(Video, MemorySizeTakesOnlyAFourByteValue) {
    const struct {
        const char* what;
        std::optional<RegValue> value;
        uint32_t memory;
    } cases[] = {
        {"binary", Binary({0x00, 0x00, 0x80, 0x00}), 0x00800000},
        {"double word", RegValue{REG_DWORD, {0x78, 0x56, 0x34, 0x12}}, 0x12345678},
        // A value that cannot be read keeps the size of the gather before.
        {"missing", std::nullopt, 0x12345678},
        {"two bytes", Binary({0xFF, 0xFF}), 0x12345678},
        {"eight bytes", Binary({1, 2, 3, 4, 5, 6, 7, 8}), 0x12345678},
        {"empty", Binary({}), 0x12345678},
        {"zero", Binary({0, 0, 0, 0}), 0},
    };
    for (const auto& c : cases) {
        // The 64-bit size is left out and so removed; otherwise it could override the value under
        // test.
        Plant(device, {c.value, std::nullopt, std::nullopt, std::nullopt});
        ASSERT_EQ(lib.x.Init(kVideo), 1) << c.what;
        VideoPacket expected = DefaultGather();
        expected.memorySize = c.memory;
        EXPECT_EQ(Packet(lib), ExpectedPacket(expected, kBufferSize)) << c.what;
    }
}

// The 64-bit size counts only where it says more than the 4-byte one; the packet's word then holds
// the largest size it can.
TEST_F(Video, SixtyFourBitMemorySizeSaturatesThePacketWord) {
    constexpr uint64_t kGB = 1ull << 30;
    // 6 GB cut to 32 bits leaves 2 GB, and 4 GB leaves 0, hence the wrapped values. The 3 GB row
    // follows a packet of 0xFFFFFFFF and still expects 0xC0000000, so a size kept from an earlier
    // gather takes no part in the comparison. The text row is 7 digits and a NUL, exactly 8 bytes,
    // so its type alone rules it out. The last row relies on the 0x00400000 of the row before it.
    const struct {
        const char* what;
        std::optional<RegValue> memory, wide;
        uint32_t packet;
    } cases[] = {
        {"6 GB beside a wrapped 2 GB", Binary(Little(2 * kGB, 4)), RegValue{REG_QWORD, Little(6 * kGB, 8)}, 0xFFFFFFFFu},
        {"6 GB beside a clamped word", Binary(Little(0xFFFFFFFFu, 4)), RegValue{REG_QWORD, Little(6 * kGB, 8)}, 0xFFFFFFFFu},
        {"exactly 4 GB beside a wrapped 0", Binary(Little(0, 4)), RegValue{REG_QWORD, Little(4 * kGB, 8)}, 0xFFFFFFFFu},
        {"3 GB with no 4-byte size", std::nullopt, RegValue{REG_QWORD, Little(3 * kGB, 8)}, 0xC0000000u},
        {"6 GB as binary", std::nullopt, Binary(Little(6 * kGB, 8)), 0xFFFFFFFFu},
        {"smaller than the 4-byte size", Binary(Little(0x10000000, 4)), RegValue{REG_QWORD, Little(0x08000000, 8)}, 0x10000000u},
        {"equal to the 4-byte size", Binary(Little(0x10000000, 4)), RegValue{REG_QWORD, Little(0x10000000, 8)}, 0x10000000u},
        {"four bytes are no 64-bit size", Binary(Little(0x00800000, 4)), RegValue{REG_QWORD, Little(0xFFFFFFFFu, 4)}, 0x00800000u},
        {"nine bytes are no 64-bit size", Binary(Little(0x00800000, 4)), Binary(Little(6 * kGB, 9)), 0x00800000u},
        {"text is no size", Binary(Little(0x00800000, 4)), RegValue{REG_SZ, Ansi("6442450")}, 0x00800000u},
        {"absent: as before", Binary(Little(0x00400000, 4)), std::nullopt, 0x00400000u},
        {"neither: the gather before", std::nullopt, std::nullopt, 0x00400000u},
    };
    for (const auto& c : cases) {
        Plant(device, {c.memory, std::nullopt, std::nullopt, std::nullopt, c.wide});
        ASSERT_EQ(lib.x.Init(kVideo), 1) << c.what;
        VideoPacket expected = DefaultGather();
        expected.memorySize = c.packet;
        EXPECT_EQ(Packet(lib), ExpectedPacket(expected, kBufferSize)) << c.what;
    }
}

// The choice falls on the key, not on the value: a multifunction key that opens without an
// Identifier gives the default text, even when the EISA key has one. The limit is 128 bytes with
// or without a NUL, so 128 characters alone are read, and the same text with its NUL, 129 bytes,
// is not.
TEST_F(Video, MonitorIdentifierComesFromTheFirstMonitorKeyThatOpens) {
    const struct {
        const char* what;
        std::optional<RegValue> multifunction;  // the key is made only when set
        bool multifunctionKey;
        std::optional<RegValue> eisa;
        bool eisaKey;
        std::string monitor;  // empty: the default text
    } cases[] = {
        {"multifunction", RegValue{REG_SZ, Ansi("ZRV-1701")}, true, std::nullopt, false, "ZRV-1701"},
        {"eisa", std::nullopt, false, RegValue{REG_SZ, Ansi("ZRV-EISA")}, true, "ZRV-EISA"},
        {"both", RegValue{REG_SZ, Ansi("ZRV-1701")}, true, RegValue{REG_SZ, Ansi("ZRV-EISA")}, true, "ZRV-1701"},
        {"first key without identifier", std::nullopt, true, RegValue{REG_SZ, Ansi("ZRV-EISA")}, true, ""},
        {"no key", std::nullopt, false, std::nullopt, false, ""},
        {"128 bytes without NUL", Binary(Ansi(Repeat('M', 128), false)), true, std::nullopt, false, Repeat('M', 128)},
        {"longer than 128 bytes", RegValue{REG_SZ, Ansi(Repeat('M', 128))}, true, std::nullopt, false, ""},
    };
    for (const auto& c : cases) {
        // Optional because a ScopedKey creates its key on construction and cannot be copied;
        // emplace builds it in place. Both end with each pass, so the next row starts without
        // them. eisa is destroyed first, before multifunction removes any parent it created for
        // both.
        std::optional<ScopedKey> multifunction, eisa;
        if (c.multifunctionKey) {
            multifunction.emplace(kMultifunctionMonitor, REG_OPTION_VOLATILE);
            ASSERT_TRUE(multifunction->Valid()) << c.what;
            // An empty optional leaves the key in place without an Identifier, which the fourth
            // row needs.
            multifunction->Set("Identifier", c.multifunction);
        }
        if (c.eisaKey) {
            eisa.emplace(kEisaMonitor, REG_OPTION_VOLATILE);
            ASSERT_TRUE(eisa->Valid()) << c.what;
            eisa->Set("Identifier", c.eisa);
        }
        ASSERT_EQ(lib.x.Init(kVideo), 1) << c.what;
        VideoPacket expected = DefaultGather();
        if (!c.monitor.empty()) {
            expected.texts[1] = c.monitor;
        }
        EXPECT_EQ(Packet(lib), ExpectedPacket(expected, kBufferSize)) << c.what;
    }
}

// Each call returns 1 whether or not it gathers, so the host's call count is the measure. It goes
// from 0 to 1 at the first DMIInit with the bit, stays at 1 when DMIInit comes again with every
// bit set, and reaches 3 after two calls of Init.
TEST_F(Video, InitGathersEveryTimeDmiInitOnlyOnItsBitUntilAGatherSucceeds) {
    EXPECT_EQ(lib.x.Update(kVideo, 0, 0), 1);
    EXPECT_EQ(lib.x.DMIInit(kVideo, 0xFFFFFF7F), 1);
    EXPECT_EQ(host.Calls(), 0u) << "neither Update nor DMIInit without bit 0x0080 gathers";
    EXPECT_EQ(lib.x.DMIInit(kVideo, 0x0080), 1);
    EXPECT_EQ(host.Calls(), 1u);
    EXPECT_EQ(Packet(lib), ExpectedPacket(DefaultGather(), kBufferSize));
    EXPECT_EQ(lib.x.DMIInit(kVideo, 0xFFFFFFFF), 1);
    EXPECT_EQ(host.Calls(), 1u) << "gathered already";
    EXPECT_EQ(lib.x.Init(kVideo), 1);
    EXPECT_EQ(lib.x.Init(kVideo), 1);
    EXPECT_EQ(host.Calls(), 3u);
}

TEST_F(Video, FlagWordGetsBit0080ForEvent20OrOnceARefreshWasAsked) {
    // 19 and 21 are the neighbours of the one event that sets the bit.
    for (uint32_t event : {0u, 2u, 7u, 19u, 21u, 0xFFFFFFFFu}) {
        uint32_t flags = 0x80000001;
        EXPECT_EQ(lib.x.FlagDMIInits(kVideo, event, 0, &flags), 1);
        EXPECT_EQ(flags, 0x80000001u) << event;
    }
    uint32_t flags = 0x80000001;
    EXPECT_EQ(lib.x.FlagDMIInits(kVideo, 20, 0, &flags), 1);
    // The bit is added to what the word held: 0x80000001 with 0x0080 is 0x80000081.
    EXPECT_EQ(flags, 0x80000081u);
    for (uint32_t event : {2u, 7u, 20u, 25u}) {
        uint32_t word = 0;
        EXPECT_EQ(lib.x.FlagDMIUpdates(kVideo, event, 0, &word), 1);
        EXPECT_EQ(word, 0u) << "the video gatherer takes no part in updates";
    }
    // Has to come after the checks above, because from here on every event tried sets the bit. The
    // request is not used up by the first call: all four events in the loop still see it.
    lib.x.FlagDMIRefresh(0);
    for (uint32_t event : {0u, 2u, 20u, 0xFFFFFFFFu}) {
        uint32_t word = 0x0100;
        EXPECT_EQ(lib.x.FlagDMIInits(kVideo, event, 0, &word), 1);
        EXPECT_EQ(word, 0x0180u) << event;
    }
    // Event 20 after a refresh would set the bit, so this call has something to write and nowhere
    // to put it; it must still return 1.
    EXPECT_EQ(lib.x.FlagDMIInits(kVideo, 20, 0, nullptr), 1);
}

}  // namespace
