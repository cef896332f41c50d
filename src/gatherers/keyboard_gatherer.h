// The keyboard as the system information library describes it.
#pragma once

#include <cstdint>

#include "gatherer/gatherer.h"

class EventGate;
class SinfLibrary;

class KeyboardGatherer : public Gatherer {
public:
    static constexpr uint32_t kPacketID = 0x10203047;
    static constexpr uint32_t kUpdateBit = 0x0200;
    static constexpr uint32_t kRecordSize = 20;
    static constexpr uint32_t kPacketLength = 32;

    // Both services are the library's and outlive the gatherer.
    KeyboardGatherer(SinfLibrary& sinf, const EventGate& gate);
    ~KeyboardGatherer() = default;

    int32_t Update() override;
    int32_t FlagDMIUpdates(uint32_t eventCode, uint32_t reserved, uint32_t* flags) override;
    int32_t DMIUpdate(uint32_t flags) override;
    int32_t GetDataBufLen() override;
    int32_t FillDataBuf(uint8_t* buffer) override;
    int32_t FillDMIInfo(uint32_t eventCode, uint32_t reserved1, uint32_t reserved2, BagFileRef* bag) override;

    // The translated keyboard identification code of the last gather.
    uint32_t KeyboardType() const;

private:
    SinfLibrary& sinf;
    const EventGate& gate;
    uint8_t KeyboardConfiguration[kRecordSize] = {};

    // The library's record is a byte layout, the same in a 32-bit and a 64-bit process.
    static_assert(sizeof(KeyboardConfiguration) == 20, "the keyboard configuration record");
};
