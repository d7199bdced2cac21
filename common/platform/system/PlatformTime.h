#pragma once
#include <cstdint>
#include <ctime>

// Suspends the calling thread for the given milliseconds.
void Sleep(uint32_t milliseconds);
// Monotonic milliseconds since an arbitrary start (CLOCK_MONOTONIC).
uint64_t GetMonotonicMs();

// Milliseconds the machine has spent suspended since boot: the boot-time clock (which runs on
// through a suspend) minus the monotonic one (which stops). It grows only across a suspend.
int64_t GetSuspendedMs();
// Tests: adds `ms` to what GetSuspendedMs reports, as a suspend of that length would.
void AddSuspendedMsForTest(int64_t ms);

// Milliseconds of the system (wall) clock since the Unix epoch (CLOCK_REALTIME).
int64_t GetSystemTimeMs();
// Broken-down local time of a Unix time (localtime_r); false when it cannot be converted.
bool UnixToLocalTime(int64_t unixSeconds, struct tm& out);
// Unix time of a broken-down local time (mktime, which normalises `t`); -1 when it fails.
int64_t LocalTimeToUnix(struct tm& t);
