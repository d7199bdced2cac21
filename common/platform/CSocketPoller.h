#pragma once
// Readiness of many sockets in one call that never waits. Registration persists between passes,
// so a pass costs in proportion to the sockets that are ready, not to all that are open: idle
// control clients cost nothing. Level-triggered: what a pass leaves unread is reported again.
#include <cstddef>
#include <vector>

class CSocketPoller {
public:
    struct Event {
        void* token;
        int events;   // SOCK_EV_READ, SOCK_EV_WRITE, SOCK_EV_CLOSE (PlatformSocket.h)
        bool failed;  // the socket has an error pending (read it with SocketPendingError)
    };

    CSocketPoller();
    ~CSocketPoller();
    CSocketPoller(const CSocketPoller&) = delete;
    CSocketPoller& operator=(const CSocketPoller&) = delete;

    bool IsValid() const { return m_fd >= 0; }
    // Readable while any watched socket is ready, so a main loop can wait on all of them at once.
    int GetDescriptor() const { return m_fd; }
    // Watches `fd` for input (and the peer's close); `token` comes back with its events.
    // Returns 0, or the Winsock number of the failure.
    int Add(int fd, void* token);
    // Adds or drops interest in writability (while output is queued).
    int SetWantWrite(int fd, void* token, bool want);
    void Remove(int fd);
    // One zero-time-out wait (interrupted calls are retried). Fills `out` and returns the count,
    // or -1 with *wsaError set.
    int Wait(std::vector<Event>& out, size_t maxEvents, int* wsaError);

private:
    int m_fd;
};
