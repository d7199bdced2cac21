#pragma once
// Starts a detached worker thread and makes sure it has really begun running before the
// launcher lets go of it. It never waits for the thread to end: owners stop their threads
// through their own flags.
#include <condition_variable>
#include <functional>
#include <mutex>

class CThreadLauncher {
public:
    CThreadLauncher() = default;
    CThreadLauncher(const CThreadLauncher&) = delete;
    CThreadLauncher& operator=(const CThreadLauncher&) = delete;
    ~CThreadLauncher();

    // Waits until a previous thread has started, then runs `function` on a new thread (an empty
    // one only starts the thread). False when the thread cannot be created (nothing is then
    // waited for).
    bool Start(std::function<void()> function);
    // Waits until the thread has started and forgets it.
    void Release();
    bool HasThread() const { return m_hasThread; }

private:
    static void Run(CThreadLauncher* self, std::function<void()> function);
    void WaitStarted();

    std::mutex m_lock;
    std::condition_variable m_startedChanged;
    bool m_started = false;
    bool m_hasThread = false;
};
