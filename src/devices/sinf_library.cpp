#include "devices/sinf_library.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

const char* const kEntryNames[] = {
    "SINF_Init",
    "SINF_Close",
    "SINF_GetSystemIDField",
    "SINF_GetSystemPlanarBlock",
    "SINF_GetSystemBlock",
    "SINF_GetSystemName",
    "SINF_GetSystemBitmaps",
    "SINF_GetMouseConfiguration",
    "SINF_GetKeybdConfiguration",
    "SINF_GetVPDInformation",
    "SINF_GetSelectableBootInfo",
    "SINF_GetDisketteConfiguration",
    "SINF_GetNVRAMErrLogInfo",
    "SINF_Get8514Info",
    "SINF_IsThereIMA",
    "SINF_IsVGAMono",
    "SINF_GetXGADMQSInfo",
    "SINF_GetAdapterConfiguration",
    "SINF_GetSlotConfiguration",
    "SINF_GetNVRAMConfiguration",
    "SINF_GetSystemConfiguration",
    "SINF_GetAdapterAddress",
    "SINF_UpdateAdapterBagfile",
    "SINF_CheckAdapterBagfile",
    "SINF_GetPOSConfiguration",
    "SINF_GetMemoryConfiguration",
    "SINF_GetNumPhySerPorts",
    "SINF_GetCMOSConfiguration",
    "SINF_GetPhysSlotConfig",
    "SINF_GetEISASlotConfig",
    "SINF_GetPCISlotConfig",
    "SINF_GetMachType",
};
static_assert(sizeof kEntryNames / sizeof kEntryNames[0] == static_cast<size_t>(SinfEntry::Count),
              "one name per entry point");

template <typename Function>
Function As(FARPROC address) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(address));
}

}  // namespace

SinfLibrary::SinfLibrary(const char* name) : fileName(name) {
    // A missing library must not make the host show an error box while it loads us.
    const UINT oldMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    module.Reset(fileName.Text() ? LoadLibraryA(fileName.Text()) : nullptr);
    SetErrorMode(oldMode);
    if (!module) {
        return;
    }
    loadedHere = 1;
    ++loadCount;
    for (int i = 0; i < static_cast<int>(SinfEntry::Count); ++i) {
        entries[i] = GetProcAddress(module.Get(), kEntryNames[i]);
    }
    if (FARPROC init = entries[static_cast<int>(SinfEntry::Init)]) {
        initialised = As<InitFunction>(init)();
    }
}

SinfLibrary::~SinfLibrary() {
    if (initialised) {
        if (FARPROC close = entries[static_cast<int>(SinfEntry::Close)]) {
            As<CloseFunction>(close)();
        }
    }
    // Only a module we loaded ourselves is ours to release.
    if (loadedHere) {
        module.Reset();
    } else {
        module.Release();
    }
    initialised = 0;
}

void SinfLibrary::LeaveAtProcessExit() {
    initialised = 0;
    loadedHere = 0;
}

int32_t SinfLibrary::Call(SinfEntry entry, void* buffer, uint32_t* size) {
    const int index = static_cast<int>(entry);
    if (!initialised || index < 0 || index >= static_cast<int>(SinfEntry::Count) || !entries[index]) {
        return 0;
    }
    return As<QueryFunction>(entries[index])(buffer, size);
}

SinfLibrary::RecordResult SinfLibrary::ReadRecord(SinfEntry entry, uint8_t* destination, uint32_t copySize) {
    uint32_t size = 0;
    Call(entry, nullptr, &size);
    const uint32_t recordSize = size & 0xFFFF;
    if (recordSize == 0) {
        return RecordResult::Nothing;
    }
    // A record shorter than what we copy would make the copy read past it: the buffer is never smaller
    // than what we take from it, and the bytes the library did not fill stay zero.
    const uint32_t bufferSize = recordSize < copySize ? copySize : recordSize;
    std::unique_ptr<uint8_t[]> record(new (std::nothrow) uint8_t[bufferSize]());
    if (!record) {
        return RecordResult::Failed;
    }
    // The cell goes back holding only the 16 bits we allocated for: upper bits the library reported
    // must not make it believe in a larger buffer.
    size = recordSize;
    if (Call(entry, record.get(), &size) == 0) {
        return RecordResult::Failed;
    }
    std::memcpy(destination, record.get(), copySize);
    return RecordResult::Filled;
}
