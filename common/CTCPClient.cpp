/*
 * Drives one non-blocking TCP connection from the owner's polling loop. Connect opens the socket
 * and Send writes directly or queues. Close(false) shuts the send side, possibly after the queue
 * drains, and Close(true) ends the connection at once. Poll checks readiness once, completes the
 * connect, drains the queue, reads and reports failures. Send and Connect only store failures in
 * m_lastError, m_lastErrorCode and m_failurePending, and ReportFailure later turns them into
 * exactly one end callback, guarded by m_finished. Every path that calls the owner rechecks
 * m_alive and m_generation afterwards, because the owner may destroy or reconnect the client
 * inside the callback.
 */
#include "CTCPClient.h"

#include <cstring>

#include "PlatformSocket.h"
#include "WsaErrors.h"

namespace {
std::string CodeText(int wsaError) { return std::to_string(wsaError) + " (" + WsaErrorName(wsaError) + ")"; }

// Failures that mean the peer is gone rather than that this side failed.
bool IsPeerGone(int wsaError) {
    return wsaError == SOCK_ERR_CONNRESET || wsaError == SOCK_ERR_CONNABORTED || wsaError == 10058;
}
}  // namespace

CTCPClient::CTCPClient(IClientCallback* callback) : m_callback(callback) { m_buffer[0] = 0; }

CTCPClient::~CTCPClient() { CloseSocket(); }

void CTCPClient::SetError(const char* what, int wsaError) {
    m_lastError = std::string(what) + CodeText(wsaError);
    m_lastErrorCode = wsaError;
}

bool CTCPClient::Connect(const char* host, int port) {
    // Close(true) may call OnDisconnected or OnConnectFailed, and the owner may destroy this
    // client there; the expired weak pointer then makes Connect return without touching any
    // member.
    std::weak_ptr<char> alive(m_alive);
    Close(true);
    if (alive.expired()) return false;
    // The flags of the previous connection are cleared so the new one starts with an empty queue
    // and no stored failure.
    m_sendShut = false;
    m_shutWhenFlushed = false;
    m_finished = false;
    m_failurePending = false;
    m_queue.clear();
    m_lastError.clear();
    m_lastErrorCode = 0;
    m_host = host != nullptr && *host != 0 ? host : "127.0.0.1";
    m_port = port;
    // The range is checked before the cast to uint16_t below, so 70000 is rejected rather than
    // wrapped; m_finished keeps a later hard Close from reporting an end for this connection that
    // never started.
    if (port < 0 || port > 65535) {
        m_lastError = "Invalid port " + std::to_string(port);
        m_finished = true;
        return false;
    }
    int wsaError = 0;
    int connectError = 0;
    const char* step = "";
    int fd = SocketConnectTcp(m_host, static_cast<uint16_t>(port), m_recvBufferSize, m_sendBufferSize, &wsaError, &step,
                              &connectError);
    // The step name reported by SocketConnectTcp picks the message: name resolution or socket
    // creation.
    if (fd < 0) {
        SetError(
            std::strcmp(step, "getaddrinfo") == 0 ? "getaddrinfo failed, errno = " : "Can't create a socket, errno = ",
            wsaError);
        m_finished = true;
        return false;
    }
    m_socket = fd;
    // A Poll that is running a callback compares this counter afterwards and stops touching the
    // old connection.
    ++m_generation;
    m_connecting = true;
    // An immediate connect error still returns true; the next Poll reports it as OnConnectFailed,
    // because m_connected is false.
    if (connectError != 0) {
        SetError("Failed to connect socket, errno = ", connectError);
        m_failurePending = true;
    }
    return true;
}

// Shuts the send side unless it was shut already, then closes the socket; queued output is dropped
// and its memory released. The state flags are left for the caller to reset.
void CTCPClient::CloseSocket() {
    if (m_socket < 0) return;
    if (!m_sendShut) SocketShutdown(m_socket, true);
    SocketClose(m_socket);
    m_socket = -1;
    m_queue.clear();
    m_queue.shrink_to_fit();
}

void CTCPClient::Close(bool hard) {
    // A soft close only ends the sending direction, and reading goes on so that Poll can see the
    // peer's own end. While connecting, or while output is queued, the shutdown is deferred
    // through m_shutWhenFlushed and done by Flush.
    if (!hard) {
        if (m_socket < 0 || m_sendShut || m_connecting) {
            if (m_connecting) m_shutWhenFlushed = true;
            return;
        }
        if (!m_queue.empty()) {
            m_shutWhenFlushed = true;
            return;
        }
        m_sendShut = true;
        SocketShutdown(m_socket, false);
        return;
    }
    CloseSocket();
    bool wasConnected = m_connected;
    bool wasConnecting = m_connecting;
    m_connected = false;
    m_connecting = false;
    m_failurePending = false;
    // No callback when the end was reported already or no connect was ever under way.
    if (m_finished || (!wasConnected && !wasConnecting)) return;
    m_finished = true;
    if (m_callback == nullptr) return;
    if (wasConnected)
        m_callback->OnDisconnected();
    else
        m_callback->OnConnectFailed();
}

size_t CTCPClient::Send(const void* data, size_t length) {
    if (m_socket < 0 || m_sendShut || m_shutWhenFlushed || m_failurePending || data == nullptr) return 0;
    const char* bytes = static_cast<const char*>(data);
    // With length 0 the data must be NUL-terminated text.
    if (length == 0) length = std::strlen(bytes);
    size_t sent = 0;
    // Writing directly only when nothing is queued keeps the bytes in order behind earlier queued
    // output; before the connect completes everything is queued.
    if (m_connected && m_queue.empty()) {
        while (sent < length) {
            int wsaError = 0;
            long n = SocketSend(m_socket, bytes + sent, length - sent, &wsaError);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            // A full socket buffer stops the direct writes, and the remainder is queued below.
            if (n == 0 || wsaError == SOCK_ERR_WOULDBLOCK || wsaError == SOCK_ERR_NOBUFS) break;
            // Any other error stores a failure and returns the partial count; the unsent rest is
            // not queued.
            SetError("send failed, errno = ", wsaError);
            m_failurePending = true;
            return sent;
        }
    }
    size_t rest = length - sent;
    if (rest == 0) return sent;
    // For example, with 1048000 bytes queued and 1000 more to add, 1049000 exceeds 1048576;
    // nothing more is queued and the next Poll ends the connection.
    if (m_queue.size() + rest > kSendQueueLimit) {
        m_lastError = "send queue overflow: " + std::to_string(m_queue.size()) + " bytes waiting, " +
                      std::to_string(rest) + " more";
        m_lastErrorCode = 0;
        m_failurePending = true;
        return sent;
    }
    m_queue.append(bytes + sent, rest);
    return sent;
}

// The return value comes from m_failurePending after Send, so an overflow or send error gives
// false even when some bytes were written.
bool CTCPClient::SendAll(const void* data, size_t length) {
    if (m_socket < 0 || m_sendShut || m_shutWhenFlushed || m_failurePending || data == nullptr) return false;
    Send(data, length);
    return !m_failurePending;
}

// Writes the queue from its front and erases what was sent in one step at the end; false only for
// a hard send error, never for a full socket.
bool CTCPClient::Flush() {
    size_t done = 0;
    while (done < m_queue.size()) {
        int wsaError = 0;
        long n = SocketSend(m_socket, m_queue.data() + done, m_queue.size() - done, &wsaError);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n == 0 || wsaError == SOCK_ERR_WOULDBLOCK || wsaError == SOCK_ERR_NOBUFS) break;
        SetError("send failed, errno = ", wsaError);
        m_failurePending = true;
        return false;
    }
    m_queue.erase(0, done);
    // Completes a soft close that was waiting for the queue to drain.
    if (m_queue.empty() && m_shutWhenFlushed && !m_sendShut) {
        m_shutWhenFlushed = false;
        m_sendShut = true;
        SocketShutdown(m_socket, false);
    }
    return true;
}

bool CTCPClient::ReportFailure() {
    m_failurePending = false;
    bool wasConnected = m_connected;
    // A reset by the peer is the end of the connection, not a fault of ours.
    if (wasConnected && IsPeerGone(m_lastErrorCode)) {
        Close(true);
        return false;
    }
    // Any other failure ends the connection with OnError once connected, or with OnConnectFailed
    // while connecting; m_finished keeps the report to one.
    CloseSocket();
    m_connected = false;
    m_connecting = false;
    if (m_finished) return false;
    m_finished = true;
    if (m_callback != nullptr) {
        if (wasConnected)
            m_callback->OnError();
        else
            m_callback->OnConnectFailed();
    }
    return false;
}

bool CTCPClient::Poll() {
    if (m_socket < 0) return false;
    // Both are taken before any callback, so that changes made inside a callback can be noticed
    // afterwards.
    std::weak_ptr<char> alive(m_alive);
    const unsigned generation = m_generation;
    if (m_failurePending) return ReportFailure();

    // While connecting only completion is watched; afterwards reading always, and writability only
    // while output waits.
    int interest = m_connecting ? SOCK_EV_CONNECT : (SOCK_EV_READ | (m_queue.empty() ? 0 : SOCK_EV_WRITE));
    bool failed = false;
    int wsaError = 0;
    int events = SocketPollOnce(m_socket, interest, &failed, &wsaError);
    if (events < 0) {
        SetError("poll failed, errno = ", wsaError);
        m_failurePending = true;
        return ReportFailure();
    }
    if (m_connecting) {
        // No completion yet: the connect is checked again on the next Poll.
        if (!(events & SOCK_EV_CONNECT)) return true;
        // Readiness alone does not say whether the connect succeeded; the socket's pending error
        // does.
        int err = SocketPendingError(m_socket);
        if (err != 0) {
            SetError("Failed to connect socket, errno = ", err);
            m_failurePending = true;
            return ReportFailure();
        }
        m_connecting = false;
        m_connected = true;
        if (m_callback != nullptr) m_callback->OnConnected();
        if (alive.expired()) return false;
        // The owner may have closed or replaced the connection inside the callback.
        if (generation != m_generation || m_socket < 0) return m_socket >= 0;
        if (m_failurePending) return ReportFailure();
        // Output that Send queued before the connect completed goes out now.
        if (!m_queue.empty() && !Flush()) return ReportFailure();
        // With nothing queued, Flush only performs a soft close requested while connecting.
        if (m_queue.empty() && m_shutWhenFlushed) Flush();
        return true;
    }

    // Queued output is drained before reading, so replies the owner sends from OnData stay behind
    // it.
    if ((events & SOCK_EV_WRITE) && !m_queue.empty() && !Flush()) return ReportFailure();

    if (events & (SOCK_EV_READ | SOCK_EV_CLOSE)) {
        bool peerClosed = false;
        // At most 16 chunks of 16384 bytes, 262144 bytes, per Poll, so one busy socket cannot hold
        // the owner's loop.
        for (int chunk = 0; chunk < kChunksPerPoll; ++chunk) {
            long n = SocketReceive(m_socket, m_buffer, kReceiveChunk, &wsaError);
            if (n > 0) {
                // The buffer has one byte beyond kReceiveChunk, so the data handed to OnData is
                // always NUL-terminated.
                m_buffer[n] = 0;
                if (m_callback != nullptr) m_callback->OnData(m_buffer, static_cast<size_t>(n));
                if (alive.expired()) return false;
                if (generation != m_generation || m_socket < 0) return m_socket >= 0;
                continue;
            }
            if (n == 0) {
                peerClosed = true;
                break;
            }
            if (wsaError == SOCK_ERR_WOULDBLOCK) break;
            // A reset while reading ends like an orderly close, with OnDisconnected and no
            // OnError.
            if (IsPeerGone(wsaError)) {
                SetError("Connection closed by the peer, errno = ", wsaError);
                Close(true);
                return false;
            }
            SetError("recv failed, errno = ", wsaError);
            m_failurePending = true;
            return ReportFailure();
        }
        if (peerClosed) {
            // When the poll also reported a socket error, its code is kept as the error text for
            // the owner.
            if (failed) SetError("Connection closed by the peer, errno = ", SocketPendingError(m_socket));
            // The peer's end of input: the send side is shut (or deferred if output waits), then
            // Close(true) closes the socket and reports OnDisconnected.
            Close(false);
            Close(true);
            return false;
        }
    }
    // A failure stored by a Send made inside OnData is reported in this same pass.
    if (m_failurePending) return ReportFailure();
    return true;
}

bool CTCPClient::SetSendBufferSize(int bytes) {
    // The size is kept for the next Connect, which passes it to SocketConnectTcp, and applied now
    // only when a socket is open; a failure sets the text but not m_lastErrorCode.
    m_sendBufferSize = bytes;
    if (m_socket < 0) return true;
    int err = SocketSetSendBuffer(m_socket, bytes);
    if (err == 0) return true;
    m_lastError = "setsockopt SO_SNDBUF ERROR: " + CodeText(err);
    return false;
}

bool CTCPClient::SetRecvBufferSize(int bytes) {
    m_recvBufferSize = bytes;
    if (m_socket < 0) return true;
    int err = SocketSetRecvBuffer(m_socket, bytes);
    if (err == 0) return true;
    m_lastError = "setsockopt SO_RCVBUF ERROR: " + CodeText(err);
    return false;
}

// The socket's actual setting when one is open, otherwise the value kept for the next Connect.
int CTCPClient::GetSendBufferSize() const { return m_socket >= 0 ? SocketGetSendBuffer(m_socket) : m_sendBufferSize; }

int CTCPClient::GetRecvBufferSize() const { return m_socket >= 0 ? SocketGetRecvBuffer(m_socket) : m_recvBufferSize; }

int CTCPClient::GetWantedEvents() const {
    if (m_socket < 0) return 0;
    // Completion of a non-blocking connect shows up as writability.
    if (m_connecting) return SOCK_EV_WRITE;
    return SOCK_EV_READ | (m_queue.empty() ? 0 : SOCK_EV_WRITE);
}
