// Little-endian words as the tools read the packets and files they are shown, and as the tests build
// the expected bytes they compare with. Kept apart from the product's own helpers on purpose: a test
// whose expected bytes come from here checks the product's layout on its own.
#ifndef ZERV_TOOLS_COMMON_LE_BYTES_H_
#define ZERV_TOOLS_COMMON_LE_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;

// At p, which the caller has checked holds the whole word.
inline uint32_t Load16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }

inline uint32_t Load32(const uint8_t* p) { return Load16(p) | Load16(p + 2) << 16; }

// At offset of bytes holding length bytes, for layouts that may be cut short: whatever lies past the
// end reads as 0, so a short packet decodes without reading past it.
inline uint32_t ReadU8(const uint8_t* bytes, size_t length, size_t offset) {
    return offset < length ? bytes[offset] : 0;
}

inline uint32_t ReadU16(const uint8_t* bytes, size_t length, size_t offset) {
    return ReadU8(bytes, length, offset) | ReadU8(bytes, length, offset + 1) << 8;
}

inline uint32_t ReadU32(const uint8_t* bytes, size_t length, size_t offset) {
    return ReadU16(bytes, length, offset) | ReadU16(bytes, length, offset + 2) << 16;
}

inline void Append16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

inline void Append32(Bytes& b, uint32_t v) {
    Append16(b, v & 0xFFFF);
    Append16(b, v >> 16);
}

// The low width bytes of value, lowest first: a registry value of any size, a short or a long one too.
inline Bytes Little(uint64_t value, size_t width) {
    Bytes bytes;
    for (size_t i = 0; i < width; ++i) {
        bytes.push_back(static_cast<uint8_t>(i < 8 ? value >> (8 * i) : 0));
    }
    return bytes;
}

// Into a raw record (a scripted library's answer, say).
inline void Put16(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}

// Into bytes that are already there; an offset past the end fails the bounds check of at().
inline void Put16(Bytes& b, size_t offset, uint32_t v) {
    b.at(offset) = static_cast<uint8_t>(v);
    b.at(offset + 1) = static_cast<uint8_t>(v >> 8);
}

inline void Put32(Bytes& b, size_t offset, uint32_t v) {
    Put16(b, offset, v & 0xFFFF);
    Put16(b, offset + 2, v >> 16);
}

inline uint32_t Read16(const Bytes& b, size_t offset) {
    return static_cast<uint32_t>(b.at(offset)) | static_cast<uint32_t>(b.at(offset + 1)) << 8;
}

inline uint32_t Read32(const Bytes& b, size_t offset) { return Read16(b, offset) | Read16(b, offset + 2) << 16; }

#endif  // ZERV_TOOLS_COMMON_LE_BYTES_H_
