// Little-endian stores into a host buffer; packets are external layouts and never struct casts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline void PutU16(uint8_t* buffer, size_t offset, uint32_t value) {
    buffer[offset] = static_cast<uint8_t>(value);
    buffer[offset + 1] = static_cast<uint8_t>(value >> 8);
}

inline void PutU32(uint8_t* buffer, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        buffer[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

inline uint32_t GetU16(const uint8_t* buffer, size_t offset) {
    return static_cast<uint32_t>(buffer[offset]) | static_cast<uint32_t>(buffer[offset + 1]) << 8;
}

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
