#pragma once
// A clock source that tests move by hand; installed for the lifetime of the object.
#include <atomic>

#include "time/Clock.h"

class FakeClock : public IClockSource {
public:
    explicit FakeClock(int64_t monotonicMs = 1000, int64_t systemMs = 1700000000000)
        : m_mono(monotonicMs), m_system(systemMs) {
        SetClockSource(this);
    }
    ~FakeClock() override { SetClockSource(nullptr); }
    int64_t MonotonicMs() override { return m_mono.load(); }
    int64_t SystemMs() override { return m_system.load(); }
    int64_t SuspendedMs() override { return m_suspended.load(); }
    // Moves both clocks, as real time passing does.
    void Advance(int64_t ms) {
        m_mono += ms;
        m_system += ms;
    }
    // Steps only the wall clock, as an operator or NTP does.
    void StepSystem(int64_t ms) { m_system += ms; }
    void SetSystem(int64_t ms) { m_system = ms; }
    // The machine sleeps: the wall clock runs on, the monotonic clock stands still.
    void Suspend(int64_t ms) {
        m_system += ms;
        m_suspended += ms;
    }
    void SetMonotonic(int64_t ms) { m_mono = ms; }

private:
    std::atomic<int64_t> m_mono;
    std::atomic<int64_t> m_system;
    std::atomic<int64_t> m_suspended{0};
};
