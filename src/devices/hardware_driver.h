// Holder of the handle to the kernel driver that reports the physical parallel port count.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "platform/unique_handle.h"
#include "protocol/zervdrv_protocol.h"

class HardwareDriver {
public:
    static constexpr const char* kDevicePath = ZERVDRV_DEVICE_PATH;
    static constexpr DWORD kQueryPortInfo = ZERVDRV_IOCTL_PORT_INFO;
    static constexpr size_t kQueryResultSize = ZERVDRV_PORT_INFO_SIZE;
    static constexpr size_t kParallelPortCountOffset = ZERVDRV_PARALLEL_COUNT_OFFSET;

    using ControlFunction = BOOL(WINAPI*)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);

    // The library's holder uses the defaults; a test instance may name another device and answer the
    // control call itself, since the driver is not on every machine. devicePath must outlive the holder.
    explicit HardwareDriver(const char* devicePath = kDevicePath, ControlFunction control = DeviceIoControl);
    ~HardwareDriver() = default;
    HardwareDriver(const HardwareDriver&) = delete;
    HardwareDriver& operator=(const HardwareDriver&) = delete;

    // Opens the device on first use only; a failed open is cached too and never retried.
    HANDLE deviceHandle();
    // Asks the driver for its port information block, once: an answer is kept for the life of the
    // holder, no answer leaves the block all 0xFF and is asked again at the next call.
    void queryPortInfo();
    // Byte 24 of the query result: 255 while the driver has not answered.
    uint32_t parallelPortCount();

    int32_t QueryDone() const { return queryDone; }
    const uint8_t* QueryResult() const { return queryResult; }

private:
    const char* devicePath;
    ControlFunction control;
    bool openTried = false;
    UniqueFile handle;
    uint8_t queryResult[kQueryResultSize] = {};
    int32_t queryDone = 0;

    // What the control call passes: a 36-byte block and 32-bit sizes, in either build.
    static_assert(sizeof(queryResult) == 36, "the driver's port information block");
    static_assert(sizeof(DWORD) == 4 && sizeof(kQueryPortInfo) == 4, "32-bit control code and sizes");
};
