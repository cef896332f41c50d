// The pointing device as the system information library describes it, with the installed mouse
// driver's description from SYSTEM.INI when the library leaves the device to the driver.
#pragma once

#include <cstdint>

#include "gatherer/gatherer.h"
#include "text/text_string.h"

class EventGate;
class SinfLibrary;

class MouseGatherer : public Gatherer {
public:
    static constexpr uint32_t kPacketID = 0x10203048;
    static constexpr uint32_t kUpdateBit = 0x0100;
    static constexpr uint32_t kRecordSize = 20;
    static constexpr uint32_t kFixedPacketLength = 39;
    // The library's device type that sends us to the mouse driver's own description.
    static constexpr uint32_t kDriverDescribedType = 0xFFFE;
    static constexpr uint32_t kDescriptionBufferSize = 256;

    // Both services are the library's and outlive the gatherer.
    MouseGatherer(SinfLibrary& sinf, const EventGate& gate);
    ~MouseGatherer() = default;

    int32_t Update() override;
    int32_t FlagDMIUpdates(uint32_t eventCode, uint32_t reserved, uint32_t* flags) override;
    int32_t DMIUpdate(uint32_t flags) override;
    int32_t GetDataBufLen() override;
    int32_t FillDataBuf(uint8_t* buffer) override;
    int32_t FillDMIInfo(uint32_t eventCode, uint32_t reserved1, uint32_t reserved2, BagFileRef* bag) override;

    // The stored words of the last successful gather, for the DMI publication.
    uint32_t DeviceType() const;
    uint32_t SerialPortNumber() const;
    // Record word 3: a value of the library's whose meaning it keeps to itself; we carry it into the
    // packet and publish it unchanged.
    uint32_t Word3() const;

private:
    void ReadDriverDescription();

    SinfLibrary& sinf;
    const EventGate& gate;
    uint8_t MouseConfiguration[kRecordSize] = {};
    TextString driverDescription;

    // The library's record is a byte layout, the same in a 32-bit and a 64-bit process.
    static_assert(sizeof(MouseConfiguration) == 20, "the mouse configuration record: ten 16-bit words");
};
