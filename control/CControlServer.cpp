#include "CControlServer.h"

#include "CLogger.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

CControlServer::CControlServer(CLogger* logger) : m_logger(logger) {}
CControlServer::~CControlServer() { Shutdown(); }

bool CControlServer::Start(const std::string& address, int port) {
    m_address = address;
    m_port = port;
    return Restart();
}

bool CControlServer::Restart() {
    Shutdown();
    ++m_listenAttempts;
    if (m_port <= 0 || m_port > 65535) {
        if (m_logger) m_logger->Log(LL_ERROR) << "Control server: refusing to listen on port " << m_port;
        return false;
    }
    std::string addr = m_address.empty() ? "127.0.0.1" : m_address;
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(m_port));
    if (addr == "*") {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) {
        if (m_logger) m_logger->Log(LL_ERROR) << "Control server: bad listen address " << addr;
        return false;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, SOMAXCONN) != 0) {
        if (m_logger)
            m_logger->Log(LL_ERROR) << "Failed to listen on " << addr << ":" << m_port << ", errno = " << errno;
        close(fd);
        return false;
    }
    m_listenFd = fd;
    if (m_logger) m_logger->Log(LL_INFO) << "Control server listens on " << addr << ":" << m_port;
    return true;
}

bool CControlServer::Poll() {
    if (m_listenFd < 0) return false;
    struct pollfd p {};
    p.fd = m_listenFd;
    p.events = POLLIN;
    if (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        // No protocol yet: accept and close, so a peer is not left hanging.
        int c = accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c >= 0) close(c);
    }
    return true;
}

void CControlServer::Shutdown() {
    if (m_listenFd >= 0) close(m_listenFd);
    m_listenFd = -1;
}
