// Group records, attribute values, key values and the key index on a real store.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "bagfile/bag_file.h"
#include "bagfile/fault_bag_env.h"
#include "dmi/dmi_clock.h"
#include "dmi/dmi_group.h"
#include "dmi/dmi_key_index.h"
#include "dmi_test_support.h"

namespace {

constexpr uint32_t kVideoKey = 0x00140001;
constexpr uint32_t kVideoIndexKey = 0x0014FFFF;

class DmiStore : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.Path("ZERVDMI.BAG");
        Reopen();
    }
    void Reopen(BagEnv* env = nullptr) {
        store.reset();
        store.reset(new BagFile(path.c_str(), 0, 0x444D4931, 20, 0xFFFFFFFF, 0, 1, env));
    }
    void TearDown() override {
        store.reset();
        ExpectSoundBag(path);
    }
    void Close() { store.reset(); }
    Bytes Stored(uint32_t key) {
        uint32_t length = 0;
        if (!store->Read(key, nullptr, &length)) {
            return Bytes{0xDE, 0xAD};  // differs from every record a test expects
        }
        Bytes b(length);
        store->Read(key, b.data(), &length);
        return b;
    }
    bool Has(uint32_t key) { return store->Exists(key) != 0; }
    void Plant(uint32_t key, const Bytes& record) { ASSERT_EQ(store->Write(key, record.data(), static_cast<uint32_t>(record.size())), 1); }

    TempDir dir;
    std::string path;
    std::unique_ptr<BagFile> store;
};

Bytes ImageOf(const DmiGroup& g) { return Bytes(g.Image(), g.Image() + g.Length()); }

// --- Group records ---------------------------------------------------------------------------------

TEST_F(DmiStore, RecordKeyAndFirstWordFromClassAndInstance) {
    {
        DmiGroup g(store.get(), 20, 1, 0, -1);
        EXPECT_EQ(g.RecordKey(), kVideoKey);
        g.SetInteger(1, 5, 1);
    }
    EXPECT_EQ(Stored(kVideoKey), GroupRecord(kVideoKey, 0xFFFFFFFF, {IntAttr(1, 1)}));
    Close();
    EXPECT_EQ(ReadAll(path), FreshBagWith({{kVideoKey, GroupRecord(kVideoKey, 0xFFFFFFFF, {IntAttr(1, 1)})}}));
}

TEST_F(DmiStore, AttributeRecordsAsStored) {
    const struct {
        const char* what;
        void (*set)(DmiGroup&);
        Bytes record;
    } cases[] = {
        {"integer", [](DmiGroup& g) { g.SetInteger(3, 5, -1); },
         {0x03, 0, 0, 0, 0x0F, 0, 0, 0, 0x05, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0}},
        {"text", [](DmiGroup& g) { g.SetString(4, 8, "COM2"); },
         {0x04, 0, 0, 0, 0x15, 0, 0, 0, 0x08, 0, 0x04, 0, 0, 0, 0x43, 0x4F, 0x4D, 0x32, 0, 0, 0}},
        {"64-bit", [](DmiGroup& g) { g.SetInt64(2, 6, ~0ull); },
         {0x02, 0, 0, 0, 0x13, 0, 0, 0, 0x06, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}},
        {"empty text", [](DmiGroup& g) { g.SetString(5, 8, ""); },
         {0x05, 0, 0, 0, 0x11, 0, 0, 0, 0x08, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"upper id bits dropped", [](DmiGroup& g) { g.SetInteger(0x10003, 5, 7); }, IntAttr(3, 7)},
        {"type stored as given", [](DmiGroup& g) { g.SetInteger(1, 0x1234, 2); }, IntAttr(1, 2, 0x1234)},
    };
    uint16_t instance = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DmiGroup g(store.get(), 7, ++instance, 0, 0);
        c.set(g);
        EXPECT_EQ(g.Capacity(), 100u);
        EXPECT_EQ(g.AttributeCount(), 1u);
        EXPECT_EQ(g.Length(), 12 + c.record.size());
        Bytes expected = GroupRecord(0, 0, {c.record});
        EXPECT_EQ(ImageOf(g), expected);
    }
}

TEST_F(DmiStore, ReplacementKeepsPlaceOnlyForTheSameLength) {
    DmiGroup g(store.get(), 9, 1, 0, 0);
    g.SetInteger(1, 5, 10);
    g.SetString(2, 8, "AB");
    g.SetInteger(3, 5, 30);
    g.SetInteger(1, 5, 11);  // same length: in place
    EXPECT_EQ(ImageOf(g), GroupRecord(0, 0, {IntAttr(1, 11), StrAttr(2, "AB"), IntAttr(3, 30)}));
    g.SetString(2, 8, "XY");  // same length again
    EXPECT_EQ(ImageOf(g), GroupRecord(0, 0, {IntAttr(1, 11), StrAttr(2, "XY"), IntAttr(3, 30)}));
    g.SetString(2, 8, "LONGER");  // another length: to the end
    EXPECT_EQ(ImageOf(g), GroupRecord(0, 0, {IntAttr(1, 11), IntAttr(3, 30), StrAttr(2, "LONGER")}));
    g.SetInt64(1, 6, 5);  // an integer becoming 64-bit moves too
    EXPECT_EQ(ImageOf(g), GroupRecord(0, 0, {IntAttr(3, 30), StrAttr(2, "LONGER"), Int64Attr(1, 5)}));
    EXPECT_EQ(g.AttributeCount(), 3u);
}

TEST_F(DmiStore, ImageGrowth) {
    const struct {
        const char* what;
        std::string first;  // text of attribute 1 (record length = size + 17), "" for none
        uint32_t appended;  // record length of attribute 2, a text
        uint32_t capacity;
    } cases[] = {
        {"95 + 15 bytes grows by 100", std::string(66, 'a'), 15, 200},
        {"150-byte record grows by its own length", "", 150, 250},
        {"first record over 88 bytes", "", 89, 200},
        {"first record of 88 bytes fits", "", 88, 100},
    };
    uint16_t instance = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DmiGroup g(store.get(), 9, ++instance, 0, 0);
        if (!c.first.empty()) {
            g.SetString(1, 8, c.first.c_str());
            ASSERT_EQ(g.Length(), 95u);
        }
        if (c.appended == 15) {
            g.SetInteger(2, 5, 1);
        } else {
            g.SetString(2, 8, std::string(c.appended - 17, 'b').c_str());
        }
        EXPECT_EQ(g.Capacity(), c.capacity);
        EXPECT_EQ(g.Length(), (c.first.empty() ? 12 : 95) + c.appended);
        std::unique_ptr<DmiAttribute> a = g.FindAttribute(2);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->Length(), c.appended);
    }
}

TEST_F(DmiStore, OverlongTextIsRefused) {
    DmiGroup g(store.get(), 9, 3, 0, 0);
    g.SetString(1, 8, "kept");
    const std::string huge(0x10001, 'x');  // would store one character if cut modulo 65536
    g.SetString(1, 8, huge.c_str());
    g.SetString(2, 8, huge.c_str());
    EXPECT_EQ(ImageOf(g), GroupRecord(0, 0, {StrAttr(1, "kept")}));
    const std::string longest(0xFFFF, 'y');
    g.SetString(2, 8, longest.c_str());
    EXPECT_EQ(g.Length(), 12u + 21u + 0xFFFFu + 17u);
}

TEST_F(DmiStore, SaveStampsAndWritesOnlyWhatChanged) {
    const uint32_t before = DmiClockNow();
    {
        DmiGroup forever(store.get(), 1, 1, 0, -1);
        forever.SetInteger(1, 5, 1);
        DmiGroup unstamped(store.get(), 1, 2, 0, 0);
        unstamped.SetInteger(1, 5, 2);
        DmiGroup hour(store.get(), 1, 3, 0, 3600);
        hour.SetInteger(1, 5, 3);
    }
    const uint32_t after = DmiClockNow();
    EXPECT_EQ(Stored(0x10001), GroupRecord(0x10001, 0xFFFFFFFF, {IntAttr(1, 1)}));
    EXPECT_EQ(Stored(0x10002), GroupRecord(0x10002, 0, {IntAttr(1, 2)}));
    const uint32_t stamp = Read32(Stored(0x10003), 4);
    EXPECT_GE(stamp, before + 3600);
    EXPECT_LE(stamp, after + 3600);

    // A loaded record keeps its stamp under time-to-live 0; a group nobody set writes nothing at all.
    Plant(0x10004, GroupRecord(0x10004, 0x12345678, {IntAttr(1, 4)}));
    {
        DmiGroup kept(store.get(), 1, 4, 0, 0);
        kept.SetInteger(1, 5, 5);
    }
    EXPECT_EQ(Stored(0x10004), GroupRecord(0x10004, 0x12345678, {IntAttr(1, 5)}));
    Reopen();
    Close();
    const Bytes file = ReadAll(path);
    Reopen();
    { DmiGroup untouched(store.get(), 1, 4, 0, -1); }
    Close();
    EXPECT_EQ(ReadAll(path), file) << "compaction of a compacted file and an unchanged group change nothing";
}

TEST_F(DmiStore, EmptyStoredRecordIsDeletedAndForeignRecordReplaced) {
    Plant(0x50001, GroupRecord(0x50001, 7, {}));
    Plant(0x50002, GroupRecord(0x99999, 7, {IntAttr(1, 1)}));
    { DmiGroup empty(store.get(), 5, 1, 0, -1); }
    EXPECT_FALSE(Has(0x50001));
    {
        DmiGroup foreign(store.get(), 5, 2, 0, -1);
        EXPECT_EQ(foreign.Length(), 0u) << "a record that is not ours is not loaded";
    }
    EXPECT_EQ(Stored(0x50002), GroupRecord(0x99999, 7, {IntAttr(1, 1)})) << "and is left alone unless changed";
    {
        DmiGroup foreign(store.get(), 5, 2, 0, 0);
        foreign.SetInteger(2, 5, 9);
    }
    EXPECT_EQ(Stored(0x50002), GroupRecord(0x50002, 0, {IntAttr(2, 9)}));
}

TEST_F(DmiStore, NullStoreKeepsTheGroupInMemoryOnly) {
    DmiGroup g(nullptr, 1, 1, 1, -1);
    g.SetInteger(1, 5, 3);
    EXPECT_EQ(g.RegisterKey(), 1);
    EXPECT_EQ(g.Save(), 1);
    EXPECT_EQ(ImageOf(g), GroupRecord(0, 0, {IntAttr(1, 3)}));
}

TEST_F(DmiStore, FailedWriteIsQuietAndLeavesTheGroup) {
    FaultBagEnv env;
    Reopen(&env);
    env.FailFrom(BagCall::kWrite, 1);
    {
        DmiGroup g(store.get(), 3, 1, 1, -1);
        g.SetInteger(1, 5, 3);
        g.RegisterKey();
    }
    env.Reset();
    Reopen();
    EXPECT_FALSE(Has(0x30001));
}

// --- Clock -----------------------------------------------------------------------------------------

std::tm Local(int year, int yday, int hour, int min, int sec) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_yday = yday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return t;
}

TEST(DmiClock, ThreeHundredSixtyDayYearsFrom1990) {
    const struct {
        std::tm local;
        uint32_t stamp;
    } cases[] = {
        {Local(1990, 0, 0, 0, 0), 0},
        {Local(1990, 364, 23, 59, 59), 31535999},
        {Local(1991, 0, 0, 0, 0), 31104000},
        {Local(2000, 60, 12, 0, 0), 316267200},  // 1 March of a leap year
        {Local(1989, 0, 0, 0, 0), 0u - 31104000u},
        {Local(2128, 0, 0, 0, 0), static_cast<uint32_t>(138ull * 31104000ull)},  // wraps modulo 2^32
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DmiClockStamp(c.local), c.stamp) << c.local.tm_year << "/" << c.local.tm_yday;
    }
}

// DmiClockNow reads local time: with the zone fixed to UTC it agrees with the UTC breakdown.
TEST(DmiClock, NowIsTheLocalTimeStamp) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
#ifdef _WIN32
    _putenv("TZ=UTC0");
    _tzset();
#else
    setenv("TZ", "UTC0", 1);
    tzset();
#endif
    const std::time_t t0 = std::time(nullptr);
    const uint32_t now = DmiClockNow();
    const std::time_t t1 = std::time(nullptr);
    std::tm u0 = *std::gmtime(&t0);
    std::tm u1 = *std::gmtime(&t1);
    EXPECT_TRUE(now == DmiClockStamp(u0) || now == DmiClockStamp(u1)) << now;
#ifdef _WIN32
    _putenv(("TZ=" + saved).c_str());
    _tzset();
#else
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
#endif
}

// --- Key values ------------------------------------------------------------------------------------

TEST_F(DmiStore, KeyValues) {
    const struct {
        const char* what;
        void (*set)(DmiGroup&);
        uint8_t mask;
        uint16_t key;
    } cases[] = {
        {"one 32-bit key", [](DmiGroup& g) { g.SetInteger(1, 5, 0x12345); }, 1, 0x2345},
        {"counter type", [](DmiGroup& g) { g.SetInteger(1, 1, 0x12345); }, 1, 0x2345},
        {"gauge type", [](DmiGroup& g) { g.SetInteger(1, 3, 0x12345); }, 1, 0x2345},
        {"one 64-bit key counts one less", [](DmiGroup& g) { g.SetInt64(1, 6, 0x12345); }, 1, 0x2344},
        {"64-bit zero wraps", [](DmiGroup& g) { g.SetInt64(1, 6, 0); }, 1, 0xFFFF},
        {"mask 0", [](DmiGroup& g) { g.SetInteger(1, 5, 7); }, 0, 1000},
        {"key attributes missing", [](DmiGroup& g) { g.SetInteger(1, 5, 7); }, 0x06, 1000},
        {"text key", [](DmiGroup& g) { g.SetString(1, 8, "A"); }, 1, 0xFFFF},
        {"two 32-bit keys", [](DmiGroup& g) { g.SetInteger(1, 5, 1); g.SetInteger(2, 5, 2); }, 3, 38635},
        {"32-bit and 64-bit",
         [](DmiGroup& g) {
             g.SetInt64(2, 6, 0x0000000100000005ull);
             g.SetInteger(1, 5, 1);  // ids in mask order, not storage order
         },
         3, 13423},
        {"unselected attribute ignored", [](DmiGroup& g) { g.SetInteger(1, 5, 0x12345); g.SetString(2, 8, "x"); }, 1,
         0x2345},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DmiGroup g(store.get(), 2, 1, 0, 0);
        c.set(g);
        EXPECT_EQ(g.ComputeKeyValue(c.mask), c.key);
    }
}

uint32_t HashByHand(const std::string& text) {
    uint64_t a = 0;
    for (char c : text) {
        a = (a * 65 + static_cast<uint8_t>(c)) & 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(a % 64000 + 1000);
}

TEST_F(DmiStore, EightSixtyFourBitKeysFillTheWholeKeyText) {
    DmiGroup g(store.get(), 2, 1, 0, 0);
    std::string text;
    for (uint32_t id = 1; id <= 8; ++id) {
        const uint64_t v = 0xFEDCBA9876543210ull + id;
        g.SetInt64(static_cast<int32_t>(id), 6, v);
        char words[17];
        std::snprintf(words, sizeof words, "%04X%04X%04X%04X", static_cast<unsigned>(v & 0xFFFF),
                      static_cast<unsigned>(v >> 16 & 0xFFFF), static_cast<unsigned>(v >> 32 & 0xFFFF),
                      static_cast<unsigned>(v >> 48));
        text += words;
    }
    ASSERT_EQ(text.size(), 128u);
    EXPECT_EQ(g.ComputeKeyValue(0xFF), HashByHand(text));
    EXPECT_EQ(KeyHash(""), 1000u);
    EXPECT_EQ(KeyHash("0000000100000002"), 38635u);
    EXPECT_EQ(KeyHash("000000010005000000010000"), 13423u);
}

// --- Key index -------------------------------------------------------------------------------------

TEST_F(DmiStore, VideoIndexOfOneInstance) {
    {
        DmiGroup g(store.get(), 20, 1, 1, -1);
        g.SetInteger(1, 5, 1);
        g.RegisterKey();
    }
    const Bytes index = {1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(Stored(kVideoIndexKey), index);
    Close();
    EXPECT_EQ(ReadAll(path),
              FreshBagWith({{kVideoIndexKey, index}, {kVideoKey, GroupRecord(kVideoKey, 0xFFFFFFFF, {IntAttr(1, 1)})}}));
}

TEST_F(DmiStore, IndexListsInstancesInOrderAndReplacesByKeyValue) {
    for (uint16_t n = 1; n <= 3; ++n) {
        DmiGroup g(store.get(), 11, n, 1, -1);
        g.SetInteger(1, 5, n);
        g.RegisterKey();
    }
    const Bytes three = IndexRecord(1, 3, {{1, 1, 2, 0xFFFF}, {2, 2, 3, 1}, {3, 3, 0xFFFF, 2}});
    EXPECT_EQ(Stored(0x000BFFFF), three);
    {
        DmiGroup g(store.get(), 11, 9, 1, -1);
        g.SetInteger(1, 5, 2);
        g.RegisterKey();
    }
    EXPECT_EQ(Stored(0x000BFFFF), IndexRecord(1, 3, {{1, 1, 2, 0xFFFF}, {2, 9, 3, 1}, {3, 3, 0xFFFF, 2}}));
}

TEST_F(DmiStore, IndexGrowsTwoEntriesAtATime) {
    DmiKeyIndex index(store.get(), 30);
    const struct {
        uint16_t entries;
        uint32_t capacity;
    } steps[] = {{1, 100}, {11, 100}, {12, 116}, {13, 116}, {14, 132}, {16, 148}};
    uint16_t added = 0;
    for (const auto& s : steps) {
        while (added < s.entries) {
            ++added;
            index.AddInstance(added, added);
        }
        EXPECT_EQ(index.Capacity(), s.capacity) << s.entries;
        EXPECT_EQ(index.Length(), 8u + 8u * s.entries);
    }
    ASSERT_NE(index.FindEntry(16), nullptr);
    EXPECT_EQ(index.FindEntry(0xFFFF), nullptr);
    EXPECT_EQ(index.FindEntry(17), nullptr);
}

TEST_F(DmiStore, CachedKeyValueIsTheOneLoaded) {
    Plant(0x00200001, GroupRecord(0x00200001, 0, {IntAttr(1, 3)}));
    {
        DmiGroup g(store.get(), 0x20, 1, 1, -1);
        EXPECT_EQ(g.KeyValue(), 3);
        g.SetInteger(1, 5, 4);
        g.RegisterKey();
        EXPECT_EQ(g.KeyValue(), 0xFFFF);
        g.RegisterKey();  // computed afresh: 4
    }
    EXPECT_EQ(Stored(0x0020FFFF), IndexRecord(3, 4, {{3, 1, 4, 0xFFFF}, {4, 1, 0xFFFF, 3}}));
}

TEST_F(DmiStore, IndexWithoutEntriesIsDeleted) {
    Plant(0x0021FFFF, IndexRecord(0xFFFF, 0xFFFF, {}));
    { DmiKeyIndex index(store.get(), 0x21); }
    EXPECT_FALSE(Has(0x0021FFFF));
}

// --- Damaged records -------------------------------------------------------------------------------

Bytes Cut(Bytes b, size_t size) {
    b.resize(size);
    return b;
}

Bytes WithWord(Bytes b, size_t offset, uint32_t v) {
    Put32(b, offset, v);
    return b;
}

TEST_F(DmiStore, DamagedGroupRecordsStartEmpty) {
    const uint32_t key = 0x00400001;
    const Bytes good = GroupRecord(key, 5, {IntAttr(1, 1), StrAttr(2, "abc")});
    const struct {
        const char* what;
        Bytes stored;
    } cases[] = {
        {"key only", Cut(good, 4)},
        {"header cut", Cut(good, 11)},
        {"attribute cut", Cut(good, good.size() - 1)},
        {"count too large", WithWord(good, 8, 3)},
        {"count huge", WithWord(good, 8, 0xFFFFFFFF)},
        {"attribute length below 11", WithWord(good, 16, 10)},
        {"attribute length zero", WithWord(good, 16, 0)},
        {"attribute runs past the end", WithWord(good, 16, 1000)},
        {"attribute length wraps", WithWord(good, 16, 0xFFFFFFF8)},
        {"one header byte after the count", GroupRecord(key, 5, {Bytes(1, 0)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Plant(key, c.stored);
        {
            DmiGroup g(store.get(), 0x40, 1, 1, -1);
            EXPECT_EQ(g.Length(), 0u);
            EXPECT_EQ(g.FindAttribute(1), nullptr);
            EXPECT_EQ(g.KeyValue(), 0xFFFF);
        }
        EXPECT_EQ(Stored(key), c.stored) << "an unchanged damaged record is left as it is";
        {
            DmiGroup g(store.get(), 0x40, 1, 1, -1);
            g.SetInteger(3, 5, 3);
        }
        EXPECT_EQ(Stored(key), GroupRecord(key, 0xFFFFFFFF, {IntAttr(3, 3)}));
    }
}

TEST_F(DmiStore, BytesBehindTheCountedAttributesAreDropped) {
    const uint32_t key = 0x00410001;
    Bytes stored = GroupRecord(key, 5, {IntAttr(1, 1)});
    stored.insert(stored.end(), {0xAA, 0xBB, 0xCC});
    Plant(key, stored);
    {
        DmiGroup g(store.get(), 0x41, 1, 0, -1);
        EXPECT_EQ(g.Length(), 27u);
        g.SetInteger(2, 5, 2);
    }
    EXPECT_EQ(Stored(key), GroupRecord(key, 0xFFFFFFFF, {IntAttr(1, 1), IntAttr(2, 2)}));
}

TEST_F(DmiStore, EveryCopyOfARepeatedIdIsReplaced) {
    // Another writer's record may carry an id twice; both copies go and the count follows.
    const uint32_t key = 0x00420001;
    Plant(key, GroupRecord(key, 0, {IntAttr(1, 1), IntAttr(2, 2), IntAttr(1, 9)}));
    {
        DmiGroup g(store.get(), 0x42, 1, 0, 0);
        g.SetString(1, 8, "new");
        EXPECT_EQ(g.AttributeCount(), 2u);
    }
    EXPECT_EQ(Stored(key), GroupRecord(key, 0, {IntAttr(2, 2), StrAttr(1, "new")}));
}

TEST_F(DmiStore, ShortKeyAttributeGivesNoKeyValue) {
    const uint32_t key = 0x00430001;
    Bytes shortInteger = {1, 0, 0, 0, 11, 0, 0, 0, 5, 0, 0};  // type 5 without its four value bytes
    Bytes shortWide = {1, 0, 0, 0, 15, 0, 0, 0, 6, 0, 1, 2, 3, 4, 0};
    for (const Bytes& attribute : {shortInteger, shortWide}) {
        Plant(key, GroupRecord(key, 0, {attribute}));
        DmiGroup g(store.get(), 0x43, 1, 1, 0);
        EXPECT_EQ(g.KeyValue(), 0xFFFF);
        EXPECT_EQ(g.Length(), 12u + attribute.size());
    }
}

TEST_F(DmiStore, DamagedIndexStartsAfresh) {
    const uint32_t key = 0x0044FFFF;
    const Bytes good = IndexRecord(5, 6, {{5, 1, 6, 0xFFFF}, {6, 2, 0xFFFF, 5}});
    const struct {
        const char* what;
        Bytes stored;
    } cases[] = {
        {"shorter than its header", Cut(good, 7)},
        {"count past the length", WithWord(good, 0, 3)},
        {"count huge", WithWord(good, 0, 0x20000000)},
        {"entry cut", Cut(good, good.size() - 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Plant(key, c.stored);
        {
            DmiGroup g(store.get(), 0x44, 7, 1, -1);
            g.SetInteger(1, 5, 7);
            g.RegisterKey();
        }
        EXPECT_EQ(Stored(key), IndexRecord(7, 7, {{7, 7, 0xFFFF, 0xFFFF}}));
    }
}

TEST_F(DmiStore, IndexWithBrokenLinksOrTrailingBytes) {
    const uint32_t key = 0x0045FFFF;
    // lastKeyValue names no entry: the new entry is appended without a link to follow.
    Plant(key, IndexRecord(5, 9, {{5, 1, 0xFFFF, 0xFFFF}}));
    {
        DmiKeyIndex index(store.get(), 0x45);
        index.AddInstance(6, 2);
    }
    EXPECT_EQ(Stored(key), IndexRecord(5, 6, {{5, 1, 0xFFFF, 0xFFFF}, {6, 2, 0xFFFF, 9}}));
    Bytes trailing = IndexRecord(5, 5, {{5, 1, 0xFFFF, 0xFFFF}});
    trailing.insert(trailing.end(), {1, 2, 3});
    Plant(key, trailing);
    {
        DmiKeyIndex index(store.get(), 0x45);
        index.AddInstance(6, 2);
    }
    EXPECT_EQ(Stored(key), IndexRecord(5, 6, {{5, 1, 6, 0xFFFF}, {6, 2, 0xFFFF, 5}}));
}

}  // namespace
