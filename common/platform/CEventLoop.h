#pragma once
// The one place the main thread sleeps. A pass of the main loop does its work and then calls
// Wait once: it returns when one of the given descriptors is ready, when another thread (or a
// stop signal) calls the loop's waker, or when the time-out passes, whichever comes first.
// Components declare the descriptors they serve (a socket poller's own descriptor nests here)
// and the time their next work is due; nobody sleeps to poll.
//
// Threading: Wait and WakeOnStopSignal belong to the thread that runs the loop; a waker may be
// called from any thread at any time, also after the loop is gone (it then reaches nobody).
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

class CEventLoop {
public:
    // By default a loop never sleeps longer than this, so a deadline nobody declared is late by
    // at most 1 s.
    static constexpr int kMaxWaitMs = 1000;

    // One descriptor of a Wait and what it is watched for. Input covers the peer's close and
    // errors; output is what a connect under way or queued output waits for. `ready` is set
    // by Wait when the descriptor ended it.
    struct SWatch {
        int fd = -1;  // negative entries are skipped
        bool read = true;
        bool write = false;
        bool ready = false;
    };

    // `maxWaitMs` caps every wait; a loop whose owner declares all of its deadlines (the
    // updater's) may sleep longer than the default.
    explicit CEventLoop(int64_t maxWaitMs = kMaxWaitMs);
    ~CEventLoop();
    CEventLoop(const CEventLoop&) = delete;
    CEventLoop& operator=(const CEventLoop&) = delete;

    bool IsValid() const;
    // Ends the current or the next Wait at once. Any thread.
    void Wake();
    // A callable other threads keep to wake this loop; it owns its share of the wake-up descriptor.
    std::function<void()> GetWaker() const;
    // Makes SIGTERM, SIGINT and SIGHUP (console runs) end the current wait, not just raise the
    // stop flag. Undone when the loop is destroyed.
    void WakeOnStopSignal();

    // One wait of at most timeoutMs (capped at the loop's maximum; 0 only collects what is
    // ready). `descriptors` are watched for input; a negative entry is skipped. Returns true
    // when something other than the time-out ended the wait.
    bool Wait(int64_t timeoutMs, const std::vector<int>& descriptors);
    // The same with each descriptor's interest given, and its readiness reported. True with no
    // watch ready means a waker or a stop signal ended the wait.
    bool Wait(int64_t timeoutMs, std::vector<SWatch>& watches);
    // Waits that ended, for tests and the benchmark.
    uint64_t GetWaitCount() const { return m_waits; }

    class CWakeDescriptor;

private:
    // Registers `fd` for `events`, or changes what it is registered for.
    void Watch(int fd, uint32_t events);

    const int64_t m_maxWaitMs;
    int m_epoll;
    std::shared_ptr<CWakeDescriptor> m_wake;
    bool m_signalTarget = false;
    uint64_t m_waits = 0;
    // What each registered descriptor was last registered for, so that a changed interest is
    // told to the kernel once, not every pass.
    std::unordered_map<int, uint32_t> m_interest;
};
