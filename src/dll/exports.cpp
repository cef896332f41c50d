// The entry points the host calls. The gatherer index is the low 16 bits of the first argument.
#include <windows.h>

#include <cstdint>
#include <type_traits>

#include "dll/bag_file_location.h"
#include "dll/library_objects.h"
#include "dmi/bag_file_ref.h"
#include "gatherer/gatherer.h"
#include "gatherer/registry.h"
#include "protocol/sing_exports.h"

namespace {

Gatherer* FindGatherer(uint32_t index) { return gRegistry.Find(index & 0xFFFF); }

}  // namespace

extern "C" {

// The static objects are built before DllMain's attach and destroyed after its detach. A detach with a
// reserved argument is the process ending, not a FreeLibrary.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
        LeaveCompanionsAtProcessExit();
    }
    return TRUE;
}

int32_t WINAPI SING_Init(uint32_t index) {
    Gatherer* gatherer = FindGatherer(index);
    return gatherer ? gatherer->Init() : 0;
}

void WINAPI SING_FlagDMIRefresh(uint32_t) { gRegistry.refreshFlag = 1; }

int32_t WINAPI SING_FlagDMIInits(uint32_t index, uint32_t eventCode, uint32_t reserved, uint32_t* flags) {
    Gatherer* gatherer = FindGatherer(index);
    return gatherer ? gatherer->FlagDMIInits(eventCode, reserved, flags) : 0;
}

int32_t WINAPI SING_DMIInit(uint32_t index, uint32_t flags) {
    Gatherer* gatherer = FindGatherer(index);
    return gatherer ? gatherer->DMIInit(flags) : 0;
}

int32_t WINAPI SING_FlagDMIUpdates(uint32_t index, uint32_t eventCode, uint32_t reserved, uint32_t* flags) {
    Gatherer* gatherer = FindGatherer(index);
    return gatherer ? gatherer->FlagDMIUpdates(eventCode, reserved, flags) : 0;
}

int32_t WINAPI SING_DMIUpdate(uint32_t index, uint32_t flags) {
    Gatherer* gatherer = FindGatherer(index);
    return gatherer ? gatherer->DMIUpdate(flags) : 0;
}

int32_t WINAPI SING_FillDMIInfo(uint32_t index, uint32_t eventCode, uint32_t reserved1, uint32_t reserved2) {
    // The bag file is opened (and compacted) before the gatherer is looked up, and closed when the ref
    // goes, whatever the gatherer did. The whole call is one transaction, committed before the host
    // hears of its end: a crash leaves the call's groups and key indexes all there or all absent. The
    // host is told nothing of the commit, as it is told nothing of a record that could not be written.
    char path[bagref::kPathSize];
    LocateBagFile(bagref::kDmiFileName, path, sizeof path);
    BagFileRef bag(path, bagref::kDmiSignature, 0);
    Gatherer* gatherer = FindGatherer(index);
    const int32_t result = gatherer ? gatherer->FillDMIInfo(eventCode, reserved1, reserved2, &bag) : 0;
    bag.Commit();
    return result;
}

void WINAPI SING_Close(uint32_t index) {
    if (Gatherer* gatherer = FindGatherer(index)) {
        gatherer->Close();
    }
}

uint16_t WINAPI SING_NumGatherers() { return static_cast<uint16_t>(gRegistry.count); }

const char* WINAPI SING_Name(uint32_t index) {
    Gatherer* gatherer = FindGatherer(index);
    return gatherer ? gatherer->Name() : nullptr;
}

int32_t WINAPI SING_Update(uint32_t index, uint32_t selector, uint32_t argument) {
    Gatherer* gatherer = FindGatherer(index);
    if (!gatherer) {
        return 0;
    }
    return selector ? gatherer->UpdateSelected(selector, argument) : gatherer->Update();
}

int32_t WINAPI SING_GetDataBufLen(uint32_t index, uint32_t selector, uint32_t argument) {
    Gatherer* gatherer = FindGatherer(index);
    if (!gatherer) {
        return 0;
    }
    return selector ? gatherer->GetDataBufLenSelected(selector, argument) : gatherer->GetDataBufLen();
}

uint32_t WINAPI SING_GetUniquePacketID(uint32_t index) {
    Gatherer* gatherer = FindGatherer(index);
    return gatherer ? gatherer->GetUniquePacketID() : 0;
}

int32_t WINAPI SING_FillDataBuf(uint32_t index, uint8_t* buffer, uint32_t selector, uint32_t argument) {
    Gatherer* gatherer = FindGatherer(index);
    if (!gatherer) {
        return 0;
    }
    return selector ? gatherer->FillDataBufSelected(buffer, selector, argument) : gatherer->FillDataBuf(buffer);
}

void WINAPI SING_PRINT(uint32_t index) {
    if (Gatherer* gatherer = FindGatherer(index)) {
        gatherer->Print();
    }
}

}  // extern "C"

// The host's view of every entry point is the one defined here, argument for argument.
#define ZERV_SAME_ENTRY_POINT(member, function) \
    static_assert(std::is_same_v<decltype(SingExports::member), decltype(&function)>, #function)
ZERV_SAME_ENTRY_POINT(Init, SING_Init);
ZERV_SAME_ENTRY_POINT(FlagDMIRefresh, SING_FlagDMIRefresh);
ZERV_SAME_ENTRY_POINT(FlagDMIInits, SING_FlagDMIInits);
ZERV_SAME_ENTRY_POINT(DMIInit, SING_DMIInit);
ZERV_SAME_ENTRY_POINT(FlagDMIUpdates, SING_FlagDMIUpdates);
ZERV_SAME_ENTRY_POINT(DMIUpdate, SING_DMIUpdate);
ZERV_SAME_ENTRY_POINT(FillDMIInfo, SING_FillDMIInfo);
ZERV_SAME_ENTRY_POINT(Close, SING_Close);
ZERV_SAME_ENTRY_POINT(NumGatherers, SING_NumGatherers);
ZERV_SAME_ENTRY_POINT(Name, SING_Name);
ZERV_SAME_ENTRY_POINT(Update, SING_Update);
ZERV_SAME_ENTRY_POINT(GetDataBufLen, SING_GetDataBufLen);
ZERV_SAME_ENTRY_POINT(GetUniquePacketID, SING_GetUniquePacketID);
ZERV_SAME_ENTRY_POINT(FillDataBuf, SING_FillDataBuf);
ZERV_SAME_ENTRY_POINT(Print, SING_PRINT);
#undef ZERV_SAME_ENTRY_POINT
