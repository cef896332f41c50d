// The reproducers of what crash and fault runs found, each as the smallest workload that showed it:
// power lost while a journaled commit grows the file, a write that reports failure after its bytes
// landed, a disk that dies, names that are durable only once their directory is flushed, a full disk,
// and a transaction that could not take the store's lock. In memory (CrashBagEnv), so that every
// state a crash can leave is rebuilt and opened with the real store.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bag_image.h"
#include "bagfile/bag_file.h"
#include "bagfile/crash_bag_env.h"
#include "bagfile/fault_bag_env.h"

namespace {

constexpr uint32_t kNoLimit = 0xFFFFFFFF;
const char kBag[] = "dir/f.bag";

using Records = std::map<uint32_t, Bytes>;
using Names = CrashBagEnv::Replay::Names;

Bytes Value(uint32_t key, uint32_t length, uint32_t seed) {
    Bytes b(length);
    for (uint32_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(key * 31 + seed * 7 + i * 13 + 1);
    return b;
}

std::unique_ptr<BagFile> Open(BagEnv* env, uint32_t readOnly = 0) {
    return std::make_unique<BagFile>(kBag, 0, kDmiSignature, 20, kNoLimit, readOnly, 1, env);
}

int Put(BagFile& bag, uint32_t key, const Bytes& value) {
    return bag.Write(key, value.data(), static_cast<uint32_t>(value.size()));
}

// The records under `keys` as the store reads them.
Records Contents(BagFile& bag, const std::set<uint32_t>& keys) {
    Records r;
    for (uint32_t key : keys) {
        uint32_t length = 0;
        if (!bag.Read(key, nullptr, &length)) continue;
        Bytes b(length);
        if (length == 0 || bag.Read(key, b.data(), &length)) r[key] = b;
    }
    return r;
}

std::set<uint32_t> KeysOf(const std::vector<Records>& states, uint32_t upTo) {
    std::set<uint32_t> keys;
    for (uint32_t k = 1; k <= upTo; ++k) keys.insert(k);
    for (const Records& s : states) {
        for (const auto& r : s) keys.insert(r.first);
    }
    return keys;
}

std::string Describe(const Records& r) {
    std::string s = std::to_string(r.size()) + " records:";
    for (const auto& e : r) s += " " + std::to_string(e.first) + "(" + std::to_string(e.second.size()) + ")";
    return s;
}

::testing::AssertionResult Same(const Records& got, const Records& want) {
    if (got == want) return ::testing::AssertionSuccess();
    std::string diff;
    std::set<uint32_t> keys;
    for (const auto& r : got) keys.insert(r.first);
    for (const auto& r : want) keys.insert(r.first);
    for (uint32_t k : keys) {
        auto g = got.find(k), w = want.find(k);
        if (g != got.end() && w != want.end() && g->second == w->second) continue;
        diff += " key " + std::to_string(k) + ": reads " +
                (g == got.end() ? std::string("absent") : std::to_string(g->second.size()) + " bytes") + ", expected " +
                (w == want.end() ? std::string("absent") : std::to_string(w->second.size()) + " bytes") + ";";
    }
    return ::testing::AssertionFailure() << diff;
}

// What the next writable open of `files` makes of them: the records, and whether any file but the
// bag is left beside it.
struct Recovered {
    bool opened = false;
    Records records;
    size_t stray = 0;
};

Recovered RecoverFrom(const CrashBagEnv::Files& files, const std::set<uint32_t>& keys) {
    CrashBagEnv env;
    env.Reset(files);
    Recovered r;
    {
        auto bag = Open(&env);
        r.opened = bag->IsOpen();
        if (r.opened) r.records = Contents(*bag, keys);
    }
    for (const auto& f : env.Current()) r.stray += f.first == kBag ? 0 : 1;
    return r;
}

// Every crash state of what `env` recorded: each cut as a process crash leaves it and as a power loss
// does in the given model of names (every combination when there are at most `limit`, otherwise the
// flushed one, the latest one and every single choice taken against each of them). Each must open
// with exactly the records of one of `states`, and leave no file beside the bag. Returns the states
// checked.
size_t EveryCrashState(const CrashBagEnv& env, Names names, const std::vector<Records>& states, uint32_t keysUpTo,
                       size_t limit = 4096) {
    const std::set<uint32_t> keys = KeysOf(states, keysUpTo);
    CrashBagEnv::Replay replay(env, names);
    size_t checked = 0;
    auto check = [&](const CrashBagEnv::Files& files, const std::string& where) {
        ++checked;
        const Recovered r = RecoverFrom(files, keys);
        EXPECT_TRUE(r.opened) << where;
        EXPECT_NE(std::find(states.begin(), states.end(), r.records), states.end())
            << where << ": " << Describe(r.records);
        EXPECT_EQ(r.stray, 0u) << where;
    };
    for (size_t cut = 0; cut <= env.Changes(); ++cut) {
        replay.Advance(cut);
        const std::string at = "cut after change " + std::to_string(cut);
        check(replay.ProcessCrash(), "process crash, " + at);
        const size_t n = replay.Decisions();
        uint64_t total = 1;
        for (size_t d = 0; d < n && total <= limit; ++d) total *= replay.Choices(d);
        std::vector<std::vector<size_t>> picks;
        if (total <= limit) {
            std::vector<size_t> p(n, 0);
            for (uint64_t i = 0; i < total; ++i) {
                picks.push_back(p);
                for (size_t d = 0; d < n && ++p[d] == replay.Choices(d); ++d) p[d] = 0;
            }
        } else {
            std::vector<size_t> flushed(n, 0), latest(n);
            for (size_t d = 0; d < n; ++d) latest[d] = replay.Choices(d) - 1;
            for (const std::vector<size_t>& base : {flushed, latest}) {
                picks.push_back(base);
                for (size_t d = 0; d < n; ++d) {
                    for (size_t c = 0; c < replay.Choices(d); ++c) {
                        std::vector<size_t> p = base;
                        p[d] = c;
                        if (p != base) picks.push_back(p);
                    }
                }
            }
        }
        for (size_t i = 0; i < picks.size(); ++i) {
            check(replay.PowerLoss(picks[i]), "power loss, " + at + ", combination " + std::to_string(i));
        }
    }
    return checked;
}

// ---- power lost while a journaled commit grows the file ----

// Four records written in shuffled order (or `count`), 99 same-length rewrites of key 1, then
// Write(2, 484 bytes): the 100th delete, which compacts and then appends, growing the file. A power
// loss may keep the sector holding the old end of the file but not the new length; no state may then
// lose or tear a record, in either model of names.
TEST(BagCrashFindings, PowerLossWhileAJournaledCommitGrowsTheFile) {
    for (uint32_t count : {4u, 56u}) {
        for (Names names : {Names::kAtCall, Names::kAtDirFlush}) {
            SCOPED_TRACE("records " + std::to_string(count) + (names == Names::kAtCall ? ", names at the call"
                                                                                        : ", names at the dir flush"));
            CrashBagEnv env;
            Records before;
            {
                auto bag = Open(&env);
                // Four: key 2 last, at the end of the file, so that the compaction's tail cut takes it
                // and the append grows the file past its old end (670 bytes to 1,070).
                std::vector<uint32_t> order = {3, 1, 4, 2};
                std::map<uint32_t, uint32_t> length = {{1, 110}, {2, 84}, {3, 100}, {4, 116}};
                if (count != 4) {
                    order.clear();
                    for (uint32_t k = 1; k <= count; ++k) order.push_back(k);
                    uint32_t x = 12345;
                    for (size_t i = order.size(); i > 1; --i) {
                        x = x * 1103515245u + 12345u;
                        std::swap(order[i - 1], order[(x >> 8) % i]);
                    }
                    for (uint32_t k : order) length[k] = 60 + k * 37 % 90;
                }
                for (uint32_t k : order) {
                    before[k] = Value(k, length[k], 1);
                    ASSERT_EQ(Put(*bag, k, before[k]), 1);
                }
                for (uint32_t i = 0; i < 99; ++i) {
                    before[1] = Value(1, static_cast<uint32_t>(before[1].size()), 2 + i);
                    ASSERT_EQ(Put(*bag, 1, before[1]), 1);
                }
                ASSERT_EQ(bag->DeleteCount(), 99u);
                Records after = before;
                after[2] = Value(2, 484, 500);
                const size_t sizeBefore = env.Find(kBag)->size();
                env.StartRecording();
                ASSERT_EQ(Put(*bag, 2, after[2]), 1);
                env.StopRecording();
                // The commit grows the file, so the old end's sector and the length are choices apart.
                ASSERT_GT(env.Find(kBag)->size(), sizeBefore);
                const size_t checked = EveryCrashState(env, names, {before, after}, count);
                std::printf("%u records: file %zu -> %zu bytes, %zu changes, %zu crash states\n", count, sizeBefore,
                            env.Find(kBag)->size(), env.Changes(), checked);
            }
        }
    }
}

// ---- a write that reports failure after its bytes landed ----

struct Landing {
    const char* what;
    uint32_t landed;
    uint32_t reported;
};
const Landing kLandings[] = {
    {"lands whole, reports 0", UINT32_MAX, 0},
    {"lands 130 bytes, reports 0", 130, 0},
    {"lands whole, reports 7", UINT32_MAX, 7},
};

// With 20 records, Write(9000, 77 bytes); with 1 record, Write(1, 147 bytes): the n-th write of the
// operation lands (wholly or in part) and reports failure, for every n (the third is the one found).
// The operation's result and what the next open finds agree, and every later open works.
TEST(BagCrashFindings, AWriteThatFailsAfterItsBytesLandedLeavesWhatTheResultSays) {
    struct Case {
        uint32_t records;
        uint32_t key;
        uint32_t length;
    };
    for (const Case& c : {Case{20, 9000, 77}, Case{1, 1, 147}}) {
        CrashBagEnv base;
        Records start;
        {
            auto bag = Open(&base);
            for (uint32_t k = 1; k <= c.records; ++k) {
                start[k] = Value(k, 40 + k, 1);
                ASSERT_EQ(Put(*bag, k, start[k]), 1);
            }
        }
        const CrashBagEnv::Files files = base.Current();
        uint64_t writes = 0;
        {
            CrashBagEnv env;
            env.Reset(files);
            FaultBagEnv fault(&env);
            auto bag = Open(&fault);
            fault.Reset();
            ASSERT_EQ(Put(*bag, c.key, Value(c.key, c.length, 9)), 1);
            writes = fault.Count(BagCall::kWrite);
        }
        ASSERT_GE(writes, 2u);
        for (const Landing& l : kLandings) {
            for (uint64_t nth = 1; nth <= writes; ++nth) {
                SCOPED_TRACE(std::to_string(c.records) + " records, Write(" + std::to_string(c.key) + ", " +
                             std::to_string(c.length) + " bytes), write " + std::to_string(nth) + " " + l.what);
                CrashBagEnv env;
                env.Reset(files);
                FaultBagEnv fault(&env);
                int result;
                {
                    auto bag = Open(&fault);
                    fault.Reset();
                    fault.LandAt(BagCall::kWrite, nth, l.landed, l.reported);
                    result = Put(*bag, c.key, Value(c.key, c.length, 9));
                }
                Records expected = start;
                if (result == 1) expected[c.key] = Value(c.key, c.length, 9);
                const std::set<uint32_t> keys = KeysOf({expected, start}, c.records);
                for (int open = 0; open < 2; ++open) {
                    auto bag = Open(&env);
                    ASSERT_TRUE(bag->IsOpen()) << "open " << open;
                    EXPECT_TRUE(Same(Contents(*bag, keys), expected)) << "open " << open << ", result " << result;
                }
            }
        }
    }
}

// ---- a disk that fails from its n-th write on ----

// Operations, one a transaction of several, on a disk whose every write from the n-th on fails, for
// every n (the second is the one found). No open, reading or writing, on that disk or on one that works
// again, ever finishes an operation that returned 0, or loses one that returned 1 (a writable open on
// the dying disk may be refused).
TEST(BagCrashFindings, NoOpenFinishesAnOperationThatReturnedZero) {
    CrashBagEnv base;
    Records start;
    {
        auto bag = Open(&base);
        for (uint32_t k = 1; k <= 20; ++k) {
            start[k] = Value(k, 40 + k, 1);
            ASSERT_EQ(Put(*bag, k, start[k]), 1);
        }
    }
    const CrashBagEnv::Files files = base.Current();
    struct Op {
        uint32_t key;
        uint32_t length;  // 0xFFFFFFFF: a delete
        bool inTransaction;
    };
    const Op ops[] = {{21, 300, false}, {5, 45, false}, {7, 0xFFFFFFFF, false}, {3, 900, true},
                      {22, 10, true},   {9, 0xFFFFFFFF, true}, {1, 41, false}};
    auto run = [&](BagEnv* env, Records* expected) {
        auto bag = Open(env);
        std::unique_ptr<BagFile::Transaction> txn;
        Records pending = *expected;
        for (const Op& op : ops) {
            if (op.inTransaction && !txn) txn = std::make_unique<BagFile::Transaction>(bag.get());
            if (!op.inTransaction && txn) {
                if (txn->Commit() == 1) *expected = pending;
                txn.reset();
                pending = *expected;
            }
            const bool del = op.length == 0xFFFFFFFF;
            const int ok = del ? bag->Delete(op.key) : Put(*bag, op.key, Value(op.key, op.length, 3));
            if (ok == 1) {
                if (del) {
                    pending.erase(op.key);
                } else {
                    pending[op.key] = Value(op.key, op.length, 3);
                }
            }
            if (!txn) *expected = pending;
        }
    };
    uint64_t writes = 0;
    {
        CrashBagEnv env;
        env.Reset(files);
        FaultBagEnv fault(&env);
        Records expected = start;
        run(&fault, &expected);
        writes = fault.Count(BagCall::kWrite);
    }
    const std::set<uint32_t> keys = KeysOf({start}, 22);
    for (uint64_t nth = 1; nth <= writes + 1; ++nth) {
        SCOPED_TRACE("every write from the " + std::to_string(nth) + "th on fails");
        CrashBagEnv env;
        env.Reset(files);
        FaultBagEnv fault(&env);
        fault.FailFrom(BagCall::kWrite, nth);
        Records expected = start;
        run(&fault, &expected);
        {
            auto reader = Open(&fault, 1);
            EXPECT_TRUE(Same(Contents(*reader, keys), expected)) << "a reader on the dying disk";
        }
        {
            // It may be refused (what it must finish cannot be written), never finish the wrong thing.
            auto writer = Open(&fault);
            if (writer->IsOpen()) {
                EXPECT_TRUE(Same(Contents(*writer, keys), expected)) << "a writer on the dying disk";
            }
        }
        auto healthy = Open(&env);
        EXPECT_TRUE(healthy->IsOpen());
        EXPECT_TRUE(Same(Contents(*healthy, keys), expected)) << "the next open on a disk that works";
    }
}

// ---- names durable only once their directory is flushed ----

// A bag whose first journaled commit creates the journal, and whose last store removes it: with
// creations and removals durable only at the next flush of their directory, no power loss at any
// point of either loses or tears a record, or leaves a file beside the bag after the next open.
TEST(BagCrashFindings, JournalCreationAndRemovalSurviveAPowerLossWithoutADirectoryFlush) {
    CrashBagEnv env;
    Records before;
    {
        auto bag = Open(&env);
        for (uint32_t k = 1; k <= 12; ++k) {
            before[k] = Value(k, 50, 1);
            ASSERT_EQ(Put(*bag, k, before[k]), 1);
        }
    }
    struct Step {
        const char* what;
        void (*change)(Records* r);
    };
    const Step steps[] = {
        {"a rewrite in place", [](Records* r) { (*r)[4] = Value(4, 50, 2); }},
        {"a growth", [](Records* r) { (*r)[13] = Value(13, 700, 2); }},
        {"a delete", [](Records* r) { r->erase(6); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        Records after = before;
        step.change(&after);
        env.StartRecording();
        {
            // The store's first commit creates its journal, its detach removes it.
            auto bag = Open(&env);
            for (uint32_t k = 1; k <= 13; ++k) {
                auto was = before.find(k), now = after.find(k);
                if (was != before.end() && now == after.end()) {
                    ASSERT_EQ(bag->Delete(k), 1);
                }
                if (now != after.end() && (was == before.end() || was->second != now->second)) {
                    ASSERT_EQ(Put(*bag, k, now->second), 1);
                }
            }
        }
        env.StopRecording();
        EveryCrashState(env, Names::kAtDirFlush, {before, after}, 13);
        before = after;
    }
}

// ---- a full disk ----

// Random operations on a 256 KB disk until long after it is full, then the space comes back: nothing
// committed is lost, a value whose operation failed never appears, and the writable opens refused while
// the disk was full are counted.
TEST(BagCrashFindings, AFullDiskLosesNothingAndNeverShowsAFailedValue) {
    uint64_t refusedOpens = 0, opens = 0, failedOps = 0;
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        CrashBagEnv env;
        env.SetCapacity(256 << 10);
        Records expected;
        uint32_t x = seed * 2654435761u;
        auto next = [&] { return x = x * 1103515245u + 12345u, x >> 8; };
        auto bag = Open(&env);
        ++opens;
        for (int step = 0; step < 400; ++step) {
            const uint32_t what = next() % 16, key = 1 + next() % 60;
            if (what < 10) {
                const Bytes v = Value(key, 2000 + next() % 12000, static_cast<uint32_t>(step));
                if (Put(*bag, key, v) == 1) {
                    expected[key] = v;
                } else {
                    ++failedOps;
                }
            } else if (what < 15) {
                if (bag->Delete(key) == 1) expected.erase(key);
            } else {
                bag.reset();
                bag = Open(&env);
                ++opens;
                if (!bag->IsOpen()) ++refusedOpens;
            }
        }
        bag.reset();
        env.Unlimited();
        auto healed = Open(&env);
        ASSERT_TRUE(healed->IsOpen());
        std::set<uint32_t> keys;
        for (uint32_t k = 1; k <= 60; ++k) keys.insert(k);
        EXPECT_TRUE(Same(Contents(*healed, keys), expected));
    }
    std::printf("full disk: %llu of %llu writable opens refused while full, %llu writes failed\n",
                static_cast<unsigned long long>(refusedOpens), static_cast<unsigned long long>(opens),
                static_cast<unsigned long long>(failedOps));
    EXPECT_GT(failedOps, 0u) << "the disk never filled up";
    RecordProperty("refused_opens_while_full", static_cast<int>(refusedOpens));
}

// ---- a transaction that could not take the lock ----

// A transaction whose take of the store's lock fails holds nothing: its Commit() returns 0, so none of
// the operations made inside it may be in the file afterwards.
TEST(BagCrashFindings, ATransactionThatCouldNotLockCommitsNothing) {
    CrashBagEnv env;
    {
        auto bag = Open(&env);
        ASSERT_EQ(Put(*bag, 1, Value(1, 40, 1)), 1);
    }
    FaultBagEnv fault(&env);
    int write = 0, commit = 0;
    {
        auto bag = Open(&fault);
        fault.Reset();
        fault.FailAt(BagCall::kLock, 1);
        BagFile::Transaction txn(bag.get());
        write = Put(*bag, 2, Value(2, 40, 2));
        commit = txn.Commit();
    }
    EXPECT_EQ(commit, 0);
    auto bag = Open(&env);
    Records expected = {{1, Value(1, 40, 1)}};
    if (commit == 1 && write == 1) expected[2] = Value(2, 40, 2);
    EXPECT_TRUE(Same(Contents(*bag, {1, 2}), expected)) << "Write returned " << write << ", Commit() " << commit;
}

}  // namespace
