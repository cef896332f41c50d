// The port packet as a fill writes it into a sentinel-filled host buffer, built from the facts the test
// expects: entries 4..15 of the per-port tables and everything behind the packet keep the sentinel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gath_library.h"

struct PortFacts {
    uint32_t length = 0;  // 296 after a gather, 0 before
    uint16_t numPhySer = 0, serFound = 0, serPresent = 0, serAvail = 0;
    uint32_t baud[4] = {};
    uint16_t numPhyPar = 0, parFound = 0, parPresent = 0, parAvail = 0;
};

constexpr size_t kPortPacketLength = 296;
constexpr size_t kPortHostBuffer = 320;  // room behind the packet, so a write past its end shows

inline std::vector<uint8_t> ExpectedPortPacket(const PortFacts& f) {
    std::vector<uint8_t> p = Sentinel(kPortHostBuffer);
    Put32(p, 0, f.length);
    Put32(p, 4, 0x1020304A);
    Put32(p, 8, 0);
    Put16(p, 12, f.numPhySer);
    Put16(p, 14, f.serFound);
    Put16(p, 16, f.serPresent);
    Put16(p, 18, f.serAvail);
    for (size_t k = 0; k < 4; ++k) {
        Put16(p, 20 + 2 * k, 0);
        Put16(p, 28 + 2 * k, 0);          // portReservedW1
        Put16(p, 60 + 2 * k, 0);          // portReservedW2
        Put32(p, 92 + 4 * k, f.baud[k]);  // portBaudRate
        Put32(p, 156 + 4 * k, 0);         // portReservedD2
        Put32(p, 220 + 4 * k, 0);         // portReservedD1
    }
    Put16(p, 284, f.numPhyPar);
    Put16(p, 286, f.parFound);
    Put16(p, 288, f.parPresent);
    Put16(p, 290, f.parAvail);
    Put16(p, 292, 0);
    Put16(p, 294, 0);
    return p;
}
