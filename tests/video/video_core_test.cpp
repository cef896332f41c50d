// The video gatherer in process, reading a device map of the test's making: the paths on which the map
// or the device key cannot be reached, which a running Wine display never shows, and the retry of the
// DMI flow after them. Also the colour count of every depth a device could report.
#include <gtest/gtest.h>

#include <climits>

#include "bagfile/bag_file.h"
#include "dmi/bag_file_ref.h"
#include "dmi/dmi_attribute.h"
#include "dmi/dmi_group.h"
#include "gatherer/event_gate.h"
#include "gatherers/video_gatherer.h"
#include "video_fixtures.h"

namespace {

// The gate of a library that was never asked for a refresh.
const int32_t kNoRefresh = 0;
const EventGate kGate(kNoRefresh);

const char* const kRoot = "System\\ZervVideoTest";
const char* const kMapPath = "System\\ZervVideoTest\\Map";
const char* const kDevicePath = "System\\ZervVideoTest\\Device";
const char* const kLinkName = "\\Device\\Video0";
// From "System" on, this is kDevicePath below HKEY_LOCAL_MACHINE; the tests rely on the two naming
// the same key.
const char* const kLink = "\\Registry\\Machine\\System\\ZervVideoTest\\Device";
constexpr size_t kBufferSize = 512;

RegValue Text(const std::string& text) { return {REG_SZ, Ansi(text)}; }

RegValue Memory(uint32_t size) { return {REG_BINARY, Little(size, 4)}; }

// A video device map and device key below a key of the test's own, all removed at the end.
struct World {
    // On a second call, emplace destroys the earlier ScopedKey first, which deletes the key it had
    // created, so the new one starts without old values. An empty link leaves the map key there
    // but without its value.
    void Map(const std::optional<RegValue>& link) {
        map.emplace(kMapPath);
        map->Set(kLinkName, link);
    }
    void Device(uint32_t memory) {
        device.emplace(kDevicePath);
        device->Set("HardwareInformation.MemorySize", Memory(memory));
    }

    // What a run that was stopped half-way left behind would not be removed by this one.
    bool cleared = RegDeleteTreeA(HKEY_LOCAL_MACHINE, kRoot) == ERROR_SUCCESS;
    // Members are initialized in this order, so leftovers are gone before the root is created, and
    // destroyed in reverse, so map and device go before the root. The result of the deletion is
    // false when nothing was left over; the tests check root.Created() instead.
    ScopedKey root{kRoot};
    std::optional<ScopedKey> map;
    std::optional<ScopedKey> device;
};

// The 0xCC fill makes untouched bytes stand out from zeros the gatherer writes. The whole buffer
// is returned, so a comparison also covers what lies behind the packet. FillDataBuf is expected to
// return 1 even when there is no packet.
std::vector<uint8_t> Packet(VideoGatherer& gatherer) {
    std::vector<uint8_t> buffer(kBufferSize, 0xCC);
    EXPECT_EQ(gatherer.FillDataBuf(buffer.data()), 1);
    return buffer;
}

// One gatherer per case goes through the whole sequence: a failed Init, a repaired registry,
// DMIInit without and with its bit, a changed size, and a second Init. The order matters, since
// the later expectations depend on what the earlier calls left in the gatherer.
TEST(VideoDeviceMap, AMissingLinkLeavesNoPacketAndDmiInitTriesAgain) {
    // The prefix has 18 characters and the filler 240, so "System" starts at offset 259, past the
    // first 256 bytes. Everything after the filler would name the real device key.
    const std::string beyond256 = "\\Registry\\Machine\\" + std::string(240, 'x') + "\\System\\ZervVideoTest\\Device";
    const struct {
        const char* what;
        bool mapKey;
        std::optional<RegValue> link;
    } cases[] = {
        {"no map key", false, std::nullopt},
        {"map without its link", true, std::nullopt},
        {"no \"System\" in the link, case counts", true, Text("\\REGISTRY\\MACHINE\\SYSTEM\\ZervVideoTest\\Device")},
        {"link to a missing device key", true, Text("\\Registry\\Machine\\System\\ZervVideoTest\\Nowhere")},
        {"link longer than 256 bytes", true, Text(beyond256)},
    };
    const VideoPacket display = DefaultGather();
    for (const auto& c : cases) {
        World world;
        ASSERT_TRUE(world.root.Valid() && world.root.Created()) << c.what;
        if (c.mapKey) {
            world.Map(c.link);
        }
        // The device key exists in the cases that have a link, so a size of 0 below comes from the
        // link not leading there, not from the key being absent.
        if (c.link) {
            world.Device(0x1234);
        }
        VideoGatherer gatherer(kGate, kMapPath);
        EXPECT_EQ(gatherer.Init(), 1) << c.what;
        EXPECT_EQ(gatherer.GetDataBufLen(), 0) << c.what;
        EXPECT_EQ(Packet(gatherer), std::vector<uint8_t>(kBufferSize, 0xCC)) << c.what << ": no packet, nothing written";
        // Resolution and colors come from the display itself and must be right even though the map
        // led nowhere.
        EXPECT_EQ(gatherer.HorizontalResolution(), display.horizontalResolution) << c.what;
        EXPECT_EQ(gatherer.VerticalResolution(), display.verticalResolution) << c.what;
        EXPECT_EQ(gatherer.ColorCount(), display.colorCount) << c.what;
        EXPECT_EQ(gatherer.MemorySize(), 0u) << c.what;

        // The registry is repaired while the same gatherer lives on, with no new Init before
        // DMIInit, so a size that appears now was read by DMIInit.
        world.Map(Text(kLink));
        world.Device(0x1234);
        // 0xFFFFFF7F has every bit set except 0x0080, which shows that no other bit starts the
        // gather.
        EXPECT_EQ(gatherer.DMIInit(0xFFFFFF7F), 1);
        EXPECT_EQ(gatherer.MemorySize(), 0u) << c.what << ": not without bit 0x0080";
        EXPECT_EQ(gatherer.DMIInit(0x0080), 1);
        EXPECT_EQ(gatherer.MemorySize(), 0x1234u) << c.what << ": the failed gather is tried again";
        EXPECT_EQ(gatherer.GetDataBufLen(), 0) << c.what << ": no packet for the rest of the library's life";

        // A different size tells who reads the registry: DMIInit must keep 0x1234 because its
        // gather has succeeded, while Init reads again and gets 0x5678.
        world.Device(0x5678);
        EXPECT_EQ(gatherer.DMIInit(0x0080), 1);
        EXPECT_EQ(gatherer.MemorySize(), 0x1234u) << c.what << ": gathered once, the DMI flow is done";
        EXPECT_EQ(gatherer.Init(), 1);
        EXPECT_EQ(gatherer.MemorySize(), 0x5678u) << c.what;
    }
}

TEST(VideoDeviceMap, TheDeviceKeyIsTheLinkFromSystemOn) {
    // The path has 27 characters, so the last two cases put 228 and 229 fillers before it. Both
    // values fill exactly 256 bytes, one with a closing NUL and one without, so the final
    // character of the path must survive in either.
    const std::string path = "System\\ZervVideoTest\\Device";
    const struct {
        const char* what;
        RegValue link;
    } cases[] = {
        {"registry path", Text(kLink)},
        {"anything before System", Text("garbage System\\ZervVideoTest\\Device")},
        {"255 characters and NUL", Text(std::string(255 - path.size(), 'x') + path)},
        {"256 bytes without NUL", {REG_BINARY, Ansi(std::string(256 - path.size(), 'x') + path, false)}},
    };
    for (const auto& c : cases) {
        World world;
        ASSERT_TRUE(world.root.Valid() && world.root.Created()) << c.what;
        world.Map(c.link);
        world.Device(0x00800000);
        VideoGatherer gatherer(kGate, kMapPath);
        ASSERT_EQ(gatherer.Init(), 1) << c.what;
        // The expected packet is the display's own gather with just the memory size replaced, so
        // the test holds on whatever screen it runs.
        VideoPacket expected = DefaultGather();
        expected.memorySize = 0x00800000;
        EXPECT_EQ(gatherer.GetDataBufLen(), static_cast<int32_t>(PacketLength(expected))) << c.what;
        EXPECT_EQ(Packet(gatherer), ExpectedPacket(expected, kBufferSize)) << c.what;
    }
}

// The video group's memory attribute, from a bag file that the gatherer published into; -2 when the
// group or the attribute is missing.
int32_t PublishedKilobytes(VideoGatherer& gatherer, const std::string& bagPath) {
    {
        // The inner block ends the publishing reference before the file is opened again, so the
        // attribute is looked up through a reference of its own.
        BagFileRef bag(bagPath.c_str(), bagref::kDmiSignature, 0);
        EXPECT_EQ(gatherer.FillDMIInfo(20, 0, 0, &bag), 1);
    }
    BagFileRef bag(bagPath.c_str(), bagref::kDmiSignature, 0);
    DmiGroup group(bag.Store(), 20, 1, 1, 0);
    const std::unique_ptr<DmiAttribute> memory = group.FindAttribute(7);
    return memory ? memory->IntegerValue() : -2;
}

// A 64-bit size above the 4-byte one: the packet's word saturates, the DMI group counts every kilobyte.
TEST(VideoMemory, SizesBeyondFourGigabytes) {
    constexpr uint64_t kGB = 1ull << 30;
    char temp[MAX_PATH] = {};
    ASSERT_NE(GetTempPathA(sizeof temp, temp), 0u);
    const std::string directory = std::string(temp) + "zerv-video-memory-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(directory.c_str(), nullptr);
    const std::string bagPath = directory + "\\" + bagref::kDmiFileName;
    // The larger of the two sizes counts: 0x00800000 beats a 64-bit 0x1000 and gives 8192 KB. The
    // packet's word stops at 0xFFFFFFFF, so 3 GB still fits as 0xC0000000 but 4 GB does not.
    // Kilobytes are rounded down, 0xFFFFFFFF bytes giving 4194303, and stop at 0x7FFFFFFF, the
    // largest int32_t.
    const struct {
        const char* what;
        std::optional<RegValue> memory, wide;
        uint32_t packet;
        uint64_t bytes;
        int32_t kilobytes;
    } cases[] = {
        {"6 GB", Memory(0x80000000u), RegValue{REG_QWORD, Little(6 * kGB, 8)}, 0xFFFFFFFFu, 6 * kGB, 6291456},
        {"exactly 4 GB", Memory(0), RegValue{REG_QWORD, Little(4 * kGB, 8)}, 0xFFFFFFFFu, 4 * kGB, 4194304},
        {"3 GB with no 4-byte size", std::nullopt, RegValue{REG_QWORD, Little(3 * kGB, 8)}, 0xC0000000u, 3 * kGB, 3145728},
        {"beyond what the attribute counts", Memory(0), RegValue{REG_QWORD, Little(~0ull, 8)}, 0xFFFFFFFFu, ~0ull, 0x7FFFFFFF},
        {"no 64-bit size: as before", Memory(0xFFFFFFFFu), std::nullopt, 0xFFFFFFFFu, 0xFFFFFFFFu, 4194303},
        {"a smaller 64-bit size", Memory(0x00800000), RegValue{REG_QWORD, Little(0x1000, 8)}, 0x00800000u, 0x00800000u, 8192},
    };
    for (const auto& c : cases) {
        World world;
        ASSERT_TRUE(world.root.Valid() && world.root.Created()) << c.what;
        world.Map(Text(kLink));
        world.device.emplace(kDevicePath);
        // A missing optional removes the value, so the gatherer meets a device key without that
        // size rather than one holding zero.
        world.device->Set("HardwareInformation.MemorySize", c.memory);
        world.device->Set("HardwareInformation.qwMemorySize", c.wide);
        VideoGatherer gatherer(kGate, kMapPath);
        ASSERT_EQ(gatherer.Init(), 1) << c.what;
        EXPECT_EQ(gatherer.MemorySize(), c.packet) << c.what;
        EXPECT_EQ(gatherer.MemoryBytes(), c.bytes) << c.what;
        VideoPacket expected = DefaultGather();
        expected.memorySize = c.packet;
        EXPECT_EQ(Packet(gatherer), ExpectedPacket(expected, kBufferSize)) << c.what;
        // The bag file of the case before is deleted first, or its attribute could be read in
        // place of the one published now.
        DeleteFileA(bagPath.c_str());
        EXPECT_EQ(PublishedKilobytes(gatherer, bagPath), c.kilobytes) << c.what;
    }
    // RemoveDirectoryA removes only an empty directory, so the file has to go first.
    DeleteFileA(bagPath.c_str());
    RemoveDirectoryA(directory.c_str());
}

// The depth is bits times planes, so 8 x 4 is 32 and counts as 24, giving 16777216. Depth 31 is
// the last whose shift fits in 32 bits; 33, 48 and negative products give 0xFFFFFFFF. INT_MAX x
// INT_MAX does not fit in an int, so the product needs a wider type or a check beforehand.
TEST(VideoColorCount, OneShiftedByTheDepthWith32As24AndSaturatingAbove) {
    const struct {
        int32_t bits, planes;
        uint32_t colors;
    } cases[] = {
        {1, 1, 2},
        {4, 1, 16},
        {1, 4, 16},
        {8, 1, 256},
        {16, 1, 65536},
        {24, 1, 16777216},
        {32, 1, 16777216},
        {8, 4, 16777216},
        {31, 1, 0x80000000u},
        {0, 1, 1},
        {33, 1, 0xFFFFFFFFu},
        {16, 3, 0xFFFFFFFFu},
        {64, 1, 0xFFFFFFFFu},
        {-1, 1, 0xFFFFFFFFu},
        {32, -1, 0xFFFFFFFFu},
        {INT_MAX, INT_MAX, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VideoGatherer::ColorCountFor(c.bits, c.planes), c.colors) << c.bits << " x " << c.planes;
    }
}

}  // namespace
