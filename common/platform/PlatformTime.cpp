/*
 * Thread sleep and monotonic clock reading in milliseconds, over the POSIX time calls.
 */
#include "PlatformTime.h"

#include <cerrno>
#include <ctime>

void Sleep(uint32_t milliseconds) {
    struct timespec ts;
    ts.tv_sec = milliseconds / 1000;
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // nanosleep stores the time still left in ts, so after a signal only the rest is slept.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint64_t GetMonotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
