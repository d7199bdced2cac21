#pragma once
// Driving a CEventLoop in tests: dispatch until a condition holds, and measure what an idle
// component costs the loop.
#include <chrono>
#include <cstdint>
#include <functional>

#include "WaitFor.h"
#include "platform/event/CEventLoop.h"
#include "platform/event/CTimerEvent.h"

// Runs the loop (waits of at most 20 ms, so a condition set by another thread or process is
// seen soon) until `done` holds; false only when a hung test reaches the deadline.
inline bool RunUntil(CEventLoop& loop, const std::function<bool()>& done,
                     std::chrono::milliseconds deadline = kTestDeadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return done();
        loop.RunOnce(20);
    }
}

// What `dispatches` rounds of an idle loop cost: each round is ended by a sentinel timer (25 ms)
// and nothing else should end a wait or change a registration meanwhile.
struct SIdleCost {
    uint64_t waits = 0;          // waits the loop made
    uint64_t sentinelFires = 0;  // rounds ended by the sentinel
    uint64_t emptyWaits = 0;     // waits that dispatched nothing
    uint64_t registrationChanges = 0;
};

inline SIdleCost MeasureIdleLoop(CEventLoop& loop, int dispatches) {
    SIdleCost cost;
    CTimerEvent sentinel(loop, [&cost] { ++cost.sentinelFires; });
    const uint64_t waitsBefore = loop.GetWaitCount();
    const uint64_t changesBefore = loop.GetRegistrationChanges();
    for (int i = 0; i < dispatches; ++i) {
        sentinel.Schedule(25);
        // Unbounded: only a timer, a ready socket or a waker ends this wait.
        if (!loop.RunOnce()) ++cost.emptyWaits;
        // A wait that dispatched something other than the sentinel leaves it pending: the round
        // is finished before the next one, so every round ends in one sentinel fire.
        while (sentinel.IsPending()) {
            if (!loop.RunOnce()) ++cost.emptyWaits;
        }
    }
    cost.waits = loop.GetWaitCount() - waitsBefore;
    cost.registrationChanges = loop.GetRegistrationChanges() - changesBefore;
    return cost;
}
