#include "devices/host_library.h"

#include <windows.h>

#include "platform/unique_handle.h"

int32_t QueryHostPlatform() {
    using Query = int32_t(WINAPI*)();
    const UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    UniqueModule module(LoadLibraryA("ZERVHOST.DLL"));
    SetErrorMode(oldMode);
    if (!module) {
        return 0;
    }
    int32_t answer = 0;
    if (FARPROC address = GetProcAddress(module.Get(), MAKEINTRESOURCEA(38))) {
        answer = reinterpret_cast<Query>(reinterpret_cast<void*>(address))();
    }
    return answer;
}
