#include "text/resource_strings.h"

#include <windows.h>

namespace {

// Plain zero-initialised state: it must be valid before any static constructor runs.
struct ResourceLibraryState {
    int lookedUp;
    HMODULE module;
};
ResourceLibraryState state;

}  // namespace

int LoadResourceText(uint32_t id, char* text, int size) {
    if (!state.lookedUp) {
        // One attempt only: a missing library is not retried at every string.
        state.module = LoadLibraryA("ZERVTEXT.DLL");
        state.lookedUp = 1;
    }
    if (size <= 0) {
        return 0;
    }
    text[0] = '\0';
    // A null module makes the platform look in the host's executable, as the host expects.
    return LoadStringA(state.module, id, text, size);
}

void ReleaseResourceLibrary() {
    if (state.module) {
        FreeLibrary(state.module);
        state.module = nullptr;
    }
}
