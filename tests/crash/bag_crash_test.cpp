// Crash simulation of the store, the embedded databases' way. Each workload runs once on files in
// memory (CrashBagEnv) with every change logged; the state that a crash right after each change
// leaves is rebuilt as a process crash leaves it and as a power loss does (sampled), reopened with the
// real store and checked:
//   - the store opens it;
//   - the bag then passes bagtool's check;
//   - every record that was committed before the cut reads back identical, and the record of the
//     operation that was cut is as before it or as after it;
//   - after that writable open, no byte of the file is undescribed.
// Each process-crash state's recovery is cut in turn too. A second sweep fails, or shortens, every
// single call of the same workloads in turn; a third lets the disk run full at every point of them.
//
// make test runs a slice (every few cut points and calls, fewer power-loss samples); ZERV_CRASH_FULL=1
// (make test-crash) takes every cut point and every call. Both print their figures.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bag_reader.h"
#include "bagfile/bag_file.h"
#include "bagfile/crash_bag_env.h"
#include "bagfile/fault_bag_env.h"
#include "dmi/dmi_publication.h"
#include "dmi_test_support.h"

namespace {

constexpr uint32_t kSignature = 0x444D4931;
constexpr uint32_t kNoLimit = 0xFFFFFFFF;
const char kBag[] = "dir/ZERVDMI.BAG";

using Files = CrashBagEnv::Files;
using Records = std::map<uint32_t, Bytes>;

bool Full() {
    const char* v = std::getenv("ZERV_CRASH_FULL");
    return v != nullptr && *v != '\0' && *v != '0';
}

// ---- what a file holds ----

struct Reading {
    bool present = false;
    std::vector<std::string> problems;
    Records records;  // the first entry of a key in chain order: the one lookups find
    uint64_t undescribed = 0;
};

Reading Read(const Files& files) {
    Reading r;
    auto it = files.find(kBag);
    if (it == files.end()) return r;
    r.present = true;
    const BagPicture p = ReadBag(it->second, kSignature);
    r.problems = p.problems;
    for (const BagEntry& e : p.entries) {
        if (e.state != EntryState::kLive || r.records.count(e.key) != 0) continue;
        if (e.offset == 0 || uint64_t{e.offset} + e.length > it->second.size()) continue;
        r.records[e.key] = Bytes(it->second.begin() + e.offset, it->second.begin() + e.offset + e.length);
    }
    for (const BagRegion& region : SpaceMap(p)) {
        if (region.kind == "undescribed") r.undescribed += region.length;
    }
    return r;
}

// A group record whose one string attribute is `length` bytes of text told apart by the seed.
Bytes Rec(uint32_t key, uint32_t length, uint32_t seed) {
    std::string text(length, ' ');
    for (uint32_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + (seed * 7 + i * 13 + key) % 26);
    return GroupRecord(key, 0xFFFFFFFF, {StrAttr(1, text)});
}

std::unique_ptr<BagFile> Store(BagEnv* env, uint32_t openNow = 1) {
    return std::make_unique<BagFile>(kBag, 0, kSignature, 20, kNoLimit, 0, openNow, env);
}

// ---- workloads ----

// The recorded part of a workload: it makes its stores on env, says where the cuts begin, and makes
// its record operations through Write and Delete so that their results are known.
class Run {
public:
    Run(BagEnv* backend, std::function<void()> mark) : env(backend), mark_(std::move(mark)) {}
    BagEnv* env;
    void Mark() {
        if (!marked_) mark_();
        marked_ = true;
    }
    bool marked() const { return marked_; }
    int Write(BagFile& bag, uint32_t key, const Bytes& data) {
        int ok = bag.Write(key, data.data(), static_cast<uint32_t>(data.size()));
        if (marked_) ops.push_back({key, data, true, ok});
        return ok;
    }
    int Delete(BagFile& bag, uint32_t key) {
        int ok = bag.Delete(key);
        if (marked_) ops.push_back({key, {}, false, ok});
        return ok;
    }
    struct Op {
        uint32_t key;
        Bytes data;
        bool write;
        int result;
    };
    std::vector<Op> ops;

private:
    std::function<void()> mark_;
    bool marked_ = false;
};

struct Workload {
    std::string name;
    std::function<void(CrashBagEnv&)> setup;  // the starting files, not recorded
    std::function<void(Run&)> run;
    bool publication = false;  // record operations inside the DMI code: checked by a recovery publication
    size_t sliceStride = 1;    // every how many cut points and calls the slice takes
};

void Publish(Run& run) {
    run.Mark();
    {
        auto s = Store(run.env);
        PublishKeyboardDescription(s.get(), "Enhanced 101- or 102-key keyboard");
    }
    {
        auto s = Store(run.env);
        PublishVideoGroup(s.get(), 16u << 20, 16777216, 768, 1024);
    }
    {
        auto s = Store(run.env);
        PublishPortGroups(s.get(), 255, 2, 0, 0x0001);
    }
    {
        auto s = Store(run.env);
        PublishMouseGroup(s.get(), 2, 1, 3);
    }
}

void PublishFiles(CrashBagEnv& env) {
    Run run(&env, [] {});
    Publish(run);
}

// `count` records under keys 1..count, written by a store that compacts as usual.
void Fill(CrashBagEnv& env, uint32_t count, uint32_t length = 40) {
    auto bag = Store(&env);
    for (uint32_t k = 1; k <= count; ++k) bag->Write(k, Rec(k, length, 1).data(), static_cast<uint32_t>(Rec(k, length, 1).size()));
}

// `count` records written without ever compacting: keys from high to low, a third deleted, some
// rewritten longer, so that compaction has entries to move across blocks, free space to merge and a
// tail to cut.
void Fragmented(CrashBagEnv& env, uint32_t count) {
    auto bag = Store(&env, 0);
    for (uint32_t k = count; k >= 1; --k) {
        Bytes r = Rec(k, 10 + k * 7 % 50, 1);
        bag->Write(k, r.data(), static_cast<uint32_t>(r.size()));
    }
    for (uint32_t k = 3; k <= count; k += 3) bag->Delete(k);
    for (uint32_t k = 5; k <= count; k += 10) {
        Bytes r = Rec(k, 90, 2);
        bag->Write(k, r.data(), static_cast<uint32_t>(r.size()));
    }
    bag->Delete(1);
    bag->Delete(2);
}

void RandomOps(Run& run, uint32_t seed, int steps) {
    uint32_t x = seed * 2654435761u + 1;
    auto next = [&] { return x = x * 1103515245u + 12345u, x >> 8; };
    auto bag = Store(run.env);
    run.Mark();
    std::set<uint32_t> live;
    for (uint32_t k = 1; k <= 30; ++k) live.insert(k);
    for (int step = 0; step < steps; ++step) {
        const uint32_t what = next() % 10;
        const uint32_t key = 1 + next() % 45;
        if (what < 4) {
            if (run.Write(*bag, key, Rec(key, next() % 200, static_cast<uint32_t>(step)))) live.insert(key);
        } else if (what < 9) {
            auto it = live.lower_bound(key);
            if (it == live.end()) it = live.begin();
            if (it != live.end()) {
                const uint32_t victim = *it;
                if (run.Delete(*bag, victim)) live.erase(victim);
            }
        } else {
            bag.reset();
            bag = Store(run.env);  // an open-time compaction
        }
    }
}

std::vector<Workload> Workloads() {
    std::vector<Workload> w;
    // The smallest case of a fragmented file (40 keys written from 40 down, nothing else) and larger
    // ones with holes, over two to sixteen blocks.
    w.push_back({"open-time compaction, 40 keys written downwards",
                 [](CrashBagEnv& e) {
                     auto bag = Store(&e, 0);
                     for (uint32_t k = 40; k >= 1; --k) bag->Write(k, Rec(k, 20, 1).data(), static_cast<uint32_t>(Rec(k, 20, 1).size()));
                 },
                 [](Run& r) {
                     r.Mark();
                     Store(r.env);
                 },
                 false, 1});
    for (uint32_t count : {25u, 70u, 150u, 300u}) {
        w.push_back({"open-time compaction, fragmented, " + std::to_string(count) + " keys",
                     [count](CrashBagEnv& e) { Fragmented(e, count); },
                     [](Run& r) {
                         r.Mark();
                         Store(r.env);
                     },
                     false, count >= 150 ? 3u : 1u});
    }
    w.push_back({"write new key (new block)", [](CrashBagEnv& e) { Fill(e, 20); },
                 [](Run& r) {
                     auto bag = Store(r.env);
                     r.Mark();
                     r.Write(*bag, 21, Rec(21, 40, 9));
                 },
                 false, 1});
    auto withHole = [](CrashBagEnv& e) {
        Fill(e, 12);
        auto bag = Store(&e);
        bag->Delete(4);
    };
    w.push_back({"write replacing, same length", withHole,
                 [](Run& r) {
                     auto bag = Store(r.env);
                     r.Mark();
                     r.Write(*bag, 7, Rec(7, 40, 9));
                 },
                 false, 1});
    w.push_back({"write replacing, longer", withHole,
                 [](Run& r) {
                     auto bag = Store(r.env);
                     r.Mark();
                     r.Write(*bag, 7, Rec(7, 700, 9));
                 },
                 false, 1});
    w.push_back({"write replacing, shorter", withHole,
                 [](Run& r) {
                     auto bag = Store(r.env);
                     r.Mark();
                     r.Write(*bag, 7, Rec(7, 10, 9));
                 },
                 false, 1});
    w.push_back({"delete", withHole,
                 [](Run& r) {
                     auto bag = Store(r.env);
                     r.Mark();
                     r.Delete(*bag, 7);
                 },
                 false, 1});
    w.push_back({"100th delete (its compaction)", [](CrashBagEnv& e) { Fill(e, 130); },
                 [](Run& r) {
                     auto bag = Store(r.env);
                     for (uint32_t k = 2; k <= 100; ++k) bag->Delete(k);
                     r.Mark();
                     r.Delete(*bag, 101);
                 },
                 false, 1});
    w.push_back({"creation", [](CrashBagEnv&) {},
                 [](Run& r) {
                     r.Mark();
                     auto bag = Store(r.env);
                     r.Write(*bag, 1, Rec(1, 40, 9));
                 },
                 false, 1});
    w.push_back({"DMI publication into a fresh bag", [](CrashBagEnv&) {}, Publish, true, 97});
    w.push_back({"DMI publication again", PublishFiles, Publish, true, 97});
    for (uint32_t seed = 1; seed <= (Full() ? 4u : 1u); ++seed) {
        w.push_back({"random sequence " + std::to_string(seed), [](CrashBagEnv& e) { Fill(e, 30, 60); },
                     [seed](Run& r) { RandomOps(r, seed, 160); }, false, 7});
    }
    return w;
}

// ---- figures ----

struct Figures {
    uint64_t cuts = 0, states = 0, damaged = 0, refused = 0, lost = 0, torn = 0, neither = 0, unsound = 0,
             undescribed = 0, undescribedFiles = 0, stray = 0, tornSectors = 0, republished = 0;
    std::vector<std::string> examples;
    void Example(const std::string& text) {
        if (examples.size() < 6) examples.push_back(text);
    }
    bool Clean() const { return refused + lost + torn + neither + unsound + undescribed == 0; }
};

std::vector<std::pair<std::string, Figures>>& Table() {
    static std::vector<std::pair<std::string, Figures>> table;
    return table;
}

void Print(const std::string& what, const Figures& f) {
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("%-50s cuts=%llu states=%llu damaged=%llu refused=%llu lost=%llu torn=%llu neither=%llu "
                "unsound=%llu undescribed=%llu(in %llu) stray-files=%llu\n",
                what.c_str(), u(f.cuts), u(f.states), u(f.damaged), u(f.refused), u(f.lost), u(f.torn), u(f.neither),
                u(f.unsound), u(f.undescribed), u(f.undescribedFiles), u(f.stray));
    if (f.republished != 0) {
        std::printf("    %llu records differ from an undisturbed publication after the recovery publication\n",
                    u(f.republished));
    }
    for (const std::string& e : f.examples) std::printf("    e.g. %s\n", e.c_str());
    std::fflush(stdout);
}

class TableEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        std::printf("\n==== crash simulation figures (%s) ====\n", Full() ? "full sweep" : "slice");
        std::printf("cuts: cut points (single-fault sweep: cases); states: crash states checked; damaged: the bag as\n"
                    "left fails bagtool check; refused: the store does not open it; lost / torn: a committed record\n"
                    "is missing / reads other bytes (or one that is not there reads); neither: the interrupted record\n"
                    "is neither old nor new; unsound: bagtool check fails after the writable open; undescribed:\n"
                    "bytes no entry describes after it (in how many states); stray-files: files beside the bag.\n");
        for (const auto& row : Table()) Print(row.first, row.second);
    }
};
const auto* const kTable = ::testing::AddGlobalTestEnvironment(new TableEnvironment);

std::string Show(const std::optional<Bytes>& v) {
    return v ? std::to_string(v->size()) + " bytes" : std::string("absent");
}

// The store's writable open of what a crash left, then everything a later reader sees. `allowed` gives
// each key's acceptable values (nullopt: absent); keys not listed must be absent.
using Allowed = std::map<uint32_t, std::vector<std::optional<Bytes>>>;

// allowed null: the records are not looked at.
void Recover(const Files& left, const Allowed* allowed, const std::string& where, Figures& f,
             Files* healed = nullptr) {
    ++f.states;
    const Reading raw = Read(left);
    if (raw.present && !raw.problems.empty()) ++f.damaged;
    CrashBagEnv env;
    env.Reset(left);
    std::set<uint32_t> keys;
    if (allowed) {
        for (const auto& a : *allowed) keys.insert(a.first);
    }
    {
        auto bag = Store(&env);
        if (!bag->OpenFile()) {
            ++f.refused;
            f.Example(where + ": the store refuses the file");
            return;
        }
        bag->CloseFile();
        const Reading now = Read(env.Current());
        for (const auto& r : now.records) keys.insert(r.first);
        for (uint32_t key : allowed ? keys : std::set<uint32_t>()) {
            std::optional<Bytes> got;
            uint32_t length = 0;
            if (bag->Read(key, nullptr, &length)) {
                Bytes b(length);
                if (length == 0 || bag->Read(key, b.data(), &length)) got = b;
            }
            auto a = allowed->find(key);
            std::vector<std::optional<Bytes>> ok = a == allowed->end() ? std::vector<std::optional<Bytes>>{std::nullopt}
                                                                      : a->second;
            if (std::find(ok.begin(), ok.end(), got) != ok.end()) continue;
            char name[16];
            std::snprintf(name, sizeof name, "0x%08X", key);
            if (ok.size() == 1 && ok[0] && !got) {
                ++f.lost;
                f.Example(where + ": record " + name + " lost");
            } else if (ok.size() == 1) {
                ++f.torn;
                f.Example(where + ": record " + name + " reads " + Show(got) + ", committed " + Show(ok[0]));
            } else {
                ++f.neither;
                f.Example(where + ": record " + name + " reads " + Show(got) + ", neither old nor new");
            }
        }
    }
    const Files after = env.Current();
    const Reading done = Read(after);
    if (!done.problems.empty()) {
        ++f.unsound;
        f.Example(where + ": after the writable open bagtool check says: " + done.problems[0]);
    }
    if (done.undescribed != 0) {
        f.undescribed += done.undescribed;
        ++f.undescribedFiles;
        f.Example(where + ": " + std::to_string(done.undescribed) + " bytes undescribed after the writable open");
    }
    f.stray += after.size() - (done.present ? 1 : 0);
    if (healed) *healed = after;
}

std::vector<std::optional<Bytes>> OldOrNew(const Records& before, const Records& after, uint32_t key) {
    std::vector<std::optional<Bytes>> v;
    auto b = before.find(key), a = after.find(key);
    v.push_back(b == before.end() ? std::nullopt : std::optional<Bytes>(b->second));
    std::optional<Bytes> n = a == after.end() ? std::nullopt : std::optional<Bytes>(a->second);
    if (n != v[0]) v.push_back(n);
    return v;
}

Allowed OldOrNewOf(const Records& before, const Records& after) {
    Allowed allowed;
    for (const auto& r : before) allowed[r.first] = OldOrNew(before, after, r.first);
    for (const auto& r : after) allowed[r.first] = OldOrNew(before, after, r.first);
    return allowed;
}

// The writable open that recovers a crash state is cut in turn after each change it makes, as a
// process crash and as a power loss (everything unflushed lost, and everything kept), and what that
// leaves is recovered again: a crash while recovering must lose nothing either.
void CrashDuringRecovery(const Files& left, const Allowed& allowed, const std::string& where, Figures& f) {
    CrashBagEnv env;
    env.Reset(left);
    env.StartRecording();
    { Store(&env); }
    const size_t changes = env.Changes();
    CrashBagEnv::Replay replay(env);
    for (size_t cut = 1; cut < changes; ++cut) {
        replay.Advance(cut);
        ++f.cuts;
        const std::string at = where + ", its recovery cut after change " + std::to_string(cut);
        Recover(replay.ProcessCrash(), &allowed, "process crash, " + at, f);
        const size_t n = replay.Decisions();
        if (n == 0) continue;
        std::vector<size_t> latest(n);
        for (size_t d = 0; d < n; ++d) latest[d] = replay.Choices(d) - 1;
        Recover(replay.PowerLoss(std::vector<size_t>(n, 0)), &allowed, "power loss, " + at, f);
        Recover(replay.PowerLoss(latest), &allowed, "power loss (all kept), " + at, f);
    }
}

// ---- the crash sweep ----

struct Quiet {
    size_t changes;
    Records records;
};

void CrashSweep(const Workload& w) {
    const bool full = Full();
    CrashBagEnv env;
    w.setup(env);
    std::vector<Quiet> quiet;
    size_t firstCut = 0;
    Figures unsoundRun;
    env.OnQuiet([&] {
        {
            const Reading r = Read(env.Current());
            if (!r.problems.empty()) {
                ++unsoundRun.unsound;
                unsoundRun.Example("undisturbed run after change " + std::to_string(env.Changes()) + ": " + r.problems[0]);
            }
            if (quiet.empty() || quiet.back().changes != env.Changes()) {
                quiet.push_back({env.Changes(), r.records});
            } else {
                quiet.back().records = r.records;
            }
        }
    });
    const Records start = Read(env.Current()).records;
    env.StartRecording();
    {
        Run run(&env, [&] { firstCut = env.Changes(); });
        w.run(run);
        ASSERT_TRUE(run.marked());
    }
    env.OnQuiet(nullptr);
    const size_t last = env.Changes();
    if (std::getenv("ZERV_CRASH_TRACE") != nullptr) {
        // The calls from where the cuts begin, numbered as the cases name them.
        std::printf("---- %s: the calls from where the cuts begin\n", w.name.c_str());
        for (const std::string& line : env.Describe(firstCut)) std::printf("    %s\n", line.c_str());
    }
    // The state before and after the operation that change `cut` belongs to.
    auto around = [&](size_t cut, Records* before, Records* after) {
        *before = start;
        *after = Read(env.Current()).records;
        for (const Quiet& q : quiet) {
            if (q.changes < cut) *before = q.records;
        }
        for (auto q = quiet.rbegin(); q != quiet.rend(); ++q) {
            if (q->changes >= cut) *after = q->records;
        }
        if (cut == firstCut) {
            // Where the cuts begin every operation before has returned, its flushes included.
            for (const Quiet& q : quiet) {
                if (q.changes <= cut) *before = q.records;
            }
            *after = *before;
        }
    };

    Figures process, power, twice;
    process.unsound = unsoundRun.unsound;
    process.examples = unsoundRun.examples;
    const size_t stride = full ? 1 : w.sliceStride;
    const size_t samples = full ? 24 : 4;
    const size_t enumerate = full ? 64 : 12;
    CrashBagEnv::Replay replay(env);
    for (size_t cut = firstCut; cut <= last; ++cut) {
        // The slice keeps the last cuts too: the end of a run is where its flushes and removals are.
        if (cut != firstCut && cut + 3 < last && (cut - firstCut) % stride != 0) continue;
        replay.Advance(cut);
        if (cut == firstCut) replay.Settle();
        Records before, after;
        around(cut, &before, &after);
        const Allowed allowed = OldOrNewOf(before, after);
        const std::string where = w.name + ", cut after change " + std::to_string(cut - firstCut);
        ++process.cuts;
        const Files crashed = replay.ProcessCrash();
        Recover(crashed, &allowed, "process crash, " + where, process);
        // The slice cuts the recovery of every fourth of its crash states.
        if (full || process.cuts % 4 == 1) CrashDuringRecovery(crashed, allowed, where, twice);

        ++power.cuts;
        const size_t n = replay.Decisions();
        power.tornSectors += replay.DirtySectors();
        uint64_t total = 1;
        for (size_t d = 0; d < n && total <= enumerate; ++d) total *= replay.Choices(d);
        std::vector<std::vector<size_t>> picks;
        if (total <= enumerate) {
            std::vector<size_t> p(n, 0);
            for (uint64_t i = 0; i < total; ++i) {
                picks.push_back(p);
                for (size_t d = 0; d < n && ++p[d] == replay.Choices(d); ++d) p[d] = 0;
            }
        } else {
            picks.push_back(std::vector<size_t>(n, 0));
            std::vector<size_t> latest(n);
            for (size_t d = 0; d < n; ++d) latest[d] = replay.Choices(d) - 1;
            picks.push_back(latest);
            uint32_t x = static_cast<uint32_t>(cut * 2654435761u) ^ static_cast<uint32_t>(std::hash<std::string>()(w.name));
            for (size_t s = 2; s < samples; ++s) {
                std::vector<size_t> p(n);
                for (size_t d = 0; d < n; ++d) {
                    x = x * 1103515245u + 12345u;
                    p[d] = (x >> 8) % replay.Choices(d);
                }
                picks.push_back(p);
            }
        }
        for (size_t i = 0; i < picks.size(); ++i) {
            Recover(replay.PowerLoss(picks[i]), &allowed, "power loss, " + where + ", sample " + std::to_string(i), power);
        }
    }
    Print(w.name + ": process crash", process);
    Print(w.name + ": power loss", power);
    Print(w.name + ": crash during its recovery", twice);
    Table().push_back({w.name + ": process crash", process});
    Table().push_back({w.name + ": power loss", power});
    Table().push_back({w.name + ": crash during its recovery", twice});
    EXPECT_TRUE(process.Clean()) << w.name << ": process crash";
    EXPECT_TRUE(power.Clean()) << w.name << ": power loss";
    EXPECT_TRUE(twice.Clean()) << w.name << ": crash during the recovery";
}

// ---- the single-fault sweep ----

struct Fault {
    BagCall kind;
    const char* name;
    bool shorten;
    uint32_t keep;
};

const Fault kFaults[] = {
    {BagCall::kOpen, "open", false, 0},       {BagCall::kCreate, "create", false, 0},
    {BagCall::kRemove, "remove", false, 0},   {BagCall::kRename, "rename", false, 0},
    {BagCall::kRead, "read", false, 0},       {BagCall::kRead, "read short", true, 7},
    {BagCall::kWrite, "write", false, 0},     {BagCall::kWrite, "write short (7)", true, 7},
    {BagCall::kWrite, "write short (130)", true, 130}, {BagCall::kSize, "size", false, 0},
    {BagCall::kSetEnd, "set-end", false, 0},  {BagCall::kFlush, "flush", false, 0},
    {BagCall::kLock, "lock", false, 0},       {BagCall::kNewLock, "new lock", false, 0},
};

// What a disturbed run of a workload is checked against.
struct Baseline {
    Files start;
    Records startRecords;  // where the cuts begin: the records that are committed before the disturbance
    Records undisturbed;  // what an undisturbed run leaves
    uint64_t counts[kBagCallKinds] = {};
    uint64_t startUsed = 0, peakUsed = 0;
};

Baseline Measure(const Workload& w) {
    Baseline b;
    CrashBagEnv base;
    w.setup(base);
    b.start = base.Current();
    FaultBagEnv fault(&base);
    base.OnQuiet([&] { b.peakUsed = std::max(b.peakUsed, base.Used()); });
    Run run(&fault, [&] {
        fault.Reset();
        b.startUsed = b.peakUsed = base.Used();
        b.startRecords = Read(base.Current()).records;
    });
    w.run(run);
    for (int k = 0; k < kBagCallKinds; ++k) b.counts[k] = fault.Count(static_cast<BagCall>(k));
    b.undisturbed = Read(base.Current()).records;
    return b;
}

// Runs the workload from its start with `disturb` applied where its cuts begin, then checks what the
// next writable open makes of it.
void Disturbed(const Workload& w, const Baseline& b, const std::function<void(CrashBagEnv&, FaultBagEnv&)>& disturb,
               const std::string& where, Figures& f) {
    ++f.cuts;
    CrashBagEnv env;
    env.Reset(b.start);
    FaultBagEnv fault(&env);
    Run run(&fault, [&] {
        fault.Reset();
        disturb(env, fault);
    });
    w.run(run);
    env.Unlimited();
    Allowed allowed;
    if (w.publication) {
        // The record operations are the DMI code's own: nothing that was there may go, and a recovery
        // publication must bring every record to what an undisturbed publication leaves.
        Files healed;
        Recover(env.Current(), nullptr, where, f, &healed);
        const Reading h = Read(healed);
        for (const auto& r : b.startRecords) {
            if (h.records.count(r.first) == 0) {
                ++f.lost;
                f.Example(where + ": a record from before the publication is gone");
            }
        }
        CrashBagEnv again;
        again.Reset(healed);
        Run recovery(&again, [] {});
        w.run(recovery);
        for (const auto& r : b.undisturbed) allowed[r.first] = {r.second};
        Figures next;
        Recover(again.Current(), &allowed, where + ", then a recovery publication", next);
        f.refused += next.refused;
        f.unsound += next.unsound;
        f.undescribed += next.undescribed;
        f.undescribedFiles += next.undescribedFiles;
        // Records that the recovery publication writes otherwise than an undisturbed one: the DMI
        // code's own doing (a key index that could not be read is started afresh), counted apart from
        // what the store loses.
        f.republished += next.lost + next.torn + next.neither;
        // Examples only for what the store did; the DMI code's rebuilt indexes would crowd them out.
        if (next.refused + next.unsound + next.undescribed != 0) {
            for (const std::string& e : next.examples) f.Example(e);
        }
        return;
    }
    for (const auto& r : b.startRecords) allowed[r.first] = {r.second};
    for (const Run::Op& op : run.ops) {
        std::optional<Bytes> value = op.write ? std::optional<Bytes>(op.data) : std::nullopt;
        auto& a = allowed[op.key];
        if (a.empty()) a.push_back(std::nullopt);
        if (op.result == 1) {
            a = {value};
        } else if (std::find(a.begin(), a.end(), value) == a.end()) {
            a.push_back(value);  // a failed operation may leave the old value or the new one
        }
    }
    Recover(env.Current(), &allowed, where, f);
}

void FaultSweep(const Workload& w) {
    const bool full = Full();
    const Baseline b = Measure(w);
    Figures f;
    const size_t stride = full ? 1 : w.sliceStride * 3;
    // ZERV_CRASH_KIND narrows the sweep to one kind of fault (its name as printed), to split a long run.
    const char* only = std::getenv("ZERV_CRASH_KIND");
    for (const Fault& kind : kFaults) {
        if (only != nullptr && std::string(only) != kind.name) continue;
        const uint64_t n = b.counts[static_cast<int>(kind.kind)];
        for (uint64_t nth = 1; nth <= n; ++nth) {
            // The slice of a publication takes the first, a middle and the last call of each kind.
            const bool taken = w.publication ? nth == 1 || nth == n || nth == (n + 1) / 2 : nth == 1 || nth == n || nth % stride == 0;
            if (!full && !taken) continue;
            Disturbed(w, b,
                      [&](CrashBagEnv&, FaultBagEnv& fault) {
                          if (kind.shorten) {
                              fault.ShortenAt(kind.kind, nth, kind.keep);
                          } else {
                              fault.FailAt(kind.kind, nth);
                          }
                      },
                      w.name + ", " + kind.name + " call " + std::to_string(nth) + " fails", f);
        }
    }
    Print(w.name + ": single failed or short call", f);
    Table().push_back({w.name + ": single failed or short call", f});
    EXPECT_TRUE(f.Clean()) << w.name << ": single-fault sweep";
}

// The disk fills up at every point of the workload in turn (a few bytes more room each time), and the
// space comes back before the next open.
void DiskFullSweep(const Workload& w) {
    const bool full = Full();
    const Baseline b = Measure(w);
    Figures f;
    // Room for what the workload adds, and for whatever it keeps beside the bag while it works.
    const uint64_t growth = b.peakUsed - b.startUsed + b.startUsed / 2 + 260;
    const uint64_t steps = full ? 400 : (w.publication ? 12 : 24);
    const uint64_t step = std::max<uint64_t>(1, growth / steps);
    for (uint64_t room = 0; room <= growth; room += step) {
        Disturbed(w, b, [&](CrashBagEnv& env, FaultBagEnv&) { env.SetCapacity(env.Used() + room); },
                  w.name + ", disk full with " + std::to_string(room) + " bytes to spare", f);
    }
    Print(w.name + ": disk full", f);
    Table().push_back({w.name + ": disk full", f});
    EXPECT_TRUE(f.Clean()) << w.name << ": disk full";
}

class CrashSimulation : public ::testing::TestWithParam<size_t> {};

TEST_P(CrashSimulation, EveryCutRecovers) { CrashSweep(Workloads().at(GetParam())); }
TEST_P(CrashSimulation, EverySingleFaultRecovers) { FaultSweep(Workloads().at(GetParam())); }
TEST_P(CrashSimulation, AFullDiskAtAnyPointRecovers) { DiskFullSweep(Workloads().at(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Workloads, CrashSimulation, ::testing::Range<size_t>(0, Workloads().size()));

// The backend's own model, on a hand-made run: what each crash leaves.
TEST(CrashBagEnv, ProcessCrashAndPowerLossStates) {
    CrashBagEnv env;
    env.Put("a", Bytes(600, 1));
    env.StartRecording();
    {
        std::unique_ptr<BagHandle> h;
        ASSERT_EQ(env.OpenExisting("a", false, &h), BagOpenResult::kOpened);
        std::unique_ptr<BagHandle> again;
        EXPECT_EQ(env.OpenExisting("a", true, &again), BagOpenResult::kBusy);
        EXPECT_FALSE(env.Rename("a", "b"));
        ASSERT_EQ(h->WriteAt(500, Bytes(20, 2).data(), 20), 20u);  // change 1: straddles two sectors
        ASSERT_TRUE(h->Flush());
        ASSERT_EQ(h->WriteAt(0, Bytes(4, 3).data(), 4), 4u);  // change 2: unflushed
        ASSERT_TRUE(h->SetEnd(700));                            // change 3: unflushed
    }
    ASSERT_TRUE(env.Rename("a", "b"));  // change 4
    ASSERT_EQ(env.Changes(), 4u);
    CrashBagEnv::Replay replay(env);
    replay.Advance(1);
    EXPECT_EQ(replay.Decisions(), 2u);  // the two sectors of the first write, neither flushed yet
    Bytes torn(600, 1);
    std::fill(torn.begin() + 500, torn.begin() + 512, 2);
    EXPECT_EQ(replay.PowerLoss({1, 0}).at("a"), torn);
    replay.Advance(3);
    Bytes flushed(600, 1);
    std::fill(flushed.begin() + 500, flushed.begin() + 520, 2);
    EXPECT_EQ(replay.Decisions(), 2u);  // the length and sector 0
    EXPECT_EQ(replay.PowerLoss({0, 0}).at("a"), flushed);
    Bytes latest = flushed;
    std::fill(latest.begin(), latest.begin() + 4, 3);
    latest.resize(700, 0);
    EXPECT_EQ(replay.ProcessCrash().at("a"), latest);
    replay.Advance(4);
    EXPECT_EQ(replay.ProcessCrash().count("a"), 0u);
    EXPECT_EQ(replay.ProcessCrash().at("b"), latest);
}

}  // namespace
