#pragma once
// Times read from a media file are outside input: a stream may claim a start time or a
// presentation time of 2^56 ticks. They are brought into milliseconds in wide arithmetic; the
// times the player works with (a frame's time from the start of the sound, a duration) are
// clamped into a range in which every later sum or difference stays exact.
#include <cstdint>

class CMediaTime {
public:
    // About 100 years: no real file plays longer, and sums of a few such values cannot overflow.
    static constexpr int64_t kMaxMs = 100LL * 366 * 24 * 3600 * 1000;

    // Absolute times (a stream's start, a frame's presentation time) are kept within this, so
    // that two of them can still be subtracted exactly.
    static constexpr int64_t kMaxAbsoluteMs = int64_t(1) << 62;

    // `ticks` of a time base num/den in ms, clamped to +-kMaxAbsoluteMs; 0 for a time base
    // without a positive denominator.
    static int64_t TicksToMs(int64_t ticks, int num, int den);
    // a - b (two absolute times), clamped to +-kMaxMs.
    static int64_t Difference(int64_t a, int64_t b);
    // `ms` clamped to [low, high].
    static int64_t Clamp(int64_t ms, int64_t low, int64_t high);
};
