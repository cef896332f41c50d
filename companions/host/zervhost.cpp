// The host library's platform query, exported as ordinal 38 without a name.
//
// Rule: the answer is non-zero when the process runs on the Windows NT family, whose registry holds the
// hardware device map and display driver keys (HKLM\HARDWARE\DEVICEMAP and the driver's service keys),
// and 0 on the other families, where those keys do not exist. The family is read from GetVersionEx:
// VER_PLATFORM_WIN32_NT means NT. The query has no arguments and no side effects.
#include <windows.h>

extern "C" int WINAPI HOST_IsNtPlatform() {
    OSVERSIONINFOA info = {};
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExA(&info)) {
        return 0;
    }
    return info.dwPlatformId == VER_PLATFORM_WIN32_NT ? 1 : 0;
}
