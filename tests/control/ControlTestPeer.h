#pragma once
// A plain blocking-with-time-out loopback peer for the control server tests, and a helper that
// drives a server's Poll until a condition holds.
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include "../support/WaitFor.h"

class TestPeer {
public:
    TestPeer() = default;
    ~TestPeer() { Close(); }
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    // A receive buffer (bytes > 0) is set before connecting, so the advertised window follows it.
    bool Connect(uint16_t port, int receiveBuffer = 0) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) SetReceiveBuffer(receiveBuffer);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    bool Send(const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = send(m_fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    // Sends without waiting; returns the bytes the socket took.
    size_t SendSome(const std::string& data) {
        ssize_t n = send(m_fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    // Whatever has arrived, without waiting. Sets closed when the server closed the connection.
    std::string Drain() {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) closed = true;
            break;
        }
        received += out;
        return out;
    }
    // Received messages so far, split at NUL (the partial tail stays in `received`).
    bool NextMessage(std::string* message) {
        size_t nul = received.find('\0');
        if (nul == std::string::npos) return false;
        *message = received.substr(0, nul);
        received.erase(0, nul + 1);
        return true;
    }
    void Close() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }
    // Closes with a reset instead of an orderly close.
    void Reset() {
        linger l{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close();
    }
    void SetReceiveBuffer(int bytes) { setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }
    int Fd() const { return m_fd; }

    std::string received;
    bool closed = false;

private:
    int m_fd = -1;
};

// Calls `step` (which polls the server) until `done` holds. A short `ms` is for a check that
// something does NOT happen; a wait for something that should leaves the generous default.
inline bool PollUntil(const std::function<void()>& step, const std::function<bool()>& done,
                      int ms = static_cast<int>(kTestDeadline.count())) {
    return WaitFor([&] {
        step();
        return done();
    }, std::chrono::milliseconds(ms));
}
