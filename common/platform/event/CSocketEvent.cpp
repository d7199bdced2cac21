/*
 * Tracks which of read and write a descriptor waits for, and tells the loop in epoll flags only
 * when that changes. Open, Release and destruction all cancel first, so the loop never keeps a
 * stale descriptor.
 */
#include "platform/event/CSocketEvent.h"

#include <sys/epoll.h>

#include "platform/event/CEventLoop.h"

namespace {
uint32_t ToEpoll(unsigned flags) {
    uint32_t events = 0;
    // Read interest also asks for peer half-close (EPOLLRDHUP), which the loop reports as kHangup.
    if (flags & CSocketEvent::kRead) events |= EPOLLIN | EPOLLRDHUP;
    if (flags & CSocketEvent::kWrite) events |= EPOLLOUT;
    return events;
}
}  // namespace

CSocketEvent::CSocketEvent(CEventLoop& loop, Callback callback, int fd)
    : m_loop(loop), m_callback(std::move(callback)), m_fd(fd) {}

CSocketEvent::~CSocketEvent() { Cancel(); }

void CSocketEvent::Open(int fd) {
    Cancel();
    m_fd = fd;
}

int CSocketEvent::Release() {
    Cancel();
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

bool CSocketEvent::Schedule(unsigned flags) {
    flags &= kRead | kWrite;
    if (flags == m_scheduled) return true;
    if (m_fd < 0) {
        m_scheduled = 0;
        return flags == 0;
    }
    bool ok = m_loop.SetSocketInterest(this, m_fd, ToEpoll(m_scheduled), ToEpoll(flags));
    // On failure the event counts as waiting for nothing, and readiness already collected for it
    // in this dispatch is dropped.
    m_scheduled = ok ? flags : 0;
    if (!ok) m_loop.ForgetReady(this);
    return ok;
}
