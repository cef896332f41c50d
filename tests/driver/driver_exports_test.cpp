// The port gatherer's driver path through the library's exports, with zervdrv.sys answering.
#include <gtest/gtest.h>

#include <string>

#include "bagfile/bag_file.h"
#include "driver_control.h"
#include "gath_library.h"
#include "port_packet.h"

namespace {

constexpr uint32_t kPorts = 2;
constexpr uint16_t kSerialCount = 2;

// The prefix's own COM1..COM4 and LPT1..LPT16 as a client sees them: listed in the DOS device table is
// present, opened is available (anything refusing the open counts as present only).
PortFacts ProbedPorts() {
    PortFacts f;
    auto probe = [](const std::string& name, uint32_t* baud) {
        char target[512];
        if (QueryDosDeviceA(name.c_str(), target, sizeof target) == 0) return 0;
        HANDLE h = CreateFileA(("\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 1;
        DCB state = {};
        state.DCBlength = sizeof state;
        if (baud && GetCommState(h, &state)) *baud = state.BaudRate;
        CloseHandle(h);
        return 2;
    };
    for (int i = 0; i < 4; ++i) {
        int state = probe("COM" + std::to_string(i + 1), &f.baud[i]);
        if (state > 0) ++f.serFound, f.serPresent |= static_cast<uint16_t>(1u << i);
        if (state > 1) f.serAvail |= static_cast<uint16_t>(1u << i);
    }
    for (int j = 0; j < 16; ++j) {
        int state = probe("LPT" + std::to_string(j + 1), nullptr);
        if (state > 0) ++f.parFound, f.parPresent |= static_cast<uint16_t>(1u << j);
        if (state > 1) f.parAvail |= static_cast<uint16_t>(1u << j);
    }
    return f;
}

// The bytes a fill after a complete gather writes: the probed ports, the serial count the library was
// scripted with and the parallel count the driver reported.
std::vector<uint8_t> Expected(PortFacts f, uint16_t numPhyParPorts) {
    f.length = kPortPacketLength;
    f.numPhySer = kSerialCount;
    f.numPhyPar = numPhyParPorts;
    return ExpectedPortPacket(f);
}

std::vector<uint8_t> Fill(GathLibrary& lib) {
    std::vector<uint8_t> buffer = Sentinel(kPortHostBuffer);
    EXPECT_EQ(lib.x.FillDataBuf(kPorts, buffer.data(), 0, 0), 1);
    return buffer;
}

void ScriptSerialCount(FakeSinfState& s) { s.serialCount = kSerialCount; }

class DriverExports : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(DriverRunning()) << "the zerv_driver fixture starts the driver";
        ASSERT_TRUE(client.Open()) << "open failed, error " << client.OpenError();
        ports = ProbedPorts();
    }

    DriverClient client;
    ScopedValue portCount{kServiceKey, "PortCount"};
    PortFacts ports;
};

TEST_F(DriverExports, TheDriverCountIsThePacketsParallelPortCount) {
    // One driver, never restarted: each load asks it afresh and gets the count of that moment.
    for (DWORD count : {0u, 1u, 3u, 16u, 254u, 255u}) {
        SCOPED_TRACE(count);
        ASSERT_TRUE(portCount.SetDword(count));
        GathLibrary lib(SinfVariant::Full, ScriptSerialCount);
        ASSERT_TRUE(lib.Loaded());
        ASSERT_EQ(lib.x.Update(kPorts, 0, 0), 1);
        EXPECT_EQ(lib.x.GetDataBufLen(kPorts, 0, 0), static_cast<int32_t>(kPortPacketLength));
        EXPECT_EQ(Fill(lib), Expected(ports, static_cast<uint16_t>(count)));
    }
}

TEST_F(DriverExports, OneOpenAndOneQueryPerLoadWhateverTheGathers) {
    for (int load = 0; load < 2; ++load) {
        SCOPED_TRACE(load);
        ASSERT_TRUE(portCount.SetDword(5));
        const DriverClient::Counters before = client.Count();
        GathLibrary lib(SinfVariant::Full, ScriptSerialCount);
        ASSERT_TRUE(lib.Loaded());
        EXPECT_EQ(client.Count().creates, before.creates) << "nothing is opened at load";

        ASSERT_EQ(lib.x.Update(kPorts, 0, 0), 1);
        EXPECT_EQ(Fill(lib), Expected(ports, 5));
        // The query is done: later gathers, by any road, report the first answer without asking again,
        // even though the driver would now say otherwise.
        ASSERT_TRUE(portCount.SetDword(7));
        ASSERT_EQ(lib.x.Update(kPorts, 0, 0), 1);
        ASSERT_EQ(lib.x.DMIUpdate(kPorts, 0x1000), 1);
        ASSERT_EQ(lib.x.Update(kPorts, 0, 0), 1);
        EXPECT_EQ(Fill(lib), Expected(ports, 5));

        const DriverClient::Counters gathered = client.Count();
        EXPECT_EQ(gathered.answered, before.answered + 1);
        EXPECT_EQ(gathered.creates, before.creates + 1);
        EXPECT_EQ(gathered.closes, before.closes);

        lib.Unload();
        const DriverClient::Counters unloaded = client.Count();
        EXPECT_EQ(unloaded.closes, before.closes + 1) << "the handle is closed at unload";
        EXPECT_EQ(unloaded.creates, before.creates + 1);
    }
}

TEST_F(DriverExports, AGatherThatStopsBeforeTheDriverNeverOpensIt) {
    const DriverClient::Counters before = client.Count();
    {
        GathLibrary lib(SinfVariant::Minimal, ScriptSerialCount);
        ASSERT_TRUE(lib.Loaded());
        ASSERT_EQ(lib.x.Update(kPorts, 0, 0), 1);
        ASSERT_EQ(lib.x.Update(kPorts, 0, 0), 1);
    }
    const DriverClient::Counters after = client.Count();
    EXPECT_EQ(after.creates, before.creates);
    EXPECT_EQ(after.answered, before.answered);
}

// The instance numbers of class cls stored in the bag at path, probed up to limit.
std::vector<uint32_t> StoredInstances(const std::string& path, uint32_t cls, uint32_t limit) {
    std::vector<uint32_t> instances;
    BagFile bag(path.c_str(), 0, 0x444D4931, 20, 0xFFFFFFFF, 1, 1);
    for (uint32_t n = 1; n <= limit; ++n) {
        if (bag.Exists(cls << 16 | n)) {
            instances.push_back(n);
        }
    }
    return instances;
}

TEST_F(DriverExports, ThePortGroupsHoldOneParallelInstancePerPortTheDriverCounts) {
    const std::string directory = TestDirectory() + "dmi_bag";
    const std::string bag = directory + "\\ZERVDMI.BAG";
    ScopedValue dmiPath{"SOFTWARE\\Varnox\\Tesmar\\Parameters", "DMIPATH"};
    ASSERT_TRUE(dmiPath.Set(REG_SZ, directory.c_str(), static_cast<DWORD>(directory.size() + 1)));
    CreateDirectoryA(directory.c_str(), nullptr);
    for (DWORD count : {0u, 3u, 17u}) {
        SCOPED_TRACE(count);
        DeleteFileA(bag.c_str());
        ASSERT_TRUE(portCount.SetDword(count));
        {
            GathLibrary lib(SinfVariant::Full, ScriptSerialCount);
            ASSERT_TRUE(lib.Loaded());
            ASSERT_EQ(lib.x.Update(kPorts, 0, 0), 1);
            ASSERT_EQ(lib.x.FillDMIInfo(kPorts, 1, 0, 0), 1);
        }
        std::vector<uint32_t> expected;
        for (uint32_t n = 1; n <= count; ++n) {
            expected.push_back(n);
        }
        EXPECT_EQ(StoredInstances(bag, 11, 300), expected);
        EXPECT_EQ(StoredInstances(bag, 12, 300), (std::vector<uint32_t>{1, 2})) << "serial groups beside them";
    }
    DeleteFileA(bag.c_str());
    RemoveDirectoryA(directory.c_str());
}

// Stops the driver for one test and starts it again, whatever the test's outcome.
class StoppedDriver {
public:
    StoppedDriver() { stopped = StopDriver(); }
    ~StoppedDriver() { EXPECT_TRUE(StartDriver()) << "the driver could not be started again"; }
    bool stopped = false;
};

TEST(DriverStopped, TheLibraryReports255AndNeverReopens) {
    ASSERT_TRUE(DriverRunning());
    ScopedValue portCount{kServiceKey, "PortCount"};
    ASSERT_TRUE(portCount.SetDword(4));
    const PortFacts ports = ProbedPorts();
    {
        StoppedDriver stop;
        ASSERT_TRUE(stop.stopped);
        GathLibrary lib(SinfVariant::Full, ScriptSerialCount);
        ASSERT_TRUE(lib.Loaded());
        for (int gather = 0; gather < 2; ++gather) {
            ASSERT_EQ(lib.x.Update(kPorts, 0, 0), 1);
            EXPECT_EQ(Fill(lib), Expected(ports, 255)) << gather;
        }
        // Back again, the driver is still not asked: the failed open stays cached for the load, and
        // every gather re-sends the query on that handle only.
        ASSERT_TRUE(StartDriver());
        ASSERT_EQ(lib.x.Update(kPorts, 0, 0), 1);
        EXPECT_EQ(Fill(lib), Expected(ports, 255));
        {
            DriverClient client;
            ASSERT_TRUE(client.Open());
            const DriverClient::Counters counters = client.Count();
            EXPECT_EQ(counters.creates, 1) << "only this client has opened the restarted driver";
            EXPECT_EQ(counters.answered, 0);
        }
    }
    // A new load finds the driver again.
    GathLibrary lib(SinfVariant::Full, ScriptSerialCount);
    ASSERT_TRUE(lib.Loaded());
    ASSERT_EQ(lib.x.Update(kPorts, 0, 0), 1);
    EXPECT_EQ(Fill(lib), Expected(ports, 4));
}

}  // namespace
