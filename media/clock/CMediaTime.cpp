#include "clock/CMediaTime.h"

namespace {
int64_t ClampWide(__int128 value, int64_t limit) {
    if (value > limit) return limit;
    if (value < -limit) return -limit;
    return static_cast<int64_t>(value);
}
}  // namespace

int64_t CMediaTime::TicksToMs(int64_t ticks, int num, int den) {
    if (den <= 0) return 0;
    // 64 bits of ticks times a 31-bit numerator times 1000 fit well inside 128 bits.
    return ClampWide(static_cast<__int128>(ticks) * num * 1000 / den, kMaxAbsoluteMs);
}

int64_t CMediaTime::Difference(int64_t a, int64_t b) { return ClampWide(static_cast<__int128>(a) - b, kMaxMs); }

int64_t CMediaTime::Clamp(int64_t ms, int64_t low, int64_t high) { return ms < low ? low : ms > high ? high : ms; }
