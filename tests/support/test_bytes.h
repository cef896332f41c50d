// Little-endian bytes for the expected packets, records and files that the tests build by hand. Written
// here apart from the product's helpers, so that the tests check the layouts on their own.
#ifndef ZERV_TESTS_SUPPORT_TEST_BYTES_H_
#define ZERV_TESTS_SUPPORT_TEST_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline void Append16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

inline void Append32(Bytes& b, uint32_t v) {
    Append16(b, v & 0xFFFF);
    Append16(b, v >> 16);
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

#endif  // ZERV_TESTS_SUPPORT_TEST_BYTES_H_
