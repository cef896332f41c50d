// The port gatherer through the exports, in the port world that run_ports_test.sh builds for it.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>

#include "gath_library.h"
#include "port_packet.h"

namespace {

constexpr uint32_t kPorts = 2;
constexpr uint32_t kPtySpeed = 19200;  // the speed run_ports_test.sh gives COM3's pty

std::vector<uint8_t> Fill(GathLibrary& lib) {
    std::vector<uint8_t> buffer = Sentinel(kPortHostBuffer);
    EXPECT_EQ(lib.x.FillDataBuf(kPorts, buffer.data(), 0, 0), 1);
    return buffer;
}

// What a gather finds in the world as run_ports_test.sh builds it, with nothing else holding a port.
PortFacts World(uint16_t serialCount) {
    PortFacts f;
    f.length = kPortPacketLength;
    f.numPhySer = serialCount;
    f.serFound = 4;
    f.serPresent = 0x000F;  // COM1..COM4 all configured
    f.serAvail = 0x0005;    // COM1 (plain file) and COM3 (pty); COM2 refuses, COM4 cannot be opened
    f.baud[2] = kPtySpeed;  // COM1 opens but has no comm state: 0
    f.numPhyPar = 255;      // no driver answers in this prefix
    f.parFound = 4;
    f.parPresent = 0x8406;  // LPT2, LPT3, LPT11, LPT16
    f.parAvail = 0x8002;    // LPT2, LPT16 (plain files); LPT3 and LPT11 are directories
    return f;
}

std::string WorldPath(const char* name) {
    const char* world = std::getenv("ZERV_PORTS_WORLD");
    return world ? std::string(world) + "\\" + name : std::string();
}

bool InWorld() { return std::getenv("ZERV_PORTS_WORLD") != nullptr; }

// A file in the test's own directory, removed again at the end of the test.
class ScratchFile {
public:
    explicit ScratchFile(std::string path) : path_(std::move(path)) {
        HANDLE h = CreateFileA(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << path_;
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
    }
    ~ScratchFile() { DeleteFileA(path_.c_str()); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

private:
    std::string path_;
};

HANDLE OpenExclusive(const char* path) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

class Ports : public ::testing::Test {
protected:
    void SetUp() override {
        if (!InWorld()) {
            GTEST_SKIP() << "needs the port world of run_ports_test.sh";
        }
    }
};

TEST_F(Ports, BeforeAnyGatherThePacketIsEmpty) {
    GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) { s.serialCount = 2; });
    ASSERT_TRUE(lib.Loaded());
    EXPECT_EQ(lib.x.GetUniquePacketID(kPorts), 0x1020304Au);
    EXPECT_EQ(lib.x.Init(kPorts), 1);
    EXPECT_EQ(lib.x.GetDataBufLen(kPorts, 0, 0), 0) << "Init does not gather";
    EXPECT_EQ(Fill(lib), ExpectedPortPacket(PortFacts{}));
    EXPECT_EQ(lib.sinf->serialCalls, 0u);
}

TEST_F(Ports, GatherReportsEveryPortOfTheWorld) {
    GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) { s.serialCount = 2; });
    ASSERT_TRUE(lib.Loaded());
    ASSERT_EQ(lib.x.Update(kPorts, 0, 0), 1);
    EXPECT_EQ(lib.x.GetDataBufLen(kPorts, 0, 0), 296);
    EXPECT_EQ(Fill(lib), ExpectedPortPacket(World(2)));
    EXPECT_EQ(lib.sinf->serialCalls, 1u);
    EXPECT_EQ(lib.sinf->serialCellIn, 2u) << "the size cell holds the count's size";
    // A second gather starts from scratch rather than adding to the first.
    ASSERT_EQ(lib.x.Update(kPorts, 0, 0), 1);
    EXPECT_EQ(Fill(lib), ExpectedPortPacket(World(2)));
}

// LPT10..LPT16 are no reserved names: opened bare they would be files of the current directory. A file
// "LPT11" there must not stand in for the port (a directory that refuses), nor a file "LPT12" for a port
// that is not configured, nor COM1's name for a file.
TEST_F(Ports, ParallelPortsAreOpenedAsDevicesNotAsFilesOfTheCurrentDirectory) {
    char directory[MAX_PATH];
    const DWORD n = GetCurrentDirectoryA(sizeof directory, directory);
    ASSERT_GT(n, 0u);
    ASSERT_LT(n, sizeof directory);
    const std::string here(directory);
    ScratchFile lpt11(here + "\\LPT11");
    ScratchFile lpt12(here + "\\LPT12");
    ScratchFile lpt16(here + "\\LPT16");
    GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) { s.serialCount = 1; });
    ASSERT_TRUE(lib.Loaded());
    ASSERT_EQ(lib.x.Update(kPorts, 0, 0), 1);
    EXPECT_EQ(Fill(lib), ExpectedPortPacket(World(1)));
}

// Wine does not refuse a second open of a pty or directory port, but a port backed by a plain file is
// shared like a file: held without sharing, it refuses the gatherer with a sharing violation.
TEST_F(Ports, APortHeldWithoutSharingIsPresentButNotAvailable) {
    GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) { s.serialCount = 2; });
    ASSERT_TRUE(lib.Loaded());
    HANDLE com1 = OpenExclusive("\\\\.\\COM1");
    ASSERT_NE(com1, INVALID_HANDLE_VALUE);
    HANDLE lpt16 = OpenExclusive("\\\\.\\LPT16");
    ASSERT_NE(lpt16, INVALID_HANDLE_VALUE);
    ASSERT_EQ(lib.x.Update(kPorts, 0, 0), 1);
    CloseHandle(com1);
    CloseHandle(lpt16);
    PortFacts held = World(2);
    held.serAvail = 0x0004;
    held.parAvail = 0x0002;
    EXPECT_EQ(Fill(lib), ExpectedPortPacket(held));
    // The gatherer's own opens are closed again: the next gather finds both ports free.
    ASSERT_EQ(lib.x.Update(kPorts, 0, 0), 1);
    EXPECT_EQ(Fill(lib), ExpectedPortPacket(World(2)));
    for (const char* port : {"\\\\.\\COM1", "\\\\.\\LPT2", "\\\\.\\LPT16"}) {
        HANDLE again = OpenExclusive(port);
        EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the gatherer left " << port << " open";
        if (again != INVALID_HANDLE_VALUE) {
            CloseHandle(again);
        }
    }
}

// Without a working serial count the gather stops at once: counts read 0, while the masks, the baud
// rates and the length of an earlier gather stay.
TEST_F(Ports, WithoutTheSerialCountTheGatherStopsEarly) {
    for (SinfVariant variant : {SinfVariant::Absent, SinfVariant::Minimal, SinfVariant::Full}) {
        GathLibrary lib(variant, [](FakeSinfState& s) { s.serialResult = 0; s.serialCount = 7; });
        ASSERT_TRUE(lib.Loaded());
        ASSERT_EQ(lib.x.Update(kPorts, 0, 0), 1);
        EXPECT_EQ(lib.x.GetDataBufLen(kPorts, 0, 0), 0) << static_cast<int>(variant);
        EXPECT_EQ(Fill(lib), ExpectedPortPacket(PortFacts{})) << static_cast<int>(variant);
    }
    GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) { s.serialCount = 3; });
    ASSERT_TRUE(lib.Loaded());
    ASSERT_EQ(lib.x.Update(kPorts, 0, 0), 1);
    lib.sinf->serialResult = 0;
    ASSERT_EQ(lib.x.Update(kPorts, 0, 0), 1);
    PortFacts stale = World(0);
    stale.serFound = 0;
    stale.numPhyPar = 0;
    stale.parFound = 0;
    EXPECT_EQ(Fill(lib), ExpectedPortPacket(stale));
}

TEST_F(Ports, EveryWayOfGatheringGathers) {
    struct Case {
        const char* name;
        void (*gather)(GathLibrary&);
        bool gathers;
    };
    const Case cases[] = {
        {"Update", [](GathLibrary& l) { EXPECT_EQ(l.x.Update(kPorts, 0, 0), 1); }, true},
        {"UpdateSelected", [](GathLibrary& l) { EXPECT_EQ(l.x.Update(kPorts, 1, 9), 1); }, true},
        {"DMIUpdate with the bit", [](GathLibrary& l) { EXPECT_EQ(l.x.DMIUpdate(kPorts, 0x1000), 1); }, true},
        {"DMIUpdate with other bits",
         [](GathLibrary& l) { EXPECT_EQ(l.x.DMIUpdate(kPorts, 0xFFFFEFFF), 1); }, false},
        {"Init", [](GathLibrary& l) { EXPECT_EQ(l.x.Init(kPorts), 1); }, false},
    };
    for (const Case& c : cases) {
        GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) { s.serialCount = 2; });
        ASSERT_TRUE(lib.Loaded());
        c.gather(lib);
        EXPECT_EQ(Fill(lib), c.gathers ? ExpectedPortPacket(World(2)) : ExpectedPortPacket(PortFacts{})) << c.name;
    }
}

TEST_F(Ports, ANullHostBufferIsRefused) {
    GathLibrary lib(SinfVariant::Full);
    ASSERT_TRUE(lib.Loaded());
    ASSERT_EQ(lib.x.Update(kPorts, 0, 0), 1);
    EXPECT_EQ(lib.x.FillDataBuf(kPorts, nullptr, 0, 0), 0);
}

// The driver path: run_ports_test.sh links \\.\ZERVDRV to the file "driver" of the world. A plain file
// opens but answers no control code, which is what a device that is not the driver does; the holder's
// handle shows in the sharing of that file, which the holder opens without sharing.
class Driver : public Ports {
protected:
    void SetUp() override {
        Ports::SetUp();
        if (!IsSkipped()) {
            path = WorldPath("driver");
            DeleteFileA(path.c_str());
        }
    }
    void TearDown() override {
        if (!path.empty()) {
            DeleteFileA(path.c_str());
        }
    }
    // Whether the test could open the stand-in itself, i.e. no one else holds it.
    static bool Free() {
        HANDLE h = OpenExclusive("\\\\.\\ZERVDRV");
        if (h == INVALID_HANDLE_VALUE) {
            return false;
        }
        CloseHandle(h);
        return true;
    }
    std::string path;
};

TEST_F(Driver, AbsentDriverGives255OnEveryGatherAndIsNotOpenedAgain) {
    GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) { s.serialCount = 2; });
    ASSERT_TRUE(lib.Loaded());
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(lib.x.Update(kPorts, 0, 0), 1);
        EXPECT_EQ(Fill(lib), ExpectedPortPacket(World(2))) << "gather " << i;
    }
    // Once the open has failed it is not tried again, even when the device turns up.
    ScratchFile appears(path);
    ASSERT_TRUE(Free());
    ASSERT_EQ(lib.x.Update(kPorts, 0, 0), 1);
    EXPECT_EQ(Fill(lib), ExpectedPortPacket(World(2)));
    EXPECT_TRUE(Free()) << "the device was opened after a failed open";
}

TEST_F(Driver, DeviceIsOpenedAtTheFirstGatherAndHeldUntilUnload) {
    ScratchFile device(path);
    GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) { s.serialCount = 2; });
    ASSERT_TRUE(lib.Loaded());
    EXPECT_TRUE(Free()) << "nothing is opened at load";
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(lib.x.Update(kPorts, 0, 0), 1);
        EXPECT_EQ(Fill(lib), ExpectedPortPacket(World(2))) << "a refused query gives 255, gather " << i;
        EXPECT_FALSE(Free()) << "the handle is kept between gathers, gather " << i;
    }
    lib.Unload();
    EXPECT_TRUE(Free()) << "the handle is closed at unload";
}

}  // namespace
