// gathhost's mouse decoder: every field by name, the description at the offset the packet gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "packet_decoders.h"
#include "le_bytes.h"

namespace {

std::vector<uint8_t> MousePacket(const char* description) {
    const size_t length = 39 + (description ? std::strlen(description) : 0);
    std::vector<uint8_t> p(length, 0);
    Put16(p, 0, static_cast<uint32_t>(length));
    Put16(p, 4, 0x3048);
    Put16(p, 6, 0x1020);
    const uint16_t words[8] = {0xFFFE, 2, 7, 80, 5, 6, 0x8001, 0xFFFF};
    for (int i = 0; i < 8; ++i) {
        Put16(p, 12 + 2 * i, words[i]);
    }
    Put16(p, 32, 17);
    if (description) {
        Put16(p, 34, 38);
        std::memcpy(p.data() + 38, description, std::strlen(description) + 1);
    }
    return p;
}

TEST(MouseDecoder, NamesEveryField) {
    const std::vector<uint8_t> p = MousePacket("Ball Mouse");
    const Json expected = {{"packetLength", 49},
                           {"packetId", "0x10203048"},
                           {"deviceType", "0xFFFE"},
                           {"deviceTypeName", "named by SYSTEM.INI"},
                           {"serialPortNumber", 2},
                           {"serialPort", nullptr},
                           {"buttons", 7},
                           {"resolutionCountsPerUnit", 80},
                           {"pointerSpeed", 5},
                           {"doubleClickTimeMs", 6},
                           {"wheelPresent", true},
                           {"buttonsSwapped", true},
                           {"descriptionOffset", 38},
                           {"driverDescription", "Ball Mouse"}};
    EXPECT_EQ(DecodePacket(0x10203048, p.data(), p.size()), expected);
}

TEST(MouseDecoder, NoDescriptionWithoutItsOffsetAndNothingForAShortPacket) {
    const std::vector<uint8_t> p = MousePacket(nullptr);
    const Json decoded = DecodePacket(0x10203048, p.data(), p.size());
    EXPECT_EQ(decoded["descriptionOffset"], 0);
    EXPECT_TRUE(decoded["driverDescription"].is_null()) << "no description is null, not an empty text";
    EXPECT_TRUE(DecodePacket(0x10203048, p.data(), 38).is_null());
}

TEST(MouseDecoder, ASerialMouseNamesItsPortAndAnUnknownTypeHasNoName) {
    std::vector<uint8_t> p = MousePacket(nullptr);
    p[12] = 2;
    p[13] = 0;
    Json decoded = DecodePacket(0x10203048, p.data(), p.size());
    EXPECT_EQ(decoded["deviceTypeName"], "serial");
    EXPECT_EQ(decoded["serialPort"], "COM2");
    p[12] = 9;
    decoded = DecodePacket(0x10203048, p.data(), p.size());
    EXPECT_TRUE(decoded["deviceTypeName"].is_null());
    EXPECT_TRUE(decoded["serialPort"].is_null());
}

TEST(MouseDecoder, DescriptionIsCutAtThePacketsEnd) {
    std::vector<uint8_t> p = MousePacket("Ball Mouse");
    p.pop_back();  // the NUL
    p.pop_back();
    EXPECT_EQ(DecodePacket(0x10203048, p.data(), p.size())["driverDescription"], "Ball Mous");
    p[34] = 0xF0;  // an offset past the end
    EXPECT_EQ(DecodePacket(0x10203048, p.data(), p.size())["driverDescription"], "");
}

}  // namespace
