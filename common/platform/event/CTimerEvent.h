#pragma once
// A callback the loop runs once at a deadline on the loop's clock (monotonic milliseconds). Scheduling
// again moves the deadline; a timer that should repeat schedules itself from its callback.
#include <cstdint>
#include <functional>
#include <map>

class CEventLoop;

class CTimerEvent {
public:
    using Callback = std::function<void()>;

    CTimerEvent(CEventLoop& loop, Callback callback);
    ~CTimerEvent();
    CTimerEvent(const CTimerEvent&) = delete;
    CTimerEvent& operator=(const CTimerEvent&) = delete;

    // Runs the callback `delayMs` from now (0 or less: in this dispatch's timer pass or the next).
    void Schedule(int64_t delayMs);
    // An absolute deadline on the loop's clock (CEventLoop::Now).
    void ScheduleAt(uint64_t monotonicMs);
    void Cancel();
    bool IsPending() const { return m_pending; }
    uint64_t GetDeadline() const { return m_deadline; }

private:
    friend class CEventLoop;
    void Fire();

    CEventLoop& m_loop;
    Callback m_callback;
    bool m_pending = false;
    uint64_t m_deadline = 0;
    std::multimap<uint64_t, CTimerEvent*>::iterator m_position;
};
