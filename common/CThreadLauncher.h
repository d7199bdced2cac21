#pragma once
// Starts a detached worker thread and makes sure it has really begun running before the
// launcher lets go of it. It never waits for the thread to end: owners stop their threads
// through their own flags.
#include <condition_variable>
#include <mutex>

class CThreadLauncher {
public:
    typedef int (*ThreadFunction)(void* argument);

    CThreadLauncher() = default;
    CThreadLauncher(const CThreadLauncher&) = delete;
    CThreadLauncher& operator=(const CThreadLauncher&) = delete;
    ~CThreadLauncher();

    // Waits until a previous thread has started, then starts `function(argument)` on a new
    // thread. False when the thread cannot be created (nothing is then waited for).
    bool Start(ThreadFunction function, void* argument);
    // Waits until the thread has started and forgets it.
    void Release();
    bool HasThread() const { return m_hasThread; }

private:
    static void Run(CThreadLauncher* self, ThreadFunction function, void* argument);
    void WaitStarted();

    std::mutex m_lock;
    std::condition_variable m_startedChanged;
    bool m_started = false;
    bool m_hasThread = false;
};
