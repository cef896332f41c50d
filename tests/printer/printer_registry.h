// Printer keys planted by a test under a printers key and removed again when the test is done.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "le_bytes.h"

// One registry value exactly as stored: its type and its bytes, which need not end in a NUL.
struct PlantedValue {
    std::string name;
    DWORD type;
    std::string bytes;
};

inline PlantedValue Sz(const std::string& name, const std::string& text) {
    return {name, REG_SZ, std::string(text.c_str(), text.size() + 1)};
}

// Sub keys of the printers key at path (under HKEY_LOCAL_MACHINE), volatile so that nothing of a test
// outlives the Wine session even if the test dies; every key planted is deleted at destruction.
class PlantedPrinters {
public:
    explicit PlantedPrinters(const char* path, bool createParent = false) : parentPath(path) {
        if (createParent) {
            HKEY key = nullptr;
            created = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                                      nullptr, &key, nullptr) == ERROR_SUCCESS;
            if (key) {
                RegCloseKey(key);
            }
        }
    }
    ~PlantedPrinters() {
        for (auto it = planted.rbegin(); it != planted.rend(); ++it) {
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, (parentPath + "\\" + *it).c_str());
        }
        if (created) {
            RemoveParent();
        }
    }
    PlantedPrinters(const PlantedPrinters&) = delete;
    PlantedPrinters& operator=(const PlantedPrinters&) = delete;

    bool Plant(const std::string& keyName, const std::vector<PlantedValue>& values = {}) {
        HKEY key = nullptr;
        const std::string keyPath = parentPath + "\\" + keyName;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr) != ERROR_SUCCESS) {
            return false;
        }
        planted.push_back(keyName);
        bool ok = true;
        for (const PlantedValue& v : values) {
            ok = ok && RegSetValueExA(key, v.name.c_str(), 0, v.type, reinterpret_cast<const BYTE*>(v.bytes.data()),
                                      static_cast<DWORD>(v.bytes.size())) == ERROR_SUCCESS;
        }
        RegCloseKey(key);
        return ok;
    }

    void Remove(const std::string& keyName) {
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, (parentPath + "\\" + keyName).c_str());
        for (auto it = planted.begin(); it != planted.end(); ++it) {
            if (*it == keyName) {
                planted.erase(it);
                break;
            }
        }
    }

    // Removes the printers key itself with everything planted in it.
    void RemoveParent() {
        for (auto it = planted.rbegin(); it != planted.rend(); ++it) {
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, (parentPath + "\\" + *it).c_str());
        }
        planted.clear();
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, parentPath.c_str());
        created = false;
    }

    // The number of sub keys the printers key holds now, or -1 when it cannot be opened.
    int64_t SubKeyCount() const {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, parentPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
            return -1;
        }
        DWORD count = 0;
        const LONG result = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr);
        RegCloseKey(key);
        return result == ERROR_SUCCESS ? static_cast<int64_t>(count) : -1;
    }

private:
    std::string parentPath;
    bool created = false;
    std::vector<std::string> planted;
};

// A printer's three texts as the packet should carry them.
struct ExpectedPrinter {
    std::string driver, name, port;
};

// The packet in a sentinel-filled buffer of bufferSize bytes: the header, then per entry each text with
// its NUL and the fourth field's single 0, every other byte as the host's buffer held it.
inline std::vector<uint8_t> ExpectedPrinterPacket(const std::vector<ExpectedPrinter>& printers, size_t bufferSize,
                                                  uint8_t fill = 0xCC) {
    std::vector<uint8_t> p(bufferSize, fill);
    auto putText = [&](size_t offset, const std::string& text) {
        for (size_t i = 0; i < text.size(); ++i) {
            p.at(offset + i) = static_cast<uint8_t>(text[i]);
        }
        p.at(offset + text.size()) = 0;
    };
    Put32(p, 0, static_cast<uint32_t>(24 + 512 * printers.size()));
    Put32(p, 4, 0x1020304C);
    Put32(p, 8, 0);
    Put32(p, 12, static_cast<uint32_t>(printers.size()));
    Put32(p, 16, 512);
    Put32(p, 20, 24);
    for (size_t i = 0; i < printers.size(); ++i) {
        const size_t entry = 24 + 512 * i;
        putText(entry, printers[i].driver);
        putText(entry + 128, printers[i].name);
        putText(entry + 256, printers[i].port);
        p.at(entry + 384) = 0;
    }
    return p;
}
