#pragma once
// A descriptor registered with a CEventLoop and the callback its readiness runs. Schedule says
// what it waits for; the loop is told only when that changes. Cancel (or destruction) removes it
// before its owner closes the descriptor, so a number reused later is never mistaken for it.
#include <cstdint>
#include <functional>

class CEventLoop;

class CSocketEvent {
public:
    static constexpr unsigned kRead = 1;
    static constexpr unsigned kWrite = 2;
    // Reported only: the peer hung up or the descriptor is in error (always watched).
    static constexpr unsigned kHangup = 4;
    static constexpr unsigned kError = 8;

    using Callback = std::function<void(unsigned events)>;

    CSocketEvent(CEventLoop& loop, Callback callback, int fd = -1);
    ~CSocketEvent();
    CSocketEvent(const CSocketEvent&) = delete;
    CSocketEvent& operator=(const CSocketEvent&) = delete;

    CEventLoop& GetLoop() const { return m_loop; }
    int GetFd() const { return m_fd; }
    bool IsDefined() const { return m_fd >= 0; }
    // Takes a new descriptor; the old one, if any, is cancelled first.
    void Open(int fd);
    // Cancels and forgets the descriptor without closing it; returns it.
    int Release();
    // Waits for `flags` (kRead | kWrite); 0 cancels. True when the loop accepted it.
    bool Schedule(unsigned flags);
    void ScheduleRead() { Schedule(m_scheduled | kRead); }
    void ScheduleWrite() { Schedule(m_scheduled | kWrite); }
    void CancelRead() { Schedule(m_scheduled & ~kRead); }
    void CancelWrite() { Schedule(m_scheduled & ~kWrite); }
    void Cancel() { Schedule(0); }
    unsigned GetScheduled() const { return m_scheduled; }
    // Dispatched ahead of the other descriptors a wait finds ready: for news that changes what
    // their callbacks would read (the wall clock was set).
    void SetFirst() { m_first = true; }

private:
    friend class CEventLoop;
    void Dispatch(unsigned events) { m_callback(events); }

    CEventLoop& m_loop;
    Callback m_callback;
    int m_fd;
    unsigned m_scheduled = 0;
    bool m_first = false;
};
