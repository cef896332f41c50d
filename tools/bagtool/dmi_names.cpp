#include "dmi_names.h"

#include <algorithm>
#include <cctype>

namespace {

// Attribute meanings of the groups as the gatherers fill them; -1 stands for a value the machine
// does not report.
constexpr DmiAttributeName kKeyboard[] = {
    {1, "keyboard layout", ""},
    {2, "keyboard type", ""},
    {3, "connector type", ""},
    {4, "FRU group index", ""},
    {5, "operational group index", ""},
};

constexpr DmiAttributeName kVideo[] = {
    {1, "index", ""},
    {2, "video type", ""},
    {3, "current video mode", ""},
    {4, "minimum refresh rate", "Hz"},
    {5, "maximum refresh rate", "Hz"},
    {6, "video memory type", ""},
    {7, "video memory size", "KB"},
    {8, "scan mode", ""},
    {9, "physical location", ""},
    {10, "vertical resolution", "pixels"},
    {11, "horizontal resolution", "pixels"},
    {12, "bits per pixel", "bits"},
    {13, "text rows", ""},
    {14, "text columns", ""},
    {15, "current refresh rate", "Hz"},
    {16, "FRU group index", ""},
    {17, "operational group index", ""},
};

constexpr DmiAttributeName kParallelPort[] = {
    {1, "port index", ""},
    {2, "base I/O address", ""},
    {3, "IRQ used", ""},
    {4, "logical name", ""},
    {5, "connector type", ""},
    {6, "connector pinout", ""},
    {7, "DMA support", ""},
    {8, "port capabilities", ""},
    {9, "operational group index", ""},
};

constexpr DmiAttributeName kSerialPort[] = {
    {1, "port index", ""},
    {2, "base I/O address", ""},
    {3, "IRQ used", ""},
    {4, "logical name", ""},
    {5, "connector type", ""},
    {6, "maximum speed", "bit/s"},
    {7, "port capabilities", ""},
    {8, "operational group index", ""},
};

constexpr DmiAttributeName kMouse[] = {
    {1, "pointing device type", ""},
    {2, "interface", ""},
    {3, "number of buttons", ""},
    {4, "port name", ""},
    {5, "driver name", ""},
    {6, "driver version", ""},
    {7, "FRU group index", ""},
    {8, "operational group index", ""},
};

template <typename T, size_t N>
constexpr uint32_t Count(const T (&)[N]) {
    return static_cast<uint32_t>(N);
}

// The values of the enumerated attributes as the DMI group definitions name them. The mouse group's
// attribute 1 holds the library's mapping of its device type, which follows the codes of the device's
// interface (2 serial, 4 PS/2, 7 bus mouse); the names are those of the attribute as defined, which is
// what every reader of the bag takes them for.
struct DmiValueEntry {
    int32_t value;
    const char* name;
};

constexpr DmiValueEntry kVideoType[] = {
    {1, "Other"}, {2, "Unknown"}, {3, "CGA"},  {4, "EGA"},  {5, "VGA"},   {6, "SVGA"},  {7, "MDA"},
    {8, "HGC"},   {9, "MCGA"},    {10, "8514A"}, {11, "XGA"}, {12, "Linear Frame Buffer"}, {160, "PC-98"},
};

constexpr DmiValueEntry kVideoMemoryType[] = {
    {1, "Other"}, {2, "Unknown"}, {3, "VRAM"}, {4, "DRAM"}, {5, "SRAM"}, {6, "WRAM"}, {7, "EDO RAM"},
    {8, "Burst Synchronous DRAM"}, {9, "Pipelined Burst SRAM"}, {10, "CDRAM"}, {11, "3DRAM"}, {12, "SDRAM"},
    {13, "SGRAM"},
};

constexpr DmiValueEntry kScanMode[] = {{1, "Other"}, {2, "Unknown"}, {3, "Interlaced"}, {4, "Non Interlaced"}};

constexpr DmiValueEntry kPointingDeviceType[] = {
    {1, "Other"}, {2, "Unknown"}, {3, "Mouse"}, {4, "Track Ball"}, {5, "Track Point"}, {6, "Glide Point"},
    {7, "Touch Pad"}, {8, "Touch Screen"}, {9, "Mouse - Optical Sensor"},
};

constexpr DmiValueEntry kPointingDeviceInterface[] = {
    {1, "Other"}, {2, "Unknown"}, {3, "Serial"}, {4, "PS/2"}, {5, "Infrared"}, {6, "HP-HIL"}, {7, "Bus mouse"},
    {8, "ADB (Apple Desktop Bus)"}, {160, "Bus mouse DB-9"}, {161, "Bus mouse micro-DIN"}, {162, "USB"},
};

struct DmiEnumeration {
    uint32_t groupClass;
    uint32_t id;
    const DmiValueEntry* values;
    uint32_t count;
};

constexpr DmiEnumeration kEnumerations[] = {
    {20, 2, kVideoType, Count(kVideoType)},
    {20, 6, kVideoMemoryType, Count(kVideoMemoryType)},
    {20, 8, kScanMode, Count(kScanMode)},
    {28, 1, kPointingDeviceType, Count(kPointingDeviceType)},
    {28, 2, kPointingDeviceInterface, Count(kPointingDeviceInterface)},
};

constexpr DmiClassName kClasses[] = {
    {11, "parallel port", "Parallel port", kParallelPort, Count(kParallelPort)},
    {12, "serial port", "Serial port", kSerialPort, Count(kSerialPort)},
    {20, "video", "Video", kVideo, Count(kVideo)},
    {28, "mouse", "Pointing device", kMouse, Count(kMouse)},
    {29, "keyboard", "Keyboard", kKeyboard, Count(kKeyboard)},
};

const DmiAttributeName* FindAttribute(uint32_t groupClass, uint32_t id) {
    const DmiClassName* c = FindDmiClass(groupClass);
    if (!c) {
        return nullptr;
    }
    for (uint32_t i = 0; i < c->attributeCount; ++i) {
        if (c->attributes[i].id == id) {
            return &c->attributes[i];
        }
    }
    return nullptr;
}

std::string Folded(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c == '-' || c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace

const DmiClassName* FindDmiClass(uint32_t groupClass) {
    for (const DmiClassName& c : kClasses) {
        if (c.groupClass == groupClass) {
            return &c;
        }
    }
    return nullptr;
}

const DmiClassName* FindDmiClass(const std::string& nameOrNumber) {
    if (!nameOrNumber.empty() && std::all_of(nameOrNumber.begin(), nameOrNumber.end(),
                                             [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        return nameOrNumber.size() <= 5 ? FindDmiClass(static_cast<uint32_t>(std::stoul(nameOrNumber))) : nullptr;
    }
    const std::string wanted = Folded(nameOrNumber);
    for (const DmiClassName& c : kClasses) {
        if (wanted == c.name || wanted == Folded(c.title)) {
            return &c;
        }
    }
    return nullptr;
}

std::string DmiClassLabel(uint32_t groupClass) {
    const DmiClassName* c = FindDmiClass(groupClass);
    return c ? c->name : "class " + std::to_string(groupClass);
}

std::string DmiAttributeLabel(uint32_t groupClass, uint32_t id) {
    const DmiAttributeName* a = FindAttribute(groupClass, id);
    return a ? a->name : "attribute " + std::to_string(id);
}

std::string DmiAttributeUnit(uint32_t groupClass, uint32_t id) {
    const DmiAttributeName* a = FindAttribute(groupClass, id);
    return a ? a->unit : "";
}

const char* DmiValueName(uint32_t groupClass, uint32_t id, int64_t value) {
    for (const DmiEnumeration& e : kEnumerations) {
        if (e.groupClass != groupClass || e.id != id) {
            continue;
        }
        for (uint32_t i = 0; i < e.count; ++i) {
            if (e.values[i].value == value) {
                return e.values[i].name;
            }
        }
    }
    return nullptr;
}

std::string DmiRecordLabel(uint32_t key) {
    const uint32_t groupClass = key >> 16, instance = key & 0xFFFF;
    const DmiClassName* c = FindDmiClass(groupClass);
    const std::string title = c ? c->title : "Class " + std::to_string(groupClass);
    return instance == 0xFFFF ? title + " key index" : title + " #" + std::to_string(instance);
}

std::string DmiClassList() {
    std::string out;
    for (const DmiClassName& c : kClasses) {
        out += (out.empty() ? "" : ", ") + std::string(c.name) + " (" + std::to_string(c.groupClass) + ")";
    }
    return out;
}
