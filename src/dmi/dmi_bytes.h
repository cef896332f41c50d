// Little-endian access to DMI records, which other components read byte for byte.
#ifndef ZERV_DMI_DMI_BYTES_H_
#define ZERV_DMI_DMI_BYTES_H_

#include <cstdint>

namespace dmibytes {

inline uint32_t Get16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }

inline uint32_t Get32(const uint8_t* p) { return Get16(p) | Get16(p + 2) << 16; }

inline void Put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void Put32(uint8_t* p, uint32_t v) {
    Put16(p, v & 0xFFFF);
    Put16(p + 2, v >> 16);
}

}  // namespace dmibytes

#endif  // ZERV_DMI_DMI_BYTES_H_
