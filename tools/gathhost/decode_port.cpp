#include "packet_decoders.h"

namespace {

constexpr size_t kPortPacketLength = 296;

std::string PortName(const char* prefix, int number) { return std::string(prefix) + std::to_string(number); }

Json PortNames(const char* prefix, uint32_t mask, int ports) {
    Json names = Json::array();
    for (int i = 0; i < ports; ++i) {
        if (mask & (1u << i)) {
            names.push_back(PortName(prefix, i + 1));
        }
    }
    return names;
}

}  // namespace

Json DecodePortPacket(const uint8_t* p, size_t n) {
    if (n < kPortPacketLength) {
        return nullptr;
    }
    const uint32_t serPresent = ReadU16(p, n, 16);
    const uint32_t serAvail = ReadU16(p, n, 18);
    const uint32_t parPresent = ReadU16(p, n, 288);
    const uint32_t parAvail = ReadU16(p, n, 290);
    Json fields;
    fields["length"] = ReadU32(p, n, 0);
    fields["packetID"] = Hex(ReadU32(p, n, 4), 8);
    fields["numPhySerPorts"] = ReadU16(p, n, 12);
    fields["serPortsFound"] = ReadU16(p, n, 14);
    fields["serPresentMask"] = Hex(serPresent, 4);
    fields["serAvailMask"] = Hex(serAvail, 4);
    Json serial = Json::array();
    for (int i = 0; i < 4; ++i) {
        if (!(serPresent & (1u << i))) {
            continue;
        }
        Json port;
        port["port"] = PortName("COM", i + 1);
        const bool available = (serAvail & (1u << i)) != 0;
        port["state"] = available ? "available" : "in use";
        if (available) {
            const uint32_t baud = ReadU32(p, n, 92 + 4 * static_cast<size_t>(i));
            if (baud != 0) {
                port["baudRate"] = baud;
            } else {
                port["baudRate"] = "not readable";
            }
        }
        serial.push_back(port);
    }
    fields["serialPorts"] = serial;
    const uint32_t numPhyPar = ReadU16(p, n, 284);
    // 255 is what the library reports when the driver did not answer.
    if (numPhyPar == 255) {
        fields["numPhyParPorts"] = "255 (no driver answer)";
    } else {
        fields["numPhyParPorts"] = numPhyPar;
    }
    fields["parPortsFound"] = ReadU16(p, n, 286);
    fields["parPresentMask"] = Hex(parPresent, 4);
    fields["parAvailMask"] = Hex(parAvail, 4);
    fields["parPresent"] = PortNames("LPT", parPresent, 16);
    fields["parAvailable"] = PortNames("LPT", parAvail, 16);
    return fields;
}
