/*
 * Runs a component's step from two loop events that share one callback: a deferred event for "now"
 * and a timer event for "later". After Wake or a positive ArmIn, at most one of the two is
 * pending, because Wake cancels the timer and ArmIn cancels the deferred step. Detached or
 * disabled, both do nothing.
 */
#include "time/CDueTimer.h"

#include "platform/event/CDeferEvent.h"
#include "platform/event/CEventLoop.h"
#include "platform/event/CTimerEvent.h"

CDueTimer::CDueTimer(std::function<void()> step) : m_step(std::move(step)) {}

CDueTimer::~CDueTimer() = default;

void CDueTimer::Attach(CEventLoop& loop) {
    // Drops the events of any earlier loop before new ones are made, so a second Attach leaves
    // nothing pending on the old loop.
    Detach();
    m_loop = &loop;
    m_timer = std::make_unique<CTimerEvent>(loop, [this] { m_step(); });
    m_soon = std::make_unique<CDeferEvent>(loop, [this] { m_step(); });
}

void CDueTimer::Detach() {
    m_timer.reset();
    m_soon.reset();
    m_loop = nullptr;
}

void CDueTimer::Enable(bool enabled) {
    m_enabled = enabled;
    if (enabled)
        Wake();
    else
        Cancel();
}

void CDueTimer::Wake() {
    if (!m_loop || !m_enabled) return;
    m_timer->Cancel();
    m_soon->Schedule();
}

void CDueTimer::ArmIn(int64_t delayMs) {
    // A step already asked for comes sooner than any time named now.
    if (!m_loop || !m_enabled || m_soon->IsPending()) return;
    // A negative delay only clears the timer; a pending deferred step has already returned above.
    if (delayMs < 0) {
        m_timer->Cancel();
        return;
    }
    if (delayMs == 0) {
        Wake();
        return;
    }
    m_soon->Cancel();
    m_timer->Schedule(delayMs);
}

void CDueTimer::Cancel() {
    if (!m_loop) return;
    m_timer->Cancel();
    m_soon->Cancel();
}

// Detached, the events are null, so the loop check must come first.
bool CDueTimer::IsPending() const { return m_loop && (m_timer->IsPending() || m_soon->IsPending()); }
