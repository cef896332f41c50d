// The printer gatherer through the exports, with printer keys the test plants under the spooler's own
// printers key (which Wine's prefix has, empty).
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "gath_library.h"
#include "printer_registry.h"

namespace {

constexpr uint32_t kPrinter = 4;
constexpr const char* kPrinters = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";

// Reads the current packet into a new sentinel-filled buffer. Tests ask for more bytes than the
// packet has, so a write past its end, or into the unused part of a field, shows up as a changed
// sentinel byte when the whole buffer is compared.
std::vector<uint8_t> Packet(GathLibrary& lib, size_t bufferSize) {
    std::vector<uint8_t> buffer = Sentinel(bufferSize);
    EXPECT_EQ(lib.x.FillDataBuf(kPrinter, buffer.data(), 0, 0), 1);
    return buffer;
}

// Each test gets a fresh library and an empty printers key. The library is constructed before the
// test body plants anything, so what a test expects in a packet has to come from a later Update.
// Members are destroyed in reverse order: the library goes first, then the planted keys are
// deleted.
class Printers : public ::testing::Test {
protected:
    void SetUp() override {
        // SubKeyCount gives -1 for a key that cannot be opened and 0 for an empty one, so this
        // stops both on a missing key and on leftover printers, which would add 512 bytes each to
        // the lengths below.
        ASSERT_EQ(planted.SubKeyCount(), 0) << "the prefix's printers key should exist and hold no printer";
        ASSERT_TRUE(lib.Loaded());
    }

    // createParent stays false, so the destructor deletes just the planted sub keys and leaves the
    // spooler's own key in place.
    PlantedPrinters planted{kPrinters};
    GathLibrary lib;
};

// Separates two states that both report no printers: before a gather the length is 0 and the
// buffer stays untouched, while after a gather of an empty key the length is 24, a header with a
// count of 0.
TEST_F(Printers, NoPrinterGivesTheHeaderAlone) {
    EXPECT_EQ(lib.x.Init(kPrinter), 1);
    EXPECT_EQ(lib.x.GetDataBufLen(kPrinter, 0, 0), 0) << "nothing gathered at load or by Init";
    EXPECT_EQ(Packet(lib, 64), Sentinel(64)) << "a packet of length 0 writes nothing";
    ASSERT_EQ(lib.x.Update(kPrinter, 0, 0), 1);
    EXPECT_EQ(lib.x.GetDataBufLen(kPrinter, 0, 0), 24);
    EXPECT_EQ(Packet(lib, 64), ExpectedPrinterPacket({}, 64));
}

// Printer B is planted first and its values in another order than A's, so neither creation order
// nor value order can produce the expected packet, where A comes first.
TEST_F(Printers, TwoPrintersInKeyOrder) {
    ASSERT_TRUE(planted.Plant("Printer B", {Sz("Name", "Back Office"), Sz("Port", "FILE:"),
                                            Sz("Printer Driver", "Generic / Text Only")}));
    ASSERT_TRUE(planted.Plant("Printer A", {Sz("Printer Driver", "Line Driver 2"), Sz("Name", "Front Desk"),
                                            Sz("Port", "LPT1:")}));
    ASSERT_EQ(lib.x.Update(kPrinter, 0, 0), 1);
    // 24 header bytes and two entries of 512 make 1048.
    ASSERT_EQ(lib.x.GetDataBufLen(kPrinter, 0, 0), 1048);
    const std::vector<uint8_t> packet = Packet(lib, 1100);
    EXPECT_EQ(packet, ExpectedPrinterPacket({{"Line Driver 2", "Front Desk", "LPT1:"},
                                             {"Generic / Text Only", "Back Office", "FILE:"}},
                                            1100));
    // Literal offsets check the layout apart from the arithmetic in ExpectedPrinterPacket: the
    // second entry starts at 24 + 512 = 536, its name at 536 + 128 = 664 and its port at 536 + 256
    // = 792.
    EXPECT_STREQ(reinterpret_cast<const char*>(packet.data() + 536), "Generic / Text Only");
    EXPECT_STREQ(reinterpret_cast<const char*>(packet.data() + 664), "Back Office");
    EXPECT_STREQ(reinterpret_cast<const char*>(packet.data() + 792), "FILE:");
}

// After P1 is removed, P2 must move up to the first entry and the length must fall from 1048 to
// 536. Entries kept from the first gather would show in the length or in the bytes after the first
// entry.
TEST_F(Printers, EveryGatherStartsAfresh) {
    ASSERT_TRUE(planted.Plant("P1", {Sz("Name", "One"), Sz("Port", "COM1:"), Sz("Printer Driver", "D1")}));
    ASSERT_TRUE(planted.Plant("P2", {Sz("Name", "Two"), Sz("Port", "COM2:"), Sz("Printer Driver", "D2")}));
    ASSERT_EQ(lib.x.Update(kPrinter, 0, 0), 1);
    ASSERT_EQ(lib.x.GetDataBufLen(kPrinter, 0, 0), 1048);
    planted.Remove("P1");
    ASSERT_EQ(lib.x.Update(kPrinter, 0, 0), 1);
    ASSERT_EQ(lib.x.GetDataBufLen(kPrinter, 0, 0), 536);
    EXPECT_EQ(Packet(lib, 1100), ExpectedPrinterPacket({{"D2", "Two", "COM2:"}}, 1100));
}

TEST_F(Printers, DmiOperationsNeitherFlagNorGather) {
    ASSERT_TRUE(planted.Plant("P1", {Sz("Name", "One")}));
    // Bits 31 and 0 are set beforehand, so the final comparison catches a call that clears the
    // flags as well as one that adds to them.
    uint32_t flags = 0x80000001;
    EXPECT_EQ(lib.x.FlagDMIInits(kPrinter, 20, 0, &flags), 1);
    EXPECT_EQ(lib.x.FlagDMIUpdates(kPrinter, 1, 0, &flags), 1);
    EXPECT_EQ(flags, 0x80000001u);
    // Even with all flag bits passed in, the length must stay 0 although a printer key is waiting
    // to be read.
    EXPECT_EQ(lib.x.DMIInit(kPrinter, 0xFFFFFFFF), 1);
    EXPECT_EQ(lib.x.DMIUpdate(kPrinter, 0xFFFFFFFF), 1);
    EXPECT_EQ(lib.x.GetDataBufLen(kPrinter, 0, 0), 0);
    EXPECT_EQ(lib.x.Update(kPrinter, 1, 0), 1) << "a selector reaches the same gather";
    EXPECT_EQ(lib.x.GetDataBufLen(kPrinter, 0, 0), 536);
}

// Each value shape goes into all three values of one printer (with the field's letter in the text, so
// a mixed-up field shows); the entry must carry the text that fits a 128-byte field with its NUL.
TEST_F(Printers, ValuesAreTakenOnlyWhenTheyFitTheirField) {
    struct Shape {
        const char* what;
        DWORD type;
        std::function<std::string(char)> bytes;  // null: the value is missing
        std::function<std::string(char)> text;
    };
    // Both helpers return closures that own copies of their arguments, because the temporaries
    // passed in are gone by the time the shapes are used. same ignores the field letter; run
    // repeats it n times and appends the tail.
    auto same = [](const std::string& s) { return [s](char) { return s; }; };
    auto run = [](size_t n, const std::string& tail = "") {
        return [n, tail](char field) { return std::string(n, field) + tail; };
    };
    const std::string kNone;
    // The limit is 128 bytes with the NUL: 127 characters fit, while 128 leave no room for it and
    // the field comes out empty, not cut short. Strings with a NUL inside are built with an
    // explicit size, since a plain literal would end at the first NUL.
    const Shape shapes[] = {
        {"plain", REG_SZ, run(5, std::string(1, '\0')), run(5)},
        {"missing", REG_SZ, nullptr, same(kNone)},
        {"127 characters", REG_SZ, run(127, std::string(1, '\0')), run(127)},
        {"128 characters", REG_SZ, run(128, std::string(1, '\0')), same(kNone)},
        {"300 characters", REG_SZ, run(300, std::string(1, '\0')), same(kNone)},
        {"string stored without NUL", REG_SZ, run(9), run(9)},
        {"empty string", REG_SZ, same(std::string(1, '\0')), same(kNone)},
        {"binary, unterminated", REG_BINARY, run(3), run(3)},
        {"binary, 127 bytes unterminated", REG_BINARY, run(127), run(127)},
        {"binary, 128 bytes unterminated", REG_BINARY, run(128), same(kNone)},
        {"binary, 128 bytes ending in NUL", REG_BINARY, run(127, std::string(1, '\0')), run(127)},
        {"binary, NUL inside", REG_BINARY, run(2, std::string("\0tail", 5)), run(2)},
        {"binary, 200 bytes", REG_BINARY, run(200), same(kNone)},
        {"binary, no bytes", REG_BINARY, same(kNone), same(kNone)},
        {"dword", REG_DWORD, same(std::string("ABC\0", 4)), same("ABC")},
        {"expandable, not expanded", REG_EXPAND_SZ, same(std::string("%SystemRoot%\0", 13)), same("%SystemRoot%")},
    };
    std::vector<ExpectedPrinter> expected;
    int index = 0;
    for (const Shape& s : shapes) {
        std::vector<PlantedValue> values;
        // A null function plants the key without values; it still takes up an entry, with three
        // empty texts.
        if (s.bytes) {
            values = {{"Name", s.type, s.bytes('N')}, {"Port", s.type, s.bytes('P')},
                      {"Printer Driver", s.type, s.bytes('D')}};
        }
        char key[16];
        // The two-digit padding keeps name order equal to array order; without it "Shape 10" would
        // sort before "Shape 2" and the entries would not line up with expected.
        std::snprintf(key, sizeof key, "Shape %02d", index++);
        ASSERT_TRUE(planted.Plant(key, values)) << s.what;
        expected.push_back({s.text('D'), s.text('N'), s.text('P')});
    }
    ASSERT_EQ(lib.x.Update(kPrinter, 0, 0), 1);
    const size_t length = 24 + 512 * expected.size();
    ASSERT_EQ(lib.x.GetDataBufLen(kPrinter, 0, 0), static_cast<int32_t>(length));
    const std::vector<uint8_t> packet = Packet(lib, length + 64);
    EXPECT_EQ(packet, ExpectedPrinterPacket(expected, length + 64));
    // The comparison above covers every byte but does not say which shape failed; this pass reads
    // each text as a C string and names the shape.
    for (size_t i = 0; i < expected.size(); ++i) {
        const uint8_t* entry = packet.data() + 24 + 512 * i;
        EXPECT_EQ(reinterpret_cast<const char*>(entry + 128), expected[i].name) << shapes[i].what;
        EXPECT_EQ(reinterpret_cast<const char*>(entry + 256), expected[i].port) << shapes[i].what;
        EXPECT_EQ(reinterpret_cast<const char*>(entry), expected[i].driver) << shapes[i].what;
    }
}

// Only the port's first byte becomes 0; driver and name keep their places at 0 and 128 in the
// entry.
TEST_F(Printers, MissingPortLeavesOnlyThatFieldEmpty) {
    ASSERT_TRUE(planted.Plant("Laser", {Sz("Name", "Laser"), Sz("Printer Driver", "PCL Driver")}));
    ASSERT_EQ(lib.x.Update(kPrinter, 0, 0), 1);
    EXPECT_EQ(Packet(lib, 600), ExpectedPrinterPacket({{"PCL Driver", "Laser", ""}}, 600));
}

// Names of 127 and 128 characters sit on either side of the limit. The longer key's values are not
// reported, yet it counts, so the length is 1048 and not 536. The letters k and l put the empty
// entry second.
TEST_F(Printers, KeyNameTooLongToEnumerateStillCountsAsAnEmptyEntry) {
    const std::string longest(127, 'k');
    const std::string tooLong(128, 'l');
    ASSERT_TRUE(planted.Plant(longest, {Sz("Name", "Longest"), Sz("Port", "LPT2:"), Sz("Printer Driver", "D")}));
    ASSERT_TRUE(planted.Plant(tooLong, {Sz("Name", "Too long"), Sz("Port", "LPT3:"), Sz("Printer Driver", "D")}));
    ASSERT_EQ(lib.x.Update(kPrinter, 0, 0), 1);
    ASSERT_EQ(lib.x.GetDataBufLen(kPrinter, 0, 0), 1048);
    EXPECT_EQ(Packet(lib, 1100), ExpectedPrinterPacket({{"D", "Longest", "LPT2:"}, {"", "", ""}}, 1100));
}

}  // namespace
