#include "CSystemMediaClock.h"

#include "PlatformTime.h"

#include <chrono>

uint64_t CSystemMediaClock::MonotonicMs() { return GetMonotonicMs(); }

int64_t CSystemMediaClock::ServerNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t CSystemMediaClock::NowUtcSeconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

IMediaClock* GetSystemMediaClock() {
    static CSystemMediaClock clock;
    return &clock;
}
