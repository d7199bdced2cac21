#pragma once
// A polled interval timer, fired from the main loop by its manager's Tick.
#include <cstdint>

class ITimer;
// Called with the timer and its user data; the result is ignored.
typedef int (*TimerCallback)(ITimer* timer, void* userData);

class ITimer {
public:
    virtual void SetInterval(int32_t milliseconds) = 0;
    virtual int32_t GetInterval() = 0;
    virtual void SetCallback(TimerCallback callback) = 0;
    virtual TimerCallback GetCallback() = 0;
    virtual void SetUserData(void* userData) = 0;
    virtual void* GetUserData() = 0;
    // Starts counting from now; fires `count` times (its absolute value), 0 = for ever.
    virtual void Start(int32_t count) = 0;
    virtual void Stop() = 0;
    virtual bool IsActive() = 0;
    // Drops one reference; the last one deletes the timer.
    virtual void Release() = 0;

protected:
    virtual ~ITimer() = default;
};

class ITimerFactory {
public:
    // A new inactive timer with one reference; false when `timer` is null.
    virtual bool CreateTimer(ITimer** timer, TimerCallback callback, void* userData) = 0;

protected:
    virtual ~ITimerFactory() = default;
};
