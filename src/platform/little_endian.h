// Little-endian words in the layouts we store and hand out (data packets, DMI records), which other
// components read byte for byte: written and read one byte at a time, never by casting a struct over
// a buffer. Portable: the DMI records build natively too.
#ifndef ZERV_PLATFORM_LITTLE_ENDIAN_H_
#define ZERV_PLATFORM_LITTLE_ENDIAN_H_

#include <cstddef>
#include <cstdint>

inline uint32_t GetU16(const uint8_t* bytes, size_t offset = 0) {
    return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8;
}

inline uint32_t GetU32(const uint8_t* bytes, size_t offset = 0) {
    return GetU16(bytes, offset) | GetU16(bytes, offset + 2) << 16;
}

inline void PutU16(uint8_t* bytes, size_t offset, uint32_t value) {
    bytes[offset] = static_cast<uint8_t>(value);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

inline void PutU32(uint8_t* bytes, size_t offset, uint32_t value) {
    PutU16(bytes, offset, value & 0xFFFF);
    PutU16(bytes, offset + 2, value >> 16);
}

#endif  // ZERV_PLATFORM_LITTLE_ENDIAN_H_
