#include "clock/CSystemMediaClock.h"

#include "time/Clock.h"

// The mixer reads this on the sound thread for every buffer: the lock-free reading, so that the
// callback never waits for the time lock while the main thread converts local times under it.
uint64_t CSystemMediaClock::MonotonicMs() { return static_cast<uint64_t>(::MonotonicMs()); }

int64_t CSystemMediaClock::ServerNowMs() { return ::ServerNowMs(); }

int64_t CSystemMediaClock::NowUtcSeconds() { return ::NowUtcSeconds(); }

IMediaClock* GetSystemMediaClock() {
    static CSystemMediaClock clock;
    return &clock;
}
