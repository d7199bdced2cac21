#pragma once
// TCP sockets for the control server and the clients: non-blocking, close-on-exec descriptors
// whose readiness the event loop reports (SocketPollOnce only looks, without waiting, for a
// client driven without a loop), and Winsock-style event bits and error numbers so that callers
// and their log lines read the same on every platform.
#include <cstddef>
#include <cstdint>
#include <string>

// Network event bits, numbered as Winsock numbers them.
enum : int {
    SOCK_EV_READ = 0x01,
    SOCK_EV_WRITE = 0x02,
    SOCK_EV_ACCEPT = 0x08,
    SOCK_EV_CONNECT = 0x10,
    SOCK_EV_CLOSE = 0x20,
};

// Winsock error numbers that callers test for.
enum : int {
    SOCK_ERR_INTR = 10004,
    SOCK_ERR_WOULDBLOCK = 10035,
    SOCK_ERR_INPROGRESS = 10036,
    SOCK_ERR_CONNABORTED = 10053,
    SOCK_ERR_CONNRESET = 10054,
    SOCK_ERR_MFILE = 10024,
    SOCK_ERR_NOBUFS = 10055,
    SOCK_ERR_CONNREFUSED = 10061,
};

// The Winsock number of the calling thread's last socket failure (names: WsaErrorName).
int SocketLastError();
// True for the error numbers that mean "the process or system is out of descriptors".
bool SocketIsOutOfDescriptors(int wsaError);

// IPv4 address text to a host-order address; false for anything that is not a dotted quad.
bool ParseIPv4Address(const std::string& text, uint32_t* hostOrder);
std::string FormatIPv4Address(uint32_t hostOrder);

// A listening socket on the host-order address and port (SO_REUSEADDR, so a restart does not wait
// for TIME_WAIT). Returns the descriptor, or -1 with *wsaError set and *step naming what failed
// ("socket", "bind" or "listen").
int SocketListen(uint32_t hostOrderAddress, uint16_t port, int backlog, int* wsaError, const char** step);
// The port a socket is bound to (0 on failure).
uint16_t SocketLocalPort(int fd);
// Takes one waiting connection: the new descriptor, or -1 with *wsaError set.
int SocketAccept(int listenFd, uint32_t* peerAddress, uint16_t* peerPort, int* wsaError);
// send() that never raises SIGPIPE: bytes taken, or -1 with *wsaError set.
long SocketSend(int fd, const char* data, size_t length, int* wsaError);
// recv(): bytes read, 0 at the peer's orderly close, or -1 with *wsaError set.
long SocketReceive(int fd, char* buffer, size_t length, int* wsaError);
// SO_ERROR as a Winsock number (reading it clears it).
int SocketPendingError(int fd);
// SO_SNDBUF; 0 on success, otherwise the Winsock number.
int SocketSetSendBuffer(int fd, int bytes);
void SocketClose(int fd);

// Starts a non-blocking connect to `host`, a numeric IPv4 or IPv6 address (names are looked up
// beforehand, off the caller's thread, by CHostResolver), and `port`; nothing here waits.
// Receive and send buffer sizes are applied first when not 0. Returns the descriptor, or -1
// with *wsaError set and *step naming what failed ("getaddrinfo" for text that is no address,
// or "socket"). A connect() that fails at once leaves the descriptor open with its Winsock
// number in *connectError, so the caller reports it from its next poll like any other outcome.
int SocketConnectTcp(const std::string& host, uint16_t port, int recvBuffer, int sendBuffer, int* wsaError,
                     const char** step, int* connectError);
// SO_RCVBUF; 0 on success, otherwise the Winsock number.
int SocketSetRecvBuffer(int fd, int bytes);
// The kernel's SO_SNDBUF / SO_RCVBUF of an open socket (0 when it cannot be read).
int SocketGetSendBuffer(int fd);
int SocketGetRecvBuffer(int fd);
// shutdown() of the send side, or of both sides.
void SocketShutdown(int fd, bool both);

// One poll() of one socket with a zero time-out. `interest` is SOCK_EV_CONNECT while a connect
// runs (readiness to write ends it, as does an error or hang-up), otherwise SOCK_EV_READ with
// SOCK_EV_WRITE added while output waits. Returns the SOCK_EV_* bits that are ready (a peer's
// close or an error is SOCK_EV_CLOSE, with *failed set for an error), or -1 with *wsaError set.
int SocketPollOnce(int fd, int interest, bool* failed, int* wsaError);

// Raises the soft limit of open descriptors to at least `minimum` (capped by the hard limit).
// Returns the soft limit now in force.
uint64_t RaiseOpenFileLimit(uint64_t minimum);
