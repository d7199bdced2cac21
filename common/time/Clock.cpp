#include "time/Clock.h"

#include <atomic>
#include <mutex>

#include "platform/system/PlatformTime.h"

namespace {
class CSystemClockSource : public IClockSource {
public:
    int64_t MonotonicMs() override { return static_cast<int64_t>(GetMonotonicMs()); }
    int64_t SystemMs() override { return GetSystemTimeMs(); }
};

CSystemClockSource g_systemSource;
std::atomic<IClockSource*> g_source{&g_systemSource};

// One lock for every helper here and for the C library's time conversions they call.
// Recursive, because the helpers call one another.
std::recursive_mutex& TimeLock() {
    static std::recursive_mutex lock;
    return lock;
}
std::mutex g_performanceLock;

constexpr int64_t kNeverChecked = -1;
// Read and raised by any thread, with or without the time lock.
std::atomic<int64_t> g_lastMonotonic{0};
int64_t g_serverOffsetMs = 0;
int64_t g_referenceDiffMs = 0;
int64_t g_lastJumpCheck = kNeverChecked;

IClockSource& Source() { return *g_source.load(std::memory_order_acquire); }

int64_t SystemMsUnlocked() { return Source().SystemMs(); }

}  // namespace

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void SetClockSource(IClockSource* source) {
    std::lock_guard<std::recursive_mutex> g(TimeLock());
    g_source.store(source ? source : &g_systemSource, std::memory_order_release);
    g_lastMonotonic.store(0);
    g_lastJumpCheck = kNeverChecked;
    g_referenceDiffMs = 0;
}

int64_t MonotonicMs() {
    // A source that steps back (a fake in a test, or a broken counter) never moves the
    // clock backwards: it holds still until the source catches up.
    int64_t now = Source().MonotonicMs();
    int64_t last = g_lastMonotonic.load(std::memory_order_acquire);
    while (now > last && !g_lastMonotonic.compare_exchange_weak(last, now, std::memory_order_acq_rel)) {
    }
    return now > last ? now : last;
}

int64_t MonotonicMsLocked() {
    std::lock_guard<std::recursive_mutex> g(TimeLock());
    return MonotonicMs();
}

int64_t GetPerformanceTimeMs() {
    std::lock_guard<std::mutex> g(g_performanceLock);
    int64_t now = Source().MonotonicMs();
    return now > 0 ? now : 0;
}

int64_t ServerNowMs() {
    std::lock_guard<std::recursive_mutex> g(TimeLock());
    return SystemMsUnlocked() + g_serverOffsetMs;
}

int64_t SystemNowMs() {
    // Reads no shared state (the source pointer is atomic): no lock on the logger's hot path.
    return SystemMsUnlocked();
}

bool LocalTimeOfUnix(int64_t unixSeconds, struct tm& out) {
    std::lock_guard<std::recursive_mutex> g(TimeLock());
    return UnixToLocalTime(unixSeconds, out);
}

int64_t NowUtcSeconds() {
    std::lock_guard<std::recursive_mutex> g(TimeLock());
    return FloorDiv(SystemMsUnlocked(), 1000);
}

int64_t LocalTimeToUnixLocked(struct tm& t) {
    std::lock_guard<std::recursive_mutex> g(TimeLock());
    return LocalTimeToUnix(t);
}

bool GetLocalTimeNow(struct tm& out, int* milliseconds) {
    std::lock_guard<std::recursive_mutex> g(TimeLock());
    int64_t ms = SystemMsUnlocked();
    int64_t seconds = FloorDiv(ms, 1000);
    if (!UnixToLocalTime(seconds, out)) return false;
    if (milliseconds) *milliseconds = static_cast<int>(ms - seconds * 1000);
    return true;
}

bool ApplyServerTime(int64_t roundTripMs, int64_t serverUnixMs) {
    std::lock_guard<std::recursive_mutex> g(TimeLock());
    // A round trip of an hour or more says nothing about the time.
    if (roundTripMs < 0 || roundTripMs >= 3600000 || serverUnixMs < kEarliestServerTimeSec * 1000 || serverUnixMs >= kLatestServerTimeSec * 1000)
        return false;
    int64_t candidate = 0, change = 0;
    if (__builtin_add_overflow(roundTripMs / 2, serverUnixMs, &candidate) ||
        __builtin_sub_overflow(candidate, SystemMsUnlocked(), &candidate) ||
        __builtin_sub_overflow(candidate, g_serverOffsetMs, &change))
        return false;
    if (change >= -2000 && change <= 2000) return false;
    g_serverOffsetMs = candidate;
    return true;
}

int64_t GetServerTimeOffsetMs() {
    std::lock_guard<std::recursive_mutex> g(TimeLock());
    return g_serverOffsetMs;
}

void SetServerTimeOffsetMs(int64_t offsetMs) {
    std::lock_guard<std::recursive_mutex> g(TimeLock());
    g_serverOffsetMs = offsetMs;
}

void ResetClockReference() {
    std::lock_guard<std::recursive_mutex> g(TimeLock());
    g_referenceDiffMs = SystemMsUnlocked() - MonotonicMs();
}

bool SystemClockJumped() {
    std::lock_guard<std::recursive_mutex> g(TimeLock());
    int64_t now = MonotonicMs();
    if (g_lastJumpCheck == kNeverChecked) {
        g_lastJumpCheck = now;
        g_referenceDiffMs = SystemMsUnlocked() - now;
        return false;
    }
    if (now - g_lastJumpCheck < 3001) return false;
    g_lastJumpCheck = now;
    int64_t drift = (SystemMsUnlocked() - now) - g_referenceDiffMs;
    return drift > 2000 || drift < -2000;
}
