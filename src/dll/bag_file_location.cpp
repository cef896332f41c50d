#include "dll/bag_file_location.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "devices/host_library.h"
#include "dmi/bag_file_ref.h"
#include "platform/unique_handle.h"

using namespace bagref;

namespace {

// True when text holds a NUL within its first size bytes.
bool Terminated(const char* text, size_t size) { return std::memchr(text, 0, size) != nullptr; }

// path = directory "\" fileName, or false (path untouched) when the join does not fit.
bool Join(char* path, size_t size, const char* directory, const char* fileName) {
    char joined[kPathSize];
    const int n = std::snprintf(joined, sizeof joined, "%s\\%s", directory, fileName);
    if (n < 0 || static_cast<size_t>(n) >= sizeof joined || static_cast<size_t>(n) >= size) {
        return false;
    }
    std::memcpy(path, joined, static_cast<size_t>(n) + 1);
    return true;
}

}  // namespace

void LocateBagFile(const char* fileName, char* path, size_t size) {
    if (!path || size == 0) {
        return;
    }
    if (!fileName) {
        fileName = "";
    }
    // Bare file name first: every fallback below, including a directory too long to join, ends here,
    // as a value too long for its buffer does.
    std::snprintf(path, size, "%s", fileName);
    UniqueRegistryKey parameters;
    if (OpenRegistryKey(HKEY_LOCAL_MACHINE, kParametersKey, parameters)) {
        char directory[kPathSize] = {};
        DWORD valueSize = sizeof directory;
        DWORD type = 0;
        const LONG status = RegQueryValueExA(parameters.Get(), kPathValue, nullptr, &type,
                                             reinterpret_cast<BYTE*>(directory), &valueSize);
        // Any value type is taken as text; one that fills the buffer without a NUL does not fit.
        if (status == ERROR_SUCCESS && Terminated(directory, sizeof directory)) {
            Join(path, size, directory, fileName);
        }
        return;
    }
    if (QueryHostPlatform() != 0) {
        char directory[kSystemDirectorySize] = {};
        const UINT length = GetSystemDirectoryA(directory, sizeof directory);
        // A result as large as the buffer is the size it would need: the directory did not fit.
        if (length > 0 && length < sizeof directory && Terminated(directory, sizeof directory)) {
            Join(path, size, directory, fileName);
        }
    }
}
