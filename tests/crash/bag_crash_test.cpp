// Crash simulation of the store, the embedded databases' way. Each workload runs once on files in
// memory (CrashBagEnv) with every change logged; the state that a crash right after each change
// leaves is rebuilt as a process crash leaves it and as a power loss does (sampled), reopened with the
// real store and checked:
//   - the store opens it;
//   - the bag then passes bagtool's check;
//   - every record that was committed before the cut reads back identical, and the record of the
//     operation that was cut is as before it or as after it;
//   - after that writable open, no byte of the file is undescribed.
// The oracle is whole states: after the writable open, the records are exactly those of the state
// before or after the transaction that the cut fell in (an operation outside one is its own), never a
// mix. Power loss runs in two models of names: durable at the call, and durable only once their
// directory is flushed. Each process-crash state's recovery is cut in turn too. A second sweep fails,
// shortens, or makes and then reports failed, every single call of the same workloads in turn; a third
// lets the disk run full at every point of them; a fourth lets it die from every write (or flush) on.
// Those three check the results: a transaction (or operation) that returned 1 is there after the next
// writable open, one that returned 0 is not, and nothing else changed.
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
// its record operations through Write and Delete so that their results are known. Begin and End
// bracket an explicit transaction (End gets what its Commit() returned, 0 for a rollback); an
// operation outside one is a transaction of its own.
class Run {
public:
    Run(BagEnv* backend, std::function<void()> mark) : env(backend), mark_(std::move(mark)) {}
    BagEnv* env;
    void Mark() {
        if (!marked_) mark_();
        marked_ = true;
    }
    bool marked() const { return marked_; }
    // A store as the workload opens it (writable); an open that leaves it closed is counted.
    std::unique_ptr<BagFile> Open(uint32_t openNow = 1) {
        auto bag = Store(env, openNow);
        if (openNow) Opened(*bag);
        return bag;
    }
    void Opened(const BagFile& bag) {
        if (marked_ && !bag.IsOpen()) ++refusedOpens;
    }
    int Write(BagFile& bag, uint32_t key, const Bytes& data) {
        int ok = bag.Write(key, data.data(), static_cast<uint32_t>(data.size()));
        Record({key, data, true, ok});
        return ok;
    }
    int Delete(BagFile& bag, uint32_t key) {
        int ok = bag.Delete(key);
        Record({key, {}, false, ok});
        return ok;
    }
    void Begin() {
        if (!marked_) return;
        txns.push_back({});
        txns.back().explicitly = true;
        open_ = true;
    }
    void End(int result) {
        if (!marked_ || !open_) return;
        open_ = false;
        txns.back().result = result;
        if (afterTxn) afterTxn();
    }
    struct Op {
        uint32_t key;
        Bytes data;
        bool write;
        int result;
    };
    struct Txn {
        std::vector<Op> ops;
        int result = 0;
        bool explicitly = false;
    };
    std::vector<Op> ops;
    std::vector<Txn> txns;
    uint64_t refusedOpens = 0;
    // Called as each transaction ends: the baseline takes its snapshots there.
    std::function<void()> afterTxn;

private:
    void Record(const Op& op) {
        if (!marked_) return;
        ops.push_back(op);
        if (open_) {
            txns.back().ops.push_back(op);
            return;
        }
        txns.push_back({{op}, op.result, false});
        if (afterTxn) afterTxn();
    }
    std::function<void()> mark_;
    bool marked_ = false;
    bool open_ = false;
};

struct Workload {
    std::string name;
    std::function<void(CrashBagEnv&)> setup;  // the starting files, not recorded
    std::function<void(Run&)> run;
    bool publication = false;  // record operations inside the DMI code: checked by a recovery publication
    size_t sliceStride = 1;    // every how many cut points and calls the slice takes
    // The DMI code's record operations in host calls whose results the run records: each call's
    // effect is what it did in the undisturbed run.
    bool calls = false;
};

void Publish(Run& run) {
    run.Mark();
    {
        auto s = run.Open();
        PublishKeyboardDescription(s.get(), "Enhanced 101- or 102-key keyboard");
    }
    {
        auto s = run.Open();
        PublishVideoGroup(s.get(), 16u << 20, 16777216, 768, 1024);
    }
    {
        auto s = run.Open();
        PublishPortGroups(s.get(), 255, 2, 0, 0x0001);
    }
    {
        auto s = run.Open();
        PublishMouseGroup(s.get(), 2, 1, 3);
    }
}

// One host call: its store, its open and its gatherer's groups in one transaction, as
// SING_FillDMIInfo makes them.
void HostCall(Run& run, int gatherer) {
    BagFile store(kBag, 0, kSignature, 20, kNoLimit, 0, 0, run.env);
    run.Begin();
    BagFile::Transaction call(&store);
    store.OpenNow();
    run.Opened(store);
    switch (gatherer) {
        case 0:
            PublishKeyboardDescription(&store, "Enhanced 101- or 102-key keyboard");
            break;
        case 1:
            PublishVideoGroup(&store, 16u << 20, 16777216, 768, 1024);
            break;
        case 2:
            PublishPortGroups(&store, 255, 2, 0, 0x0001);
            break;
        default:
            PublishMouseGroup(&store, 2, 1, 3);
            break;
    }
    run.End(call.Commit());
}

// A publication as the host makes it: the keyboard's, the video's, the ports' (255 parallel
// instances) and the mouse's call.
void PublishCalls(Run& run) {
    run.Mark();
    for (int gatherer = 0; gatherer < 4; ++gatherer) HostCall(run, gatherer);
}

void PublishCallFiles(CrashBagEnv& env) {
    Run run(&env, [] {});
    PublishCalls(run);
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

// One random step of the sequences below: a write of key with a length from next, or the delete of
// the live key at or after it (the first one past the last).
template <typename Next>
void WriteOrDelete(Run& run, BagFile& bag, bool write, uint32_t key, int step, Next& next, std::set<uint32_t>* live) {
    if (write) {
        if (run.Write(bag, key, Rec(key, next() % 200, static_cast<uint32_t>(step)))) live->insert(key);
        return;
    }
    auto it = live->lower_bound(key);
    if (it == live->end()) it = live->begin();
    if (it != live->end()) {
        const uint32_t victim = *it;
        if (run.Delete(bag, victim)) live->erase(victim);
    }
}

void RandomOps(Run& run, uint32_t seed, int steps) {
    uint32_t x = seed * 2654435761u + 1;
    auto next = [&] { return x = x * 1103515245u + 12345u, x >> 8; };
    auto bag = run.Open();
    run.Mark();
    std::set<uint32_t> live;
    for (uint32_t k = 1; k <= 30; ++k) live.insert(k);
    for (int step = 0; step < steps; ++step) {
        const uint32_t what = next() % 10;
        const uint32_t key = 1 + next() % 45;
        if (what < 9) {
            WriteOrDelete(run, *bag, what < 4, key, step, next, &live);
        } else {
            bag.reset();
            bag = run.Open();  // an open-time compaction
        }
    }
}

// Random record operations cut into transactions at random boundaries: some committed, some rolled
// back, some operations outside any, and reopens between them.
void RandomTransactions(Run& run, uint32_t seed, int steps) {
    uint32_t x = seed * 2246822519u + 7;
    auto next = [&] { return x = x * 1103515245u + 12345u, x >> 8; };
    auto bag = run.Open();
    run.Mark();
    std::unique_ptr<BagFile::Transaction> txn;
    auto end = [&](bool commit) {
        if (!txn) return;
        const int result = commit ? txn->Commit() : 0;
        txn.reset();
        run.End(result);
    };
    std::set<uint32_t> live;
    for (uint32_t k = 1; k <= 30; ++k) live.insert(k);
    for (int step = 0; step < steps; ++step) {
        const uint32_t what = next() % 24;
        if (what < 4) {
            if (txn) {
                end(what != 0);  // one end in four a rollback
            } else {
                run.Begin();
                txn = std::make_unique<BagFile::Transaction>(bag.get());
            }
            continue;
        }
        const uint32_t key = 1 + next() % 45;
        if (what < 23) {
            WriteOrDelete(run, *bag, what < 13, key, step, next, &live);
        } else {
            end(true);
            bag.reset();
            bag = run.Open();  // an open-time compaction
        }
    }
    end(true);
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
                     r.Open();
                 },
                 false, 1});
    for (uint32_t count : {25u, 70u, 150u, 300u}) {
        w.push_back({"open-time compaction, fragmented, " + std::to_string(count) + " keys",
                     [count](CrashBagEnv& e) { Fragmented(e, count); },
                     [](Run& r) {
                         r.Mark();
                         r.Open();
                     },
                     false, count >= 150 ? 3u : 1u});
    }
    w.push_back({"write new key (new block)", [](CrashBagEnv& e) { Fill(e, 20); },
                 [](Run& r) {
                     auto bag = r.Open();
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
                     auto bag = r.Open();
                     r.Mark();
                     r.Write(*bag, 7, Rec(7, 40, 9));
                 },
                 false, 1});
    w.push_back({"write replacing, longer", withHole,
                 [](Run& r) {
                     auto bag = r.Open();
                     r.Mark();
                     r.Write(*bag, 7, Rec(7, 700, 9));
                 },
                 false, 1});
    w.push_back({"write replacing, shorter", withHole,
                 [](Run& r) {
                     auto bag = r.Open();
                     r.Mark();
                     r.Write(*bag, 7, Rec(7, 10, 9));
                 },
                 false, 1});
    w.push_back({"delete", withHole,
                 [](Run& r) {
                     auto bag = r.Open();
                     r.Mark();
                     r.Delete(*bag, 7);
                 },
                 false, 1});
    w.push_back({"100th delete (its compaction)", [](CrashBagEnv& e) { Fill(e, 130); },
                 [](Run& r) {
                     auto bag = r.Open();
                     for (uint32_t k = 2; k <= 100; ++k) bag->Delete(k);
                     r.Mark();
                     r.Delete(*bag, 101);
                 },
                 false, 1});
    w.push_back({"creation", [](CrashBagEnv&) {},
                 [](Run& r) {
                     r.Mark();
                     auto bag = r.Open();
                     r.Write(*bag, 1, Rec(1, 40, 9));
                 },
                 false, 1});
    w.push_back({"DMI publication into a fresh bag", [](CrashBagEnv&) {}, Publish, true, 97});
    w.push_back({"DMI publication again", PublishFiles, Publish, true, 97});
    w.push_back({"DMI publication as four host calls, fresh bag", [](CrashBagEnv&) {}, PublishCalls, true, 97, true});
    w.push_back({"DMI publication as four host calls, again", PublishCallFiles, PublishCalls, true, 97, true});
    for (uint32_t seed = 1; seed <= (Full() ? 4u : 1u); ++seed) {
        w.push_back({"random sequence " + std::to_string(seed), [](CrashBagEnv& e) { Fill(e, 30, 60); },
                     [seed](Run& r) { RandomOps(r, seed, 160); }, false, 7});
    }
    for (uint32_t seed = 1; seed <= (Full() ? 4u : 1u); ++seed) {
        w.push_back({"random transactions " + std::to_string(seed), [](CrashBagEnv& e) { Fill(e, 30, 60); },
                     [seed](Run& r) { RandomTransactions(r, seed, 220); }, false, 5});
    }
    return w;
}

// ---- figures ----

struct Figures {
    uint64_t cuts = 0, states = 0, damaged = 0, refused = 0, lost = 0, torn = 0, neither = 0, unsound = 0,
             undescribed = 0, undescribedFiles = 0, stray = 0, tornSectors = 0, republished = 0, mixed = 0,
             refusedOpens = 0, pendingNames = 0;
    std::vector<std::string> examples;
    void Example(const std::string& text) {
        if (examples.size() < 6) examples.push_back(text);
    }
    bool Clean() const { return refused + lost + torn + neither + unsound + undescribed + mixed + stray == 0; }
};

std::vector<std::pair<std::string, Figures>>& Table() {
    static std::vector<std::pair<std::string, Figures>> table;
    return table;
}

void Print(const std::string& what, const Figures& f) {
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("%-50s cuts=%llu states=%llu damaged=%llu refused=%llu lost=%llu torn=%llu neither=%llu "
                "mixed=%llu unsound=%llu undescribed=%llu(in %llu) stray-files=%llu",
                what.c_str(), u(f.cuts), u(f.states), u(f.damaged), u(f.refused), u(f.lost), u(f.torn), u(f.neither),
                u(f.mixed), u(f.unsound), u(f.undescribed), u(f.undescribedFiles), u(f.stray));
    if (f.refusedOpens != 0) std::printf(" refused-opens-while-disturbed=%llu", u(f.refusedOpens));
    if (f.pendingNames != 0) std::printf(" unflushed-names=%llu", u(f.pendingNames));
    std::printf("\n");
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
                    "is neither old nor new; mixed: the records are not exactly those of the state before or after\n"
                    "a transaction (fault sweeps: the state its results call for); unsound: bagtool check fails\n"
                    "after the writable open; undescribed: bytes no entry describes after it (in how many states);\n"
                    "stray-files: files beside the bag; refused-opens-while-disturbed: writable opens of the\n"
                    "disturbed run that left the store closed; unflushed-names: name changes a power loss could\n"
                    "still undo, summed over the cuts.\n");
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

// allowed null: the records are not looked at. whole: the states the records as a whole may be in.
void Recover(const Files& left, const Allowed* allowed, const std::string& where, Figures& f,
             Files* healed = nullptr, const std::vector<Records>* whole = nullptr) {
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
        if (whole) {
            for (const Records& w : *whole) {
                for (const auto& r : w) keys.insert(r.first);
            }
        }
        Records seen;
        for (uint32_t key : allowed || whole ? keys : std::set<uint32_t>()) {
            std::optional<Bytes> got;
            uint32_t length = 0;
            if (bag->Read(key, nullptr, &length)) {
                Bytes b(length);
                if (length == 0 || bag->Read(key, b.data(), &length)) got = b;
            }
            if (got) seen[key] = *got;
            if (!allowed) continue;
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
        if (whole && std::find(whole->begin(), whole->end(), seen) == whole->end()) {
            ++f.mixed;
            f.Example(where + ": " + std::to_string(seen.size()) + " records, not the state before or after");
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
// process crash and as a power loss (everything unflushed lost, and everything kept) in both models of
// names, and what that leaves is recovered again: a crash while recovering must lose nothing either.
void CrashDuringRecovery(const Files& left, const Allowed& allowed, const std::vector<Records>& whole,
                         const std::string& where, Figures& f) {
    CrashBagEnv env;
    env.Reset(left);
    env.StartRecording();
    { Store(&env); }
    const size_t changes = env.Changes();
    CrashBagEnv::Replay replay(env), strict(env, CrashBagEnv::Replay::Names::kAtDirFlush);
    for (size_t cut = 1; cut < changes; ++cut) {
        replay.Advance(cut);
        strict.Advance(cut);
        ++f.cuts;
        const std::string at = where + ", its recovery cut after change " + std::to_string(cut);
        Recover(replay.ProcessCrash(), &allowed, "process crash, " + at, f, nullptr, &whole);
        for (const CrashBagEnv::Replay* r : {&replay, &strict}) {
            const size_t n = r->Decisions();
            if (n == 0) continue;
            const std::string model = r == &strict ? " (names at the directory flush)" : "";
            std::vector<size_t> latest(n);
            for (size_t d = 0; d < n; ++d) latest[d] = r->Choices(d) - 1;
            Recover(r->PowerLoss(std::vector<size_t>(n, 0)), &allowed, "power loss" + model + ", " + at, f, nullptr,
                    &whole);
            Recover(r->PowerLoss(latest), &allowed, "power loss (all kept)" + model + ", " + at, f, nullptr, &whole);
        }
    }
}

// ---- the crash sweep ----

struct Quiet {
    size_t changes;
    Records records;
};

// The power-loss states of one cut: every way when they are few, else the flushed one, the latest one
// and random samples.
std::vector<std::vector<size_t>> PowerLossPicks(const CrashBagEnv::Replay& replay, size_t enumerate, size_t samples,
                                                uint32_t seed) {
    const size_t n = replay.Decisions();
    uint64_t total = 1;
    for (size_t d = 0; d < n && total <= enumerate; ++d) total *= replay.Choices(d);
    std::vector<std::vector<size_t>> picks;
    if (total <= enumerate) {
        std::vector<size_t> p(n, 0);
        for (uint64_t i = 0; i < total; ++i) {
            picks.push_back(p);
            for (size_t d = 0; d < n && ++p[d] == replay.Choices(d); ++d) p[d] = 0;
        }
        return picks;
    }
    picks.push_back(std::vector<size_t>(n, 0));
    std::vector<size_t> latest(n);
    for (size_t d = 0; d < n; ++d) latest[d] = replay.Choices(d) - 1;
    picks.push_back(latest);
    uint32_t x = seed;
    for (size_t s = 2; s < samples; ++s) {
        std::vector<size_t> p(n);
        for (size_t d = 0; d < n; ++d) {
            x = x * 1103515245u + 12345u;
            p[d] = (x >> 8) % replay.Choices(d);
        }
        picks.push_back(p);
    }
    return picks;
}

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
    // The state before and after the transaction that change `cut` belongs to.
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

    // Power loss in both models of names: durable at the call, and only at the directory's flush.
    Figures process, power, strictPower, twice;
    process.unsound = unsoundRun.unsound;
    process.examples = unsoundRun.examples;
    const size_t stride = full ? 1 : w.sliceStride;
    const size_t samples = full ? 24 : 4;
    const size_t enumerate = full ? 64 : 12;
    CrashBagEnv::Replay replay(env), strict(env, CrashBagEnv::Replay::Names::kAtDirFlush);
    for (size_t cut = firstCut; cut <= last; ++cut) {
        // The slice keeps the last cuts too: the end of a run is where its flushes and removals are.
        if (cut != firstCut && cut + 3 < last && (cut - firstCut) % stride != 0) continue;
        replay.Advance(cut);
        strict.Advance(cut);
        if (cut == firstCut) {
            replay.Settle();
            strict.Settle();
        }
        Records before, after;
        around(cut, &before, &after);
        const Allowed allowed = OldOrNewOf(before, after);
        const std::vector<Records> whole = {before, after};
        const std::string where = w.name + ", cut after change " + std::to_string(cut - firstCut);
        ++process.cuts;
        const Files crashed = replay.ProcessCrash();
        Recover(crashed, &allowed, "process crash, " + where, process, nullptr, &whole);
        // The slice cuts the recovery of every fourth of its crash states.
        if (full || process.cuts % 4 == 1) CrashDuringRecovery(crashed, allowed, whole, where, twice);

        const uint32_t seed = static_cast<uint32_t>(cut * 2654435761u) ^ static_cast<uint32_t>(std::hash<std::string>()(w.name));
        for (CrashBagEnv::Replay* r : {&replay, &strict}) {
            Figures& f = r == &strict ? strictPower : power;
            ++f.cuts;
            f.tornSectors += r->DirtySectors();
            f.pendingNames += r->PendingNames();
            const std::string model = r == &strict ? "power loss (names at the directory flush), " : "power loss, ";
            const std::vector<std::vector<size_t>> picks = PowerLossPicks(*r, enumerate, samples, seed);
            for (size_t i = 0; i < picks.size(); ++i) {
                Recover(r->PowerLoss(picks[i]), &allowed, model + where + ", sample " + std::to_string(i), f, nullptr,
                        &whole);
            }
        }
    }
    const std::pair<std::string, Figures*> rows[] = {
        {w.name + ": process crash", &process},
        {w.name + ": power loss, names at the call", &power},
        {w.name + ": power loss, names at the dir flush", &strictPower},
        {w.name + ": crash during its recovery", &twice},
    };
    for (const auto& row : rows) {
        Print(row.first, *row.second);
        Table().push_back({row.first, *row.second});
        EXPECT_TRUE(row.second->Clean()) << row.first;
    }
}

// ---- the single-fault sweep ----

// A failed call: refused outright, shortened (moves `keep` bytes and says so), or made and then
// reported failed (a write lands `keep` bytes and reports `reported`).
enum class Mode { kFail, kShort, kLand };

struct Fault {
    BagCall kind;
    const char* name;
    Mode mode;
    uint32_t keep;
    uint32_t reported;
};

const Fault kFaults[] = {
    {BagCall::kOpen, "open", Mode::kFail, 0, 0},
    {BagCall::kCreate, "create", Mode::kFail, 0, 0},
    {BagCall::kRemove, "remove", Mode::kFail, 0, 0},
    {BagCall::kRename, "rename", Mode::kFail, 0, 0},
    {BagCall::kRead, "read", Mode::kFail, 0, 0},
    {BagCall::kRead, "read short", Mode::kShort, 7, 0},
    {BagCall::kWrite, "write", Mode::kFail, 0, 0},
    {BagCall::kWrite, "write short (7)", Mode::kShort, 7, 0},
    {BagCall::kWrite, "write short (130)", Mode::kShort, 130, 0},
    {BagCall::kWrite, "write lands, reports 0", Mode::kLand, UINT32_MAX, 0},
    {BagCall::kWrite, "write lands 130, reports 0", Mode::kLand, 130, 0},
    {BagCall::kWrite, "write lands, reports 7", Mode::kLand, UINT32_MAX, 7},
    {BagCall::kSize, "size", Mode::kFail, 0, 0},
    {BagCall::kSetEnd, "set-end", Mode::kFail, 0, 0},
    {BagCall::kSetEnd, "set-end made, reports failure", Mode::kLand, 0, 0},
    {BagCall::kFlush, "flush", Mode::kFail, 0, 0},
    {BagCall::kFlush, "flush made, reports failure", Mode::kLand, 0, 0},
    {BagCall::kFlushDir, "directory flush", Mode::kFail, 0, 0},
    {BagCall::kLock, "lock", Mode::kFail, 0, 0},
    {BagCall::kNewLock, "new lock", Mode::kFail, 0, 0},
};

// What a disturbed run of a workload is checked against.
struct Baseline {
    Files start;
    Records startRecords;  // where the cuts begin: the records that are committed before the disturbance
    Records undisturbed;  // what an undisturbed run leaves
    std::vector<Records> txnAfter;  // the records after each transaction of the undisturbed run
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
    run.afterTxn = [&] { b.txnAfter.push_back(Read(base.Current()).records); };
    w.run(run);
    for (int k = 0; k < kBagCallKinds; ++k) b.counts[k] = fault.Count(static_cast<BagCall>(k));
    b.undisturbed = Read(base.Current()).records;
    return b;
}

// The records a disturbed run must leave: every transaction that returned 1 applied (of its own
// operations, those that returned 1), every other one absent. A host call applies what it did in the
// undisturbed run. Null when the run's calls do not match the undisturbed ones.
std::optional<Records> Expected(const Workload& w, const Baseline& b, const Run& run) {
    Records s = b.startRecords;
    if (w.calls) {
        if (run.txns.size() != b.txnAfter.size()) return std::nullopt;
        for (size_t i = 0; i < run.txns.size(); ++i) {
            if (run.txns[i].result != 1) continue;
            const Records& from = i == 0 ? b.startRecords : b.txnAfter[i - 1];
            const Records& to = b.txnAfter[i];
            for (const auto& r : from) {
                if (to.count(r.first) == 0) s.erase(r.first);
            }
            for (const auto& r : to) {
                auto was = from.find(r.first);
                if (was == from.end() || was->second != r.second) s[r.first] = r.second;
            }
        }
        return s;
    }
    for (const Run::Txn& t : run.txns) {
        if (t.result != 1) continue;
        for (const Run::Op& op : t.ops) {
            if (op.result != 1) continue;
            if (op.write) {
                s[op.key] = op.data;
            } else {
                s.erase(op.key);
            }
        }
    }
    return s;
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
    f.refusedOpens += run.refusedOpens;
    Allowed allowed;
    Files healed;
    if (w.publication && !w.calls) {
        // The record operations are the DMI code's own: nothing that was there may go, and a recovery
        // publication must bring every record to what an undisturbed publication leaves.
        Recover(env.Current(), nullptr, where, f, &healed);
        const Reading h = Read(healed);
        for (const auto& r : b.startRecords) {
            if (h.records.count(r.first) == 0) {
                ++f.lost;
                f.Example(where + ": a record from before the publication is gone");
            }
        }
    } else {
        const std::optional<Records> expected = Expected(w, b, run);
        if (!expected) {
            ++f.unsound;
            f.Example(where + ": the run made other host calls than the undisturbed one");
            return;
        }
        for (const auto& r : *expected) allowed[r.first] = {r.second};
        const std::vector<Records> whole = {*expected};
        Recover(env.Current(), &allowed, where, f, &healed, &whole);
        if (!w.publication) return;
    }
    CrashBagEnv again;
    again.Reset(healed);
    Run recovery(&again, [] {});
    w.run(recovery);
    allowed.clear();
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
}

void Report(const std::string& row, const Figures& f) {
    Print(row, f);
    Table().push_back({row, f});
    EXPECT_TRUE(f.Clean()) << row;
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
                          switch (kind.mode) {
                              case Mode::kFail:
                                  fault.FailAt(kind.kind, nth);
                                  break;
                              case Mode::kShort:
                                  fault.ShortenAt(kind.kind, nth, kind.keep);
                                  break;
                              case Mode::kLand:
                                  fault.LandAt(kind.kind, nth, kind.keep, kind.reported);
                                  break;
                          }
                      },
                      w.name + ", " + kind.name + " call " + std::to_string(nth) + " fails", f);
        }
    }
    Report(w.name + ": single failed or short call", f);
}

// A disk that dies: every write (or every flush) from the n-th on fails, for every n; the next open,
// on a disk that works again, must leave exactly what the results said.
void DyingDiskSweep(const Workload& w) {
    const bool full = Full();
    const Baseline b = Measure(w);
    Figures f;
    const size_t stride = full ? 1 : w.sliceStride * 3;
    for (BagCall kind : {BagCall::kWrite, BagCall::kFlush}) {
        const uint64_t n = b.counts[static_cast<int>(kind)];
        for (uint64_t nth = 1; nth <= n; ++nth) {
            const bool taken = nth <= 2 || nth == n || (w.publication ? nth == (n + 1) / 2 : nth % stride == 0);
            if (!full && !taken) continue;
            Disturbed(w, b, [&](CrashBagEnv&, FaultBagEnv& fault) { fault.FailFrom(kind, nth); },
                      w.name + ", every " + (kind == BagCall::kWrite ? "write" : "flush") + " from the " +
                          std::to_string(nth) + "th on fails",
                      f);
        }
    }
    Report(w.name + ": a disk that dies", f);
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
    Report(w.name + ": disk full", f);
}

class CrashSimulation : public ::testing::TestWithParam<size_t> {};

TEST_P(CrashSimulation, EveryCutRecovers) { CrashSweep(Workloads().at(GetParam())); }
TEST_P(CrashSimulation, EverySingleFaultRecovers) { FaultSweep(Workloads().at(GetParam())); }
TEST_P(CrashSimulation, AFullDiskAtAnyPointRecovers) { DiskFullSweep(Workloads().at(GetParam())); }
TEST_P(CrashSimulation, ADiskThatDiesAtAnyPointRecovers) { DyingDiskSweep(Workloads().at(GetParam())); }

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

// Names durable only at their directory's flush: a power loss keeps a prefix of each directory's
// name changes since its flush; a file whose creation is lost goes with its bytes, a lost removal
// brings the file back.
TEST(CrashBagEnv, NamesDurableAtTheDirectoryFlush) {
    CrashBagEnv env;
    env.Put("d/old", Bytes(10, 1));
    env.StartRecording();
    {
        std::unique_ptr<BagHandle> h;
        ASSERT_TRUE(env.Create("d/new", &h));  // change 1
        ASSERT_EQ(h->WriteAt(0, Bytes(4, 2).data(), 4), 4u);  // change 2
        ASSERT_TRUE(h->Flush());
    }
    ASSERT_TRUE(env.Remove("d/old"));  // change 3
    ASSERT_TRUE(env.FlushDir("d/new"));
    ASSERT_TRUE(env.Rename("d/new", "d/bag"));  // change 4
    CrashBagEnv::Replay atCall(env), strict(env, CrashBagEnv::Replay::Names::kAtDirFlush);
    atCall.Advance(3);
    strict.Advance(3);
    EXPECT_EQ(atCall.Decisions(), 0u);
    ASSERT_EQ(strict.Decisions(), 1u);  // how many of the two name changes survive
    ASSERT_EQ(strict.Choices(0), 3u);
    EXPECT_EQ(strict.PendingNames(), 2u);
    const Files none = strict.PowerLoss({0}), created = strict.PowerLoss({1}), both = strict.PowerLoss({2});
    EXPECT_EQ(none, (Files{{"d/old", Bytes(10, 1)}}));
    EXPECT_EQ(created, (Files{{"d/old", Bytes(10, 1)}, {"d/new", Bytes(4, 2)}}));
    EXPECT_EQ(both, (Files{{"d/new", Bytes(4, 2)}}));
    EXPECT_EQ(atCall.PowerLoss({}), both);
    // The directory's flush makes them durable; the rename after it is pending again.
    atCall.Advance(4);
    strict.Advance(4);
    EXPECT_EQ(strict.PendingNames(), 1u);
    EXPECT_EQ(strict.PowerLoss({0}), both);
    EXPECT_EQ(strict.PowerLoss({1}), (Files{{"d/bag", Bytes(4, 2)}}));
    EXPECT_EQ(atCall.PowerLoss({}), (Files{{"d/bag", Bytes(4, 2)}}));
}

}  // namespace
