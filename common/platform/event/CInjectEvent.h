#pragma once
// A callback another thread asks the loop to run on the loop's own thread: Schedule from any
// thread wakes the loop (through its eventfd) and the callback runs in its next dispatch.
// Several schedules before it runs make one run. The owner destroys it on the loop's thread, and
// only once no other thread can still schedule it. Schedule holds the loop's inject lock only
// briefly and does not allocate (while fewer than 16 events are pending at once): the audio
// callback may call it.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class CEventLoop;

class CInjectEvent {
public:
    using Callback = std::function<void()>;

    CInjectEvent(CEventLoop& loop, Callback callback);
    ~CInjectEvent();
    CInjectEvent(const CInjectEvent&) = delete;
    CInjectEvent& operator=(const CInjectEvent&) = delete;

    // Any thread.
    void Schedule();
    // Loop thread: drops a pending run.
    void Cancel();
    // A callable for threads whose life is not tied to this event's (a decoder's thread, the
    // sound callback): it schedules the event while the event exists and does nothing after.
    std::function<void()> GetScheduler();

private:
    friend class CEventLoop;
    struct Link {
        std::mutex lock;
        CInjectEvent* event = nullptr;
    };

    CEventLoop& m_loop;
    Callback m_callback;
    bool m_pending = false;  // guarded by the loop's inject mutex
    std::shared_ptr<Link> m_link;
};
