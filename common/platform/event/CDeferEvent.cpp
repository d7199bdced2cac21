/*
 * Adds the event to the loop's deferred list at most once while it is pending. The loop clears
 * m_pending before Fire, so a callback may schedule itself again.
 */
#include "platform/event/CDeferEvent.h"

#include "platform/event/CEventLoop.h"

CDeferEvent::CDeferEvent(CEventLoop& loop, Callback callback) : m_loop(loop), m_callback(std::move(callback)) {}

CDeferEvent::~CDeferEvent() { Cancel(); }

void CDeferEvent::Schedule() {
    if (m_pending) return;
    m_pending = true;
    m_loop.AddDeferred(this);
}

void CDeferEvent::Cancel() {
    if (!m_pending) return;
    m_pending = false;
    m_loop.RemoveDeferred(this);
}

void CDeferEvent::Fire() { m_callback(); }
