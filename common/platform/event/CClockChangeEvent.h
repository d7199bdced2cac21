#pragma once
// Tells a loop that the system (wall) clock was set: by the operator, a time service stepping
// it, or the machine waking with a clock corrected at once. The gentle slewing a time service
// does is no such change. What runs by the wall clock (the day's blocks, the server's time) can
// then look again at once instead of at its next timer, which was set by the old clock.
//
// Linux: a timer on the real-time clock armed for the far future with
// TFD_TIMER_CANCEL_ON_SET; the kernel cancels it, which makes it readable, whenever the clock
// is set. Loop thread only.
#include <functional>
#include <memory>

class CEventLoop;
class CSocketEvent;

class CClockChangeEvent {
public:
    CClockChangeEvent(CEventLoop& loop, std::function<void()> changed);
    ~CClockChangeEvent();
    CClockChangeEvent(const CClockChangeEvent&) = delete;
    CClockChangeEvent& operator=(const CClockChangeEvent&) = delete;

    // False when the system offers no such timer (nothing is then reported).
    bool IsValid() const { return m_fd >= 0; }

private:
    bool Arm();
    void OnReadable();

    int m_fd = -1;
    std::function<void()> m_changed;
    std::unique_ptr<CSocketEvent> m_event;
};
