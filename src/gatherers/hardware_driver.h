// Holder of the handle to the kernel driver that reports the physical parallel port count.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

class HardwareDriver {
public:
    static constexpr const char* kDevicePath = "\\\\.\\ZERVDRV";
    // Device type 0x8000, function 0x806, buffered, any access.
    static constexpr DWORD kQueryPortInfo = 0x80002018;
    static constexpr size_t kQueryResultSize = 36;
    static constexpr size_t kParallelPortCountOffset = 24;

    using ControlFunction = BOOL(WINAPI*)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);

    // The library's holder uses the defaults; a test instance may name another device and answer the
    // control call itself, since the driver is not on every machine. devicePath must outlive the holder.
    explicit HardwareDriver(const char* devicePath = kDevicePath, ControlFunction control = DeviceIoControl);
    ~HardwareDriver();
    HardwareDriver(const HardwareDriver&) = delete;
    HardwareDriver& operator=(const HardwareDriver&) = delete;

    // Opens the device on first use only; a failed open is cached too and never retried.
    HANDLE deviceHandle();
    void queryPortInfo();
    // Byte 24 of the query result: 255 while the driver has not answered.
    uint32_t parallelPortCount();

    int32_t QueryDone() const { return queryDone; }
    const uint8_t* QueryResult() const { return queryResult; }

private:
    const char* devicePath;
    ControlFunction control;
    HANDLE handle = nullptr;
    uint8_t queryResult[kQueryResultSize] = {};
    int32_t queryDone = 0;
};

// The library-wide holder, built last at load.
HardwareDriver& Driver();
