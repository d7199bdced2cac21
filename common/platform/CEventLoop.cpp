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

CEventLoop::CEventLoop(int64_t maxWaitMs)
    : m_maxWaitMs(maxWaitMs), m_epoll(epoll_create1(EPOLL_CLOEXEC)), m_wake(std::make_shared<CWakeDescriptor>()) {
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
    std::vector<SWatch> watches(descriptors.size());
    for (size_t i = 0; i < descriptors.size(); ++i) watches[i].fd = descriptors[i];
    return Wait(timeoutMs, watches);
}

void CEventLoop::Watch(int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    // Registration is renewed every pass: a descriptor closed since the last pass left the set
    // on its own, and one that reuses its number must be added again. Adding one that is still
    // there only reports EEXIST; its interest is then changed when it differs.
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) == 0) {
        m_interest[fd] = events;
        return;
    }
    if (errno != EEXIST) return;
    auto known = m_interest.find(fd);
    if (known != m_interest.end() && known->second == events) return;
    if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev) == 0) m_interest[fd] = events;
}

bool CEventLoop::Wait(int64_t timeoutMs, std::vector<SWatch>& watches) {
    for (SWatch& watch : watches) {
        watch.ready = false;
        if (watch.fd < 0 || watch.fd == m_wake->fd) continue;
        uint32_t events = (watch.read ? EPOLLIN : 0u) | (watch.write ? EPOLLOUT : 0u);
        if (events != 0) Watch(watch.fd, events);
    }
    int timeout = static_cast<int>(std::clamp<int64_t>(timeoutMs, 0, m_maxWaitMs));
    epoll_event events[8];
    int n = epoll_wait(m_epoll, events, 8, timeout);
    ++m_waits;
    if (n < 0) return errno == EINTR;
    bool woken = false;
    for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == m_wake->fd) {
            m_wake->Drain();
            woken = true;
            continue;
        }
        auto served = std::find_if(watches.begin(), watches.end(),
                                   [fd](const SWatch& w) { return w.fd == fd && (w.read || w.write); });
        if (served == watches.end()) {
            // Someone stopped serving this descriptor but it is still open: it must not keep
            // ending every wait.
            epoll_event ev{};
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, &ev);
            m_interest.erase(fd);
            continue;
        }
        served->ready = true;
        woken = true;
    }
    return woken;
}
