#include "time/CTimerManager.h"

#include <new>

#include "time/Clock.h"

void CTimerManager::CTimer::Start(int32_t count) {
    m_lastFired = MonotonicMsLocked();
    m_active = true;
    m_remaining = count < 0 ? 0u - static_cast<uint32_t>(count) : static_cast<uint32_t>(count);
}

void CTimerManager::CTimer::Stop() {
    m_active = false;
    m_remaining = 0;
}

void CTimerManager::CTimer::Release() {
    if (--m_refs > 0) return;
    if (m_manager) m_manager->Unlink(this);
    delete this;
}

CTimerManager::~CTimerManager() {
    while (m_head) {
        CTimer* t = m_head;
        Unlink(t);
        t->m_manager = nullptr;
    }
}

bool CTimerManager::CreateTimer(ITimer** timer, TimerCallback callback, void* userData) {
    if (!timer) return false;
    CTimer* t = new (std::nothrow) CTimer(this);
    *timer = t;
    if (!t) return true;
    t->m_callback = callback;
    t->m_userData = userData;
    t->m_next = m_head;
    if (m_head) m_head->m_prev = t;
    m_head = t;
    return true;
}

void CTimerManager::Unlink(CTimer* timer) {
    for (Cursor* c = m_cursors; c; c = c->nextCursor)
        if (c->position == timer) c->position = timer->m_next;
    if (timer->m_prev)
        timer->m_prev->m_next = timer->m_next;
    else if (m_head == timer)
        m_head = timer->m_next;
    if (timer->m_next) timer->m_next->m_prev = timer->m_prev;
    timer->m_prev = timer->m_next = nullptr;
}

size_t CTimerManager::GetTimerCount() const {
    size_t n = 0;
    for (CTimer* t = m_head; t; t = t->m_next) ++n;
    return n;
}

void CTimerManager::Tick() {
    int64_t now = MonotonicMsLocked();
    Cursor cursor{m_head, m_cursors};
    m_cursors = &cursor;
    while (CTimer* t = cursor.position) {
        // Step past the timer first: if the callback unlinks the next one, the cursor is
        // moved on for us; timers created meanwhile go to the head and wait for the next Tick.
        cursor.position = t->m_next;
        if (!t->m_active || now - t->m_lastFired < static_cast<int64_t>(t->m_interval)) continue;
        if (t->m_remaining != 0 && --t->m_remaining == 0) t->m_active = false;
        t->m_lastFired = now;
        ++t->m_refs;
        if (t->m_callback) t->m_callback(t, t->m_userData);
        t->Release();
    }
    // Cursors are registered and removed in stack order (a callback may Tick again).
    m_cursors = cursor.nextCursor;
}
