#include "gatherers/video_gatherer.h"

#include <windows.h>

#include <cstring>

#include "devices/host_library.h"
#include "dmi/bag_file_ref.h"
#include "dmi/dmi_publication.h"
#include "gatherer/event_gate.h"
#include "gatherers/packet_writer.h"
#include "platform/little_endian.h"
#include "platform/unique_handle.h"

namespace {

constexpr uint32_t kAdapterTextId = 11009;
constexpr uint32_t kMonitorTextId = 11016;
constexpr uint32_t kPacketVersion = 3;
constexpr uint32_t kBlockOffset = 94;
constexpr uint32_t kTextCountMarker = 19;

// Registry value sizes the packet's sources are read with.
constexpr DWORD kDeviceLinkSize = 256;
constexpr DWORD kWideValueSize = 256;
constexpr int kConvertedSize = 128;
constexpr DWORD kDriverListSize = 128;
constexpr DWORD kIdentifierSize = 128;

constexpr const char* kMonitorKeys[] = {
    "HARDWARE\\DESCRIPTION\\System\\MultifunctionAdapter\\0\\DisplayController\\0\\MonitorPeripheral\\0",
    "HARDWARE\\DESCRIPTION\\System\\EisaAdapter\\0\\DisplayController\\0\\MonitorPeripheral\\0",
};

// Reads a value as 8-bit text into text, which has room for size bytes and one more: a value need not
// end in a NUL, so the text is ended behind the bytes the registry handed over.
bool QueryText(HKEY key, const char* name, char* text, DWORD size) {
    std::memset(text, 0, size + 1);
    DWORD got = size;
    if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(text), &got) != ERROR_SUCCESS) {
        return false;
    }
    text[got < size ? got : size] = '\0';
    return true;
}

// The display driver stores its descriptions as UTF-16 in binary values. A text that needs the default
// character would misname the adapter, so it counts as not converted, as does one that leaves no room
// for its NUL in the 128 bytes.
struct WideValue {
    bool read = false;
    bool converted = false;
    char text[kConvertedSize] = {};
};

WideValue QueryWideText(HKEY key, const char* name) {
    WideValue value;
    WCHAR wide[kWideValueSize / sizeof(WCHAR)] = {};
    DWORD got = kWideValueSize;
    if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(wide), &got) != ERROR_SUCCESS) {
        return value;
    }
    value.read = true;
    const int characters = static_cast<int>((got < kWideValueSize ? got : kWideValueSize) / sizeof(WCHAR));
    BOOL usedDefault = FALSE;
    const int written =
        WideCharToMultiByte(CP_ACP, 0, wide, characters, value.text, kConvertedSize, nullptr, &usedDefault);
    value.converted = written != 0 && !usedDefault && std::memchr(value.text, 0, kConvertedSize) != nullptr;
    return value;
}

// A value of another length is no memory size: taking part of it would mix its bytes with the previous
// gather's.
bool QueryMemorySize(HKEY key, uint32_t& size) {
    uint8_t bytes[4] = {};
    DWORD got = sizeof bytes;
    if (RegQueryValueExA(key, "HardwareInformation.MemorySize", nullptr, nullptr, bytes, &got) != ERROR_SUCCESS ||
        got != sizeof bytes) {
        return false;
    }
    size = GetU32(bytes);
    return true;
}

// Drivers of adapters with more memory than 32 bits can count keep the full size in a 64-bit value
// beside the 4-byte one, which then holds a wrapped or clamped size or is missing.
bool QueryWideMemorySize(HKEY key, uint64_t& size) {
    uint8_t bytes[8] = {};
    DWORD type = 0;
    DWORD got = sizeof bytes;
    if (RegQueryValueExA(key, "HardwareInformation.qwMemorySize", nullptr, &type, bytes, &got) != ERROR_SUCCESS ||
        got != sizeof bytes || (type != REG_QWORD && type != REG_BINARY)) {
        return false;
    }
    size = uint64_t{GetU32(bytes, 4)} << 32 | GetU32(bytes);
    return true;
}

const char* TextOf(const TextString& text) { return text.Text() ? text.Text() : ""; }

}  // namespace

VideoGatherer::VideoGatherer(const EventGate& eventGate, const char* mapPath)
    : Gatherer("VideoSubsys", kPacketID), gate(eventGate), deviceMapPath(mapPath) {}

uint32_t VideoGatherer::ColorCountFor(int32_t bitsPerPixel, int32_t planes) {
    // Taken as unsigned and multiplied in 64 bits so that no answer of the device overflows or shifts
    // past the word; a negative answer is as meaningless as a huge one and saturates the same way.
    const uint64_t bits = static_cast<uint64_t>(static_cast<uint32_t>(bitsPerPixel)) * static_cast<uint32_t>(planes);
    if (bits == 32) {
        return 1u << 24;
    }
    if (bits > 32) {
        return 0xFFFFFFFFu;
    }
    return static_cast<uint32_t>(1ull << bits);
}

int32_t VideoGatherer::Init() {
    gatherMark = 0xFFFF;
    chipType.Assign("");

    {
        UniqueDeviceContext display(CreateICA("DISPLAY", nullptr, nullptr, nullptr));
        if (!display) {
            notAvailable = 1;
            return 1;
        }
        horizontalSize = GetDeviceCaps(display.Get(), HORZSIZE);
        verticalSize = GetDeviceCaps(display.Get(), VERTSIZE);
        horizontalResolution = GetDeviceCaps(display.Get(), HORZRES);
        verticalResolution = GetDeviceCaps(display.Get(), VERTRES);
        const int bits = GetDeviceCaps(display.Get(), BITSPIXEL);
        const int planes = GetDeviceCaps(display.Get(), PLANES);
        colorCount = ColorCountFor(bits, planes);
    }

    adapterDescription = TextString(ResourceId{kAdapterTextId});
    text3 = TextString(ResourceId{kAdapterTextId});
    monitorDescription = TextString(ResourceId{kMonitorTextId});
    text4 = TextString(ResourceId{kMonitorTextId});
    text5 = TextString(ResourceId{kMonitorTextId});

    // Only the NT family keeps the device map and the driver's keys; elsewhere the GDI facts are all.
    if (QueryHostPlatform() == 0) {
        gathered = 1;
        return 1;
    }
    if (!ReadDeviceKey()) {
        notAvailable = 1;
        return 1;
    }
    ReadMonitor();
    gathered = 1;
    return 1;
}

bool VideoGatherer::ReadDeviceKey() {
    char link[kDeviceLinkSize + 1];
    {
        UniqueRegistryKey map;
        if (!OpenRegistryKey(HKEY_LOCAL_MACHINE, deviceMapPath, map) || !QueryText(map.Get(), "\\Device\\Video0", link, kDeviceLinkSize)) {
            return false;
        }
    }
    // The link is a full registry path such as \Registry\Machine\System\...; from "System" on it is the
    // device key below HKEY_LOCAL_MACHINE.
    const char* devicePath = std::strstr(link, "System");
    UniqueRegistryKey device;
    if (!devicePath || !OpenRegistryKey(HKEY_LOCAL_MACHINE, devicePath, device)) {
        return false;
    }

    uint32_t size = 0;
    const bool narrowRead = QueryMemorySize(device.Get(), size);
    if (narrowRead) {
        memorySize = size;
        memoryBytes = size;
    }
    uint64_t wide = 0;
    if (QueryWideMemorySize(device.Get(), wide) && wide > (narrowRead ? size : 0)) {
        // The packet's word cannot hold it: the largest size it can say is nearer than a wrapped one.
        memoryBytes = wide;
        memorySize = wide > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(wide);
    }

    bool adapterFound = false;
    const WideValue adapter = QueryWideText(device.Get(), "HardwareInformation.AdapterString");
    if (adapter.read) {
        adapterFound = true;
        if (adapter.converted) {
            adapterDescription.Assign(adapter.text);
        }
    }
    const WideValue chip = QueryWideText(device.Get(), "HardwareInformation.ChipType");
    if (chip.read && chip.converted) {
        if (!adapterFound) {
            adapterDescription.Assign(chip.text);
            adapterFound = true;
        } else {
            chipType.Assign(chip.text);
        }
    }
    if (!adapterFound) {
        // A list of names, each ended by a NUL: the first one names the driver.
        char drivers[kDriverListSize + 1];
        if (QueryText(device.Get(), "InstalledDisplayDrivers", drivers, kDriverListSize)) {
            adapterDescription.Assign(drivers);
        }
    }
    return true;
}

void VideoGatherer::ReadMonitor() {
    for (const char* path : kMonitorKeys) {
        UniqueRegistryKey monitor;
        if (!OpenRegistryKey(HKEY_LOCAL_MACHINE, path, monitor)) {
            continue;
        }
        char identifier[kIdentifierSize + 1];
        if (QueryText(monitor.Get(), "Identifier", identifier, kIdentifierSize)) {
            monitorDescription.Assign(identifier);
        }
        return;
    }
}

int32_t VideoGatherer::FlagDMIInits(uint32_t eventCode, uint32_t, uint32_t* flags) {
    if (flags && (eventCode == kDmiEvent || gate.Refreshed())) {
        *flags |= kInitBit;
    }
    return 1;
}

int32_t VideoGatherer::DMIInit(uint32_t flags) {
    // Init gathers every time; the DMI flow gathers once, or again after a gather that found no device.
    if ((flags & kInitBit) && gathered == 0) {
        Init();
    }
    return 1;
}

int32_t VideoGatherer::GetDataBufLen() {
    if (notAvailable) {
        return 0;
    }
    const TextString* texts[] = {&adapterDescription, &monitorDescription, &text3, &text4, &text5, &chipType};
    uint32_t length = kFixedLength;
    for (const TextString* text : texts) {
        length += text->Length() + 1;
    }
    return static_cast<int32_t>(length);
}

int32_t VideoGatherer::FillDataBuf(uint8_t* buffer) {
    if (!buffer) {
        return 0;
    }
    const uint32_t length = static_cast<uint32_t>(GetDataBufLen());
    // The host sized its buffer by that length: with no packet there is nothing it has room for.
    if (length == 0) {
        return 1;
    }
    std::memset(buffer, 0, length);
    PutU32(buffer, 0, length);
    PutU32(buffer, 4, GetUniquePacketID());
    PutU32(buffer, 8, kPacketVersion);
    PutU32(buffer, 16, memorySize);
    PutU32(buffer, 28, colorCount);
    PutU32(buffer, 32, static_cast<uint32_t>(horizontalResolution));
    PutU32(buffer, 36, static_cast<uint32_t>(horizontalSize));
    PutU32(buffer, 40, static_cast<uint32_t>(verticalResolution));
    PutU32(buffer, 44, static_cast<uint32_t>(verticalSize));
    PutU32(buffer, 48, kBlockOffset);
    PutU16(buffer, 66, gatherMark);
    PutU16(buffer, 92, kTextCountMarker);

    const TextString* texts[] = {&adapterDescription, &monitorDescription, &text3, &text4, &text5, &chipType};
    uint32_t offset = kFixedLength;
    size_t field = 68;
    for (const TextString* text : texts) {
        PutU32(buffer, field, offset);
        field += 4;
        const uint32_t size = text->Length() + 1;
        std::memcpy(buffer + offset, TextOf(*text), size);
        offset += size;
    }
    return 1;
}

int32_t VideoGatherer::FillDMIInfo(uint32_t eventCode, uint32_t, uint32_t, BagFileRef* bag) {
    if (bag && (eventCode == kDmiEvent || gate.Refreshed())) {
        PublishVideoGroup(bag->Store(), MemoryBytes(), ColorCount(), static_cast<uint32_t>(VerticalResolution()),
                          static_cast<uint32_t>(HorizontalResolution()));
    }
    return 1;
}
