#pragma once
// The one place a service's main thread sleeps, and the dispatcher of everything that wakes it.
// Components register what they wait for once and change it only when that changes:
//  - a CSocketEvent: a descriptor, the readiness wanted, a callback;
//  - a CTimerEvent: a callback and a deadline, kept in one ordered structure;
//  - a CDeferEvent: a callback run at the end of the current dispatch;
//  - a CInjectEvent: a callback another thread asks the loop to run.
// Run dispatches until Break; RunOnce waits once and dispatches what it found. Nobody is asked
// "milliseconds until due" and nobody polls: a wait lasts until the nearest timer, a ready
// descriptor or an injected call.
//
// Wait is one capped wait for a caller that looks at its own condition after every wake-up (the
// sound check, woken by the decoder and the output); it dispatches registered events too.
//
// Threading: everything but Wake, Break, GetWaker and CInjectEvent::Schedule belongs to the thread
// that runs the loop. A waker may be called from any thread at any time, also after the loop is
// gone (it then reaches nobody).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class CSocketEvent;
class CTimerEvent;
class CDeferEvent;
class CInjectEvent;

class CEventLoop {
public:
    // By default a Wait never sleeps longer than this, so a deadline nobody declared is late by
    // at most 1 s. Run and RunOnce are not capped: their sleeps end at the nearest timer.
    static constexpr int kMaxWaitMs = 1000;

    // `maxWaitMs` caps every Wait; a loop whose owner declares all of its deadlines may sleep
    // longer than the default.
    explicit CEventLoop(int64_t maxWaitMs = kMaxWaitMs);
    ~CEventLoop();
    CEventLoop(const CEventLoop&) = delete;
    CEventLoop& operator=(const CEventLoop&) = delete;

    bool IsValid() const;
    // The clock every timer of this loop is set and fired by (monotonic milliseconds). Tests
    // that drive a loop in loop time give it theirs before any timer is scheduled.
    using Clock = uint64_t (*)();
    void SetClock(Clock clock) { m_clock = clock; }
    uint64_t Now() const { return m_clock(); }
    // The deadline of the nearest timer; false when none is set.
    bool GetNextDeadline(uint64_t& deadline) const;
    // Ends the current or the next wait at once. Any thread.
    void Wake();
    // A callable other threads keep to wake this loop; it owns its share of the wake-up descriptor.
    std::function<void()> GetWaker() const;
    // Makes SIGTERM, SIGINT and SIGHUP (console runs) end the current wait, and Run return.
    // Undone when the loop is destroyed.
    void WakeOnStopSignal();

    // Dispatches until Break (or a stop signal once WakeOnStopSignal was called).
    void Run();
    // Makes Run return after the callback that is running. Any thread.
    void Break();
    bool IsBroken() const { return m_break.load(); }
    // One wait of at most maxWaitMs (negative: until the nearest timer or event), then every
    // ready socket event, due timer, injected and deferred call is dispatched. Returns true when
    // anything was dispatched or a waker ended the wait.
    bool RunOnce(int64_t maxWaitMs = -1);

    // One wait of at most timeoutMs (capped at the loop's maximum, and ended early by the nearest
    // timer; 0 only collects what is ready). Returns true when something other than the time-out
    // ended the wait: a waker, a stop signal or a registered event, which is dispatched as in
    // RunOnce.
    bool Wait(int64_t timeoutMs);

    // Socket events found ready by the wait now being dispatched (those already served
    // included): more than one means others wait their turn behind the callback running.
    size_t GetReadyCount() const { return m_ready.size(); }

    // Waits that ended, and the system calls that changed a descriptor's registration: for
    // tests and the benchmark.
    uint64_t GetWaitCount() const { return m_waits; }
    // Those of them cut to no time because deferred calls were waiting to run.
    uint64_t GetDeferredWaitCount() const { return m_deferredWaits; }
    uint64_t GetRegistrationChanges() const { return m_registrationChanges; }
    size_t GetTimerCount() const { return m_timers.size(); }

    class CWakeDescriptor;

private:
    friend class CSocketEvent;
    friend class CTimerEvent;
    friend class CDeferEvent;
    friend class CInjectEvent;
    using TimerMap = std::multimap<uint64_t, CTimerEvent*>;

    // Registration of socket events; `events` are epoll flags, 0 removes.
    bool SetSocketInterest(CSocketEvent* event, int fd, uint32_t oldEvents, uint32_t newEvents);
    void ForgetReady(CSocketEvent* event);
    TimerMap::iterator AddTimer(uint64_t deadline, CTimerEvent* timer);
    void RemoveTimer(TimerMap::iterator position);
    void AddDeferred(CDeferEvent* event);
    void RemoveDeferred(CDeferEvent* event);
    void AddInjected(CInjectEvent* event);
    void RemoveInjected(CInjectEvent* event);

    // The wait itself; returns the number of epoll entries or -1.
    int WaitOnce(int64_t timeoutMs, bool& woken);
    // Runs the ready socket events of the last wait, then injected calls, due timers and
    // deferred calls. True when anything ran.
    bool Dispatch();
    bool DispatchTimers();
    bool DispatchInjected();
    bool DispatchDeferred();

    const int64_t m_maxWaitMs;
    Clock m_clock;
    int m_epoll;
    std::shared_ptr<CWakeDescriptor> m_wake;
    bool m_signalTarget = false;
    std::atomic<bool> m_break{false};
    // Rounds of deferred calls that one dispatch runs after its first.
    static constexpr int kDeferRounds = 4;
    uint64_t m_waits = 0;
    uint64_t m_deferredWaits = 0;
    uint64_t m_registrationChanges = 0;
    // Ready socket events of the wait being dispatched; a cancelled one is blanked here.
    std::vector<std::pair<CSocketEvent*, uint32_t>> m_ready;
    TimerMap m_timers;
    std::vector<CDeferEvent*> m_deferred;
    // The batches being run, innermost last (a callback may dispatch the loop again): an event
    // destroyed meanwhile is blanked in each.
    std::vector<std::vector<CDeferEvent*>*> m_deferBatches;
    std::vector<std::vector<CInjectEvent*>*> m_injectBatches;
    std::mutex m_injectMutex;
    static constexpr size_t kInjectedReserve = 16;
    std::vector<CInjectEvent*> m_injected;
    // Raised with m_injectMutex held whenever m_injected gains an entry: the loop looks at it
    // without taking the lock.
    std::atomic<bool> m_injectPending{false};
};
