#pragma once
// Owns the polled timers of one main loop. Tick fires every due timer once, newest first,
// measured on the monotonic clock. Used from one thread only.
#include <cstddef>
#include <cstdint>

#include "time/ITimer.h"

class CTimerManager : public ITimerFactory {
public:
    CTimerManager() = default;
    CTimerManager(const CTimerManager&) = delete;
    CTimerManager& operator=(const CTimerManager&) = delete;
    // Timers still referenced are orphaned, not deleted: their holders' last Release frees them.
    ~CTimerManager() override;

    bool CreateTimer(ITimer** timer, TimerCallback callback, void* userData) override;
    void Tick();
    size_t GetTimerCount() const;

    class CTimer;

private:
    // A walk position that stays valid while timers are unlinked under it.
    struct Cursor {
        CTimer* position;
        Cursor* nextCursor;
    };
    void Unlink(CTimer* timer);

    CTimer* m_head = nullptr;
    Cursor* m_cursors = nullptr;
};

class CTimerManager::CTimer : public ITimer {
public:
    explicit CTimer(CTimerManager* manager) : m_manager(manager) {}

    void SetInterval(int32_t milliseconds) override { m_interval = milliseconds; }
    int32_t GetInterval() override { return m_interval; }
    void SetCallback(TimerCallback callback) override { m_callback = callback; }
    TimerCallback GetCallback() override { return m_callback; }
    void SetUserData(void* userData) override { m_userData = userData; }
    void* GetUserData() override { return m_userData; }
    void Start(int32_t count) override;
    void Stop() override;
    bool IsActive() override { return m_active; }
    void Release() override;

private:
    friend class CTimerManager;
    ~CTimer() override = default;

    bool m_active = false;
    uint32_t m_remaining = 0;
    int64_t m_lastFired = 0;
    int32_t m_interval = 0;
    TimerCallback m_callback = nullptr;
    void* m_userData = nullptr;
    long m_refs = 1;
    CTimerManager* m_manager;
    CTimer* m_prev = nullptr;
    CTimer* m_next = nullptr;
};
