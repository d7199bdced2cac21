/*
 * Implements the loop-driven TCP client. Connect resolves the host (at once for an address already
 * known, otherwise through the resolver, whose answer arrives in OnResolved), StartSocket starts a
 * non-blocking connect and registers the socket, and OnSocketReady turns each dispatch into the
 * connect report, queue flushing, reads passed to OnData and the end of the connection. Output
 * goes straight to the socket while nothing is queued; otherwise it is appended to m_queue, which
 * Flush drains when the socket is writable, and UpdateInterest keeps the registration in step with
 * m_connecting, m_inputPaused and the queue. Failures found inside Connect or Send only set
 * m_failurePending and schedule m_failureEvent, so the owner is called from the loop. m_finished
 * allows at most one of OnConnectFailed, OnDisconnected or OnError per attempt, and m_alive and
 * m_generation let each path that called the owner stop when the client was destroyed or
 * reconnected meanwhile.
 */
#include "net/CTCPClient.h"

#include <cstring>

#include "platform/event/CEventLoop.h"
#include "platform/net/PlatformSocket.h"
#include "platform/net/WsaErrors.h"

namespace {
// Builds the suffix of every error text: the number, then WsaErrorName's name for it in
// parentheses.
std::string CodeText(int wsaError) { return std::to_string(wsaError) + " (" + WsaErrorName(wsaError) + ")"; }

// Failures that mean the peer is gone rather than that this side failed.
bool IsPeerGone(int wsaError) {
    // Callers end a connected socket that fails this way with Close(true), so the owner gets
    // OnDisconnected instead of OnError.
    return wsaError == SOCK_ERR_CONNRESET || wsaError == SOCK_ERR_CONNABORTED || wsaError == 10058;
}
}  // namespace

// The three loop objects route socket readiness, the deferred failure report and the lookup answer
// back to this object's methods.
CTCPClient::CTCPClient(CEventLoop& loop, IClientCallback* callback)
    : m_callback(callback),
      m_event(loop, [this](unsigned events) { OnSocketReady(events); }),
      m_failureEvent(loop,
                     [this] {
                         // Does nothing for a stale schedule: a Close or a new Connect in between
                         // clears m_failurePending or leaves no socket and no lookup.
                         if (m_failurePending && (m_socket >= 0 || m_resolving)) ReportFailure();
                     }),
      m_resolver(loop, [this] { OnResolved(); }) {
    // m_buffer holds one byte more than kReceiveChunk, so every read can be NUL-terminated as
    // well.
    m_buffer[0] = 0;
}

// CloseSocket rather than Close(true), so the destructor reports nothing to the owner.
CTCPClient::~CTCPClient() { CloseSocket(); }

void CTCPClient::SetError(const char* what, int wsaError) {
    // The numeric code is kept beside the text because ReportFailure tests it with IsPeerGone.
    m_lastError = std::string(what) + CodeText(wsaError);
    m_lastErrorCode = wsaError;
}

bool CTCPClient::Connect(const char* host, int port) {
    // Close(true) may report the previous connection's end, and the owner may destroy this client
    // inside that callback; the weak pointer tells whether it still exists.
    std::weak_ptr<char> alive(m_alive);
    Close(true);
    if (alive.expired()) return false;
    // Clears every per-attempt flag left by the previous connection, so an old shutdown or failure
    // state cannot make Send refuse on the new one.
    m_sendShut = false;
    m_shutWhenFlushed = false;
    m_finished = false;
    m_failurePending = false;
    m_inputPaused = false;
    m_queue.clear();
    m_lastError.clear();
    m_lastErrorCode = 0;
    m_host = host != nullptr && *host != 0 ? host : "127.0.0.1";
    m_port = port;
    // Checked before StartSocket casts the port to uint16_t, where 70000 would wrap to 4464;
    // m_finished makes a later Close(true) report nothing.
    if (port < 0 || port > 65535) {
        m_lastError = "Invalid port " + std::to_string(port);
        m_finished = true;
        return false;
    }
    // DONE: the address is known and the connect starts inside this call; PENDING: the answer
    // comes later through OnResolved; anything else is a lookup that could not start.
    switch (m_resolver.Start(m_host)) {
        case CHostResolver::DONE: {
            std::string address;
            m_resolver.Check(&address);
            if (StartSocket(address)) return true;
            // No socket was made, so marking the attempt finished is enough; the owner is not
            // called.
            m_finished = true;
            return false;
        }
        case CHostResolver::PENDING:
            // Counted as connecting until the answer comes; the loop dispatches it.
            m_resolving = true;
            return true;
        default:
            SetError("getaddrinfo failed, errno = ", m_resolver.GetError());
            m_finished = true;
            return false;
    }
}

bool CTCPClient::StartSocket(const std::string& address) {
    int wsaError = 0;
    int connectError = 0;
    const char* step = "";
    // SocketConnectTcp names the failed step in `step`; a connect refused at once still returns a
    // descriptor, with the error in connectError.
    int fd = SocketConnectTcp(address, static_cast<uint16_t>(m_port), m_recvBufferSize, m_sendBufferSize, &wsaError,
                              &step, &connectError);
    if (fd < 0) {
        SetError(
            std::strcmp(step, "getaddrinfo") == 0 ? "getaddrinfo failed, errno = " : "Can't create a socket, errno = ",
            wsaError);
        return false;
    }
    m_socket = fd;
    // A new generation lets OnSocketReady notice, after an owner callback, that this socket
    // replaced the one it was handling.
    ++m_generation;
    m_connecting = true;
    m_event.Open(fd);
    // An immediate connect error still returns true: the failure is reported from the loop through
    // the deferred event, not from Connect.
    if (connectError != 0) {
        SetError("Failed to connect socket, errno = ", connectError);
        SetFailurePending();
        return true;
    }
    UpdateInterest();
    return true;
}

void CTCPClient::OnResolved() {
    // A Close or a new Connect clears m_resolving, so an answer that arrives after that is
    // ignored.
    if (!m_resolving) return;
    m_resolving = false;
    std::string address;
    if (m_resolver.Check(&address) == CHostResolver::DONE) {
        if (StartSocket(address)) return;
    } else {
        SetError("getaddrinfo failed, errno = ", m_resolver.GetError());
    }
    // Nothing to connect to: the attempt ends here, as a refused connect would.
    CloseSocket();
    // The attempt ends here with OnConnectFailed, unless its end has been reported already.
    m_failurePending = false;
    if (m_finished) return;
    m_finished = true;
    if (m_callback != nullptr) m_callback->OnConnectFailed();
}

void CTCPClient::CloseSocket() {
    // The deferred report and the lookup are stopped first, so neither can fire for a socket that
    // is about to go.
    m_failureEvent.Cancel();
    // A late answer is dropped by the resolver; the worker finishes on its own.
    m_resolver.Cancel();
    m_resolving = false;
    if (m_socket >= 0) {
        // Off the loop before the number can be reused.
        m_event.Release();
        // The shutdown is skipped when a soft close has already shut the send side.
        if (!m_sendShut) SocketShutdown(m_socket, true);
        SocketClose(m_socket);
        m_socket = -1;
    }
    // Releases the memory too, since the queue may have grown to kSendQueueLimit.
    if (!m_queue.empty()) {
        m_queue.clear();
        m_queue.shrink_to_fit();
    }
}

void CTCPClient::Close(bool hard) {
    // A soft close only shuts the send side, once queued output has gone; the connection ends when
    // the peer closes its side, which OnSocketReady sees as a zero read. While resolving or
    // connecting, the request waits in m_shutWhenFlushed until the connect completes.
    if (!hard) {
        if (m_connecting || m_resolving) {
            m_shutWhenFlushed = true;
            return;
        }
        if (m_socket < 0 || m_sendShut) return;
        if (!m_queue.empty()) {
            m_shutWhenFlushed = true;
            return;
        }
        m_sendShut = true;
        SocketShutdown(m_socket, false);
        return;
    }
    // What the owner hears depends on the state before CloseSocket: connected gives
    // OnDisconnected, resolving or connecting gives OnConnectFailed, and idle or already finished
    // gives nothing.
    bool wasConnected = m_connected;
    bool wasConnecting = m_connecting || m_resolving;
    CloseSocket();
    m_connected = false;
    m_connecting = false;
    m_failurePending = false;
    if (m_finished || (!wasConnected && !wasConnecting)) return;
    m_finished = true;
    if (m_callback == nullptr) return;
    if (wasConnected)
        m_callback->OnDisconnected();
    else
        m_callback->OnConnectFailed();
}

size_t CTCPClient::Send(const void* data, size_t length) {
    // Also refuses once a shutdown is requested or a failure waits, so nothing is queued behind an
    // end.
    if ((m_socket < 0 && !m_resolving) || m_sendShut || m_shutWhenFlushed || m_failurePending || data == nullptr)
        return 0;
    const char* bytes = static_cast<const char*>(data);
    // With length 0 the text is sent up to its NUL, without the NUL itself.
    if (length == 0) length = std::strlen(bytes);
    size_t sent = 0;
    // Sends directly only when connected with an empty queue, so new bytes never overtake queued
    // ones; before the connect completes everything is queued.
    if (m_connected && m_queue.empty()) {
        while (sent < length) {
            int wsaError = 0;
            long n = SocketSend(m_socket, bytes + sent, length - sent, &wsaError);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            // A zero return, a full socket buffer or no buffer space ends the direct send; the
            // rest is queued below.
            if (n == 0 || wsaError == SOCK_ERR_WOULDBLOCK || wsaError == SOCK_ERR_NOBUFS) break;
            SetError("send failed, errno = ", wsaError);
            SetFailurePending();
            // On a real error, returns what was already sent; the end is reported later from the
            // loop.
            return sent;
        }
    }
    size_t rest = length - sent;
    if (rest == 0) return sent;
    // Example: 1048000 bytes queued plus 1000 more exceeds 1048576, so none of the rest is queued
    // and the connection fails at the next dispatch.
    if (m_queue.size() + rest > kSendQueueLimit) {
        m_lastError = "send queue overflow: " + std::to_string(m_queue.size()) + " bytes waiting, " +
                      std::to_string(rest) + " more";
        // Code 0 keeps IsPeerGone false, so an overflow ends in OnError rather than
        // OnDisconnected.
        m_lastErrorCode = 0;
        SetFailurePending();
        return sent;
    }
    m_queue.append(bytes + sent, rest);
    // Adds write interest so the loop reports when the queue can drain; UpdateInterest does
    // nothing while there is no socket, as during a lookup.
    UpdateInterest();
    return sent;
}

// Same refusals as Send; after that, success means Send set no pending failure, so every byte was
// sent or queued.
bool CTCPClient::SendAll(const void* data, size_t length) {
    if ((m_socket < 0 && !m_resolving) || m_sendShut || m_shutWhenFlushed || m_failurePending || data == nullptr)
        return false;
    Send(data, length);
    return !m_failurePending;
}

// Sends from the front of the queue until the socket stops taking bytes, then erases all that went
// out in one step.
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
        // The event is not scheduled here: the calls in OnSocketReady that can fail report a false
        // return at once.
        m_failurePending = true;
        return false;
    }
    m_queue.erase(0, done);
    UpdateInterest();
    // With the queue drained, a soft close requested earlier now shuts the send side.
    if (m_queue.empty() && m_shutWhenFlushed && !m_sendShut) {
        m_shutWhenFlushed = false;
        m_sendShut = true;
        SocketShutdown(m_socket, false);
    }
    return true;
}

void CTCPClient::SetFailurePending() {
    // The flag also makes Send refuse more output, and lets OnSocketReady report first if the
    // socket becomes ready before the deferred event runs.
    m_failurePending = true;
    m_failureEvent.Schedule();
}

void CTCPClient::ReportFailure() {
    // The flag and the scheduled event are cleared first, so the failure is reported once,
    // whichever of the event or OnSocketReady gets there first.
    m_failurePending = false;
    m_failureEvent.Cancel();
    bool wasConnected = m_connected;
    // A reset by the peer is the end of the connection, not a fault of ours.
    if (wasConnected && IsPeerGone(m_lastErrorCode)) {
        Close(true);
        return;
    }
    // Otherwise a failure before the connect completed gives OnConnectFailed, and one after it
    // gives OnError.
    CloseSocket();
    m_connected = false;
    m_connecting = false;
    if (m_finished) return;
    m_finished = true;
    if (m_callback != nullptr) {
        if (wasConnected)
            m_callback->OnError();
        else
            m_callback->OnConnectFailed();
    }
}

void CTCPClient::UpdateInterest() {
    if (m_socket < 0) return;
    unsigned wanted;
    // Example: connected with input paused and 200 bytes queued gives kWrite only; connected,
    // reading, with an empty queue gives kRead only.
    if (m_connecting)
        wanted = CSocketEvent::kWrite;
    else
        wanted = (m_inputPaused ? 0u : CSocketEvent::kRead) | (m_queue.empty() ? 0u : CSocketEvent::kWrite);
    // A failed registration is handled like a send failure and reported later from the loop.
    if (!m_event.Schedule(wanted)) {
        SetError("epoll_ctl failed, errno = ", SocketLastError());
        SetFailurePending();
    }
}

void CTCPClient::SetInputPaused(bool paused) {
    // An unchanged state causes no re-registration.
    if (m_inputPaused == paused) return;
    m_inputPaused = paused;
    UpdateInterest();
}

void CTCPClient::OnSocketReady(unsigned events) {
    if (m_socket < 0) return;
    // Taken before any owner call, so later checks can tell whether the client was destroyed or
    // reconnected inside one.
    std::weak_ptr<char> alive(m_alive);
    const unsigned generation = m_generation;
    // A failure recorded since the last dispatch takes precedence over whatever is ready.
    if (m_failurePending) {
        ReportFailure();
        return;
    }
    const bool failed = (events & CSocketEvent::kError) != 0;
    if (m_connecting) {
        // The connect's outcome is the socket's pending error; writability with no error means it
        // succeeded.
        int err = SocketPendingError(m_socket);
        if (err == 0 && !(events & CSocketEvent::kWrite)) {
            // A hang-up without an error number: the connect did not get through.
            if (!(events & (CSocketEvent::kHangup | CSocketEvent::kError))) return;
            err = SOCK_ERR_CONNREFUSED;
        }
        if (err != 0) {
            SetError("Failed to connect socket, errno = ", err);
            ReportFailure();
            return;
        }
        // Interest moves from write only to read, plus write when output was queued during the
        // connect.
        m_connecting = false;
        m_connected = true;
        UpdateInterest();
        if (m_callback != nullptr) m_callback->OnConnected();
        if (alive.expired()) return;
        // The owner may have closed or replaced the connection inside the callback.
        if (generation != m_generation || m_socket < 0) return;
        if (m_failurePending) {
            ReportFailure();
            return;
        }
        // Output queued during the connect goes out now; a soft close requested meanwhile follows
        // once the queue drains.
        if (!m_queue.empty() && !Flush()) {
            ReportFailure();
            return;
        }
        // With the queue empty, this Flush only carries out a soft close requested during the
        // connect.
        if (m_queue.empty() && m_shutWhenFlushed) Flush();
        return;
    }

    // Writing comes before reading, so a failed flush is reported before any more input is handed
    // on.
    if ((events & CSocketEvent::kWrite) && !m_queue.empty() && !Flush()) {
        ReportFailure();
        return;
    }

    // Hang-up and error events also lead to a read, because the read tells an orderly close (0)
    // from a reset.
    if (!m_inputPaused && (events & (CSocketEvent::kRead | CSocketEvent::kHangup | CSocketEvent::kError))) {
        bool peerClosed = false;
        int wsaError = 0;
        // At most 16 reads of 16384 bytes, 262144 bytes per dispatch, before the loop gets control
        // back.
        for (int chunk = 0; chunk < kChunksPerDispatch; ++chunk) {
            long n = SocketReceive(m_socket, m_buffer, kReceiveChunk, &wsaError);
            if (n > 0) {
                m_buffer[n] = 0;
                if (m_callback != nullptr) m_callback->OnData(m_buffer, static_cast<size_t>(n));
                if (alive.expired()) return;
                // Stops reading when the owner closed, reconnected or paused input inside OnData.
                if (generation != m_generation || m_socket < 0 || m_inputPaused) return;
                continue;
            }
            if (n == 0) {
                peerClosed = true;
                break;
            }
            if (wsaError == SOCK_ERR_WOULDBLOCK) break;
            // A reset or abort by the peer ends the connection as a disconnect, with the reason
            // kept in the error text.
            if (IsPeerGone(wsaError)) {
                SetError("Connection closed by the peer, errno = ", wsaError);
                Close(true);
                return;
            }
            SetError("recv failed, errno = ", wsaError);
            ReportFailure();
            return;
        }
        if (peerClosed) {
            // On an error event, the socket's pending error is put into the text as well.
            if (failed) SetError("Connection closed by the peer, errno = ", SocketPendingError(m_socket));
            // Close(false) shuts this side's send direction or marks it for after the queue;
            // Close(true) then closes and reports OnDisconnected.
            Close(false);
            Close(true);
            return;
        }
    } else if (m_inputPaused && (events & (CSocketEvent::kHangup | CSocketEvent::kError)) && m_queue.empty()) {
        // Nothing to write and input held back: a hang-up would be reported on every wait.
        // The socket waits unregistered until the owner resumes reading.
        m_event.Cancel();
        return;
    }
    // Catches a failure set by a send or a registration made inside OnData.
    if (m_failurePending) ReportFailure();
}

bool CTCPClient::SetSendBufferSize(int bytes) {
    // Kept for the next StartSocket, which passes it to SocketConnectTcp, and applied to an open
    // socket now.
    m_sendBufferSize = bytes;
    if (m_socket < 0) return true;
    int err = SocketSetSendBuffer(m_socket, bytes);
    if (err == 0) return true;
    // Only the text is set; m_lastErrorCode keeps its value.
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

// With a socket, returns what the system reports, which may differ from the value requested;
// without one, the stored request.
int CTCPClient::GetSendBufferSize() const { return m_socket >= 0 ? SocketGetSendBuffer(m_socket) : m_sendBufferSize; }

int CTCPClient::GetRecvBufferSize() const { return m_socket >= 0 ? SocketGetRecvBuffer(m_socket) : m_recvBufferSize; }
