// The library loaded, used and freed by one host process hundreds of times: after a warm-up, no handle,
// TLS index or committed byte more. Then hosts that end without freeing it.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "gath_library.h"
#include "host_cycle.h"
#include "parameters_key.h"
#include "test_files.h"

namespace {

constexpr int kWarmUp = 20;
constexpr int kCycles = 300;

enum class Use { LoadOnly, EveryGatherer };

void Cycle(const char* file, Use use) {
    HMODULE module = LoadLibraryA((TestDirectory() + file).c_str());
    ASSERT_NE(module, nullptr) << file << ": error " << GetLastError();
    if (use == Use::EveryGatherer) {
        SingExports x{};
        const char* missing = ResolveSingExports(module, x);
        ASSERT_EQ(missing, nullptr) << missing;
        DriveEveryGatherer(x);
    }
    ASSERT_TRUE(FreeLibrary(module));
}

bool Loaded(const char* file) { return GetModuleHandleA(file) != nullptr; }

class Reload : public ::testing::Test {
protected:
    void SetUp() override { parameters.Path(bagDirectory.path()); }

    // Runs the cycles after the warm-up and compares the gauges before and after them.
    void ExpectNoGrowth(const char* file, Use use) {
        for (int i = 0; i < kWarmUp; ++i) {
            ASSERT_NO_FATAL_FAILURE(Cycle(file, use));
        }
        const ProcessGauges before;
        for (int i = 0; i < kCycles; ++i) {
            ASSERT_NO_FATAL_FAILURE(Cycle(file, use)) << "cycle " << i;
        }
        const ProcessGauges after;
        EXPECT_EQ(after.handleSlot, before.handleSlot) << "handles left by " << kCycles << " cycles of " << file;
        EXPECT_EQ(after.tlsIndex, before.tlsIndex) << "TLS indexes left by " << kCycles << " cycles of " << file;
        EXPECT_EQ(after.committed, before.committed) << "committed bytes left by " << kCycles << " cycles of " << file;
    }

    ParametersKey parameters;
    TempDir bagDirectory;
};

TEST_F(Reload, ProductWithEveryGathererAndItsCompanionsLeavesNothing) {
    ExpectNoGrowth("ZERVGATH.DLL", Use::EveryGatherer);
    // The unload freed what the load and the calls loaded.
    EXPECT_FALSE(Loaded("ZERVGATH.DLL"));
    EXPECT_FALSE(Loaded("ZERVSINF.DLL"));
    EXPECT_FALSE(Loaded("ZERVTEXT.DLL"));
    EXPECT_FALSE(Loaded("ZERVHOST.DLL"));
    EXPECT_TRUE(FileExists(bagDirectory.Path("ZERVDMI.BAG"))) << "the cycles published nothing";
}

TEST_F(Reload, EveryShippedLibraryLoadedAndFreedAloneLeavesNothing) {
    for (const char* file : {"ZERVGATH.DLL", "ZERVSINF.DLL", "ZERVHOST.DLL", "ZERVTEXT.DLL"}) {
        SCOPED_TRACE(file);
        ExpectNoGrowth(file, Use::LoadOnly);
        EXPECT_FALSE(Loaded(file));
    }
}

// 10,000 gathers and 10,000 publications (2,000 rounds of every gatherer) in one load, gauged after a
// warm-up and at the end; then the whole load, from before it to after its unload. Opt-in, since it
// takes a minute under Wine: make test-long-run.
TEST_F(Reload, DISABLED_LongRunInOneLoadLeavesNothing) {
    constexpr int kRounds = 2000;
    const std::string file = TestDirectory() + "ZERVGATH.DLL";
    ASSERT_NO_FATAL_FAILURE(Cycle("ZERVGATH.DLL", Use::EveryGatherer));
    const ProcessGauges unloaded;
    HMODULE module = LoadLibraryA(file.c_str());
    ASSERT_NE(module, nullptr);
    SingExports x{};
    ASSERT_EQ(ResolveSingExports(module, x), nullptr);
    for (int i = 0; i < kWarmUp; ++i) {
        DriveEveryGatherer(x);
    }
    const ProcessGauges warm;
    const DWORD start = GetTickCount();
    for (int i = 0; i < kRounds; ++i) {
        DriveEveryGatherer(x);
    }
    const DWORD elapsed = GetTickCount() - start;
    const ProcessGauges done;
    const int calls = kRounds * x.NumGatherers();
    ASSERT_TRUE(FreeLibrary(module));
    const ProcessGauges freed;
    std::printf("%d gathers and %d publications in one load: %lu ms, %.2f ms a round of every gatherer\n"
                "in the load: handle slot %#llx -> %#llx, TLS index %lu -> %lu, committed %llu -> %llu bytes\n",
                calls, calls, elapsed, static_cast<double>(elapsed) / kRounds,
                static_cast<unsigned long long>(warm.handleSlot), static_cast<unsigned long long>(done.handleSlot),
                warm.tlsIndex, done.tlsIndex, static_cast<unsigned long long>(warm.committed),
                static_cast<unsigned long long>(done.committed));
    EXPECT_EQ(done.handleSlot, warm.handleSlot) << "handles left in the load";
    EXPECT_EQ(done.tlsIndex, warm.tlsIndex) << "TLS indexes left in the load";
    EXPECT_EQ(done.committed, warm.committed) << "committed bytes left in the load";
    EXPECT_EQ(freed.handleSlot, unloaded.handleSlot) << "handles left by the load";
    EXPECT_EQ(freed.tlsIndex, unloaded.tlsIndex) << "TLS indexes left by the load";
    EXPECT_EQ(freed.committed, unloaded.committed) << "committed bytes left by the load";
}

struct ExitCase {
    const char* mode;
    const char* what;
};

void PrintTo(const ExitCase& exitCase, std::ostream* out) { *out << exitCase.mode; }

// A host that ends its process with the library loaded: the detach runs with the process ending, the
// companions possibly gone before it. The child reports any exception it sees, even one that the
// loader swallows in a detach.
class ProcessExit : public Reload, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ProcessExit, EndsCleanly) {
    const std::string report = bagDirectory.Path("exit-report.txt");
    std::string command = "\"" + TestDirectory() + "reload_exit_child.exe\" " + GetParam().mode + " \"" + report + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
    const DWORD waited = WaitForSingleObject(process.hProcess, 120000);
    if (waited != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 98);
    }
    DWORD exitCode = 0;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "the process did not end: its detach hangs";
    std::ifstream in(report);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(said, "published\n") << GetParam().what;
    EXPECT_EQ(exitCode, 0u) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Reload, ProcessExit,
    ::testing::Values(ExitCase{"exit", "the process ended with the library loaded"},
                      ExitCase{"companions-gone", "the companions were freed before the process ended"}),
    [](const ::testing::TestParamInfo<ExitCase>& test) {
        std::string name = test.param.mode;
        for (char& c : name) {
            if (c == '-') c = '_';
        }
        return name;
    });

}  // namespace
