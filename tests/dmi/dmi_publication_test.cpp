// The gatherers' groups as their publication functions write them, on a real store.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "bagfile/bag_file.h"
#include "bagfile/crash_bag_env.h"
#include "bagfile/fault_bag_env.h"
#include "dmi/dmi_group.h"
#include "dmi/dmi_publication.h"
#include "dmi_test_support.h"

namespace {

class Publication : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.Path("ZERVDMI.BAG");
        Reopen();
    }
    void Reopen() {
        store.reset();
        store.reset(new BagFile(path.c_str(), 0, 0x444D4931, 20, 0xFFFFFFFF, 0, 1));
    }
    void TearDown() override {
        store.reset();
        ExpectSoundContents(path);
    }
    Bytes Stored(uint32_t key) {
        uint32_t length = 0;
        if (!store->Read(key, nullptr, &length)) {
            return Bytes{0xDE, 0xAD};
        }
        Bytes b(length);
        store->Read(key, b.data(), &length);
        return b;
    }

    TempDir dir;
    std::string path;
    std::unique_ptr<BagFile> store;
};

Bytes VideoRecord(int32_t kilobytes, int32_t vertical, int32_t horizontal, int32_t bits) {
    return GroupRecord(0x00140001, 0xFFFFFFFF,
                       {IntAttr(1, 1), IntAttr(2, 7), IntAttr(3, 0xFFFF), IntAttr(4, -1), IntAttr(5, -1), IntAttr(6, -1),
                        IntAttr(7, kilobytes), IntAttr(8, -1), IntAttr(9, -1), IntAttr(10, vertical),
                        IntAttr(11, horizontal), IntAttr(13, 0), IntAttr(12, bits), IntAttr(14, 0), IntAttr(15, -1),
                        IntAttr(16, -1), IntAttr(17, -1)});
}

Bytes PortRecord(uint16_t groupClass, uint16_t n, const std::string& name) {
    std::vector<Bytes> a = {IntAttr(1, n),      Int64Attr(2, ~0ull), IntAttr(3, -1), StrAttr(4, name),
                            IntAttr(5, -1),     IntAttr(6, -1),      IntAttr(7, -1), IntAttr(8, -1)};
    if (groupClass == 11) {
        a.push_back(IntAttr(9, -1));
    }
    return GroupRecord(static_cast<uint32_t>(groupClass) << 16 | n, 0xFFFFFFFF, a);
}

Bytes MouseRecord(int32_t type, uint32_t word3, const std::string& port) {
    return GroupRecord(0x001C0001, 0xFFFFFFFF,
                       {IntAttr(1, type), IntAttr(2, -1), IntAttr(3, static_cast<int32_t>(word3)), StrAttr(4, port),
                        StrAttr(5, ""), StrAttr(6, ""), IntAttr(7, -1), IntAttr(8, -1)});
}

TEST_F(Publication, VideoGroupWithItsKeyIndex) {
    PublishVideoGroup(store.get(), 2097152, 65536, 768, 1024);
    store.reset();
    EXPECT_EQ(ReadAll(path), FreshBagWith({{0x0014FFFF, IndexRecord(1, 1, {{1, 1, 0xFFFF, 0xFFFF}})},
                                                 {0x00140001, VideoRecord(2048, 768, 1024, 16)}}));
}

TEST_F(Publication, BitsPerPixelFromTheColourCount) {
    const struct {
        uint32_t colors, bits;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {16, 4}, {256, 8}, {65536, 16}, {16777216, 24}, {0x80000000u, 31},
                 {3, 1}, {0xFFFFFFFFu, 31}};
    for (const auto& c : cases) {
        EXPECT_EQ(BitsPerPixel(c.colors), c.bits) << c.colors;
    }
    PublishVideoGroup(store.get(), 1023, 16777216, 0, 0);
    EXPECT_EQ(Stored(0x00140001), VideoRecord(0, 0, 0, 24));
}

// Memory beyond 4 GB in kilobytes, up to the most a signed 32-bit attribute holds.
TEST_F(Publication, VideoMemoryInKilobytesSaturates) {
    const struct {
        uint64_t bytes;
        int32_t kilobytes;
    } cases[] = {{6ull << 30, 6291456}, {4ull << 30, 4194304}, {0xFFFFFFFFu, 4194303},
                 {0x7FFFFFFFull << 10, 0x7FFFFFFF}, {0x80000000ull << 10, 0x7FFFFFFF}, {~0ull, 0x7FFFFFFF}};
    for (const auto& c : cases) {
        PublishVideoGroup(store.get(), c.bytes, 16777216, 768, 1024);
        EXPECT_EQ(Stored(0x00140001), VideoRecord(c.kilobytes, 768, 1024, 24)) << c.bytes;
    }
}

TEST_F(Publication, KeyboardDescriptionsByType) {
    const struct {
        uint32_t type, id;
    } cases[] = {{0xAB41, 3002}, {0xAB54, 3001}, {0xAB83, 3002}, {0xAB84, 3004}, {0xAB86, 3003},
                 {0xAB90, 3005}, {0xAB91, 3006}, {0xAB92, 3007}, {0, 3010},      {0xAB85, 3010}};
    for (const auto& c : cases) {
        EXPECT_EQ(KeyboardDescriptionId(c.type), c.id) << std::hex << c.type;
    }
    PublishKeyboardDescription(store.get(), "Enhanced");
    EXPECT_EQ(Stored(0x001D0001), GroupRecord(0x001D0001, 0xFFFFFFFF,
                                              {StrAttr(1, "Enhanced"), StrAttr(2, "Enhanced"), IntAttr(3, -1),
                                               IntAttr(4, -1), IntAttr(5, -1)}));
    EXPECT_FALSE(store->Exists(0x001DFFFF)) << "the keyboard is not registered";
}

TEST_F(Publication, MouseTypesAndPort) {
    const struct {
        uint32_t deviceType;
        int32_t dmiType;
        const char* port;
    } cases[] = {{0, 2, ""}, {1, 7, ""}, {2, 3, "COM7"}, {3, 1, ""}, {4, 4, ""}, {5, 1, ""}, {6, 2, ""}, {0xFFFE, 2, ""}};
    for (const auto& c : cases) {
        store->Delete(0x001C0001);
        PublishMouseGroup(store.get(), c.deviceType, 7, 0xBEEF);
        EXPECT_EQ(Stored(0x001C0001), MouseRecord(c.dmiType, 0xBEEF, c.port)) << c.deviceType;
    }
    EXPECT_FALSE(store->Exists(0x001CFFFF));
}

TEST_F(Publication, PublishingTwiceKeepsOneRecordWithTheSecondValues) {
    PublishMouseGroup(store.get(), 2, 12, 1);
    Reopen();
    PublishMouseGroup(store.get(), 1, 12, 3);
    store.reset();
    // The port text became shorter and moved to the end; the shorter record takes the front of the old
    // one's space, whose tail stays free in the old slot.
    const Bytes first = MouseRecord(3, 1, "COM12");
    const Bytes second = GroupRecord(0x001C0001, 0xFFFFFFFF,
                                     {IntAttr(1, 7), IntAttr(2, -1), IntAttr(3, 3), StrAttr(5, ""), StrAttr(6, ""),
                                      IntAttr(7, -1), IntAttr(8, -1), StrAttr(4, "")});
    const uint32_t tail = kFreshBagSize + static_cast<uint32_t>(second.size());
    EXPECT_EQ(ReadAll(path), DmiBagImage({{0xFFFFFFFF, tail, Bytes(first.begin() + second.size(), first.end())},
                                             {0x001C0001, kFreshBagSize, second}}));
}

TEST_F(Publication, PortGroupsNameOnlyPresentPorts) {
    PublishPortGroups(store.get(), 3, 2, 0x0004, 0x0001);
    EXPECT_EQ(Stored(0x000B0001), PortRecord(11, 1, ""));
    EXPECT_EQ(Stored(0x000B0002), PortRecord(11, 2, ""));
    EXPECT_EQ(Stored(0x000B0003), PortRecord(11, 3, "LPT3"));
    EXPECT_EQ(Stored(0x000C0001), PortRecord(12, 1, "COM1"));
    EXPECT_EQ(Stored(0x000C0002), PortRecord(12, 2, ""));
    EXPECT_FALSE(store->Exists(0x000B0004));
    EXPECT_FALSE(store->Exists(0x000C0003));
    EXPECT_EQ(Stored(0x000BFFFF), IndexRecord(1, 3, {{1, 1, 2, 0xFFFF}, {2, 2, 3, 1}, {3, 3, 0xFFFF, 2}}));
    EXPECT_EQ(Stored(0x000CFFFF), IndexRecord(1, 2, {{1, 1, 2, 0xFFFF}, {2, 2, 0xFFFF, 1}}));
}

TEST_F(Publication, NoPortsWriteNothing) {
    PublishPortGroups(store.get(), 0, 0, 0xFFFF, 0xFFFF);
    store.reset();
    Bytes fresh = FreshBagWith({});
    fresh.resize(kFreshBagSize);
    EXPECT_EQ(ReadAll(path), fresh);
}

TEST_F(Publication, TwoHundredFiftyFiveParallelPortsWithoutTheDriver) {
    PublishPortGroups(store.get(), 255, 0, 0x8001, 0);
    std::vector<IndexEntry> entries;
    for (uint16_t n = 1; n <= 255; ++n) {
        const std::string name = n == 1 ? "LPT1" : n == 16 ? "LPT16" : "";
        ASSERT_EQ(Stored(0x000B0000u | n), PortRecord(11, n, name)) << n;
        entries.push_back({n, n, static_cast<uint16_t>(n == 255 ? 0xFFFF : n + 1), static_cast<uint16_t>(n == 1 ? 0xFFFF : n - 1)});
    }
    EXPECT_EQ(Stored(0x000BFFFF), IndexRecord(1, 255, entries));
}

// The port groups one by one, each registered in a key index loaded for it alone.
void PublishPortsEachAlone(BagFile* store, uint32_t parallel, uint32_t serial, uint32_t parMask, uint32_t serMask) {
    BagFile::Transaction transaction(store);
    auto one = [&](uint16_t groupClass, uint32_t n, const char* prefix, uint32_t mask, bool withNine) {
        DmiGroup g(store, groupClass, static_cast<uint16_t>(n), dmipub::kKeyMask, dmipub::kTimeToLive);
        char name[16] = "";
        if (n <= 16 && (mask >> (n - 1) & 1u) != 0) std::snprintf(name, sizeof name, "%s%u", prefix, n);
        g.SetInteger(1, 5, static_cast<int32_t>(n));
        g.SetInt64(2, 6, ~0ull);
        g.SetInteger(3, 5, -1);
        g.SetString(4, 8, name);
        for (int32_t id = 5; id <= (withNine ? 9 : 8); ++id) g.SetInteger(id, 5, -1);
        g.RegisterKey();
    };
    for (uint32_t n = 1; n <= parallel; ++n) one(11, n, "LPT", parMask, true);
    for (uint32_t n = 1; n <= serial; ++n) one(12, n, "COM", serMask, false);
    transaction.Commit();
}

// The key index that the port publication keeps from instance to instance writes what an index read
// afresh for each instance would, also when a write fails or falls short somewhere in the run (the
// store then closes the file and opens it again for the next operation).
TEST(PortKeyIndex, KeptFromInstanceToInstanceWritesWhatOneReadAfreshWould) {
    const char* bag = "ZERVDMI.BAG";
    for (bool full : {false, true}) {
        // The bag the publication goes into: none, or one holding other instances of both classes.
        auto start = [&](CrashBagEnv* files) {
            if (!full) return;
            BagFile store(bag, 0, 0x444D4931, 20, 0xFFFFFFFF, 0, 1, files);
            PublishPortGroups(&store, 8, 4, 0x0, 0x7);
        };
        // Every write of the publication in turn.
        uint64_t total = 0;
        {
            CrashBagEnv files;
            start(&files);
            FaultBagEnv counting(&files);
            BagFile store(bag, 0, 0x444D4931, 20, 0xFFFFFFFF, 0, 1, &counting);
            counting.Reset();
            PublishPortGroups(&store, 6, 3, 0x5, 0x2);
            total = counting.Count(BagCall::kWrite);
        }
        // One transaction: its journal, then the bag's pages.
        ASSERT_EQ(total, 2u);
        for (int shorten = 0; shorten < 2; ++shorten) {
            for (uint64_t nth = 1; nth <= total; ++nth) {
                SCOPED_TRACE(std::string(full ? "into a bag holding other names" : "into a fresh bag") +
                             (shorten ? ", short " : ", failed ") + "write " + std::to_string(nth));
                CrashBagEnv::Files result[2];
                uint64_t writes[2], flushes[2];
                for (int kept = 0; kept < 2; ++kept) {
                    CrashBagEnv files;
                    start(&files);
                    FaultBagEnv fault(&files);
                    {
                        BagFile store(bag, 0, 0x444D4931, 20, 0xFFFFFFFF, 0, 1, &fault);
                        fault.Reset();
                        if (shorten) {
                            fault.ShortenAt(BagCall::kWrite, nth, 5);
                        } else {
                            fault.FailAt(BagCall::kWrite, nth);
                        }
                        if (kept) {
                            PublishPortGroups(&store, 6, 3, 0x5, 0x2);
                        } else {
                            PublishPortsEachAlone(&store, 6, 3, 0x5, 0x2);
                        }
                        writes[kept] = fault.Count(BagCall::kWrite);
                        flushes[kept] = fault.Count(BagCall::kFlush);
                    }
                    result[kept] = files.Current();
                }
                EXPECT_EQ(writes[0], writes[1]);
                EXPECT_EQ(flushes[0], flushes[1]);
                ASSERT_EQ(result[0], result[1]);
            }
        }
    }
}

TEST_F(Publication, NullStoreWritesNothing) {
    PublishKeyboardDescription(nullptr, "x");
    PublishVideoGroup(nullptr, 1, 2, 3, 4);
    PublishPortGroups(nullptr, 255, 4, 0xFFFF, 0xFFFF);
    PublishMouseGroup(nullptr, 2, 1, 1);
    store.reset();
    Bytes fresh = FreshBagWith({});
    fresh.resize(kFreshBagSize);
    EXPECT_EQ(ReadAll(path), fresh);
}

}  // namespace

namespace {

// One host call on the store, as the DMI layer makes it: the open and the work in one transaction.
int Call(const char* path, BagEnv* env, uint32_t maxFileSize, const std::function<void(BagFile*)>& work) {
    BagFile store(path, 0, 0x444D4931, 20, maxFileSize, 0, 0, env);
    BagFile::Transaction call(&store);
    store.OpenNow();
    work(&store);
    return call.Commit();
}

// A key index that is there but cannot be read is not taken for a missing one: the call fails whole,
// and the stored index, which names instances of earlier calls, stays as it was.
TEST(CallTransaction, KeyIndexThatCannotBeReadFailsTheCall) {
    TempDir dir;
    const std::string path = dir.Path("ZERVDMI.BAG");
    FaultBagEnv fault;
    ASSERT_EQ(Call(path.c_str(), &fault, 0xFFFFFFFF, [](BagFile* s) { PublishPortGroups(s, 4, 0, 0, 0); }), 1);
    // A record of 300 KB, then the index rewritten longer, past it: the index lies beyond the part of
    // the file that the open reads, and its read is a read of its own.
    ASSERT_EQ(Call(path.c_str(), &fault, 0xFFFFFFFF, [](BagFile* s) {
                  const Bytes filler(300 * 1024, 0x5A);
                  ASSERT_EQ(s->Write(0x00FF0001, filler.data(), static_cast<uint32_t>(filler.size())), 1);
                  PublishPortGroups(s, 6, 0, 0, 0);
              }),
              1);
    const Bytes before = ReadAll(path);
    fault.Reset();
    fault.FailAt(BagCall::kRead, 2);
    EXPECT_EQ(Call(path.c_str(), &fault, 0xFFFFFFFF, [](BagFile* s) { PublishPortGroups(s, 8, 0, 0, 0); }), 0);
    EXPECT_GE(fault.Count(BagCall::kRead), 2u);
    EXPECT_EQ(ReadAll(path), before);
}

// A group that cannot be written (the file may grow no further) fails the call whole: no key index
// names an instance whose group is not stored.
TEST(CallTransaction, GroupThatCannotBeWrittenFailsTheCall) {
    TempDir dir;
    const std::string path = dir.Path("ZERVDMI.BAG");
    FaultBagEnv fault;
    ASSERT_EQ(Call(path.c_str(), &fault, 1200, [](BagFile* s) { PublishKeyboardDescription(s, "keyboard"); }), 1);
    const Bytes before = ReadAll(path);
    EXPECT_EQ(Call(path.c_str(), &fault, 1200, [](BagFile* s) { PublishPortGroups(s, 12, 0, 0, 0); }), 0);
    EXPECT_EQ(ReadAll(path), before);
}

}  // namespace
