/*
 * Converts the thread CPU clock to microseconds; 0 when the clock cannot be read.
 */
#include "platform/system/PlatformThreadTime.h"

#include <ctime>

uint64_t GetThreadCpuMicros() {
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}
