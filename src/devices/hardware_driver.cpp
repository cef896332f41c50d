#include "devices/hardware_driver.h"

#include <cstring>

HardwareDriver::HardwareDriver(const char* path, ControlFunction controlCall)
    : devicePath(path), control(controlCall) {}

HANDLE HardwareDriver::deviceHandle() {
    if (!openTried) {
        openTried = true;
        handle.Reset(CreateFileA(devicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    }
    return handle.Get();
}

void HardwareDriver::queryPortInfo() {
    if (queryDone) {
        return;
    }
    DWORD returned = 0;
    const BOOL answered = control && control(deviceHandle(), kQueryPortInfo, nullptr, 0, queryResult,
                                             static_cast<DWORD>(kQueryResultSize), &returned, nullptr);
    // A buffered answer only fills the bytes it returns: one that stops short of the count would leave
    // us reading a byte the driver never wrote, so it counts as no answer and is asked again next time.
    if (answered && returned > kParallelPortCountOffset && returned <= kQueryResultSize) {
        queryDone = 1;
        return;
    }
    queryDone = 0;
    std::memset(queryResult, 0xFF, sizeof queryResult);
}

uint32_t HardwareDriver::parallelPortCount() {
    if (!queryDone) {
        queryPortInfo();
    }
    return queryResult[kParallelPortCountOffset];
}
