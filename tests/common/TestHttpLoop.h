#pragma once
// The loop and HTTP driver that tests run their sessions' requests on, and the wait that drives it.
#include <chrono>
#include <functional>

#include "../support/WaitFor.h"
#include "http/CHttpDriver.h"
#include "platform/event/CEventLoop.h"
#include "time/Clock.h"

namespace testutil {

// A loop and its HTTP driver, as a service's main loop has them: the loop's timers run by the
// process's clock, so a test that moves a FakeClock moves the requests' re-issues and time-outs.
struct HttpLoop {
    HttpLoop() {
        loop.SetClock(+[] { return static_cast<uint64_t>(MonotonicMsLocked()); });
    }
    CEventLoop loop;
    CHttpDriver driver{loop};
};

// The loop the sessions of a test run on unless the test makes its own (or uses an
// application's): one per test process, like one per service.
inline HttpLoop& TestHttp() {
    static HttpLoop http;
    return http;
}

// Runs the driver's loop until `done` holds; the deadline only ends a hung test. Each wait ends
// at the loop's next event, or after a short while for conditions no event announces (and for a
// FakeClock the test moved).
inline bool PumpUntil(CHttpDriver& driver, const std::function<bool()>& done,
                      std::chrono::milliseconds deadline = kTestDeadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        driver.GetLoop().RunOnce(20);
    }
    return true;
}

inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline = kTestDeadline) {
    return PumpUntil(TestHttp().driver, done, deadline);
}

}  // namespace testutil
