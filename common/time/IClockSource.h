#pragma once
// Where the clock helpers read time from. The program uses the system's clocks; tests
// install their own source to move time without sleeping.
#include <cstdint>

class IClockSource {
public:
    // Milliseconds of a clock that never jumps (arbitrary origin).
    virtual int64_t MonotonicMs() = 0;
    // Unix milliseconds of the system (wall) clock; may jump either way.
    virtual int64_t SystemMs() = 0;
    // Milliseconds the machine has spent suspended: the monotonic clock stands still meanwhile
    // while the wall clock runs on, which is no setting of the wall clock.
    virtual int64_t SuspendedMs() { return 0; }

protected:
    virtual ~IClockSource() = default;
};
