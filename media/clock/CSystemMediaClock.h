#pragma once
#include "clock/IMediaClock.h"

// The process clock helpers (monotonic, server-corrected, system); the one instance is
// returned by GetSystemMediaClock.
class CSystemMediaClock : public IMediaClock {
public:
    uint64_t MonotonicMs() override;
    int64_t ServerNowMs() override;
    int64_t NowUtcSeconds() override;
};
