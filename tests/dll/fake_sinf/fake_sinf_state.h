// The scripted state of the test system information library, shared by the fake and the tests.
#pragma once

#include <windows.h>

#include <cstdint>

struct FakeSinfQuery {
    uint32_t reportedSize;  // stored into the size cell by the size query (null buffer)
    int32_t sizeResult;     // result of the size query
    int32_t fillResult;     // result of the filling call
    uint32_t recordLength;  // bytes of record copied into the buffer, at most the cell's low 16 bits
    uint8_t record[256];
    uint32_t sizeCalls;
    uint32_t fillCalls;
    uint32_t sizeCellIn;      // the cell's value when the size query came in
    uint32_t fillCellIn;      // the cell's value when the filling call came in
    uint32_t fillBufferZero;  // 1 when the buffer handed to the filling call was all zeros
};

struct FakeSinfState {
    int32_t initResult;
    uint32_t initCalls;
    uint32_t closeCalls;
    FakeSinfQuery keyboard;
    FakeSinfQuery mouse;
    uint16_t serialCount;
    int32_t serialResult;
    uint32_t serialCalls;
    uint32_t serialCellIn;
};

extern "C" {
// FakeSinf_State resets the state to its defaults (SINF_Init returns 1, every query answers a 20-byte
// all-zero record) and returns it.
typedef FakeSinfState*(WINAPI* FakeSinfStateFunction)();
}
