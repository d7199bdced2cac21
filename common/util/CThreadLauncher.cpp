#include "util/CThreadLauncher.h"

#include <system_error>
#include <thread>

CThreadLauncher::~CThreadLauncher() { Release(); }

void CThreadLauncher::Run(CThreadLauncher* self, std::function<void()> function) {
    {
        // Notified under the lock: the waiter cannot return, and the launcher cannot go, before
        // the lock is released here; nothing of it is touched afterwards.
        std::lock_guard<std::mutex> lock(self->m_lock);
        self->m_started = true;
        self->m_startedChanged.notify_all();
    }
    if (function) function();
}

void CThreadLauncher::WaitStarted() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_startedChanged.wait(lock, [this] { return m_started; });
}

bool CThreadLauncher::Start(std::function<void()> function) {
    Release();
    try {
        std::thread t(&CThreadLauncher::Run, this, std::move(function));
        t.detach();
    } catch (const std::system_error&) {
        return false;
    }
    m_hasThread = true;
    return true;
}

void CThreadLauncher::Release() {
    if (m_hasThread) WaitStarted();
    m_hasThread = false;
    std::lock_guard<std::mutex> lock(m_lock);
    m_started = false;
}
