#pragma once
// The clocks the mixer and the decoders read. Tests drive the mixer through a fake one.
#include <cstdint>

class IMediaClock {
public:
    // Monotonic milliseconds: fades, start delays, the callback time stamp.
    virtual uint64_t MonotonicMs() = 0;
    // Unix milliseconds of the server-corrected wall clock.
    virtual int64_t ServerNowMs() = 0;
    // Unix seconds of the system clock.
    virtual int64_t NowUtcSeconds() = 0;

protected:
    ~IMediaClock() = default;
};

// The process clock (monotonic clock and system time).
IMediaClock* GetSystemMediaClock();
