#include "gatherer_decoders.h"

namespace {

constexpr size_t kPortPacketLength = 296;
constexpr int kMaskedPorts = 16;
// What the library reports as the parallel port count when the driver did not answer.
constexpr uint32_t kNoDriverAnswer = 255;

std::string PortName(const char* prefix, int number) { return std::string(prefix) + std::to_string(number); }

Json PortNames(const char* prefix, uint32_t mask) {
    Json names = Json::array();
    for (int i = 0; i < kMaskedPorts; ++i) {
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
    fields["packetLength"] = ReadU32(p, n, 0);
    fields["packetId"] = Hex(ReadU32(p, n, 4), 8);
    fields["serialPortCount"] = ReadU16(p, n, 12);
    fields["serialPortsFound"] = ReadU16(p, n, 14);
    fields["serialPresentMask"] = Hex(serPresent, 4);
    fields["serialAvailableMask"] = Hex(serAvail, 4);
    Json serial = Json::array();
    for (int i = 0; i < kMaskedPorts; ++i) {
        if (!(serPresent & (1u << i))) {
            continue;
        }
        Json port;
        port["port"] = PortName("COM", i + 1);
        const bool available = (serAvail & (1u << i)) != 0;
        port["state"] = available ? "available" : "in use";
        // A rate of 0 is one the port would not tell; a port in use is not asked.
        const uint32_t baud = available ? ReadU32(p, n, 92 + 4 * static_cast<size_t>(i)) : 0;
        port["baudRate"] = baud != 0 ? Json(baud) : Json(nullptr);
        serial.push_back(port);
    }
    fields["serialPorts"] = serial;
    const uint32_t numPhyPar = ReadU16(p, n, 284);
    fields["driverAnswered"] = numPhyPar != kNoDriverAnswer;
    fields["parallelPortCount"] = numPhyPar != kNoDriverAnswer ? Json(numPhyPar) : Json(nullptr);
    fields["parallelPortsFound"] = ReadU16(p, n, 286);
    fields["parallelPresentMask"] = Hex(parPresent, 4);
    fields["parallelAvailableMask"] = Hex(parAvail, 4);
    fields["parallelPresent"] = PortNames("LPT", parPresent);
    fields["parallelAvailable"] = PortNames("LPT", parAvail);
    return fields;
}
