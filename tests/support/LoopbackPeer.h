#pragma once
// The remote side of a TCP connection on the loopback, played by the test with plain sockets:
// a listener for tests of our clients (LoopbackListener, then LoopbackPeer on the accepted
// descriptor), or a client for tests of our servers (LoopbackPeer::Connect).
//
// A peer reads in two ways. ReadSome and NextMessage block with a time-out, for a client that
// runs on a thread of its own or is polled in between. Drain and TakeMessage never block, for a
// server that the test polls on its own thread (PollUntil).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "WaitFor.h"

class LoopbackListener {
public:
    // A receive buffer above 0 is inherited by every accepted connection, so the window the
    // client sees is small from the start.
    explicit LoopbackListener(int receiveBuffer = 0) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(m_fd, 16);
        socklen_t len = sizeof sa;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
        m_port = ntohs(sa.sin_port);
    }
    ~LoopbackListener() { close(m_fd); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    int Port() const { return m_port; }
    // The next connection within `ms`, or -1.
    int Accept(int ms = static_cast<int>(kTestDeadline.count())) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return -1;
        return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// One end of a connection: an accepted descriptor handed in, or a connection of its own.
class LoopbackPeer {
public:
    explicit LoopbackPeer(int fd = -1) : m_fd(fd) {}
    ~LoopbackPeer() { Close(); }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;
    void Adopt(int fd) {
        Close();
        m_fd = fd;
    }
    // Connects to 127.0.0.1:port. A receive buffer (bytes > 0) is set before connecting, so the
    // advertised window follows it.
    bool Connect(uint16_t port, int receiveBuffer = 0) {
        Adopt(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (receiveBuffer > 0) SetReceiveBuffer(receiveBuffer);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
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
    // Reads what arrives within `ms` (returns at the first data); false at end of stream.
    bool ReadSome(int ms) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return true;
        char buf[65536];
        ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0) {
            closed = true;
            return false;
        }
        received.append(buf, static_cast<size_t>(n));
        return true;
    }
    // Whatever has arrived, without waiting (also kept in `received`). Sets `closed` when the
    // other side closed the connection.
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
    // The first NUL-ended message of what has arrived, without waiting (a partial tail stays in
    // `received`).
    bool TakeMessage(std::string* message) {
        size_t nul = received.find('\0');
        if (nul == std::string::npos) return false;
        *message = received.substr(0, nul);
        received.erase(0, nul + 1);
        return true;
    }
    // The next NUL-ended message within `ms` (a short `ms` only polls; the default waits).
    bool NextMessage(std::string* message, int ms = static_cast<int>(kTestDeadline.count())) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (received.find('\0') == std::string::npos) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || closed || !ReadSome(static_cast<int>(left.count()))) {
                if (received.find('\0') == std::string::npos) return false;
            }
        }
        return TakeMessage(message);
    }
    void Close() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }
    // Ends the connection with a reset instead of an orderly close.
    void Reset() {
        linger l{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close();
    }
    void SetReceiveBuffer(int bytes) { setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

    std::string received;
    bool closed = false;  // the other side ended the connection

private:
    int m_fd = -1;
};

// Calls `step` (which polls the object under test) until `done` holds; true when it held. A
// short `ms` is for a check that something does NOT happen; a wait for something that should
// leaves the generous default.
inline bool PollUntil(const std::function<void()>& step, const std::function<bool()>& done,
                      int ms = static_cast<int>(kTestDeadline.count())) {
    return WaitFor(
        [&] {
            step();
            return done();
        },
        std::chrono::milliseconds(ms));
}
