// Binding to the system information library: loaded at start-up, its entry points resolved by name
// and called with the standard Win32 convention.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/unique_handle.h"
#include "text/text_string.h"

enum class SinfEntry : int {
    Init,
    Close,
    GetSystemIDField,
    GetSystemPlanarBlock,
    GetSystemBlock,
    GetSystemName,
    GetSystemBitmaps,
    GetMouseConfiguration,
    GetKeybdConfiguration,
    GetVPDInformation,
    GetSelectableBootInfo,
    GetDisketteConfiguration,
    GetNVRAMErrLogInfo,
    Get8514Info,
    IsThereIMA,
    IsVGAMono,
    GetXGADMQSInfo,
    GetAdapterConfiguration,
    GetSlotConfiguration,
    GetNVRAMConfiguration,
    GetSystemConfiguration,
    GetAdapterAddress,
    UpdateAdapterBagfile,
    CheckAdapterBagfile,
    GetPOSConfiguration,
    GetMemoryConfiguration,
    GetNumPhySerPorts,
    GetCMOSConfiguration,
    GetPhysSlotConfig,
    GetEISASlotConfig,
    GetPCISlotConfig,
    GetMachType,
    Count
};

// The library's binding is built first at load and destroyed last; the gatherers are handed it.
class SinfLibrary {
public:
    explicit SinfLibrary(const char* fileName = "ZERVSINF.DLL");
    ~SinfLibrary();
    SinfLibrary(const SinfLibrary&) = delete;
    SinfLibrary& operator=(const SinfLibrary&) = delete;

    // 0 without touching *size when the library is absent, not initialised or lacks the entry point;
    // otherwise the entry point's own result.
    int32_t Call(SinfEntry entry, void* buffer, uint32_t* size);

    // At process exit the library may be detached or gone before us: our unload then neither calls
    // SINF_Close nor frees it, and the system takes the module with the process.
    void LeaveAtProcessExit();

    int32_t GetNumPhySerPorts(void* count, uint32_t* size) { return Call(SinfEntry::GetNumPhySerPorts, count, size); }

    enum class RecordResult { Nothing, Failed, Filled };

    // The library's two-call protocol for a configuration record: a size query, then a filling call
    // into a zeroed buffer of that size, of which the first copySize bytes go to destination.
    // Nothing: the library reports no record (size 0 in the low 16 bits, or no entry point); Failed: the
    // buffer could not be had or the filling call returned 0, destination untouched.
    RecordResult ReadRecord(SinfEntry entry, uint8_t* destination, uint32_t copySize);

private:
    using InitFunction = int32_t(WINAPI*)();
    using CloseFunction = int32_t(WINAPI*)();
    using QueryFunction = int32_t(WINAPI*)(void*, uint32_t*);

    TextString fileName;
    UniqueModule module;
    int32_t loadedHere = 0;
    uint32_t loadCount = 0;
    int32_t initialised = 0;
    FARPROC entries[static_cast<int>(SinfEntry::Count)] = {};
};
