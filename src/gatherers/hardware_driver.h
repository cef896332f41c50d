// Holder of the handle to the kernel driver that reports the physical parallel port count.
#pragma once

#include <windows.h>

#include <cstdint>

class HardwareDriver {
public:
    HardwareDriver() = default;
    ~HardwareDriver();
    HardwareDriver(const HardwareDriver&) = delete;
    HardwareDriver& operator=(const HardwareDriver&) = delete;

private:
    HANDLE handle = nullptr;
};

// The library-wide holder, built last at load.
HardwareDriver& Driver();
