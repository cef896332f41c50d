// Memory that cannot be had fails the operation cleanly, and a record of tens of megabytes, in a
// 32-bit process too, is written and read back whole.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "bag_image.h"
#include "test_files.h"
#include "bagfile/bag_file.h"

namespace {

// While set, every allocation of a page's size or more is refused: the pager's pages and their copies.
std::atomic<bool> refuseLarge{false};
// Bytes allocated and not yet freed, and the most there were since the last reset.
std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};
void ResetPeak() { peakBytes = liveBytes.load(); }
// Each block carries its size in front of it, so that a free knows what it gives back.
constexpr std::size_t kPrefix = 16;

}  // namespace

// The replacement pair is malloc and free underneath; the compiler cannot see that they match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif

void* operator new(std::size_t size) {
    if (refuseLarge.load(std::memory_order_relaxed) && size >= 4096) throw std::bad_alloc();
    if (auto* p = static_cast<unsigned char*>(std::malloc(size + kPrefix))) {
        *reinterpret_cast<std::size_t*>(p) = size;
        const int64_t now = liveBytes += static_cast<int64_t>(size);
        for (int64_t peak = peakBytes.load(); now > peak && !peakBytes.compare_exchange_weak(peak, now);) {
        }
        return p + kPrefix;
    }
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
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    auto* block = static_cast<unsigned char*>(p) - kPrefix;
    liveBytes -= static_cast<int64_t>(*reinterpret_cast<std::size_t*>(block));
    std::free(block);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace {

TEST(BagMemoryTest, OperationWithoutMemoryFailsAndLeavesTheStateBefore) {
    TempDir dir;
    const std::string path = dir.Path("m.bag");
    auto store = std::make_unique<BagFile>(path.c_str(), 0, kDmiSignature, 20, 0xFFFFFFFF, 0, 1);
    ASSERT_EQ(store->Write(1, Pattern(300, 1).data(), 300), 1);
    const Bytes big = Pattern(20000, 2);
    {
        BagFile::Transaction transaction(store.get());
        ASSERT_EQ(store->Write(2, Pattern(30, 3).data(), 30), 1);
        // A record that needs pages the allocator refuses: that operation fails alone.
        refuseLarge = true;
        EXPECT_EQ(store->Write(3, big.data(), static_cast<uint32_t>(big.size())), 0);
        EXPECT_EQ(store->Write(1, big.data(), static_cast<uint32_t>(big.size())), 0);
        refuseLarge = false;
        EXPECT_EQ(store->Exists(3), 0);
        Bytes got(300);
        uint32_t length = 300;
        ASSERT_EQ(store->Read(1, got.data(), &length), 1);
        EXPECT_EQ(got, Pattern(300, 1));
        EXPECT_EQ(transaction.Commit(), 1);
    }
    store.reset();
    std::map<uint32_t, Bytes> records;
    ASSERT_TRUE(CheckBag(ReadAll(path), 0, kDmiSignature, &records));
    EXPECT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1], Pattern(300, 1));
    EXPECT_EQ(records[2], Pattern(30, 3));
}

// The bound the pager states: a record of L bytes written past the end costs L of pages and about L of
// journal beyond the caller's own copy, counted by the allocator (not timed, not sampled).
TEST(BagMemoryTest, FortyMegabyteRecordIsWrittenAndReadBackWhole) {
    TempDir dir;
    const std::string path = dir.Path("big.bag");
    const uint32_t size = 40u << 20;
    Bytes record(size);
    for (uint32_t i = 0; i < size; i += 4096) record[i] = static_cast<uint8_t>(i >> 12);
    {
        BagFile store(path.c_str(), 0, kDmiSignature, 20, 0xFFFFFFFF, 0, 1);
        ResetPeak();
        const int64_t before = liveBytes.load();
        ASSERT_EQ(store.Write(7, record.data(), size), 1);
        EXPECT_LE(peakBytes.load() - before, int64_t{size} * 5 / 2) << "bytes held at the most while writing";
        ASSERT_EQ(store.Write(8, "after", 5), 1);
    }
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
    BagFile reader(path.c_str(), 0, kDmiSignature, 20, 0xFFFFFFFF, 1, 1);
    Bytes got(size);
    uint32_t length = size;
    ASSERT_EQ(reader.Read(7, got.data(), &length), 1);
    EXPECT_EQ(length, size);
    EXPECT_TRUE(got == record);
}

}  // namespace
