// Test host library: ordinal 38 answers what the test put in ZERV_TEST_HOST_PLATFORM (1 when unset),
// so that both answers can be had in one process.
#include <windows.h>

#include <cstdlib>

extern "C" int WINAPI FakeHost_Platform() {
    char value[16] = {};
    const DWORD length = GetEnvironmentVariableA("ZERV_TEST_HOST_PLATFORM", value, sizeof value);
    if (length == 0 || length >= sizeof value) {
        return 1;
    }
    return std::atoi(value);
}
