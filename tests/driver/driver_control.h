// What the driver tests need beside the library: their own client of \\.\ZERVDRV, the driver's
// service, and registry values that are put back as they were.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/zervdrv_protocol.h"

constexpr DWORD kPortInfoCode = ZERVDRV_IOCTL_PORT_INFO;
constexpr DWORD kCountersCode = ZERVDRV_IOCTL_COUNTERS;  // the driver's counters, for tests
constexpr size_t kPortInfoSize = ZERVDRV_PORT_INFO_SIZE;
constexpr size_t kCountersSize = ZERVDRV_COUNTERS_SIZE;
// The shared header against the codes the library's host relies on.
static_assert(kPortInfoCode == 0x80002018, "device type 0x8000, function 0x806, buffered, any access");
static_assert(kCountersCode == 0x8000201C, "function 0x807");
static_assert(kPortInfoSize == 36 && ZERVDRV_PARALLEL_COUNT_OFFSET == 24, "the count is byte 24 of 36");
static_assert(kCountersSize == 12, "three 32-bit counts");
constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\zervdrv";
constexpr const char* kParallelMapKey = "HARDWARE\\DEVICEMAP\\PARALLEL PORTS";

// An open handle to the driver, closed at the end of its scope.
class DriverClient {
public:
    DriverClient();
    ~DriverClient();
    DriverClient(const DriverClient&) = delete;
    DriverClient& operator=(const DriverClient&) = delete;

    bool Open() const { return handle != INVALID_HANDLE_VALUE; }
    DWORD OpenError() const { return openError; }

    struct Answer {
        bool ok = false;
        DWORD error = 0;
        DWORD returned = 0;
        std::vector<uint8_t> buffer;  // the whole output buffer after the call
    };
    // Sends code with no input and an output buffer of outSize bytes, each 0xCC before the call.
    Answer Send(DWORD code, size_t outSize) const;
    // The parallel port count as the driver reports it now (byte 24 of the answer); -1 on failure.
    int ParallelCount() const;
    // What the driver has counted since it was started; all -1 when it cannot be asked.
    struct Counters {
        int64_t answered = -1;  // port information requests answered
        int64_t creates = -1;  // opens of the device
        int64_t closes = -1;
    };
    Counters Count() const;
    int64_t QueriesAnswered() const { return Count().answered; }

private:
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD openError = 0;
};

// Stops or starts the driver's service and waits for the state; true on success.
bool StopDriver();
bool StartDriver();
bool DriverRunning();

// A value under HKLM that the test sets or removes; the value as it was is put back at the end of scope.
class ScopedValue {
public:
    ScopedValue(const char* key, const char* name, bool volatileKey = false);
    ~ScopedValue();
    ScopedValue(const ScopedValue&) = delete;
    ScopedValue& operator=(const ScopedValue&) = delete;

    bool Set(DWORD type, const void* data, DWORD size);
    bool SetDword(DWORD value) { return Set(REG_DWORD, &value, sizeof(value)); }
    bool Remove();

private:
    HKEY key = nullptr;
    bool createdKey = false;
    std::string keyPath;
    std::string name;
    bool had = false;
    DWORD oldType = 0;
    std::vector<uint8_t> oldData;
};
