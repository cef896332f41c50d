#include "test_host.h"

namespace {

// Non-zero until told otherwise: the registry part of the video gather runs, as on the NT family.
int32_t answer = 1;
uint32_t calls = 0;

}  // namespace

extern "C" int32_t WINAPI TestHost_PlatformQuery() {
    ++calls;
    return answer;
}

extern "C" void WINAPI TestHost_SetAnswer(int32_t value) {
    answer = value;
    calls = 0;
}

extern "C" uint32_t WINAPI TestHost_Calls() { return calls; }
