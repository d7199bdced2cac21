/*
 * Lets any thread queue the callback on the loop under the loop's inject mutex and then wake the
 * loop. A shared Link, which the destructor clears, lets schedulers handed to other threads
 * outlive the event and then do nothing.
 */
#include "platform/event/CInjectEvent.h"

#include "platform/event/CEventLoop.h"

CInjectEvent::CInjectEvent(CEventLoop& loop, Callback callback) : m_loop(loop), m_callback(std::move(callback)) {}

CInjectEvent::~CInjectEvent() {
    if (m_link) {
        // A scheduler running on another thread finishes before the event goes.
        std::lock_guard<std::mutex> lock(m_link->lock);
        m_link->event = nullptr;
    }
    Cancel();
}

std::function<void()> CInjectEvent::GetScheduler() {
    if (!m_link) {
        m_link = std::make_shared<Link>();
        m_link->event = this;
    }
    std::shared_ptr<Link> link = m_link;
    return [link] {
        std::lock_guard<std::mutex> lock(link->lock);
        if (link->event) link->event->Schedule();
    };
}

void CInjectEvent::Schedule() {
    {
        std::lock_guard<std::mutex> lock(m_loop.m_injectMutex);
        if (m_pending) return;
        m_pending = true;
        m_loop.AddInjected(this);
    }
    // The wake comes after the lock is released, which keeps the critical section short. The
    // pending flag is already raised, so the loop's next wait ends at once.
    m_loop.Wake();
}

void CInjectEvent::Cancel() {
    std::lock_guard<std::mutex> lock(m_loop.m_injectMutex);
    m_pending = false;
    m_loop.RemoveInjected(this);
}
