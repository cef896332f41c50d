// A printer gatherer of the test's own, reading a printers key the test owns, for the paths the
// spooler's key cannot show: no key at all, the key gone after a gather, and more printers than the
// packet can count.
#include <gtest/gtest.h>

#include <cstdio>

#include "gatherers/printer_gatherer.h"
#include "printer_registry.h"

namespace {

constexpr const char* kTestPrinters = "SOFTWARE\\ZervGathTestPrinters";

std::vector<uint8_t> Packet(PrinterGatherer& gatherer, size_t bufferSize) {
    std::vector<uint8_t> buffer(bufferSize, 0xCC);
    EXPECT_EQ(gatherer.FillDataBuf(buffer.data()), 1);
    return buffer;
}

TEST(PrinterInstance, MissingKeyGivesNoPacket) {
    PlantedPrinters absent(kTestPrinters);
    ASSERT_EQ(absent.SubKeyCount(), -1);
    PrinterGatherer gatherer(kTestPrinters);
    EXPECT_EQ(gatherer.Update(), 1);
    EXPECT_FALSE(gatherer.Gathered());
    EXPECT_EQ(gatherer.PrinterCount(), 0u);
    EXPECT_EQ(gatherer.GetDataBufLen(), 0);
    EXPECT_EQ(Packet(gatherer, 64), std::vector<uint8_t>(64, 0xCC));
}

TEST(PrinterInstance, KeyRemovedAfterASuccessfulGatherBringsTheLengthBackToZero) {
    PlantedPrinters printers(kTestPrinters, true);
    ASSERT_TRUE(printers.Plant("Only", {Sz("Name", "Only"), Sz("Port", "LPT1:"), Sz("Printer Driver", "D")}));
    PrinterGatherer gatherer(kTestPrinters);
    ASSERT_EQ(gatherer.Update(), 1);
    ASSERT_EQ(gatherer.GetDataBufLen(), 536);
    EXPECT_EQ(Packet(gatherer, 600), ExpectedPrinterPacket({{"D", "Only", "LPT1:"}}, 600));

    printers.RemoveParent();
    ASSERT_EQ(printers.SubKeyCount(), -1);
    EXPECT_EQ(gatherer.Update(), 1);
    EXPECT_FALSE(gatherer.Gathered());
    EXPECT_EQ(gatherer.PrinterCount(), 0u);
    EXPECT_EQ(gatherer.GetDataBufLen(), 0);
    EXPECT_EQ(Packet(gatherer, 600), std::vector<uint8_t>(600, 0xCC));
}

// The count has 16 bits: the first 65535 printers are reported, and the keys beyond them are not read
// into entries that do not exist.
TEST(PrinterInstance, MoreThan65535PrinterKeysReportTheFirst65535) {
    constexpr unsigned kKeys = 65537;
    PlantedPrinters printers(kTestPrinters, true);
    for (unsigned i = 0; i < kKeys; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "K%05u", i);
        std::vector<PlantedValue> values;
        if (i == 0 || i == 65534 || i == 65535) {
            values = {Sz("Name", name), Sz("Port", "LPT1:")};
        }
        ASSERT_TRUE(printers.Plant(name, values)) << name;
    }
    ASSERT_EQ(printers.SubKeyCount(), static_cast<int64_t>(kKeys));

    PrinterGatherer gatherer(kTestPrinters);
    ASSERT_EQ(gatherer.Update(), 1);
    EXPECT_TRUE(gatherer.Gathered());
    EXPECT_EQ(gatherer.PrinterCount(), 65535u);
    const size_t length = 24 + 512 * size_t{65535};
    ASSERT_EQ(gatherer.GetDataBufLen(), static_cast<int32_t>(length));
    std::vector<ExpectedPrinter> expected(65535);
    expected[0] = {"", "K00000", "LPT1:"};
    expected[65534] = {"", "K65534", "LPT1:"};
    EXPECT_TRUE(Packet(gatherer, length + 512) == ExpectedPrinterPacket(expected, length + 512));
}

}  // namespace
