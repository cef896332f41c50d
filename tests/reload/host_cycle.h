// What a host does with the library between its load and its unload, and the process's gauges that a
// leak moves: shared by the reload test, its process-exit child and the long run.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "protocol/sing_exports.h"

// One round of the host's work: every gatherer collects and hands out its packet, takes part in both
// DMI flows and writes its groups into the bag.
inline void DriveEveryGatherer(const SingExports& x) {
    const uint32_t count = x.NumGatherers();
    x.FlagDMIRefresh(0);
    uint32_t inits = 0;
    uint32_t updates = 0;
    for (uint32_t g = 0; g < count; ++g) {
        x.Init(g);
        x.Update(g, 0, 0);
        const int32_t length = x.GetDataBufLen(g, 0, 0);
        if (length > 0 && length <= 65536) {
            std::string packet(static_cast<size_t>(length), '\0');
            x.FillDataBuf(g, reinterpret_cast<uint8_t*>(&packet[0]), 0, 0);
        }
        x.FlagDMIInits(g, 20, 0, &inits);
        x.FlagDMIUpdates(g, 20, 0, &updates);
    }
    for (uint32_t g = 0; g < count; ++g) {
        x.DMIInit(g, inits);
        x.DMIUpdate(g, updates);
        x.FillDMIInfo(g, 20, 0, 0);
    }
}

// The lowest free handle slot and TLS index: a leaked handle or index lies below the next one made, so
// these rise with every leak. Wine reports no handle count.
inline uintptr_t LowestFreeHandle() {
    HANDLE probe = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(probe);
    return reinterpret_cast<uintptr_t>(probe);
}

inline DWORD LowestFreeTlsIndex() {
    const DWORD index = TlsAlloc();
    TlsFree(index);
    return index;
}

// Committed bytes of the whole address space: the heaps, images, mappings and stacks of the process.
inline uint64_t CommittedBytes() {
    uint64_t total = 0;
    MEMORY_BASIC_INFORMATION region;
    const char* at = nullptr;
    while (VirtualQuery(at, &region, sizeof region) == sizeof region) {
        if (region.State == MEM_COMMIT) {
            total += region.RegionSize;
        }
        const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
        if (next <= at) {
            break;
        }
        at = next;
    }
    return total;
}

struct ProcessGauges {
    uintptr_t handleSlot = LowestFreeHandle();
    DWORD tlsIndex = LowestFreeTlsIndex();
    uint64_t committed = CommittedBytes();
};
