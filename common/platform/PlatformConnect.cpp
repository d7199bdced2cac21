/*
 * Resolves a host to one IPv4 address in host byte order and starts a non-blocking TCP connect to
 * it, reporting failures as Winsock-style numbers.
 */
#include "PlatformConnect.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "PlatformSocket.h"
#include "WsaErrors.h"

namespace {
// Every resolver failure is reported as this host-not-found number, whatever getaddrinfo returned.
const int kHostNotFound = 11001;
}

bool ResolveIPv4Address(const std::string& host, uint32_t* hostOrder, int* wsaError) {
    // Dotted quads return without a lookup; any other name blocks the caller inside getaddrinfo.
    if (ParseIPv4Address(host, hostOrder)) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        if (found) freeaddrinfo(found);
        *wsaError = kHostNotFound;
        return false;
    }
    *hostOrder = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(found);
    return true;
}

int SocketConnectStart(uint32_t hostOrderAddress, uint16_t port, int* wsaError) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        *wsaError = SocketLastError();
        return -1;
    }
    // Control messages are small and answered at once; do not hold them back.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(hostOrderAddress);
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        *wsaError = 0;
        return fd;
    }
    // On a non-blocking socket this is the usual case: the socket is returned with
    // SOCK_ERR_WOULDBLOCK, and the connect completes later when the socket becomes writable.
    if (errno == EINPROGRESS) {
        *wsaError = SOCK_ERR_WOULDBLOCK;
        return fd;
    }
    *wsaError = SocketLastError();
    close(fd);
    return -1;
}
