/*
 * Closes the device handle at destruction, skipping a failed or absent one.
 */
#include "gatherers/hardware_driver.h"

HardwareDriver::~HardwareDriver() {
    if (handle && handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
}
