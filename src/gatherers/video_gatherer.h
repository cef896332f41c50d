// The display: GDI's view of resolution, size and colour depth, and on the NT family the adapter's
// memory and descriptive texts from the video device's registry key and the monitor's identifier.
#pragma once

#include <cstdint>

#include "gatherer/gatherer.h"
#include "text/text_string.h"

class EventGate;

class VideoGatherer : public Gatherer {
public:
    static constexpr uint32_t kPacketID = 0x10203046;
    static constexpr uint32_t kInitBit = 0x0080;
    static constexpr uint32_t kDmiEvent = 20;
    static constexpr uint32_t kFixedLength = 123;
    static constexpr const char* kDeviceMapPath = "HARDWARE\\DEVICEMAP\\VIDEO";

    // The gate is the library's and outlives the gatherer. A test instance may read the video device map
    // from another key below HKEY_LOCAL_MACHINE: the map Windows keeps cannot be taken away under a
    // running display driver, so its failures are tried on a map of the caller's making.
    explicit VideoGatherer(const EventGate& gate, const char* deviceMapPath = kDeviceMapPath);
    ~VideoGatherer() = default;

    int32_t Init() override;
    int32_t FlagDMIInits(uint32_t eventCode, uint32_t reserved, uint32_t* flags) override;
    int32_t DMIInit(uint32_t flags) override;
    int32_t GetDataBufLen() override;
    int32_t FillDataBuf(uint8_t* buffer) override;
    int32_t FillDMIInfo(uint32_t eventCode, uint32_t reserved1, uint32_t reserved2, BagFileRef* bag) override;

    uint32_t MemorySize() const { return memorySize; }
    // The adapter's memory in bytes, beyond 4 GB where the driver gives its 64-bit size.
    uint64_t MemoryBytes() const { return memoryBytes; }
    uint32_t ColorCount() const { return colorCount; }
    int32_t HorizontalResolution() const { return horizontalResolution; }
    int32_t VerticalResolution() const { return verticalResolution; }

    // 1 << (bits x planes), where 32 bits count as 24 and a depth with more colours than 32 bits can
    // count gives 0xFFFFFFFF.
    static uint32_t ColorCountFor(int32_t bitsPerPixel, int32_t planes);

private:
    bool ReadDeviceKey();
    void ReadMonitor();

    const EventGate& gate;
    const char* deviceMapPath;
    uint32_t memorySize = 0;
    // memorySize unless the 64-bit size said more; kept across gathers that read neither value.
    uint64_t memoryBytes = 0;
    uint32_t colorCount = 0;
    int32_t horizontalResolution = 0;
    int32_t horizontalSize = 0;
    int32_t verticalResolution = 0;
    int32_t verticalSize = 0;
    // Declared text 1 to text 6 so that they are released in the reverse order.
    TextString adapterDescription;
    TextString monitorDescription;
    // Texts 3 to 5 are the string table's default adapter text (3) and default monitor text (4 and 5)
    // as of the last gather, whatever the device key and the monitor report; the packet carries them
    // beside texts 1 and 2.
    TextString text3;
    TextString text4;
    TextString text5;
    TextString chipType;
    uint16_t gatherMark = 0;
    uint16_t notAvailable = 0;
    uint32_t gathered = 0;
};
