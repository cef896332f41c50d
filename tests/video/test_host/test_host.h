// The test host library: ordinal 38 answers what the test tells it and counts its calls. A test keeps
// the library loaded while it runs, so the product's own loads of ZERVHOST.DLL find this state.
#pragma once

#include <windows.h>

#include <cstdint>

using TestHostSetAnswerFunction = void(WINAPI*)(int32_t answer);
using TestHostCallsFunction = uint32_t(WINAPI*)();
