#include "text/resource_strings.h"

#include <windows.h>

#include "platform/unique_handle.h"

namespace {

// Constant-initialised state: it must be valid before any static constructor runs. The module is
// released by ReleaseResourceLibrary at unload, after every user of the string table.
struct ResourceLibraryState {
    int lookedUp = 0;
    UniqueModule module;
};
ResourceLibraryState state;

}  // namespace

int LoadResourceText(uint32_t id, char* text, int size) {
    if (!state.lookedUp) {
        // One attempt only: a missing library is not retried at every string.
        state.module.Reset(LoadLibraryA("ZERVTEXT.DLL"));
        state.lookedUp = 1;
    }
    if (size <= 0) {
        return 0;
    }
    text[0] = '\0';
    // A null module makes the platform look in the host's executable, as the host expects.
    return LoadStringA(state.module.Get(), id, text, size);
}

void ReleaseResourceLibrary() { state.module.Reset(); }

void LeaveResourceLibraryAtProcessExit() { state.module.Release(); }
