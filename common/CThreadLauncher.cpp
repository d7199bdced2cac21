/*
 * Starts a detached thread running the given function and tracks, through a flag the new thread
 * sets first, whether it has begun. Start and the destructor both go through Release, which waits
 * for that flag before forgetting the thread.
 */
#include "CThreadLauncher.h"

#include <system_error>
#include <thread>

#include "PlatformTime.h"

CThreadLauncher::~CThreadLauncher() { Release(); }

void CThreadLauncher::Run(CThreadLauncher* self, ThreadFunction function, void* argument) {
    // The launcher may be gone as soon as the flag is set: touch nothing of it afterwards.
    self->m_started.store(true, std::memory_order_release);
    if (function) function(argument);
}

void CThreadLauncher::WaitStarted() {
    while (!m_started.load(std::memory_order_acquire)) Sleep(1);
}

bool CThreadLauncher::Start(ThreadFunction function, void* argument) {
    Release();
    m_started.store(false);
    try {
        std::thread t(&CThreadLauncher::Run, this, function, argument);
        t.detach();
    } catch (const std::system_error&) {
        return false;
    }
    m_hasThread = true;
    return true;
}

void CThreadLauncher::Release() {
    // Only a thread that Start actually created is waited for, so after a failed Start nothing
    // blocks.
    if (m_hasThread) WaitStarted();
    m_hasThread = false;
    m_started.store(false);
}
