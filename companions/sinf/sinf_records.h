// Records of ZERVSINF.DLL as the gatherers read them. Every query takes (buffer, size cell):
//   - buffer null: the record size is stored in the cell (low 16 bits), result non-zero;
//   - buffer given: the record is written into it, result non-zero; 0 when the cell holds less than the
//     record size. Multi-byte fields are little-endian.
//
// SINF_GetKeybdConfiguration, 20 bytes:
//   0  u16  0
//   2  u16  keyboard type (GetKeyboardType(0): 1..7, 4 = enhanced 101/102 keys, 7 = Japanese)
//   4  3    country of the active layout, two letters and NUL (LOCALE_SISO3166CTRYNAME)
//   7  5    language of the active layout, four hex digits and NUL ("0409")
//   12 u16  number of function keys (GetKeyboardType(2))
//   14 u16  keyboard subtype (GetKeyboardType(1))
//   16 u16  keyboard repeat delay setting, 0..3 (SPI_GETKEYBOARDDELAY)
//   18 u16  0
//
// SINF_GetMouseConfiguration, 20 bytes (ten u16 words):
//   word 0  0
//   word 1  device type: 0 none, 1 bus, 2 serial (port in word 2), 3 other, 4 auxiliary (PS/2) port,
//           5 other; 0xFFFE: described by the [boot.description] mouse.drv entry of SYSTEM.INI
//   word 2  serial port number when the type is 2, else 0
//   word 3  number of buttons (SM_CMOUSEBUTTONS)
//   word 4  resolution code 0..3 (10, 20, 40, 80 counts per unit); Win32 does not report one, so 2
//   word 5  pointer speed 1..20 (SPI_GETMOUSESPEED)
//   word 6  double-click time in milliseconds (GetDoubleClickTime), capped at 0xFFFF
//   word 7  1 when a wheel is present (SM_MOUSEWHEELPRESENT)
//   word 8  1 when the buttons are swapped (SM_SWAPBUTTON)
//   word 9  0
//
// SINF_GetNumPhySerPorts: buffer is a u16 count, the cell holds 2. The count is the number of entries
// of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM.
#pragma once

#include <cstdint>

constexpr uint32_t kSinfKeyboardRecordSize = 20;
constexpr uint32_t kSinfMouseRecordSize = 20;
constexpr uint32_t kSinfSerialCountSize = 2;

// Fixed in bytes, not by the compiler: a 32-bit and a 64-bit caller read the same records.
static_assert(kSinfKeyboardRecordSize == 18 + sizeof(uint16_t), "the keyboard record ends with its word at 18");
static_assert(kSinfMouseRecordSize == 10 * sizeof(uint16_t), "the mouse record: ten 16-bit words");
static_assert(kSinfSerialCountSize == sizeof(uint16_t), "the serial port count: one 16-bit word");
