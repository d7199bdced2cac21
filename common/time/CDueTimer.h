#pragma once
// When a component that steps itself next has work: a timer on its loop that runs the step at
// the time the component names, and at the end of the current dispatch when something changed
// its state (a request of its own ended, a caller handed it work). The component arms it again
// at the end of every step from its own state, so nothing else has to wake it.
//
// Without a loop (a component stepped by hand, as unit tests do) it does nothing.
// Loop thread only.
#include <cstdint>
#include <functional>
#include <memory>

class CDeferEvent;
class CEventLoop;
class CTimerEvent;

class CDueTimer {
public:
    explicit CDueTimer(std::function<void()> step);
    ~CDueTimer();
    CDueTimer(const CDueTimer&) = delete;
    CDueTimer& operator=(const CDueTimer&) = delete;

    void Attach(CEventLoop& loop);
    // Cancels what is pending and forgets the loop.
    void Detach();
    bool IsAttached() const { return m_loop != nullptr; }
    CEventLoop* GetLoop() const { return m_loop; }

    // The step runs at the end of this dispatch (or of the next one): a state machine with another
    // step to take now takes it without a wait, and the loop's descriptors still get their turn.
    void Wake();
    // The step runs `delayMs` from now by the loop's clock: 0 is Wake, and a negative delay
    // means nothing is timed (only a Wake runs it then). A Wake still pending (one asked for
    // during the step that arms) is kept: it comes sooner.
    void ArmIn(int64_t delayMs);
    void Cancel();
    bool IsPending() const;
    // Off, the step is neither run nor armed (the component waits for its owner's word);
    // turned on, it runs at once. On at first.
    void Enable(bool enabled);
    bool IsEnabled() const { return m_enabled; }

private:
    std::function<void()> m_step;
    CEventLoop* m_loop = nullptr;
    bool m_enabled = true;
    std::unique_ptr<CTimerEvent> m_timer;
    std::unique_ptr<CDeferEvent> m_soon;
};
