#pragma once
// A callback run once at the end of the loop's current dispatch (or of the next one, when
// scheduled outside a dispatch): for work that must follow what just happened without nesting
// in it, and for a state machine that has another step to take now. Loop thread only.
#include <functional>

class CEventLoop;

class CDeferEvent {
public:
    using Callback = std::function<void()>;

    CDeferEvent(CEventLoop& loop, Callback callback);
    ~CDeferEvent();
    CDeferEvent(const CDeferEvent&) = delete;
    CDeferEvent& operator=(const CDeferEvent&) = delete;

    // Several schedules before it runs make one run.
    void Schedule();
    void Cancel();
    bool IsPending() const { return m_pending; }

private:
    friend class CEventLoop;
    void Fire();

    CEventLoop& m_loop;
    Callback m_callback;
    bool m_pending = false;
};
