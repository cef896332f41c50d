// A host process that ends without freeing the library:
//
//   reload_exit_child exit|companions-gone <report file>
//
// It loads ZERVGATH.DLL beside it, drives every gatherer and publishes, writes "published" into the
// report, and ends with ExitProcess. With companions-gone it first frees the companion libraries under
// the product, as a process end may have done before the product's detach. Any exception raised from
// then on, in a detach too, is added to the report.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "host_cycle.h"

namespace {

HANDLE report = INVALID_HANDLE_VALUE;

void Say(const char* text) {
    DWORD written = 0;
    WriteFile(report, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

LONG CALLBACK Seen(EXCEPTION_POINTERS* exception) {
    char line[64];
    std::snprintf(line, sizeof line, "exception %08lx\n", exception->ExceptionRecord->ExceptionCode);
    Say(line);
    return EXCEPTION_CONTINUE_SEARCH;
}

void FreeEntirely(const char* file) {
    for (int i = 0; i < 100; ++i) {
        HMODULE module = GetModuleHandleA(file);
        if (!module || !FreeLibrary(module)) {
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "exit") != 0 && std::strcmp(argv[1], "companions-gone") != 0)) {
        std::fprintf(stderr, "usage: reload_exit_child exit|companions-gone <report file>\n");
        return 2;
    }
    report = CreateFileA(argv[2], GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (report == INVALID_HANDLE_VALUE) {
        return 3;
    }
    HMODULE module = LoadLibraryA("ZERVGATH.DLL");
    SingExports x{};
    if (!module || ResolveSingExports(module, x) != nullptr) {
        Say("no library\n");
        return 1;
    }
    DriveEveryGatherer(x);
    Say("published\n");
    if (std::strcmp(argv[1], "companions-gone") == 0) {
        FreeEntirely("ZERVSINF.DLL");
        FreeEntirely("ZERVTEXT.DLL");
        if (GetModuleHandleA("ZERVSINF.DLL") || GetModuleHandleA("ZERVTEXT.DLL")) {
            Say("companions still loaded\n");
        }
    }
    AddVectoredExceptionHandler(1, Seen);
    ExitProcess(0);
}
