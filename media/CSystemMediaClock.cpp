/*
 * Adapts the process clock helpers to IMediaClock by forwarding each reading; GetSystemMediaClock
 * returns one shared function-local instance, built on first call.
 */
#include "CSystemMediaClock.h"

#include "Clock.h"

uint64_t CSystemMediaClock::MonotonicMs() { return static_cast<uint64_t>(MonotonicMsLocked()); }

int64_t CSystemMediaClock::ServerNowMs() { return ::ServerNowMs(); }

int64_t CSystemMediaClock::NowUtcSeconds() { return ::NowUtcSeconds(); }

IMediaClock* GetSystemMediaClock() {
    static CSystemMediaClock clock;
    return &clock;
}
