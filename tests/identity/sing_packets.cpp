// Prints what ZERVGATH.DLL beside this program hands out in the data packet flow, one line per gatherer:
// index, name, the results of SING_Init, SING_Update and SING_FillDataBuf, the length and the packet in
// hex. Built for both machines, so that the identity test can hold the two builds' lines side by side.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol/sing_exports.h"

namespace {

std::string OwnDirectory() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    if (length == 0 || length >= sizeof path) {
        return std::string();
    }
    std::string directory(path, length);
    const size_t slash = directory.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : directory.substr(0, slash + 1);
}

}  // namespace

int main() {
    const std::string path = OwnDirectory() + "ZERVGATH.DLL";
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) {
        std::fprintf(stderr, "sing_packets: cannot load %s (error %lu)\n", path.c_str(), GetLastError());
        return 1;
    }
    SingExports x{};
    if (const char* missing = ResolveSingExports(module, x)) {
        std::fprintf(stderr, "sing_packets: %s does not export %s\n", path.c_str(), missing);
        FreeLibrary(module);
        return 1;
    }
    const unsigned count = x.NumGatherers();
    for (unsigned i = 0; i < count; ++i) {
        const char* name = x.Name(i);
        const int32_t init = x.Init(i);
        const int32_t update = x.Update(i, 0, 0);
        const int32_t length = x.GetDataBufLen(i, 0, 0);
        std::vector<uint8_t> packet;
        int32_t fill = 0;
        if (length > 0 && length <= 16 * 1024 * 1024) {
            packet.assign(static_cast<size_t>(length), 0);
            fill = x.FillDataBuf(i, packet.data(), 0, 0);
        }
        std::printf("%u %s %d %d %d %d ", i, name ? name : "-", init, update, fill, length);
        for (uint8_t value : packet) {
            std::printf("%02x", value);
        }
        std::printf("\n");
    }
    for (unsigned i = 0; i < count; ++i) {
        x.Close(i);
    }
    FreeLibrary(module);
    return 0;
}
