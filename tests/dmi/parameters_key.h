// The registry key that holds DMIPATH, as a test wants it and put back as it was afterwards. The DMI
// tests that change it hold the ctest lock dmi_parameters_key.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

const char* const kParameters = "SOFTWARE\\Varnox\\Tesmar\\Parameters";
const char* const kParents[] = {"SOFTWARE\\Varnox", "SOFTWARE\\Varnox\\Tesmar", kParameters};

bool KeyExists(const char* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// The parameters key as a test wants it, put back as it was afterwards.
class ParametersKey {
public:
    ParametersKey() {
        for (int i = 0; i < 3; ++i) {
            existed[i] = KeyExists(kParents[i]);
        }
        HKEY key = nullptr;
        if (existed[2] && RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParameters, 0, KEY_READ, &key) == ERROR_SUCCESS) {
            savedSize = sizeof saved;
            hadValue = RegQueryValueExA(key, "DMIPATH", nullptr, &savedType, saved, &savedSize) == ERROR_SUCCESS;
            RegCloseKey(key);
        }
    }
    ~ParametersKey() {
        if (!existed[2]) {
            Absent();
            for (int i = 1; i >= 0; --i) {
                if (!existed[i]) {
                    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kParents[i]);
                }
            }
            return;
        }
        HKEY key = Open();
        if (hadValue) {
            RegSetValueExA(key, "DMIPATH", 0, savedType, saved, savedSize);
        } else {
            RegDeleteValueA(key, "DMIPATH");
        }
        RegCloseKey(key);
    }
    void Absent() { RegDeleteKeyA(HKEY_LOCAL_MACHINE, kParameters); }
    void WithoutValue() {
        HKEY key = Open();
        RegDeleteValueA(key, "DMIPATH");
        RegCloseKey(key);
    }
    void Value(DWORD type, const void* data, DWORD size) {
        HKEY key = Open();
        ASSERT_EQ(RegSetValueExA(key, "DMIPATH", 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    void Path(const std::string& directory) { Value(REG_SZ, directory.c_str(), static_cast<DWORD>(directory.size() + 1)); }

private:
    static HKEY Open() {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }
    bool existed[3] = {};
    bool hadValue = false;
    DWORD savedType = 0;
    BYTE saved[1024] = {};
    DWORD savedSize = 0;
};

}  // namespace
