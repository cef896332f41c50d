// Several threads share one store. Each record carries its own key, length and a checksum, so a reader
// can tell a record that was written whole from one that was torn or mixed with another.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "bag_image.h"
#include "bagfile/bag_file.h"

namespace {

Bytes MakeRecord(uint32_t key, uint32_t version) {
    uint32_t length = 12 + (key * 37 + version * 11) % 200;
    Bytes r = Pattern(length, key * 1000003u + version);
    auto put = [&](uint32_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) r[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(0, key);
    put(4, length);
    uint32_t sum = 0;
    for (uint32_t i = 12; i < length; ++i) sum = sum * 31 + r[i];
    put(8, sum);
    return r;
}

bool Whole(uint32_t key, const Bytes& r) {
    if (r.size() < 12) return false;
    auto get = [&](uint32_t at) {
        return static_cast<uint32_t>(r[at]) | static_cast<uint32_t>(r[at + 1]) << 8 |
               static_cast<uint32_t>(r[at + 2]) << 16 | static_cast<uint32_t>(r[at + 3]) << 24;
    };
    uint32_t sum = 0;
    for (size_t i = 12; i < r.size(); ++i) sum = sum * 31 + r[i];
    return get(0) == key && get(4) == r.size() && get(8) == sum;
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

}  // namespace
