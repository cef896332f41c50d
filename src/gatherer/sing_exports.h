// Moved to protocol/sing_exports.h; this name stays for the host simulator until it includes that one.
#pragma once

#include "protocol/sing_exports.h"
