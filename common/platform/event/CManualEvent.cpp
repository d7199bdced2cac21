/*
 * One flag guarded by a mutex. Set notifies every waiter after unlocking. Wait's predicate returns
 * at once when the flag is already set and ignores spurious wake-ups.
 */
#include "platform/event/CManualEvent.h"

#include <chrono>

void CManualEvent::Set() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_set = true;
    }
    m_changed.notify_all();
}

void CManualEvent::Reset() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_set = false;
}

bool CManualEvent::Wait(uint32_t milliseconds) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return m_set; });
}
