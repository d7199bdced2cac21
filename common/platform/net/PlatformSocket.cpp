/*
 * Wraps TCP sockets as plain descriptors and reports failures as Winsock-style error numbers.
 * Every socket made here is non-blocking and close-on-exec. A failing call returns -1 with the
 * error in *wsaError; listen and connect also name the failing step. IPv4 addresses travel in host
 * byte order, and SocketPollOnce maps poll readiness onto the SOCK_EV_ flags.
 */
#include "platform/net/PlatformSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net/WsaErrors.h"

int SocketLastError() { return WsaLastError(); }

bool SocketIsOutOfDescriptors(int wsaError) { return wsaError == SOCK_ERR_MFILE || wsaError == -ENFILE; }

bool ParseIPv4Address(const std::string& text, uint32_t* hostOrder) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    *hostOrder = ntohl(a.s_addr);
    return true;
}

std::string FormatIPv4Address(uint32_t hostOrder) {
    in_addr a{};
    a.s_addr = htonl(hostOrder);
    char buf[INET_ADDRSTRLEN] = {0};
    if (!inet_ntop(AF_INET, &a, buf, sizeof buf)) return "";
    return buf;
}

int SocketListen(uint32_t hostOrderAddress, uint16_t port, int backlog, int* wsaError, const char** step) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        *wsaError = SocketLastError();
        *step = "socket";
        return -1;
    }
    int one = 1;
    // Lets a restarted listener bind a port whose old connections still linger in TIME_WAIT; a
    // failure here is ignored.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(hostOrderAddress);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        *wsaError = SocketLastError();
        *step = "bind";
        close(fd);
        return -1;
    }
    if (listen(fd, backlog) != 0) {
        *wsaError = SocketLastError();
        *step = "listen";
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t SocketLocalPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // Reads back the port the kernel chose, for example after binding port 0.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

int SocketAccept(int listenFd, uint32_t* peerAddress, uint16_t* peerPort, int* wsaError) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        *wsaError = SocketLastError();
        return -1;
    }
    *peerAddress = ntohl(sa.sin_addr.s_addr);
    *peerPort = ntohs(sa.sin_port);
    return fd;
}

long SocketSend(int fd, const char* data, size_t length, int* wsaError) {
    for (;;) {
        // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE. A partial count
        // is returned as is, while an interrupted call is retried.
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        *wsaError = SocketLastError();
        return -1;
    }
}

long SocketReceive(int fd, char* buffer, size_t length, int* wsaError) {
    for (;;) {
        ssize_t n = recv(fd, buffer, length, 0);
        // 0 means the peer has closed its side; a would-block result reaches the caller through
        // *wsaError.
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        *wsaError = SocketLastError();
        return -1;
    }
}

int SocketPendingError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return SocketLastError();
    // Reading SO_ERROR also clears it in the kernel, and it carries the outcome of a non-blocking
    // connect.
    return WsaErrorFromErrno(err);
}

int SocketSetSendBuffer(int fd, int bytes) {
    // Linux doubles the size asked for to allow for bookkeeping, so SocketGetSendBuffer can read
    // back twice the request.
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) != 0) return SocketLastError();
    return 0;
}

void SocketClose(int fd) {
    if (fd >= 0) close(fd);
}

uint64_t RaiseOpenFileLimit(uint64_t minimum) {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
    // Raises only the soft limit, and only up to the hard limit: asking for 8192 with soft 1024
    // and hard 4096 sets 4096. Reading the limit back makes a failed setrlimit report the limit
    // still in force.
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < minimum) {
        rlim_t want = minimum;
        if (rl.rlim_max != RLIM_INFINITY && want > rl.rlim_max) want = rl.rlim_max;
        rl.rlim_cur = want;
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
}

int SocketConnectTcp(const std::string& host, uint16_t port, int recvBuffer, int sendBuffer, int* wsaError,
                     const char** step, int* connectError) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // Only parses: a name here would block the caller's loop for as long as its lookup takes.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    // A success with an empty list is reported as host not found (11001).
    if (rc != 0 || list == nullptr) {
        *wsaError = rc != 0 ? WsaErrorFromGai(rc) : 11001;
        *step = "getaddrinfo";
        return -1;
    }
    // Only the first parsed address is used.
    int fd = socket(list->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        *wsaError = SocketLastError();
        *step = "socket";
        freeaddrinfo(list);
        return -1;
    }
    // The buffer sizes are set before connect because the receive buffer decides the window scale
    // offered in the handshake. Their failures are ignored.
    if (recvBuffer > 0) SocketSetRecvBuffer(fd, recvBuffer);
    if (sendBuffer > 0) SocketSetSendBuffer(fd, sendBuffer);
    *connectError = 0;
    int c;
    do {
        c = connect(fd, list->ai_addr, list->ai_addrlen);
    } while (c != 0 && errno == EINTR);
    // EINPROGRESS is the usual non-blocking outcome. The descriptor is returned even with another
    // error in *connectError, and the caller owns it either way.
    if (c != 0 && errno != EINPROGRESS) *connectError = SocketLastError();
    freeaddrinfo(list);
    return fd;
}

int SocketSetRecvBuffer(int fd, int bytes) {
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) return SocketLastError();
    return 0;
}

namespace {
int GetIntOption(int fd, int option) {
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, option, &value, &len) != 0) return 0;
    return value;
}
}  // namespace

int SocketGetSendBuffer(int fd) { return GetIntOption(fd, SO_SNDBUF); }

int SocketGetRecvBuffer(int fd) { return GetIntOption(fd, SO_RCVBUF); }

void SocketShutdown(int fd, bool both) {
    // Without `both`, only the sending side closes: the peer sees end of stream while its replies
    // can still be read.
    if (fd >= 0) shutdown(fd, both ? SHUT_RDWR : SHUT_WR);
}

int SocketPollOnce(int fd, int interest, bool* failed, int* wsaError) {
    pollfd p{};
    p.fd = fd;
    // Completion of a connect, success or failure, shows as POLLOUT or POLLERR, so only
    // writability is asked for.
    if (interest & SOCK_EV_CONNECT) {
        p.events = POLLOUT;
    } else {
        // POLLRDHUP reports the peer's half-close even when no data is pending.
        p.events = POLLIN | POLLRDHUP;
        if (interest & SOCK_EV_WRITE) p.events |= POLLOUT;
    }
    int n;
    do {
        n = poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        *wsaError = SocketLastError();
        return -1;
    }
    *failed = (p.revents & (POLLERR | POLLNVAL)) != 0;
    if (n == 0) return 0;
    if (p.revents & POLLNVAL) {
        *wsaError = 10038;  // WSAENOTSOCK
        return -1;
    }
    // A failed connect also reports SOCK_EV_CONNECT; the caller tells success from failure through
    // *failed or SocketPendingError.
    if (interest & SOCK_EV_CONNECT) return (p.revents & (POLLOUT | POLLERR | POLLHUP)) ? SOCK_EV_CONNECT : 0;
    int events = 0;
    if (p.revents & POLLIN) events |= SOCK_EV_READ;
    if (p.revents & POLLOUT) events |= SOCK_EV_WRITE;
    // An error or hang-up reports SOCK_EV_CLOSE, possibly together with SOCK_EV_READ for data
    // still buffered.
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) events |= SOCK_EV_CLOSE;
    return events;
}
