// A host process ended by TerminateProcess in the middle of a DMI publication, at many points, then a
// recovery publication: the bag file must pass bagtool's check, describe every byte, and hold exactly
// the records that an undisturbed publication writes. The child (dmi_kill_child.exe) stops right
// after its k-th file change and is killed there, with the product's handles open.
//
// The points: evenly spread over the publication, plus its first changes (creation, the first
// compaction); ZERV_KILL_POINTS sets how many (make test-crash takes many more).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "bag_reader.h"
#include "dmi_test_support.h"
#include "gath_library.h"
#include "parameters_key.h"

namespace {

namespace fs = std::filesystem;

using Records = std::map<uint32_t, Bytes>;

struct Outcome {
    bool started = false, killed = false;
    DWORD exitCode = 0;
};

// Runs the child to its k-th change and kills it there (k 0: to its end).
Outcome RunChild(long stop, const std::string& countFile) {
    Outcome o;
    const std::string event = "zerv-kill-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(stop);
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, event.c_str());
    std::string command = "\"" + TestDirectory() + "dmi_kill_child.exe\" " + std::to_string(stop) + " " + event +
                          " \"" + countFile + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    o.started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != 0;
    if (o.started) {
        HANDLE both[2] = {ready, pi.hProcess};
        const DWORD which = WaitForMultipleObjects(2, both, FALSE, 300000);
        if (which == WAIT_OBJECT_0) {
            o.killed = TerminateProcess(pi.hProcess, 99) != 0;
        } else if (which != WAIT_OBJECT_0 + 1) {
            TerminateProcess(pi.hProcess, 98);
        }
        WaitForSingleObject(pi.hProcess, INFINITE);
        GetExitCodeProcess(pi.hProcess, &o.exitCode);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(ready);
    return o;
}

long Count(const std::string& countFile) {
    std::ifstream in(countFile);
    long n = 0;
    in >> n;
    return n;
}

struct Picture {
    std::vector<std::string> problems;
    Records records;
    uint64_t undescribed = 0;
};

Picture Look(const Bytes& file) {
    Picture p;
    const BagPicture b = ReadBag(file, 0x444D4931);
    p.problems = b.problems;
    for (const BagEntry& e : b.entries) {
        if (e.state == EntryState::kLive && p.records.count(e.key) == 0 && uint64_t{e.offset} + e.length <= file.size()) {
            p.records[e.key] = Bytes(file.begin() + e.offset, file.begin() + e.offset + e.length);
        }
    }
    for (const BagRegion& r : SpaceMap(b)) {
        if (r.kind == "undescribed") p.undescribed += r.length;
    }
    return p;
}

class KillTest : public ::testing::Test {
protected:
    void SetUp() override {
        parameters.Path(dir.path());
        bag = dir.Path("ZERVDMI.BAG");
        counts = scratch.Path("changes.txt");
    }
    // Everything in the bag's directory goes: the bag, and whatever a killed writer left beside it.
    void Clear() {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir.path(), ec)) fs::remove_all(entry.path(), ec);
    }
    size_t FilesBesideTheBag() {
        size_t n = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir.path(), ec)) n += entry.path().filename() != "ZERVDMI.BAG";
        return n;
    }
    long Publish() {
        const Outcome o = RunChild(0, counts);
        EXPECT_TRUE(o.started);
        EXPECT_EQ(o.exitCode, 0u);
        return Count(counts);
    }

    // Kills a publication over `start` (none: no file) at each point, recovers, and checks.
    void Sweep(const char* what, const Bytes* start, const Bytes& expected, long changes) {
        const char* env = std::getenv("ZERV_KILL_POINTS");
        const long wanted = env != nullptr ? std::max(1L, std::strtol(env, nullptr, 10)) : 8;
        std::set<long> points;
        for (long k = 1; k <= std::min(changes, 4L); ++k) points.insert(k);
        for (long i = 1; i <= wanted; ++i) points.insert(std::max(1L, changes * i / (wanted + 1)));
        points.insert(changes);
        const Picture want = Look(expected);
        int identical = 0, stray = 0, failed = 0;
        for (long k : points) {
            SCOPED_TRACE(std::string(what) + ", killed after change " + std::to_string(k));
            Clear();
            if (start != nullptr) WriteAll(bag, *start);
            const Outcome o = RunChild(k, counts);
            ASSERT_TRUE(o.started);
            EXPECT_TRUE(o.killed);
            Publish();
            const Bytes file = ReadAll(bag);
            const Picture got = Look(file);
            const bool ok = got.problems.empty() && got.undescribed == 0 && got.records == want.records;
            EXPECT_TRUE(got.problems.empty()) << (got.problems.empty() ? "" : got.problems[0]);
            EXPECT_EQ(got.undescribed, 0u) << "bytes that no entry describes";
            EXPECT_EQ(got.records.size(), want.records.size());
            size_t differing = 0;
            for (const auto& r : want.records) {
                auto it = got.records.find(r.first);
                differing += it == got.records.end() || it->second != r.second;
            }
            EXPECT_EQ(differing, 0u) << "records not as one publication writes them";
            identical += file == expected;
            stray += FilesBesideTheBag() != 0;
            failed += !ok;
        }
        std::printf("%s: %zu kill points over %ld changes; %d failed; %d files byte for byte as an undisturbed run; "
                    "%d left files beside the bag\n",
                    what, points.size(), changes, failed, identical, stray);
        std::fflush(stdout);
    }

    TempDir dir, scratch;
    ParametersKey parameters;
    std::string bag, counts;
};

TEST_F(KillTest, PublicationsKilledAtManyPointsRecover) {
    // Undisturbed: a fresh publication, and one more over its file.
    Clear();
    const long fresh = Publish();
    const Bytes once = ReadAll(bag);
    const long again = Publish();
    const Bytes twice = ReadAll(bag);
    ASSERT_GT(fresh, 10);
    ASSERT_GT(again, 0);
    ASSERT_TRUE(Look(once).problems.empty());
    // Keyboard; video and its index; 255 parallel ports and their index; 2 serial ports and theirs; mouse.
    ASSERT_EQ(Look(once).records.size(), 1u + 2u + 256u + 3u + 1u);
    ASSERT_EQ(Look(once).records, Look(twice).records);

    Sweep("publication into a fresh bag", nullptr, once, fresh);
    Sweep("publication over a full bag", &once, twice, again);
}

}  // namespace
