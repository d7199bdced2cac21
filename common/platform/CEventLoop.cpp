#include "CEventLoop.h"

#include "PlatformProcess.h"

#include <algorithm>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// The eventfd other threads write. Shared by the loop and every waker handed out, so a decoder
// thread that outlives the loop writes to a descriptor that is still its own.
class CEventLoop::CWakeDescriptor {
public:
    CWakeDescriptor() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~CWakeDescriptor() {
        if (fd >= 0) close(fd);
    }
    void Signal() const {
        uint64_t one = 1;
        // A full counter (never in practice) still leaves the descriptor readable: nothing is lost.
        if (fd >= 0) (void)!write(fd, &one, sizeof(one));
    }
    void Drain() const {
        uint64_t value = 0;
        if (fd >= 0) (void)!read(fd, &value, sizeof(value));
    }
    const int fd;
};

CEventLoop::CEventLoop() : m_epoll(epoll_create1(EPOLL_CLOEXEC)), m_wake(std::make_shared<CWakeDescriptor>()) {
    if (m_epoll >= 0 && m_wake->fd >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = m_wake->fd;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake->fd, &ev);
    }
}

CEventLoop::~CEventLoop() {
    if (m_signalTarget) SetStopSignalWakeDescriptor(-1);
    if (m_epoll >= 0) close(m_epoll);
}

bool CEventLoop::IsValid() const { return m_epoll >= 0 && m_wake->fd >= 0; }

void CEventLoop::Wake() { m_wake->Signal(); }

std::function<void()> CEventLoop::GetWaker() const {
    std::shared_ptr<CWakeDescriptor> wake = m_wake;
    return [wake] { wake->Signal(); };
}

void CEventLoop::WakeOnStopSignal() {
    m_signalTarget = true;
    SetStopSignalWakeDescriptor(m_wake->fd);
}

bool CEventLoop::Wait(int64_t timeoutMs, const std::vector<int>& descriptors) {
    // Registration is renewed every pass: a descriptor closed since the last pass left the set
    // on its own, and one that reuses its number must be added again. Adding one that is still
    // there only reports EEXIST.
    for (int fd : descriptors) {
        if (fd < 0 || fd == m_wake->fd) continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
    }
    int timeout = static_cast<int>(std::clamp<int64_t>(timeoutMs, 0, kMaxWaitMs));
    epoll_event events[8];
    int n = epoll_wait(m_epoll, events, 8, timeout);
    ++m_waits;
    if (n < 0) return errno == EINTR;
    bool woken = false;
    for (int i = 0; i < n; ++i) {
        if (events[i].data.fd == m_wake->fd) m_wake->Drain();
        if (events[i].data.fd != m_wake->fd &&
            std::find(descriptors.begin(), descriptors.end(), events[i].data.fd) == descriptors.end()) {
            // Someone stopped serving this descriptor but it is still open: it must not keep
            // ending every wait.
            epoll_event ev{};
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, events[i].data.fd, &ev);
            continue;
        }
        woken = true;
    }
    return woken;
}
