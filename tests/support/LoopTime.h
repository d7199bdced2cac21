#pragma once
// Runs a service's loop in loop time: the process's clocks (which every part reads for "now",
// and which the loop's timers run by) are the real clocks plus a warp. Whenever the loop has
// nothing to do but wait for its next timer, and no HTTP transfer is under way, the warp jumps
// to that timer instead of waiting for it. Real input and output (transfers, sockets, decoder
// threads) still take real time, so the service meets its peers as it would; what waits for a
// timer costs nothing. A part that has work but no timer for it is then found out: loop time
// runs on to the next unrelated timer, and its work comes late by the loop's own clock.
//
// Installed for the object's life (one per test); the loop must run by the process clock
// (an application's loop does).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "WaitFor.h"
#include "http/CHttpDriver.h"
#include "platform/event/CEventLoop.h"
#include "platform/system/PlatformTime.h"
#include "time/Clock.h"

class CLoopTime : public IClockSource {
public:
    // `driver`: the loop's HTTP driver, whose transfers hold loop time back; `systemMs`: the wall
    // clock's reading now (Unix ms).
    CLoopTime(CEventLoop& loop, CHttpDriver* driver, int64_t systemMs)
        : m_loop(loop), m_driver(driver), m_realStart(static_cast<int64_t>(GetMonotonicMs())), m_systemStart(systemMs) {
        SetClockSource(this);
    }
    ~CLoopTime() override { SetClockSource(nullptr); }
    CLoopTime(const CLoopTime&) = delete;
    CLoopTime& operator=(const CLoopTime&) = delete;

    int64_t MonotonicMs() override { return Real() + m_warp; }
    int64_t SystemMs() override { return m_systemStart + (Real() - m_realStart) + m_warp + m_systemStep; }

    // Loop time now, in ms since this object was made.
    int64_t Elapsed() { return MonotonicMs() - m_realStart; }
    // Moves loop time on at once (a peer that answers late: the reply is held, time goes by).
    void Jump(int64_t ms) { m_warp += ms; }
    // Sets the wall clock `ms` on (or back), as an operator or a time service does; the
    // monotonic clock runs on undisturbed.
    void StepSystem(int64_t ms) { m_systemStep += ms; }
    // How far loop time has jumped ahead of real time in all (Jump and the waits it skipped).
    int64_t Warp() const { return m_warp.load(); }
    // What must have caught up with a jump before the loop's timers run at the new time: a
    // thread of its own that stamps the time it last ran (the sound device's callback) would
    // otherwise look as if it had stalled for the whole jump.
    void SetSettle(std::function<bool()> settled) { m_settled = std::move(settled); }

    // Dispatches until `done` holds, or until `limitMs` of loop time (since this object was made)
    // have passed. False at the limit, or when the test hangs in real time.
    bool RunUntil(const std::function<bool()>& done, int64_t limitMs,
                  std::chrono::milliseconds deadline = kTestDeadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            if (done()) return true;
            if (Elapsed() >= limitMs || std::chrono::steady_clock::now() >= end) return done();
            if (m_loop.RunOnce(0)) continue;
            if (m_driver && m_driver->GetTransferCount() > 0) {
                // A transfer takes real time; its end wakes the loop.
                m_loop.RunOnce(20);
                continue;
            }
            uint64_t next = 0;
            const uint64_t limit = static_cast<uint64_t>(m_realStart + limitMs);
            const uint64_t target = m_loop.GetNextDeadline(next) && next < limit ? next : limit;
            const uint64_t now = static_cast<uint64_t>(MonotonicMs());
            if (target > now) {
                // Another thread (a decoder) may still be about to report: a short real wait
                // lets its news come before loop time leaves it behind.
                if (m_loop.RunOnce(2)) continue;
                const uint64_t after = static_cast<uint64_t>(MonotonicMs());
                if (target > after) Jump(static_cast<int64_t>(target - after));
                if (m_settled) WaitFor(m_settled);
            }
        }
    }
    // Runs until `limitMs` of loop time have passed.
    void RunTo(int64_t limitMs) {
        RunUntil([] { return false; }, limitMs);
    }

private:
    static int64_t Real() { return static_cast<int64_t>(GetMonotonicMs()); }

    CEventLoop& m_loop;
    CHttpDriver* m_driver;
    const int64_t m_realStart;
    const int64_t m_systemStart;
    std::atomic<int64_t> m_warp{0};
    std::atomic<int64_t> m_systemStep{0};
    std::function<bool()> m_settled;
};
