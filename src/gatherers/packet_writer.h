// Writing into the host's buffer: the packets' words through the little-endian helpers, and their
// text fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/little_endian.h"

// Copies the text at source (a field of fieldSize bytes that should hold a NUL-terminated text) into
// destination with its NUL, writing nothing behind the NUL. A text that fills its field without a NUL
// is cut to fieldSize - 1 characters, so the copy never runs past the field and always ends in a NUL.
inline void PutFieldText(uint8_t* destination, const uint8_t* source, size_t fieldSize) {
    if (fieldSize == 0) {
        return;
    }
    size_t length = 0;
    while (length < fieldSize - 1 && source[length] != 0) {
        ++length;
    }
    std::memcpy(destination, source, length);
    destination[length] = 0;
}
