// Loads ZERVGATH.DLL the way the host does, with the system information library of the test's choice
// found beside it, and unloads it again at the end of the test.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fake_sinf/fake_sinf_state.h"
#include "protocol/sing_exports.h"
#include "le_bytes.h"

enum class SinfVariant {
    Absent,   // no ZERVSINF.DLL anywhere on the search path
    Full,     // the scripted fake with every query the gatherers use
    Minimal,  // the scripted fake with SINF_Init and SINF_Close only
};

// The directory of the test executable, with a trailing backslash.
std::string TestDirectory();

class GathLibrary {
public:
    explicit GathLibrary(SinfVariant variant = SinfVariant::Full,
                         const std::function<void(FakeSinfState&)>& script = nullptr);
    ~GathLibrary();
    GathLibrary(const GathLibrary&) = delete;
    GathLibrary& operator=(const GathLibrary&) = delete;

    bool Loaded() const { return module != nullptr; }
    // Unloads the product; the fake stays loaded so that the test can read what it was told.
    void Unload();

    SingExports x{};
    FakeSinfState* sinf = nullptr;
    HMODULE module = nullptr;

private:
    HMODULE fake = nullptr;
};

// A buffer of size bytes, all set to fill: whatever a packet does not write keeps it.
std::vector<uint8_t> Sentinel(size_t size, uint8_t fill = 0xCC);
