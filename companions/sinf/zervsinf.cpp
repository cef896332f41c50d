// The system information library: reports this machine's keyboard, mouse and serial ports through
// Win32. The record layouts are in sinf_records.h.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "sinf_records.h"

namespace {

// Stores the low 16 bits, low byte first, and drops the rest: 0x0409 becomes 09 04. Writing single
// bytes needs no alignment of the caller's buffer.
void Put16(uint8_t* record, size_t offset, uint32_t value) {
    record[offset] = static_cast<uint8_t>(value);
    record[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// The shared size-query protocol: a null buffer asks for the size, a buffer too small is refused.
bool SizeQuery(void* buffer, uint32_t* size, uint32_t recordSize, int32_t* result) {
    // True means the query is already answered and the caller returns *result at once; false means
    // the buffer can be filled.
    if (!size) {
        *result = 0;
        return true;
    }
    if (!buffer) {
        *size = recordSize;
        *result = 1;
        return true;
    }
    // Only the low 16 bits count as capacity: 0x10014 passes as 20, while 0x10000 counts as 0 and
    // is refused.
    if ((*size & 0xFFFF) < recordSize) {
        *result = 0;
        return true;
    }
    return false;
}

int initCount = 0;

}  // namespace

extern "C" {

int32_t WINAPI SINF_Init() {
    ++initCount;
    return 1;
}

int32_t WINAPI SINF_Close() {
    // A close without a matching init leaves the count at 0 and still reports success.
    if (initCount > 0) {
        --initCount;
    }
    return 1;
}

int32_t WINAPI SINF_GetKeybdConfiguration(void* buffer, uint32_t* size) {
    int32_t result = 0;
    if (SizeQuery(buffer, size, kSinfKeyboardRecordSize, &result)) {
        return result;
    }
    uint8_t* record = static_cast<uint8_t*>(buffer);
    // The zeros supply the reserved words and the NULs at 6 and 11, and stand for any field whose
    // lookup fails below.
    std::memset(record, 0, kSinfKeyboardRecordSize);
    Put16(record, 2, static_cast<uint32_t>(GetKeyboardType(0)));
    // The low word of the layout handle is its language identifier; thread 0 means the calling
    // thread.
    const LANGID language = LOWORD(reinterpret_cast<UINT_PTR>(GetKeyboardLayout(0)));
    char country[8] = {};
    if (GetLocaleInfoA(MAKELCID(language, SORT_DEFAULT), LOCALE_SISO3166CTRYNAME, country, sizeof country) > 0) {
        // At most two letters go in, so byte 6 stays NUL.
        std::memcpy(record + 4, country, strnlen(country, 2));
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(language));
    // A 16-bit identifier always prints as four digits, so 0x0409 fills bytes 7 to 10 with "0409".
    std::memcpy(record + 7, hex, 4);
    Put16(record, 12, static_cast<uint32_t>(GetKeyboardType(2)));
    Put16(record, 14, static_cast<uint32_t>(GetKeyboardType(1)));
    int delay = 0;
    if (SystemParametersInfoA(SPI_GETKEYBOARDDELAY, 0, &delay, 0)) {
        Put16(record, 16, static_cast<uint32_t>(delay));
    }
    return 1;
}

int32_t WINAPI SINF_GetMouseConfiguration(void* buffer, uint32_t* size) {
    int32_t result = 0;
    if (SizeQuery(buffer, size, kSinfMouseRecordSize, &result)) {
        return result;
    }
    uint8_t* record = static_cast<uint8_t*>(buffer);
    std::memset(record, 0, kSinfMouseRecordSize);
    const bool present = GetSystemMetrics(SM_MOUSEPRESENT) != 0;
    // Offsets are in bytes, so word n lies at 2n. Any mouse present is reported as type 4, which
    // leaves the port word 0.
    Put16(record, 2, present ? 4 : 0);
    Put16(record, 6, present ? static_cast<uint32_t>(GetSystemMetrics(SM_CMOUSEBUTTONS)) : 0);
    Put16(record, 8, 2);
    int speed = 0;
    if (SystemParametersInfoA(SPI_GETMOUSESPEED, 0, &speed, 0)) {
        Put16(record, 10, static_cast<uint32_t>(speed));
    }
    const UINT doubleClick = GetDoubleClickTime();
    // Capped first because Put16 would cut 0x10000 down to 0.
    Put16(record, 12, doubleClick > 0xFFFF ? 0xFFFF : doubleClick);
    Put16(record, 14, GetSystemMetrics(SM_MOUSEWHEELPRESENT) ? 1 : 0);
    Put16(record, 16, GetSystemMetrics(SM_SWAPBUTTON) ? 1 : 0);
    return 1;
}

int32_t WINAPI SINF_GetNumPhySerPorts(void* buffer, uint32_t* size) {
    if (!buffer || !size || *size < kSinfSerialCountSize) {
        return 0;
    }
    DWORD values = 0;
    HKEY key = nullptr;
    // If the key can't be opened the count stays 0 and the call still succeeds; a result of 0
    // comes only from the argument check.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr) != ERROR_SUCCESS) {
            values = 0;
        }
        RegCloseKey(key);
    }
    const uint32_t count = values > 0xFFFF ? 0xFFFF : values;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    out[0] = static_cast<uint8_t>(count);
    out[1] = static_cast<uint8_t>(count >> 8);
    return 1;
}

}  // extern "C"
