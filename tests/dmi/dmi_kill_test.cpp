// A host process ended by TerminateProcess in the middle of a DMI publication, at every point where
// a kill can leave different files: after each of the product's file changes and flushes. The child
// (dmi_kill_child.exe) stops right after its k-th such call and is killed there, with the product's
// handles open. Then, for each point:
//   - a reader (through the journal a killed commit may have left) and the next writable open each see
//     exactly the records of the bag after some prefix of the host calls, record by record, as an
//     undisturbed run leaves them after each call: a call's groups and its key index are all there or
//     all absent, and no key index names an instance without its group;
//   - the file after that open passes bagtool's check and describes every byte;
//   - a recovery publication then leaves exactly the records of an undisturbed one, and no file beside
//     the bag.
// ZERV_KILL_POINTS, when set, caps the points at that many spread over the publication (for a store
// that makes thousands of calls); unset, every point is taken.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bag_reader.h"
#include "bagfile/bag_file.h"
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
// With `bag` given, the child copies the bag after each host call to `snapshots` followed by its number.
Outcome RunChild(long stop, const std::string& countFile, const std::string& bag = "",
                 const std::string& snapshots = "") {
    Outcome o;
    const std::string event =
        "zerv-kill-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(stop);
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, event.c_str());
    std::string command = "\"" + TestDirectory() + "dmi_kill_child.exe\" " + std::to_string(stop) + " " +
                          event + " \"" + countFile + "\"";
    if (!bag.empty())
        command += " \"" + bag + "\" \"" + snapshots + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    o.started =
        CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != 0;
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

// What an undisturbed run's child counted: its calls, their kinds, and where each host call ended.
struct ChildRun {
    long calls = 0;
    std::string kinds;
    std::vector<long> callEnds;
};

ChildRun ReadRun(const std::string& countFile) {
    std::ifstream in(countFile);
    ChildRun r;
    in >> r.calls >> r.kinds;
    for (long end = 0; in >> end;) r.callEnds.push_back(end);
    return r;
}

struct Picture {
    std::vector<std::string> problems;
    Records records;
    uint64_t undescribed = 0;
};

Picture Look(const Bytes& file) {
    Picture p;
    if (file.empty())
        return p;
    const BagPicture b = ReadBag(file, 0x444D4931);
    p.problems = b.problems;
    for (const BagEntry& e : b.entries) {
        if (e.state == EntryState::kLive && p.records.count(e.key) == 0 &&
            uint64_t{e.offset} + e.length <= file.size()) {
            p.records[e.key] = Bytes(file.begin() + e.offset, file.begin() + e.offset + e.length);
        }
    }
    for (const BagRegion& r : SpaceMap(b)) {
        if (r.kind == "undescribed")
            p.undescribed += r.length;
    }
    return p;
}

constexpr uint32_t kSignature = 0x444D4931;

// Instances that a key index record names without their group record: (class << 16) | instance.
std::vector<uint32_t> Orphans(const Records& records) {
    std::vector<uint32_t> orphans;
    for (const auto& r : records) {
        if ((r.first & 0xFFFF) != 0xFFFF || r.second.size() < 8)
            continue;
        const Bytes& b = r.second;
        const uint32_t count = b[0] | b[1] << 8 | b[2] << 16 | uint32_t{b[3]} << 24;
        for (uint32_t i = 0; i < count && 8 + 8 * size_t{i} + 4 <= b.size(); ++i) {
            const uint32_t instance = b[8 + 8 * i + 2] | b[8 + 8 * i + 3] << 8;
            const uint32_t key = (r.first & 0xFFFF0000u) | instance;
            if (records.count(key) == 0)
                orphans.push_back(key);
        }
    }
    return orphans;
}

// The records a reader of the DMI layer's kind finds under `keys`, through any journal beside the bag.
Records ReadThrough(const std::string& bag, const std::set<uint32_t>& keys, bool* opened) {
    Records records;
    BagFile reader(bag.c_str(), 0, kSignature, 20, 0xFFFFFFFFu, 1, 1);
    *opened = reader.IsOpen();
    if (!*opened)
        return records;
    for (uint32_t key : keys) {
        uint32_t length = 0;
        if (!reader.Read(key, nullptr, &length))
            continue;
        Bytes bytes(length);
        uint32_t got = length;
        if (reader.Read(key, bytes.data(), &got) && got == length)
            records[key] = bytes;
        else
            ADD_FAILURE() << "record " << std::hex << key << " is there but cannot be read";
    }
    return records;
}

// The bag's state after each host call of an undisturbed run, and before the first.
struct States {
    std::vector<Bytes> files;   // empty: no bag
    std::vector<Bytes> opened;  // each of them after a writable open (which heals and compacts)
    std::vector<Records> records;
    std::set<uint32_t> keys;

    // The first prefix whose records these are, or -1.
    int Match(const Records& got) const {
        for (size_t i = 0; i < records.size(); ++i) {
            if (records[i] == got)
                return static_cast<int>(i);
        }
        return -1;
    }
    // For a failure's message: against the state nearest to it, what is missing, extra or different.
    std::string Describe(const Records& got) const {
        size_t best = 0, bestDiff = SIZE_MAX;
        std::vector<std::string> lines;
        // The keys either side holds.
        auto keysOf = [&got](const Records& state) {
            std::set<uint32_t> all;
            for (const auto& r : state) all.insert(r.first);
            for (const auto& r : got) all.insert(r.first);
            return all;
        };
        for (size_t i = 0; i < records.size(); ++i) {
            size_t diff = 0;
            for (uint32_t k : keysOf(records[i])) {
                auto a = records[i].find(k), b = got.find(k);
                diff += a == records[i].end() || b == got.end() || a->second != b->second;
            }
            if (diff < bestDiff)
                bestDiff = diff, best = i;
        }
        std::string text = "nearest: the state after " + std::to_string(best) + " calls, " +
                           std::to_string(bestDiff) + " records differ:";
        int shown = 0;
        for (uint32_t k : keysOf(records[best])) {
            auto a = records[best].find(k), b = got.find(k);
            const char* how = a == records[best].end() ? "extra"
                              : b == got.end()         ? "missing"
                              : a->second != b->second ? "different"
                                                       : nullptr;
            if (how == nullptr || ++shown > 6)
                continue;
            char line[48];
            std::snprintf(line, sizeof line, " %08X %s", static_cast<unsigned>(k), how);
            text += line;
        }
        return text;
    }
};

int FailuresSoFar() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

class KillTest : public ::testing::Test {
  protected:
    void SetUp() override {
        parameters.Path(dir.path());
        bag = dir.Path("ZERVDMI.BAG");
        counts = scratch.Path("changes.txt");
        snapshots = scratch.Path("after-call-");
    }
    // Everything in the bag's directory goes: the bag, and whatever a killed writer left beside it.
    void Clear() {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir.path(), ec)) fs::remove_all(entry.path(), ec);
    }
    size_t FilesBesideTheBag() {
        size_t n = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir.path(), ec))
            n += entry.path().filename() != "ZERVDMI.BAG";
        return n;
    }
    Bytes BagNow() { return fs::exists(bag) ? ReadAll(bag) : Bytes(); }
    ChildRun Publish() {
        const Outcome o = RunChild(0, counts);
        EXPECT_TRUE(o.started);
        EXPECT_EQ(o.exitCode, 0u);
        return ReadRun(counts);
    }
    // An undisturbed publication over what the directory holds now, with the bag's state after each call.
    ChildRun Record(States* states) {
        states->files.assign(1, BagNow());
        const Outcome o = RunChild(0, counts, bag, snapshots);
        EXPECT_TRUE(o.started);
        EXPECT_EQ(o.exitCode, 0u);
        const ChildRun run = ReadRun(counts);
        for (size_t i = 0; i < run.callEnds.size(); ++i) {
            const std::string snapshot = snapshots + std::to_string(i);
            states->files.push_back(fs::exists(snapshot) ? ReadAll(snapshot) : Bytes());
        }
        const std::string copy = scratch.Path("ZERVDMI.BAG");
        for (const Bytes& f : states->files) {
            states->opened.push_back(f);
            if (!f.empty()) {
                WriteAll(copy, f);
                { BagFile writer(copy.c_str(), 0, kSignature, 20, 0xFFFFFFFFu, 0, 1); }
                states->opened.back() = ReadAll(copy);
                fs::remove(copy);
            }
            const Picture p = Look(f);
            EXPECT_TRUE(p.problems.empty());
            EXPECT_TRUE(Orphans(p.records).empty());
            states->records.push_back(p.records);
            for (const auto& r : p.records) states->keys.insert(r.first);
        }
        return run;
    }

    // Kills a publication over `start` (none: no file) at each point, and checks what a reader, the next
    // writable open and a recovery publication see.
    void Sweep(const char* what, const Bytes* start, const States& states, const ChildRun& run) {
        const char* env = std::getenv("ZERV_KILL_POINTS");
        const long cap = env != nullptr ? std::max(1L, std::strtol(env, nullptr, 10)) : run.calls;
        std::set<long> points;
        for (long i = 1; i <= std::min(cap, run.calls); ++i)
            points.insert(std::max(1L, run.calls * i / std::min(cap, run.calls)));
        const Picture want = Look(states.files.back());
        std::vector<int> seen(states.records.size(), 0), seenBytes(states.records.size(), 0);
        int failed = 0, identical = 0, openedAsState = 0, journals = 0, stray = 0;
        for (long k : points) {
            const char kind = k <= static_cast<long>(run.kinds.size()) ? run.kinds[k - 1] : '?';
            SCOPED_TRACE(std::string(what) + ", killed after file call " + std::to_string(k) + " (" + kind +
                         ")");
            Clear();
            if (start != nullptr)
                WriteAll(bag, *start);
            const Outcome o = RunChild(k, counts);
            ASSERT_TRUE(o.started);
            EXPECT_TRUE(o.killed);
            const int before = FailuresSoFar();
            journals += FilesBesideTheBag() != 0;

            // A reader first: it reads through a journal and leaves the files as they are.
            std::set<uint32_t> keys = states.keys;
            for (const auto& r : Look(BagNow()).records) keys.insert(r.first);
            // A missing bag holds no records: a reader would create it empty, which is another state.
            const bool exists = fs::exists(bag);
            bool readable = false;
            const Records read = exists ? ReadThrough(bag, keys, &readable) : Records();
            EXPECT_EQ(readable, exists) << "a reader cannot open the bag";
            const int readState = states.Match(read);
            EXPECT_GE(readState, 0) << "a reader sees no state after a prefix of the calls; "
                                    << states.Describe(read);
            EXPECT_TRUE(Orphans(read).empty())
                << "a reader sees a key index naming an instance without its group";

            // The next writable open: it finishes or sets aside the journal, heals, compacts.
            if (exists) {
                BagFile writer(bag.c_str(), 0, kSignature, 20, 0xFFFFFFFFu, 0, 1);
                EXPECT_TRUE(writer.IsOpen()) << "the next writable open is refused";
            }
            const Bytes opened = BagNow();
            const Picture after = Look(opened);
            EXPECT_TRUE(after.problems.empty()) << (after.problems.empty() ? "" : after.problems[0]);
            EXPECT_EQ(after.undescribed, 0u) << "bytes that no entry describes after the writable open";
            const int openState = states.Match(after.records);
            EXPECT_GE(openState, 0) << "the writable open leaves no state after a prefix of the calls; "
                                    << states.Describe(after.records);
            EXPECT_EQ(openState, readState) << "the reader and the writable open disagree";
            EXPECT_TRUE(Orphans(after.records).empty()) << "a key index names an instance without its group";
            // Whatever a kill left, the journal settles the bag at the bytes of a call's end, which the
            // open then heals and compacts as it would have after that call.
            size_t asOpened = 0;
            while (asOpened < states.opened.size() && states.opened[asOpened] != opened) ++asOpened;
            EXPECT_LT(asOpened, states.opened.size())
                << opened.size()
                << " bytes; the file after the writable open is not what that open makes "
                   "of the bag after any prefix of the calls";
            if (asOpened < states.opened.size()) {
                EXPECT_EQ(states.records[asOpened], after.records);
                ++openedAsState;
                ++seenBytes[asOpened];
            }
            if (openState >= 0)
                ++seen[static_cast<size_t>(openState)];

            // A recovery publication.
            Publish();
            const Bytes file = ReadAll(bag);
            const Picture got = Look(file);
            EXPECT_TRUE(got.problems.empty()) << (got.problems.empty() ? "" : got.problems[0]);
            EXPECT_EQ(got.undescribed, 0u) << "bytes that no entry describes";
            EXPECT_EQ(got.records.size(), want.records.size());
            size_t differing = 0;
            for (const auto& r : want.records) {
                auto it = got.records.find(r.first);
                differing += it == got.records.end() || it->second != r.second;
            }
            EXPECT_EQ(differing, 0u) << "records not as one publication writes them";
            EXPECT_EQ(FilesBesideTheBag(), 0u) << "files left beside the bag";
            identical += file == states.files.back();
            stray += FilesBesideTheBag() != 0;
            failed += FailuresSoFar() > before;
        }
        std::string kinds;
        for (char c : std::string("WFECMD")) {
            const long n = static_cast<long>(std::count(run.kinds.begin(), run.kinds.end(), c));
            if (n != 0)
                kinds += " " + std::to_string(n) + std::string(1, c);
        }
        // The calls' kinds, a bar where each host call ends.
        std::string marked;
        for (long i = 0, call = 0; i < static_cast<long>(run.kinds.size()); ++i) {
            while (call < static_cast<long>(run.callEnds.size()) && run.callEnds[call] == i)
                marked += '|', ++call;
            marked += run.kinds[i];
        }
        std::printf("%s: %zu kill points over %ld file calls (%s: %s); %d failed\n", what, points.size(),
                    run.calls, kinds.c_str() + 1, marked.c_str(), failed);
        std::printf("  records after each host call:");
        for (const Records& r : states.records) std::printf(" %zu", r.size());
        // A call that changes nothing leaves the state of the one before: its kills count there.
        std::printf("\n  states seen after a kill and the next open, by host calls done: by records");
        for (size_t i = 0; i < seen.size(); ++i) {
            if (i == 0 || states.records[i] != states.records[i - 1]) {
                std::printf(" %zu:%d", i, seen[i]);
            } else {
                std::printf(" %zu:=", i);
            }
        }
        std::printf(", by bytes");
        for (size_t i = 0; i < seenBytes.size(); ++i) {
            if (i == 0 || states.opened[i] != states.opened[i - 1]) {
                std::printf(" %zu:%d", i, seenBytes[i]);
            } else {
                std::printf(" %zu:=", i);
            }
        }
        std::printf(
            "\n  %d left a journal or temporary file beside the bag after the kill; %d byte for byte as the "
            "writable open of an undisturbed state; after the recovery: %d byte for byte as an undisturbed "
            "run, "
            "%d left files beside the bag\n",
            journals, openedAsState, identical, stray);
        std::fflush(stdout);
    }

    TempDir dir, scratch;
    ParametersKey parameters;
    std::string bag, counts, snapshots;
};

TEST_F(KillTest, PublicationsKilledAtEveryPointLeaveWholeCalls) {
    // Undisturbed: a fresh publication, and one more over its file, each with its state after each call.
    Clear();
    States fresh, again;
    const ChildRun first = Record(&fresh);
    const Bytes once = ReadAll(bag);
    const ChildRun second = Record(&again);
    ASSERT_GT(first.calls, 10);
    ASSERT_GT(second.calls, 0);
    ASSERT_EQ(first.callEnds.size(), 5u);
    ASSERT_EQ(fresh.files.back(), once);
    // Keyboard; video and its index; 255 parallel ports and their index; 2 serial ports and theirs; mouse.
    ASSERT_EQ(fresh.records.back().size(), 1u + 2u + 256u + 3u + 1u);
    ASSERT_EQ(fresh.records.back(), again.records.back());

    Sweep("publication into a fresh bag", nullptr, fresh, first);
    Sweep("publication over a full bag", &once, again, second);
}

}  // namespace
