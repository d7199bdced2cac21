#pragma once
// A manual-reset event: stays set until reset, wakes every waiter.
#include <condition_variable>
#include <cstdint>
#include <mutex>

class CManualEvent {
public:
    void Set();
    void Reset();
    // True when the event is set, waiting up to the given milliseconds for it.
    bool Wait(uint32_t milliseconds);

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_set = false;
};
