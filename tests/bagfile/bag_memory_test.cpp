// A store that cannot have the memory for its index works as the one that walks the chain on disk:
// same answers, same cursor and cached block, same file. The key table of the index is refused here
// by the allocator (its sizes are twelve bytes times a power of two; nothing else this test makes
// asks for those), from the open on or once the store is under way.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include "bag_image.h"
#include "test_files.h"
#include "bagfile/bag_file.h"

namespace {

std::atomic<bool> refuseKeyTables{false};

bool Refused(std::size_t size) {
    if (!refuseKeyTables.load(std::memory_order_relaxed) || size < 192 || size % 12 != 0) return false;
    const std::size_t slots = size / 12;
    return (slots & (slots - 1)) == 0;
}

}  // namespace

// The replacement pair is malloc and free underneath; the compiler cannot see that they match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    if (Refused(size)) throw std::bad_alloc();
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

TEST(BagMemoryTest, StoreWithoutMemoryForItsIndexWorksAsTheWalkOnDisk) {
    for (bool fromTheOpen : {true, false}) {
        SCOPED_TRACE(fromTheOpen ? "refused from the open on" : "refused once under way");
        TempDir dir;
        const std::string walkPath = dir.Path("walk.bag"), memoryPath = dir.Path("memory.bag");
        // Both files hold records already, so that the index the open loads has keys to hold.
        for (const std::string& path : {walkPath, memoryPath}) {
            BagFile bag(path.c_str(), 0, kDmiSignature, 20, 0xFFFFFFFF, 0, 1, nullptr, false);
            for (uint32_t k = 0; k < 60; ++k) ASSERT_EQ(bag.Write(k * 3, Pattern(40, k).data(), 40), 1);
        }
        {
            BagFile walk(walkPath.c_str(), 0, kDmiSignature, 20, 0xFFFFFFFF, 0, 1, nullptr, false);
            refuseKeyTables = fromTheOpen;
            BagFile memory(memoryPath.c_str(), 0, kDmiSignature, 20, 0xFFFFFFFF, 0, 1, nullptr, true);
            EXPECT_EQ(memory.IndexHeld(), !fromTheOpen);
            std::mt19937 rng(fromTheOpen ? 5 : 6);
            for (int step = 0; step < 700; ++step) {
                // Under way: once the table holds some keys, its next growth is refused.
                if (step == 40) refuseKeyTables = true;
                const uint32_t key = static_cast<uint32_t>(rng() % 300);
                const Bytes data = Pattern(rng() % 2 ? 30 : 50, static_cast<uint32_t>(step));
                const uint32_t length = static_cast<uint32_t>(data.size());
                switch (rng() % 4) {
                    case 0:
                    case 1:
                        EXPECT_EQ(walk.Write(key, data.data(), length), memory.Write(key, data.data(), length));
                        break;
                    case 2:
                        EXPECT_EQ(walk.Delete(key), memory.Delete(key));
                        break;
                    default: {
                        uint8_t a[64] = {}, b[64] = {};
                        uint32_t la = sizeof a, lb = sizeof b;
                        EXPECT_EQ(walk.Read(key, a, &la), memory.Read(key, b, &lb));
                        EXPECT_EQ(la, lb);
                        EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
                    }
                }
                ASSERT_EQ(walk.Cursor(), memory.Cursor()) << "step " << step;
                ASSERT_EQ(walk.CachedBlockOffset(), memory.CachedBlockOffset()) << "step " << step;
                ASSERT_EQ(walk.DeleteCount(), memory.DeleteCount()) << "step " << step;
            }
            // The store never failed for want of the index's memory, and it let the index go.
            EXPECT_FALSE(memory.IndexHeld());
            refuseKeyTables = false;
        }
        EXPECT_EQ(ReadAll(walkPath), ReadAll(memoryPath));
    }
}

}  // namespace
