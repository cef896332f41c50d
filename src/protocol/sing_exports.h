// The host's view of the library: the fifteen entry points by their exported names. The reserved
// arguments are words the host passes along with the event code; the library reads none of them.
#pragma once

#include <windows.h>

#include <cstdint>
#include <type_traits>

struct SingExports {
    int32_t(WINAPI* Init)(uint32_t index);
    void(WINAPI* FlagDMIRefresh)(uint32_t ignored);
    int32_t(WINAPI* FlagDMIInits)(uint32_t index, uint32_t eventCode, uint32_t reserved, uint32_t* flags);
    int32_t(WINAPI* DMIInit)(uint32_t index, uint32_t flags);
    int32_t(WINAPI* FlagDMIUpdates)(uint32_t index, uint32_t eventCode, uint32_t reserved, uint32_t* flags);
    int32_t(WINAPI* DMIUpdate)(uint32_t index, uint32_t flags);
    int32_t(WINAPI* FillDMIInfo)(uint32_t index, uint32_t eventCode, uint32_t reserved1, uint32_t reserved2);
    void(WINAPI* Close)(uint32_t index);
    uint16_t(WINAPI* NumGatherers)();
    const char*(WINAPI* Name)(uint32_t index);
    int32_t(WINAPI* Update)(uint32_t index, uint32_t selector, uint32_t argument);
    int32_t(WINAPI* GetDataBufLen)(uint32_t index, uint32_t selector, uint32_t argument);
    uint32_t(WINAPI* GetUniquePacketID)(uint32_t index);
    int32_t(WINAPI* FillDataBuf)(uint32_t index, uint8_t* buffer, uint32_t selector, uint32_t argument);
    void(WINAPI* Print)(uint32_t index);
};

// Resolves every entry point by its plain name. Returns null when all were found, else the first name
// that is missing.
inline const char* ResolveSingExports(HMODULE module, SingExports& x) {
    const char* missing = nullptr;
    auto resolve = [&](const char* name, auto& function) {
        using Function = std::remove_reference_t<decltype(function)>;
        function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
        if (!function && !missing) {
            missing = name;
        }
    };
    resolve("SING_Init", x.Init);
    resolve("SING_FlagDMIRefresh", x.FlagDMIRefresh);
    resolve("SING_FlagDMIInits", x.FlagDMIInits);
    resolve("SING_DMIInit", x.DMIInit);
    resolve("SING_FlagDMIUpdates", x.FlagDMIUpdates);
    resolve("SING_DMIUpdate", x.DMIUpdate);
    resolve("SING_FillDMIInfo", x.FillDMIInfo);
    resolve("SING_Close", x.Close);
    resolve("SING_NumGatherers", x.NumGatherers);
    resolve("SING_Name", x.Name);
    resolve("SING_Update", x.Update);
    resolve("SING_GetDataBufLen", x.GetDataBufLen);
    resolve("SING_GetUniquePacketID", x.GetUniquePacketID);
    resolve("SING_FillDataBuf", x.FillDataBuf);
    resolve("SING_PRINT", x.Print);
    return missing;
}
