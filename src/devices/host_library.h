// The host library's platform query (ordinal 38 of ZERVHOST.DLL).
#pragma once

#include <cstdint>

// The query's answer: non-zero selects the Windows NT registry keys and the system directory. 0 when
// the library or its ordinal is missing.
int32_t QueryHostPlatform();
