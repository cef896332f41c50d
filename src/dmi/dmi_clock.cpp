#include "dmi/dmi_clock.h"

namespace {

constexpr uint32_t kSecondsPerYear = 360u * 86400u;
// -90 years of the clock modulo 2^32: moves the origin from 1900 to 1990.
constexpr uint32_t kOriginShift = 1495607296u;

}  // namespace

uint32_t DmiClockStamp(const std::tm& local) {
    // Unsigned arithmetic throughout: the stamp is defined modulo 2^32, years before 1990 included.
    return static_cast<uint32_t>(local.tm_sec) + 60u * static_cast<uint32_t>(local.tm_min) +
           3600u * static_cast<uint32_t>(local.tm_hour) + 86400u * static_cast<uint32_t>(local.tm_yday) +
           kSecondsPerYear * static_cast<uint32_t>(local.tm_year) + kOriginShift;
}

uint32_t DmiClockNow() {
    const std::time_t now = std::time(nullptr);
#ifdef _WIN32
    // The C run time keeps the broken-down time per thread.
    const std::tm* local = std::localtime(&now);
    if (!local) {
        return 0;
    }
    return DmiClockStamp(*local);
#else
    std::tm local{};
    if (!localtime_r(&now, &local)) {
        return 0;
    }
    return DmiClockStamp(local);
#endif
}
