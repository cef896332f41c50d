// gathhost's printer decoder: the header and a table of printers, never past the packet.
#include <gtest/gtest.h>

#include <vector>

#include "packet_decoders.h"
#include "printer_registry.h"

namespace {

TEST(PrinterDecoder, HeaderAndTableOfPrinters) {
    const std::vector<uint8_t> p =
        ExpectedPrinterPacket({{"Line Driver 2", "Front Desk", "LPT1:"}, {"", "Back Office", ""}}, 1048, 0);
    const Json expected = {{"packetLength", 1048},
                           {"packetId", "0x1020304C"},
                           {"printerCount", 2},
                           {"entrySize", 512},
                           {"firstOffset", 24},
                           {"printers",
                            {{{"name", "Front Desk"}, {"port", "LPT1:"}, {"driver", "Line Driver 2"}},
                             {{"name", "Back Office"}, {"port", ""}, {"driver", ""}}}}};
    EXPECT_EQ(DecodePacket(0x1020304C, p.data(), p.size()), expected);
}

TEST(PrinterDecoder, ShowsOnlyEntriesInsideThePacket) {
    std::vector<uint8_t> p = ExpectedPrinterPacket({{"D", "N", "P"}, {"D2", "N2", "P2"}}, 1048, 0);
    EXPECT_EQ(DecodePacket(0x1020304C, p.data(), 1047)["printers"].size(), 1u);
    p[12] = 0xFF;  // a count far beyond what the packet holds
    p[13] = 0xFF;
    p[14] = 0xFF;
    p[15] = 0xFF;
    EXPECT_EQ(DecodePacket(0x1020304C, p.data(), p.size())["printers"].size(), 2u);
    p[16] = 0;  // an entry size too small for the three texts
    p[17] = 0;
    EXPECT_EQ(DecodePacket(0x1020304C, p.data(), p.size())["printers"].size(), 0u);
    EXPECT_TRUE(DecodePacket(0x1020304C, p.data(), 23).is_null());
}

// Printer names are ANSI text; the report is UTF-8.
TEST(PrinterDecoder, NamesAreConvertedFromTheAnsiCodePage) {
    const std::vector<uint8_t> p = ExpectedPrinterPacket({{"D", "B\xFCro Drucker \x80", "LPT1:"}}, 536, 0);
    EXPECT_EQ(DecodePacket(0x1020304C, p.data(), p.size())["printers"][0]["name"], "B\u00FCro Drucker \u20AC");
}

}  // namespace
