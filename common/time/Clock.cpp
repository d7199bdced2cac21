#include "time/Clock.h"

#include <atomic>
#include <mutex>

#include "platform/system/PlatformTime.h"

namespace {
class CSystemClockSource : public IClockSource {
public:
    int64_t MonotonicMs() override { return static_cast<int64_t>(GetMonotonicMs()); }
    int64_t SystemMs() override { return GetSystemTimeMs(); }
    int64_t SuspendedMs() override { return GetSuspendedMs(); }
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

// Read and raised by any thread, with or without the time lock.
std::atomic<int64_t> g_lastMonotonic{0};
int64_t g_serverOffsetMs = 0;
// The system clock less the monotonic clock and the time spent suspended, when the offset was
// last taken or moved: this difference changes only when the system clock is set.
int64_t g_referenceDiffMs = 0;
bool g_haveReference = false;

IClockSource& Source() { return *g_source.load(std::memory_order_acquire); }

int64_t SystemMsUnlocked() { return Source().SystemMs(); }

// Under the time lock.
int64_t WallDiffUnlocked() {
    IClockSource& source = Source();
    return source.SystemMs() - (MonotonicMs() + source.SuspendedMs());
}

void TakeReferenceUnlocked() {
    g_referenceDiffMs = WallDiffUnlocked();
    g_haveReference = true;
}

}  // namespace

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

void SetClockSource(IClockSource* source) {
    std::lock_guard<std::recursive_mutex> g(TimeLock());
    g_source.store(source ? source : &g_systemSource, std::memory_order_release);
    g_lastMonotonic.store(0);
    TakeReferenceUnlocked();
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
    if (roundTripMs < 0 || roundTripMs >= 3600000 || serverUnixMs < kEarliestServerTimeSec * 1000 ||
        serverUnixMs >= kLatestServerTimeSec * 1000)
        return false;
    int64_t candidate = 0, change = 0;
    if (__builtin_add_overflow(roundTripMs / 2, serverUnixMs, &candidate) ||
        __builtin_sub_overflow(candidate, SystemMsUnlocked(), &candidate) ||
        __builtin_sub_overflow(candidate, g_serverOffsetMs, &change))
        return false;
    if (change >= -2000 && change <= 2000) return false;
    // Taken against the system clock as it stands: a step of it before now is in the new offset.
    g_serverOffsetMs = candidate;
    TakeReferenceUnlocked();
    return true;
}

int64_t GetServerTimeOffsetMs() {
    std::lock_guard<std::recursive_mutex> g(TimeLock());
    return g_serverOffsetMs;
}

void SetServerTimeOffsetMs(int64_t offsetMs) {
    std::lock_guard<std::recursive_mutex> g(TimeLock());
    g_serverOffsetMs = offsetMs;
    TakeReferenceUnlocked();
}

int64_t TakeSystemClockStep() {
    std::lock_guard<std::recursive_mutex> g(TimeLock());
    // Nothing has taken the offset yet: there is nothing to keep, only the reference to take.
    if (!g_haveReference) {
        TakeReferenceUnlocked();
        return 0;
    }
    const int64_t diff = WallDiffUnlocked();
    const int64_t step = diff - g_referenceDiffMs;
    if (step >= -kClockStepGrainMs && step <= kClockStepGrainMs) return 0;
    g_referenceDiffMs = diff;
    g_serverOffsetMs -= step;
    return step;
}
