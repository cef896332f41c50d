// The host side of one DMI publication, as a process of its own that the kill test can end at a
// chosen point: it loads ZERVGATH.DLL beside it (with the scripted system information library),
// gathers, and has every publishing gatherer write its groups.
//
//   dmi_kill_child <stop> <event> <count file> [<bag> <snapshot prefix>]
//
// The product's file changes (WriteFile, SetEndOfFile, MoveFileExA, DeleteFileA, CreateFileA when it
// creates) and its flushes (FlushFileBuffers) are counted through its import table: the points between
// two of them are all the places where a kill can leave the files in a different state. Right after
// counted call number <stop> returns, the child sets the named event and waits there for the parent's
// TerminateProcess: the end comes from outside, with the product's handles still open, at a point that
// is the same in every run. <stop> 0 runs the publication to its end and writes into <count file>
//   line 1  the number of calls counted
//   line 2  one letter per call, in order: W write, F flush, E set-end, M move, D delete, C create
//   line 3  after each host call, how many had been counted by its end
// and with <bag> given, copies the bag after host call i to <snapshot prefix>i (no copy: no bag yet).

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gath_library.h"

namespace {

long stopAfter = 0;
long changes = 0;
char kinds[4096];
HANDLE ready = nullptr;

void Changed(char kind) {
    if (changes < static_cast<long>(sizeof kinds) - 1)
        kinds[changes] = kind;
    if (++changes != stopAfter)
        return;
    SetEvent(ready);
    for (;;) Sleep(INFINITE);
}

using WriteFileFn = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
using SetEndOfFileFn = BOOL(WINAPI*)(HANDLE);
using MoveFileExAFn = BOOL(WINAPI*)(LPCSTR, LPCSTR, DWORD);
using DeleteFileAFn = BOOL(WINAPI*)(LPCSTR);
using CreateFileAFn = HANDLE(WINAPI*)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
using FlushFileBuffersFn = BOOL(WINAPI*)(HANDLE);

WriteFileFn realWriteFile;
SetEndOfFileFn realSetEndOfFile;
MoveFileExAFn realMoveFileExA;
DeleteFileAFn realDeleteFileA;
CreateFileAFn realCreateFileA;
FlushFileBuffersFn realFlushFileBuffers;

BOOL WINAPI HookWriteFile(HANDLE h, LPCVOID data, DWORD count, LPDWORD written, LPOVERLAPPED overlapped) {
    BOOL ok = realWriteFile(h, data, count, written, overlapped);
    Changed('W');
    return ok;
}

BOOL WINAPI HookSetEndOfFile(HANDLE h) {
    BOOL ok = realSetEndOfFile(h);
    Changed('E');
    return ok;
}

BOOL WINAPI HookMoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
    BOOL ok = realMoveFileExA(from, to, flags);
    Changed('M');
    return ok;
}

BOOL WINAPI HookDeleteFileA(LPCSTR path) {
    BOOL ok = realDeleteFileA(path);
    Changed('D');
    return ok;
}

BOOL WINAPI HookFlushFileBuffers(HANDLE h) {
    BOOL ok = realFlushFileBuffers(h);
    Changed('F');
    return ok;
}

HANDLE WINAPI HookCreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE templateFile) {
    HANDLE h = realCreateFileA(path, access, share, security, disposition, flags, templateFile);
    if (disposition != OPEN_EXISTING && h != INVALID_HANDLE_VALUE)
        Changed('C');
    return h;
}

// Points the module's import of `name` from KERNEL32 at the hook; false when the module does not
// import it (then nothing is counted for it, which the test notices as a missing kind of change).
template <typename Fn>
bool Hook(HMODULE module, const char* name, Fn hook, Fn* real) {
    BYTE* base = reinterpret_cast<BYTE*>(module);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0)
        return false;
    for (auto* imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name != 0;
         ++imp) {
        if (lstrcmpiA(reinterpret_cast<const char*>(base + imp->Name), "KERNEL32.dll") != 0)
            continue;
        auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(
            base + (imp->OriginalFirstThunk != 0 ? imp->OriginalFirstThunk : imp->FirstThunk));
        for (; names->u1.AddressOfData != 0; ++names, ++slot) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0)
                continue;
            DWORD old = 0;
            if (!VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &old))
                return false;
            *real = reinterpret_cast<Fn>(slot->u1.Function);
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(hook);
            VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, old, &old);
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 6) {
        std::fprintf(stderr, "usage: dmi_kill_child STOP EVENT COUNTFILE [BAG SNAPSHOTPREFIX]\n");
        return 2;
    }
    stopAfter = std::strtol(argv[1], nullptr, 10);
    ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
    if (stopAfter != 0 && ready == nullptr) {
        std::fprintf(stderr, "dmi_kill_child: no event %s\n", argv[2]);
        return 2;
    }
    // Two serial ports, an enhanced keyboard, a serial mouse; no driver, so 255 parallel ports.
    GathLibrary lib(SinfVariant::Full, [](FakeSinfState& s) {
        s.keyboard.record[2] = 4;
        s.serialCount = 2;
        s.mouse.record[2] = 2;
        s.mouse.record[4] = 3;
        s.mouse.record[6] = 0x34;
        s.mouse.record[7] = 0x12;
    });
    if (!lib.Loaded())
        return 3;
    // WriteFile, FlushFileBuffers and CreateFileA are what every publication needs; the others only
    // some paths.
    const bool hooked = Hook(lib.module, "WriteFile", &HookWriteFile, &realWriteFile) &&
                        Hook(lib.module, "FlushFileBuffers", &HookFlushFileBuffers, &realFlushFileBuffers) &&
                        Hook(lib.module, "CreateFileA", &HookCreateFileA, &realCreateFileA);
    Hook(lib.module, "SetEndOfFile", &HookSetEndOfFile, &realSetEndOfFile);
    Hook(lib.module, "MoveFileExA", &HookMoveFileExA, &realMoveFileExA);
    Hook(lib.module, "DeleteFileA", &HookDeleteFileA, &realDeleteFileA);
    if (!hooked)
        return 4;
    if (lib.x.Init(1) != 1)
        return 5;
    for (uint32_t i : {0u, 2u, 3u}) {
        if (lib.x.Update(i, 0, 0) != 1)
            return 5;
    }
    lib.x.FlagDMIRefresh(0);
    long callEnds[5] = {};
    for (uint32_t i = 0; i < 5; ++i) {
        lib.x.FillDMIInfo(i, 7, 0, 0);
        callEnds[i] = changes;
        if (argc == 6) {
            // The child's own calls, not the product's: not counted.
            const std::string snapshot = std::string(argv[5]) + std::to_string(i);
            DeleteFileA(snapshot.c_str());
            CopyFileA(argv[4], snapshot.c_str(), FALSE);
        }
    }
    FILE* out = std::fopen(argv[3], "w");
    if (out == nullptr)
        return 6;
    kinds[changes < static_cast<long>(sizeof kinds) - 1 ? changes : sizeof kinds - 1] = 0;
    std::fprintf(out, "%ld\n%s\n", changes, kinds);
    for (long end : callEnds) std::fprintf(out, "%ld ", end);
    std::fprintf(out, "\n");
    std::fclose(out);
    return 0;
}
