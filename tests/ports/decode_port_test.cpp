// The host simulator's port packet decoder: masks become port names, baud rates belong to their ports.
#include <gtest/gtest.h>

#include <vector>

#include "le_bytes.h"
#include "packet_decoders.h"

namespace {

std::vector<uint8_t> Packet(uint16_t serPresent, uint16_t serAvail, uint16_t numPhyPar, uint16_t parPresent,
                            uint16_t parAvail) {
    std::vector<uint8_t> p(296, 0);
    Put32(p, 0, 296);
    Put32(p, 4, 0x1020304A);
    Put16(p, 12, 2);
    Put16(p, 14, 3);
    Put16(p, 16, serPresent);
    Put16(p, 18, serAvail);
    Put32(p, 92, 9600);       // COM1
    Put32(p, 92 + 8, 19200);  // COM3
    Put32(p, 108, 1234);      // entry 4: no port of the packet
    Put16(p, 284, numPhyPar);
    Put16(p, 286, 2);
    Put16(p, 288, parPresent);
    Put16(p, 290, parAvail);
    return p;
}

TEST(PortDecoder, NamesThePortsOfTheMasks) {
    const std::vector<uint8_t> p = Packet(0x000D, 0x0005, 2, 0x8002, 0x8000);
    const Json expected = Json::parse(R"({
        "packetLength": 296, "packetId": "0x1020304A", "serialPortCount": 2, "serialPortsFound": 3,
        "serialPresentMask": "0x000D", "serialAvailableMask": "0x0005",
        "serialPorts": [
            {"port": "COM1", "state": "available", "baudRate": 9600},
            {"port": "COM3", "state": "available", "baudRate": 19200},
            {"port": "COM4", "state": "in use", "baudRate": null}],
        "driverAnswered": true, "parallelPortCount": 2, "parallelPortsFound": 2,
        "parallelPresentMask": "0x8002", "parallelAvailableMask": "0x8000",
        "parallelPresent": ["LPT2", "LPT16"], "parallelAvailable": ["LPT16"]})");
    EXPECT_EQ(DecodePacket(0x1020304A, p.data(), p.size()), expected);
}

TEST(PortDecoder, MarksTheDriverFailureAndAnUnreadableRate) {
    std::vector<uint8_t> p = Packet(0x0002, 0x0002, 255, 0, 0);
    const Json decoded = DecodePortPacket(p.data(), p.size());
    EXPECT_EQ(decoded["driverAnswered"], false);
    EXPECT_TRUE(decoded["parallelPortCount"].is_null()) << "one type per field: unknown is null";
    EXPECT_EQ(decoded["serialPorts"], Json::parse(R"([{"port": "COM2", "state": "available",
                                                       "baudRate": null}])"));
    EXPECT_EQ(decoded["parallelPresent"], Json::array());
}

TEST(PortDecoder, AShortPacketIsNotDecoded) {
    const std::vector<uint8_t> p = Packet(1, 1, 1, 1, 1);
    EXPECT_TRUE(DecodePortPacket(p.data(), 295).is_null());
}

}  // namespace
