// Several threads share one store. Each record carries its own key, length and a checksum, so a reader
// can tell a record that was written whole from one that was torn or mixed with another.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "bag_image.h"
#include "test_files.h"
#include "bagfile/bag_env.h"
#include "bagfile/bag_file.h"
#include "bagfile/fault_bag_env.h"

namespace {

Bytes MakeRecord(uint32_t key, uint32_t version) {
    uint32_t length = 12 + (key * 37 + version * 11) % 200;
    Bytes r = Pattern(length, key * 1000003u + version);
    Put32(r, 0, key);
    Put32(r, 4, length);
    uint32_t sum = 0;
    for (uint32_t i = 12; i < length; ++i) sum = sum * 31 + r[i];
    Put32(r, 8, sum);
    return r;
}

bool Whole(uint32_t key, const Bytes& r) {
    if (r.size() < 12) return false;
    uint32_t sum = 0;
    for (size_t i = 12; i < r.size(); ++i) sum = sum * 31 + r[i];
    return Read32(r, 0) == key && Read32(r, 4) == r.size() && Read32(r, 8) == sum;
}

TEST(BagThreadTest, SharedStoreHandsOutOnlyWholeRecords) {
    TempDir dir;
    std::string path = dir.Path("t.bag");
    auto store = std::make_unique<BagFile>(path.c_str(), 0, kDmiSignature, 20, 0xFFFFFFFF, 0, 1);
    BagFile& bag = *store;
    constexpr int kThreads = 6;
    constexpr int kSteps = 400;
    constexpr uint32_t kKeys = 30;  // shared by all threads, so they fight over the same entries
    std::atomic<int> torn{0}, failed{0}, reads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            uint32_t x = 1234567u + static_cast<uint32_t>(t) * 7919u;
            Bytes buffer(256);
            for (int step = 0; step < kSteps; ++step) {
                x = x * 1103515245u + 12345;
                uint32_t key = (x >> 8) % kKeys;
                switch ((x >> 20) % 4) {
                    case 0:
                    case 1: {
                        Bytes r = MakeRecord(key, x >> 4);
                        if (!bag.Write(key, r.data(), static_cast<uint32_t>(r.size()))) ++failed;
                        break;
                    }
                    case 2: {
                        uint32_t length = static_cast<uint32_t>(buffer.size());
                        if (bag.Read(key, buffer.data(), &length)) {
                            ++reads;
                            if (length > buffer.size() || !Whole(key, Bytes(buffer.begin(), buffer.begin() + length))) {
                                ++torn;
                            }
                        }
                        break;
                    }
                    default:
                        if (step % 2 == 0) {
                            bag.Delete(key);
                        } else {
                            bag.Exists(key);
                        }
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    store.reset();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(reads.load(), 0);
    // The deletions passed the hundred several times: the store compacted under the others' feet.
    std::map<uint32_t, Bytes> records;
    std::string why;
    ASSERT_TRUE(CheckBag(ReadAll(path), 0, kDmiSignature, &records, &why)) << why;
    for (const auto& [key, data] : records) EXPECT_TRUE(Whole(key, data)) << key;
}

// The holder's nested takes cost nothing and release nothing: another thread gets the lock only after
// the holder's last release, and then holds it in turn, nested as well.
TEST(BagLockTest, NestedTakesHoldTheLockUntilTheLastRelease) {
    std::unique_ptr<BagLock> lock = BagEnv::Default()->NewLock();
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->Lock());
    ASSERT_TRUE(lock->Lock());
    ASSERT_TRUE(lock->Lock());
    lock->Unlock();
    lock->Unlock();
    enum { kWaiting, kGot, kRefused };
    std::atomic<int> state{kWaiting};
    std::atomic<bool> release{false};
    std::thread other([&] {
        if (!lock->Lock()) {
            state = kRefused;
            return;
        }
        bool nested = lock->Lock();
        state = nested ? kGot : kRefused;
        if (nested) lock->Unlock();
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock->Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(state.load(), kWaiting) << "taken while the holder still held it once";
    lock->Unlock();
    while (state == kWaiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(state.load(), kGot);
    release = true;
    other.join();
    // Released by the other thread's last Unlock, so this thread waits for it again and gets it.
    ASSERT_TRUE(lock->Lock());
    lock->Unlock();
}

TEST(BagLockTest, ThreadsTakingNestedLocksExcludeEachOther) {
    std::unique_ptr<BagLock> lock = BagEnv::Default()->NewLock();
    ASSERT_TRUE(lock);
    constexpr int kThreads = 4;
    constexpr int kRounds = 500;
    int counter = 0;  // guarded by the lock alone
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                if (!lock->Lock()) {
                    ++refused;
                    continue;
                }
                if (lock->Lock()) {
                    int seen = counter;
                    std::this_thread::yield();  // widens the window another holder would slip into
                    counter = seen + 1;
                    lock->Unlock();
                } else {
                    ++refused;
                }
                lock->Unlock();
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(counter, kThreads * kRounds);
}

// The counting backend reports the takes that really took the lock apart from the holder's nested
// ones, whatever the backend underneath does with them.
TEST(BagLockTest, CountingBackendTellsRealTakesFromNestedOnes) {
    FaultBagEnv env;
    std::unique_ptr<BagLock> lock = env.NewLock();
    ASSERT_TRUE(lock);
    ASSERT_TRUE(lock->Lock());
    ASSERT_TRUE(lock->Lock());
    lock->Unlock();
    lock->Unlock();
    ASSERT_TRUE(lock->Lock());
    lock->Unlock();
    EXPECT_EQ(env.Count(BagCall::kLock), 3u);
    EXPECT_EQ(env.OutermostLocks(), 2u);
    std::thread([&] {
        if (lock->Lock()) lock->Unlock();
    }).join();
    EXPECT_EQ(env.OutermostLocks(), 3u);
    // A take that fails is counted as a call but takes nothing, so another thread still gets the lock.
    env.Reset();
    env.FailAt(BagCall::kLock, 1);
    EXPECT_FALSE(lock->Lock());
    EXPECT_EQ(env.OutermostLocks(), 0u);
    std::atomic<bool> got{false};
    std::thread([&] {
        if (lock->Lock()) {
            got = true;
            lock->Unlock();
        }
    }).join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(env.Count(BagCall::kLock), 2u);
    EXPECT_EQ(env.OutermostLocks(), 1u);
}

// Two threads rewrite their own keys in turn; every rewrite nests a delete, and every hundredth of
// those a compaction, inside the write. Each key ends with the last version its thread wrote.
TEST(BagThreadTest, TwoThreadsRewritingThroughCompactionsKeepEveryLastVersion) {
    TempDir dir;
    std::string path = dir.Path("t.bag");
    constexpr uint32_t kKeysPerThread = 25;
    constexpr uint32_t kVersions = 5;
    std::atomic<int> failed{0};
    {
        BagFile bag(path.c_str(), 0, kDmiSignature, 20, 0xFFFFFFFF, 0, 1);
        std::vector<std::thread> threads;
        for (uint32_t t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                for (uint32_t v = 0; v < kVersions; ++v) {
                    for (uint32_t k = 0; k < kKeysPerThread; ++k) {
                        Bytes r = MakeRecord(t * 1000 + k, v);
                        if (!bag.Write(t * 1000 + k, r.data(), static_cast<uint32_t>(r.size()))) ++failed;
                    }
                }
            });
        }
        for (std::thread& th : threads) th.join();
    }
    EXPECT_EQ(failed.load(), 0);
    std::map<uint32_t, Bytes> records;
    std::string why;
    ASSERT_TRUE(CheckBag(ReadAll(path), 0, kDmiSignature, &records, &why)) << why;
    std::map<uint32_t, Bytes> expected;
    for (uint32_t t = 0; t < 2; ++t) {
        for (uint32_t k = 0; k < kKeysPerThread; ++k) expected[t * 1000 + k] = MakeRecord(t * 1000 + k, kVersions - 1);
    }
    EXPECT_EQ(records, expected);
}

}  // namespace

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace {

uint64_t ThisThreadId() {
#ifdef _WIN32
    return GetCurrentThreadId();
#else
    return static_cast<uint64_t>(pthread_self());
#endif
}

// Waits for a flag, with a bound: a take that never returns fails the test instead of hanging it.
bool WaitFor(const std::atomic<bool>& flag, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A thread that ends holding the lock: the next thread that takes it waits for it and gets it, even
// one that the system gives the dead thread's id, and while that one holds it every other thread
// waits. A count of nested takes kept by thread id would let the one with the reused id straight in,
// beside the thread that the abandoned lock then admits.
TEST(BagLockTest, ThreadThatEndsHoldingTheLockLetsInOneThreadAtATime) {
    std::unique_ptr<BagLock> lock = BagEnv::Default()->NewLock();
    ASSERT_TRUE(lock);
    std::atomic<uint64_t> deadId{0};
    std::thread([&] {
        ASSERT_TRUE(lock->Lock());
        deadId = ThisThreadId();
    }).join();

    // The next holder: a thread with the dead one's id if the system hands it out again soon.
    std::atomic<bool> in{false}, release{false}, done{false};
    std::vector<std::thread> tries;
    std::thread holder;
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::atomic<bool> same{false};
        std::thread probe([&] { same = ThisThreadId() == deadId; });
        probe.join();
        if (same || attempt == 199) break;
    }
    holder = std::thread([&] {
        if (!lock->Lock()) return;
        in = true;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock->Unlock();
        done = true;
    });
    ASSERT_TRUE(WaitFor(in, std::chrono::seconds(10))) << "the lock of a thread that ended was never handed on";

    std::atomic<bool> otherIn{false};
    std::thread other([&] {
        if (!lock->Lock()) return;
        otherIn = true;
        lock->Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(otherIn.load()) << "a second thread got in beside the holder";
    release = true;
    holder.join();
    EXPECT_TRUE(WaitFor(otherIn, std::chrono::seconds(10)));
    other.join();
}

}  // namespace
