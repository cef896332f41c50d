// A test system information library whose answers the test scripts through FakeSinf_State.
#include <cstring>

#include "fake_sinf_state.h"

namespace {

FakeSinfState state;

// Clears the whole query first, so the record and the counters start at zero, and only then sets
// the answers that are not zero; in the other order the memset would wipe them.
void ResetQuery(FakeSinfQuery& query) {
    std::memset(&query, 0, sizeof query);
    query.reportedSize = 20;
    query.sizeResult = 1;
    query.fillResult = 1;
    query.recordLength = 20;
}

void Reset() {
    std::memset(&state, 0, sizeof state);
    state.initResult = 1;
    ResetQuery(state.keyboard);
    ResetQuery(state.mouse);
    state.serialResult = 1;
}

// The constructor runs when the DLL is loaded, so the exports give the default answers even if
// nobody calls FakeSinf_State.
struct Defaults {
    Defaults() { Reset(); }
} defaults;

#ifndef FAKE_SINF_MINIMAL
int32_t Answer(FakeSinfQuery& query, void* buffer, uint32_t* size) {
    if (!buffer) {
        ++query.sizeCalls;
        query.sizeCellIn = *size;
        *size = query.reportedSize;
        return query.sizeResult;
    }
    ++query.fillCalls;
    query.fillCellIn = *size;
    const uint32_t room = *size & 0xFFFF;
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    query.fillBufferZero = 1;
    // Looks at the buffer before the copy below overwrites it; a room of 0 leaves the flag at 1.
    for (uint32_t i = 0; i < room; ++i) {
        if (bytes[i] != 0) {
            query.fillBufferZero = 0;
        }
    }
    // Copies the smallest of recordLength, room and the 256 bytes of record: a cell of 0x30040
    // gives a room of 64, so a recordLength of 100 copies 64 bytes.
    uint32_t count = query.recordLength < room ? query.recordLength : room;
    if (count > sizeof query.record) {
        count = sizeof query.record;
    }
    std::memcpy(buffer, query.record, count);
    return query.fillResult;
}
#endif

}  // namespace

extern "C" {

FakeSinfState* WINAPI FakeSinf_State() {
    Reset();
    return &state;
}

int32_t WINAPI SINF_Init() {
    ++state.initCalls;
    return state.initResult;
}

int32_t WINAPI SINF_Close() {
    ++state.closeCalls;
    return 1;
}

#ifndef FAKE_SINF_MINIMAL
int32_t WINAPI SINF_GetKeybdConfiguration(void* buffer, uint32_t* size) { return Answer(state.keyboard, buffer, size); }

int32_t WINAPI SINF_GetMouseConfiguration(void* buffer, uint32_t* size) { return Answer(state.mouse, buffer, size); }

int32_t WINAPI SINF_GetNumPhySerPorts(void* buffer, uint32_t* size) {
    ++state.serialCalls;
    state.serialCellIn = *size;
    // A scripted failure leaves the caller's buffer as it was, unlike Answer, which copies the
    // record whatever fillResult is.
    if (state.serialResult) {
        std::memcpy(buffer, &state.serialCount, sizeof state.serialCount);
    }
    return state.serialResult;
}
#endif

}  // extern "C"
