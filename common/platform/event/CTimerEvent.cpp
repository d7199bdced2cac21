/*
 * Keeps the timer's iterator into the loop's deadline multimap, so moving or cancelling it erases
 * that entry directly. m_pending says whether the iterator is valid.
 */
#include "platform/event/CTimerEvent.h"

#include "platform/event/CEventLoop.h"

CTimerEvent::CTimerEvent(CEventLoop& loop, Callback callback) : m_loop(loop), m_callback(std::move(callback)) {}

CTimerEvent::~CTimerEvent() { Cancel(); }

void CTimerEvent::Schedule(int64_t delayMs) {
    uint64_t now = m_loop.Now();
    // A delay of 0 or less becomes now, so the timer is due at the next timer pass.
    ScheduleAt(delayMs > 0 ? now + static_cast<uint64_t>(delayMs) : now);
}

void CTimerEvent::ScheduleAt(uint64_t monotonicMs) {
    if (m_pending) {
        if (m_deadline == monotonicMs) return;
        m_loop.RemoveTimer(m_position);
    }
    m_deadline = monotonicMs;
    m_position = m_loop.AddTimer(monotonicMs, this);
    m_pending = true;
}

void CTimerEvent::Cancel() {
    if (!m_pending) return;
    m_loop.RemoveTimer(m_position);
    m_pending = false;
}

void CTimerEvent::Fire() { m_callback(); }
