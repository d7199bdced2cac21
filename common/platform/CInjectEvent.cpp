/*
 * Queues this event's callback on a loop from any thread: Schedule adds it once and wakes the
 * loop, and Cancel withdraws it.
 */
#include "CInjectEvent.h"

#include "CEventLoop.h"

CInjectEvent::CInjectEvent(CEventLoop& loop, Callback callback) : m_loop(loop), m_callback(std::move(callback)) {}

CInjectEvent::~CInjectEvent() { Cancel(); }

void CInjectEvent::Schedule() {
    {
        std::lock_guard<std::mutex> lock(m_loop.m_injectMutex);
        // Repeated Schedules while it is pending add it only once.
        if (m_pending) return;
        m_pending = true;
        m_loop.AddInjected(this);
    }
    m_loop.Wake();
}

void CInjectEvent::Cancel() {
    std::lock_guard<std::mutex> lock(m_loop.m_injectMutex);
    m_pending = false;
    m_loop.RemoveInjected(this);
}
