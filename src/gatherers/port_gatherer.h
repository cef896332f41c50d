// The serial and parallel ports: which of COM1..COM4 and LPT1..LPT16 exist and open, the serial baud
// rates, and the physical port counts of the system information library and the hardware driver.
#pragma once

#include <cstdint>

#include "gatherer/gatherer.h"

class EventGate;
class HardwareDriver;
class SinfLibrary;

class PortGatherer : public Gatherer {
public:
    static constexpr uint32_t kPacketID = 0x1020304A;
    static constexpr uint32_t kUpdateBit = 0x1000;
    static constexpr uint32_t kPacketLength = 296;
    static constexpr int kSerialPorts = 4;
    static constexpr int kParallelPorts = 16;
    static constexpr int kTableEntries = 16;

    // The services are the library's and outlive the gatherer. The driver holder may still be unbuilt
    // when the gatherer is: it is only used from the first gather on.
    PortGatherer(SinfLibrary& sinf, HardwareDriver& driver, const EventGate& gate);
    ~PortGatherer() = default;

    int32_t Update() override;
    int32_t FlagDMIUpdates(uint32_t eventCode, uint32_t reserved, uint32_t* flags) override;
    int32_t DMIUpdate(uint32_t flags) override;
    int32_t GetDataBufLen() override;
    int32_t FillDataBuf(uint8_t* buffer) override;
    int32_t FillDMIInfo(uint32_t eventCode, uint32_t reserved1, uint32_t reserved2, BagFileRef* bag) override;

    uint16_t NumPhySerPorts() const { return numPhySerPorts; }
    uint16_t NumPhyParPorts() const { return numPhyParPorts; }
    uint16_t SerPresentMask() const { return serPresentMask; }
    uint16_t ParPresentMask() const { return parPresentMask; }

private:
    void ProbeSerialPort(int index);
    void ProbeParallelPort(int index);

    SinfLibrary& sinf;
    HardwareDriver& driver;
    const EventGate& gate;
    uint16_t serPortsFound = 0;
    uint16_t parPortsFound = 0;
    uint16_t numPhySerPorts = 0;
    uint16_t numPhyParPorts = 0;
    uint16_t serPresentMask = 0;
    uint16_t serAvailMask = 0;
    // Room in the packet for four words that no gather fills: always 0.
    uint16_t reserved[4] = {};
    uint16_t parPresentMask = 0;
    uint16_t parAvailMask = 0;
    // Per-port tables (entry i for COM i+1) of which only portBaudRate carries a fact: the reserved
    // ones are room in the packet that each gather sets to 0 for COM1..COM4 and nothing else fills.
    uint16_t portReservedW1[kTableEntries] = {};
    uint16_t portReservedW2[kTableEntries] = {};
    uint32_t portBaudRate[kTableEntries] = {};
    uint32_t portReservedD1[kTableEntries] = {};
    uint32_t portReservedD2[kTableEntries] = {};
    uint16_t gathered = 0;
};
