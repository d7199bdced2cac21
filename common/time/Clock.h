#pragma once
// Clock primitives. Every helper here runs under one process-wide time lock, so any thread
// may call them. Time-outs and timers use the monotonic clock; schedules use the
// server-corrected wall clock; log-file dates use the system clock's local time.
#include <cstdint>
#include <ctime>

#include "time/IClockSource.h"

// Floor division: times before 1970 still give the right second and millisecond.
int64_t FloorDiv(int64_t a, int64_t b);

// Installs another clock source (tests); nullptr restores the system clocks. Resets the
// monotonic clock's memory and takes the wall clock's reference for TakeSystemClockStep from
// the new source. Not for use while other threads run.
void SetClockSource(IClockSource* source);

// Monotonic milliseconds; never goes backwards. Lock-free: any thread may call it.
int64_t MonotonicMs();
// The same under the time lock: what callers use, save the mixer on the sound thread, which
// must never wait for a lock the main thread holds while it converts local times.
int64_t MonotonicMsLocked();
// Milliseconds of the high-resolution counter under a lock of its own; 0 when it is unusable.
int64_t GetPerformanceTimeMs();

// Unix milliseconds of the system clock plus the server offset.
int64_t ServerNowMs();
// Unix milliseconds of the system clock (no server offset).
int64_t SystemNowMs();
// Broken-down local time of a Unix time, under the time lock; false when it fails.
bool LocalTimeOfUnix(int64_t unixSeconds, struct tm& out);
// Unix seconds of the system clock (no server offset).
int64_t NowUtcSeconds();
// Unix seconds of a broken-down local time (mktime under the time lock; `t` is normalised).
int64_t LocalTimeToUnixLocked(struct tm& t);
// Broken-down local time of the system clock now, without the server offset; false (and
// `out` untouched) when the conversion fails. `milliseconds`, when given, gets 0..999.
bool GetLocalTimeNow(struct tm& out, int* milliseconds = nullptr);

// Times from the server outside 2000..2200 are not believed (a reply carrying one is a wrong
// reply); inside the range every product with 1000 and every sum with a day fits in int64.
constexpr int64_t kEarliestServerTimeSec = 946684800;  // 2000-01-01 00:00 UTC
constexpr int64_t kLatestServerTimeSec = 7258118400;   // 2200-01-01 00:00 UTC
inline bool IsPlausibleServerTime(int64_t unixSeconds) {
    return unixSeconds >= kEarliestServerTimeSec && unixSeconds < kLatestServerTimeSec;
}

// Takes the server's time: candidate offset = rtt/2 + server ms - local system ms. A change of
// 2000 ms or less is ignored (false), so the corrected clock does not wobble with jitter. A server
// time outside the plausible range, or a round trip below 0 or of an hour or more, is refused (false).
bool ApplyServerTime(int64_t roundTripMs, int64_t serverUnixMs);
int64_t GetServerTimeOffsetMs();
void SetServerTimeOffsetMs(int64_t offsetMs);

// The system clock was set (the kernel reports it): measures how far it moved against the
// monotonic clock since the offset was last taken or moved (time spent suspended, when only the
// wall clock runs on, is no step) and moves the offset the other way at once, so that the
// server-corrected clock runs on without a jump. Returns the step; a few milliseconds, the grain
// of reading two clocks one after the other, count as none (0, nothing moves).
int64_t TakeSystemClockStep();
constexpr int64_t kClockStepGrainMs = 5;
