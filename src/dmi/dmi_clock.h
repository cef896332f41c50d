// The DMI clock: local seconds since 1 January 1990 with every year counted as 360 days. Expiry stamps
// in group records are read by other components on this scale, so it is kept exactly, wrap included.
#ifndef ZERV_DMI_DMI_CLOCK_H_
#define ZERV_DMI_DMI_CLOCK_H_

#include <cstdint>
#include <ctime>

// The stamp of a local broken-down time, modulo 2^32.
uint32_t DmiClockStamp(const std::tm& local);

// The stamp of now; 0 when the C library cannot break the time down.
uint32_t DmiClockNow();

#endif  // ZERV_DMI_DMI_CLOCK_H_
