/*
 * Wraps the POSIX clocks: a sleep that resumes after signals, monotonic and wall time in
 * milliseconds, suspended time as the boot-time clock minus the monotonic one plus a test shift,
 * and local-time conversions.
 */
#include "platform/system/PlatformTime.h"

#include <atomic>
#include <cerrno>
#include <ctime>

void Sleep(uint32_t milliseconds) {
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // nanosleep writes the time still left back into ts, so an interrupted sleep resumes for only
    // the remainder instead of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint64_t GetMonotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

namespace {
// Shift added by tests, read by any thread, hence atomic.
std::atomic<int64_t> g_suspendShiftMs{0};

int64_t ClockMs(clockid_t id) {
    struct timespec ts;
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

int64_t GetSuspendedMs() { return ClockMs(CLOCK_BOOTTIME) - ClockMs(CLOCK_MONOTONIC) + g_suspendShiftMs.load(); }

void AddSuspendedMsForTest(int64_t ms) { g_suspendShiftMs += ms; }

int64_t GetSystemTimeMs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool UnixToLocalTime(int64_t unixSeconds, struct tm& out) {
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm result;
    if (!localtime_r(&t, &result)) return false;
    out = result;
    return true;
}

int64_t LocalTimeToUnix(struct tm& t) { return static_cast<int64_t>(mktime(&t)); }
