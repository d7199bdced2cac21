/*
 * Wraps one epoll set keyed by caller tokens. Add registers input and peer-close interest,
 * SetWantWrite rewrites the interest mask, and Wait collects ready events without blocking and
 * turns the epoll flags into SOCK_EV bits.
 */
#include "CSocketPoller.h"

#include "PlatformSocket.h"

#include <cerrno>
#include <sys/epoll.h>
#include <unistd.h>

CSocketPoller::CSocketPoller() : m_fd(epoll_create1(EPOLL_CLOEXEC)) {}

CSocketPoller::~CSocketPoller() {
    if (m_fd >= 0) close(m_fd);
}

int CSocketPoller::Add(int fd, void* token) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.ptr = token;
    return epoll_ctl(m_fd, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : SocketLastError();
}

int CSocketPoller::SetWantWrite(int fd, void* token, bool want) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    // EPOLL_CTL_MOD replaces both the mask and the token, so input interest is stated again each
    // time and the token passed becomes the one reported.
    if (want) ev.events |= EPOLLOUT;
    ev.data.ptr = token;
    return epoll_ctl(m_fd, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : SocketLastError();
}

void CSocketPoller::Remove(int fd) {
    epoll_event ev{};
    epoll_ctl(m_fd, EPOLL_CTL_DEL, fd, &ev);
}

int CSocketPoller::Wait(std::vector<Event>& out, size_t maxEvents, int* wsaError) {
    thread_local std::vector<epoll_event> buffer;
    out.clear();
    // epoll_wait rejects a maxevents of 0, so the count is raised to 1.
    if (maxEvents == 0) maxEvents = 1;
    buffer.resize(maxEvents);
    epoll_event* evs = buffer.data();
    int n;
    do {
        n = epoll_wait(m_fd, evs, static_cast<int>(maxEvents), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        *wsaError = SocketLastError();
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        uint32_t r = evs[i].events;
        Event e{evs[i].data.ptr, 0, (r & EPOLLERR) != 0};
        if (r & EPOLLIN) e.events |= SOCK_EV_READ;
        if (r & EPOLLOUT) e.events |= SOCK_EV_WRITE;
        // An error or hang-up is also reported as close, so the owner sees the end even when there
        // is no input to read.
        if (r & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) e.events |= SOCK_EV_CLOSE;
        out.push_back(e);
    }
    return n;
}
