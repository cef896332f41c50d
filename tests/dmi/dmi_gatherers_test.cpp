// Every publishing gatherer through the exports: the whole bag file after each round of
// SING_FillDMIInfo calls, against a file built from the expected records written in the expected order.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bagfile/bag_file.h"
#include "dmi_test_support.h"
#include "gath_library.h"
#include "parameters_key.h"

namespace {

constexpr uint32_t kKeyboard = 0, kVideo = 1, kPorts = 2, kMouse = 3, kPrinter = 4;

using Writes = std::vector<std::pair<uint32_t, Bytes>>;

std::vector<uint8_t> Packet(GathLibrary& lib, uint32_t index) {
    const int32_t length = lib.x.GetDataBufLen(index, 0, 0);
    std::vector<uint8_t> buffer(length > 0 ? static_cast<size_t>(length) : 0);
    if (!buffer.empty()) {
        lib.x.FillDataBuf(index, buffer.data(), 0, 0);
    }
    return buffer;
}

std::string Description(uint32_t id) {
    HMODULE text = LoadLibraryExA((TestDirectory() + "ZERVTEXT.DLL").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    char buffer[256] = {};
    const int n = text ? LoadStringA(text, id, buffer, sizeof buffer) : 0;
    if (text) {
        FreeLibrary(text);
    }
    return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

// The facts each gatherer left, read from its own packet.
struct Facts {
    uint32_t memorySize = 0, colorCount = 0;
    int32_t horizontal = 0, vertical = 0;
    uint32_t numSer = 0, numPar = 0, serMask = 0, parMask = 0;
    uint32_t mouseType = 0, mousePort = 0, word3 = 0;
};

Facts Read(GathLibrary& lib) {
    Facts f;
    const std::vector<uint8_t> video = Packet(lib, kVideo);
    if (video.size() >= 44) {
        f.memorySize = Read32(video, 16);
        f.colorCount = Read32(video, 28);
        f.horizontal = static_cast<int32_t>(Read32(video, 32));
        f.vertical = static_cast<int32_t>(Read32(video, 40));
    }
    const std::vector<uint8_t> ports = Packet(lib, kPorts);
    if (ports.size() >= 296) {
        f.numSer = Read16(ports, 12);
        f.serMask = Read16(ports, 16);
        f.numPar = Read16(ports, 284);
        f.parMask = Read16(ports, 288);
    }
    const std::vector<uint8_t> mouse = Packet(lib, kMouse);
    if (mouse.size() >= 18) {
        f.mouseType = Read16(mouse, 12);
        f.mousePort = Read16(mouse, 14);
        f.word3 = Read16(mouse, 16);
    }
    return f;
}

Writes KeyboardWrites(uint32_t descriptionId) {
    const std::string d = Description(descriptionId);
    return {{0x001D0001, GroupRecord(0x001D0001, 0xFFFFFFFF,
                                     {StrAttr(1, d), StrAttr(2, d), IntAttr(3, -1), IntAttr(4, -1), IntAttr(5, -1)})}};
}

int32_t Bits(uint32_t colors) {
    int32_t bits = 0;
    for (uint64_t c = colors; c > 1; c >>= 1) {
        ++bits;
    }
    return bits;
}

Writes VideoWrites(const Facts& f) {
    return {{0x0014FFFF, IndexRecord(1, 1, {{1, 1, 0xFFFF, 0xFFFF}})},
            {0x00140001,
             GroupRecord(0x00140001, 0xFFFFFFFF,
                         {IntAttr(1, 1), IntAttr(2, 7), IntAttr(3, 0xFFFF), IntAttr(4, -1), IntAttr(5, -1),
                          IntAttr(6, -1), IntAttr(7, static_cast<int32_t>(f.memorySize >> 10)), IntAttr(8, -1),
                          IntAttr(9, -1), IntAttr(10, f.vertical), IntAttr(11, f.horizontal), IntAttr(13, 0),
                          IntAttr(12, Bits(f.colorCount)), IntAttr(14, 0), IntAttr(15, -1), IntAttr(16, -1),
                          IntAttr(17, -1)})}};
}

// again: the class's index already lists every port, so each registration rewrites it unchanged.
void AddPorts(Writes& w, uint16_t groupClass, uint32_t count, uint32_t mask, const char* prefix, bool again) {
    std::vector<IndexEntry> entries;
    for (uint32_t n = 1; n <= count; ++n) {
        entries.push_back({static_cast<uint16_t>(n), static_cast<uint16_t>(n), static_cast<uint16_t>(n == count ? 0xFFFF : n + 1),
                           static_cast<uint16_t>(n == 1 ? 0xFFFF : n - 1)});
    }
    const uint32_t base = static_cast<uint32_t>(groupClass) << 16;
    for (uint32_t n = 1; n <= count; ++n) {
        const std::string name = n <= 16 && (mask >> (n - 1) & 1) ? prefix + std::to_string(n) : "";
        std::vector<Bytes> a = {IntAttr(1, static_cast<int32_t>(n)), Int64Attr(2, ~0ull), IntAttr(3, -1),
                                StrAttr(4, name),  IntAttr(5, -1), IntAttr(6, -1), IntAttr(7, -1), IntAttr(8, -1)};
        if (groupClass == 11) {
            a.push_back(IntAttr(9, -1));
        }
        std::vector<IndexEntry> listed(entries.begin(), entries.begin() + (again ? count : n));
        listed.back().next = 0xFFFF;
        w.push_back({base | 0xFFFF, IndexRecord(1, listed.back().keyValue, listed)});
        w.push_back({base | n, GroupRecord(base | n, 0xFFFFFFFF, a)});
    }
}

Writes PortWrites(const Facts& f, bool again = false) {
    Writes w;
    AddPorts(w, 11, f.numPar, f.parMask, "LPT", again);
    AddPorts(w, 12, f.numSer, f.serMask, "COM", again);
    return w;
}

Writes MouseWrites(const Facts& f) {
    static const int32_t kTypes[] = {2, 7, 3, 1, 4, 1};
    const int32_t type = f.mouseType < 6 ? kTypes[f.mouseType] : 2;
    const std::string port = f.mouseType == 2 ? "COM" + std::to_string(f.mousePort) : "";
    return {{0x001C0001, GroupRecord(0x001C0001, 0xFFFFFFFF,
                                     {IntAttr(1, type), IntAttr(2, -1), IntAttr(3, static_cast<int32_t>(f.word3)),
                                      StrAttr(4, port), StrAttr(5, ""), StrAttr(6, ""), IntAttr(7, -1),
                                      IntAttr(8, -1)})}};
}

// The expected file: each SING_FillDMIInfo call opens the bag afresh (which compacts it) and then
// makes its writes, so each call is one session of a store of the test's own.
class ExpectedBag {
public:
    explicit ExpectedBag(const std::string& path) : path_(path) {}
    void Session(const Writes& writes) {
        BagFile store(path_.c_str(), 0, 0x444D4931, 20, 0xFFFFFFFF, 0, 1);
        for (const auto& w : writes) {
            ASSERT_EQ(store.Write(w.first, w.second.data(), static_cast<uint32_t>(w.second.size())), 1);
        }
    }
    Bytes bytes() const { return ReadAll(path_); }

private:
    std::string path_;
};

class Gatherers : public ::testing::Test {
protected:
    void SetUp() override {
        parameters.Path(dir.path());
        bag = dir.Path("ZERVDMI.BAG");
    }
    void TearDown() override {
        ExpectSoundContents(bag);
        ExpectSoundContents(expectedPath());
    }
    std::string expectedPath() const { return dir.Path("expected.bag"); }

    // Gathers everything once: the video at Init, the others at Update.
    static void GatherAll(GathLibrary& lib) {
        ASSERT_EQ(lib.x.Init(kVideo), 1);
        for (uint32_t i : {kKeyboard, kPorts, kMouse}) {
            ASSERT_EQ(lib.x.Update(i, 0, 0), 1);
        }
    }

    TempDir dir;
    ParametersKey parameters;
    std::string bag;
};

void Script(FakeSinfState& s, uint16_t serialPorts) {
    s.keyboard.record[2] = 4;  // translated to the enhanced keyboard, 0xAB83
    s.serialCount = serialPorts;
    s.mouse.record[2] = 2;  // on a serial port
    s.mouse.record[4] = 3;
    s.mouse.record[6] = 0x34;
    s.mouse.record[7] = 0x12;
}

TEST_F(Gatherers, EventFilterOfEachGatherer) {
    GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) { Script(s, 2); });
    ASSERT_TRUE(lib.Loaded());
    GatherAll(lib);
    const Facts f = Read(lib);
    ASSERT_EQ(f.mouseType, 2u);
    ASSERT_EQ(f.numSer, 2u);
    ASSERT_GT(f.horizontal, 0);
    ExpectedBag expected(expectedPath());

    // Event 1: all but the video.
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(lib.x.FillDMIInfo(i, 1, 0, 0), 1) << i;
    }
    expected.Session(KeyboardWrites(3002));
    expected.Session({});
    expected.Session(PortWrites(f));
    expected.Session(MouseWrites(f));
    expected.Session({});
    EXPECT_EQ(ReadAll(bag), expected.bytes());

    // Event 20 without a refresh: the video only.
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(lib.x.FillDMIInfo(i, 20, 0, 0), 1) << i;
    }
    expected.Session({});
    expected.Session(VideoWrites(f));
    expected.Session({});
    expected.Session({});
    expected.Session({});
    EXPECT_EQ(ReadAll(bag), expected.bytes());
}

TEST_F(Gatherers, AfterARefreshEveryEventPublishesAgainInPlace) {
    GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) { Script(s, 3); });
    ASSERT_TRUE(lib.Loaded());
    GatherAll(lib);
    const Facts f = Read(lib);
    lib.x.FlagDMIRefresh(0);
    ExpectedBag expected(expectedPath());
    for (int round = 0; round < 2; ++round) {
        for (uint32_t i = 0; i < 5; ++i) {
            EXPECT_EQ(lib.x.FillDMIInfo(i, 7, 0, 0), 1) << i;
        }
        expected.Session(KeyboardWrites(3002));
        expected.Session(VideoWrites(f));
        expected.Session(PortWrites(f, round == 1));
        expected.Session(MouseWrites(f));
        expected.Session({});
        EXPECT_EQ(ReadAll(bag), expected.bytes()) << "round " << round;
    }
}

TEST_F(Gatherers, PortGroupsFollowTheReportedCounts) {
    // Without serial ports from the library only the parallel ports are written; before any gather
    // nothing at all.
    GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) { Script(s, 0); });
    ASSERT_TRUE(lib.Loaded());
    EXPECT_EQ(lib.x.FillDMIInfo(kPorts, 1, 0, 0), 1);
    ExpectedBag expected(expectedPath());
    expected.Session({});
    EXPECT_EQ(ReadAll(bag), expected.bytes());
    ASSERT_EQ(lib.x.Update(kPorts, 0, 0), 1);
    const Facts f = Read(lib);
    EXPECT_EQ(f.numSer, 0u);
    EXPECT_EQ(lib.x.FillDMIInfo(kPorts, 1, 0, 0), 1);
    expected.Session(PortWrites(f));
    EXPECT_EQ(ReadAll(bag), expected.bytes()) << f.numPar << " parallel ports";
}

TEST_F(Gatherers, NoGathererStillOpensAndClosesTheBag) {
    GathLibrary lib;
    ASSERT_TRUE(lib.Loaded());
    EXPECT_EQ(lib.x.FillDMIInfo(kPrinter + 3, 1, 0, 0), 0);
    ExpectedBag expected(expectedPath());
    expected.Session({});
    EXPECT_EQ(ReadAll(bag), expected.bytes());
    // Closed again: the file can be opened without sharing.
    HANDLE h = CreateFileA(bag.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
    }
}

}  // namespace
