/*
 * Implements a TCP client whose messages are NUL-terminated strings, driven either by the owner
 * calling Poll or by an event loop (socket and deferred-failure events). Connect resolves the
 * host, possibly in the background, and starts a non-blocking connect; HandleReady then completes
 * the connect, flushes queued output, reads a bounded amount, splits it at NULs into a queue and
 * delivers it through OnMessage. Close increments m_generation, which lets code running after a
 * callback see that the handler closed or reconnected. Hard send failures only set m_sendFailed;
 * the close follows in Poll or in the deferred event.
 */
#include "net/CAITCPClient.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "log/CLogger.h"
#include "platform/event/CDeferEvent.h"
#include "platform/event/CEventLoop.h"
#include "platform/event/CSocketEvent.h"
#include "platform/net/PlatformSocket.h"
#include "platform/net/WsaErrors.h"

namespace {
// The message terminator of every client of this system.
constexpr char kTerminator = '\0';

// Failures that mean the peer is gone rather than that this side failed.
bool IsPeerGone(int wsaError) { return wsaError == SOCK_ERR_CONNRESET || wsaError == SOCK_ERR_CONNABORTED; }
}  // namespace

// The loop's events of a loop-bound client.
struct CAITCPClient::SLoopBinding {
    // The deferred check runs only while a failure is still flagged and a socket is open; Close
    // clears the flag, so an event left from an earlier connection does nothing.
    SLoopBinding(CEventLoop& loop, CAITCPClient* client)
        : socket(loop, [client](unsigned events) { client->OnSocketReady(events); }), failure(loop, [client] {
              if (!client->m_sendFailed || client->m_fd < 0) return;
              client->Fail();
              client->OnSocketEvent();
          }) {}
    CSocketEvent socket;
    CDeferEvent failure;
};

// One byte beyond the receive chunk holds the terminator written after each read.
CAITCPClient::CAITCPClient() : m_buffer(new char[kReceiveChunk + 1]) {}

// Only this constructor creates the loop binding; a client built without a loop has none and is
// driven by Poll alone.
CAITCPClient::CAITCPClient(CEventLoop& loop)
    : m_resolver(loop, [this] { OnResolved(); }),
      m_buffer(new char[kReceiveChunk + 1]),
      m_loop(std::make_unique<SLoopBinding>(loop, this)) {}

CAITCPClient::~CAITCPClient() {
    // The derived part is gone: close without reporting.
    m_connected = false;
    Close();
    delete[] m_buffer;
}

void CAITCPClient::OnMessage(const std::string&) {}
void CAITCPClient::OnConnected() {}
void CAITCPClient::OnDisconnected() {}

void CAITCPClient::OnFault(const std::string& what) {
    if (g_pLogger)
        g_pLogger->Log(LL_ERROR) << what;
    else
        std::fprintf(stderr, "%s\n", what.c_str());
}

void CAITCPClient::SetError(const char* what, int wsaError) {
    m_lastError = what + std::to_string(wsaError) + " (" + WsaErrorName(wsaError) + ")";
}

// Closing first ends any earlier connection, reporting OnDisconnected if it had connected.
bool CAITCPClient::Connect(const std::string& host, int port) {
    Close();
    m_error = false;
    m_lastError.clear();
    m_closedByPeer = false;
    // An empty host or "*" means the local machine.
    m_host = (host.empty() || host == "*") ? std::string("127.0.0.1") : host;
    m_port = port;
    if (port < 0 || port > 65535) {
        m_error = true;
        m_lastError = "Invalid port " + std::to_string(port);
        return false;
    }
    std::string address;
    switch (m_resolver.Start(m_host, CHostResolver::IPV4_ONLY)) {
        case CHostResolver::DONE:
            m_resolver.Check(&address);
            return StartConnect(address);
        case CHostResolver::PENDING:
            // Counted as "connecting" until the answer comes: the loop dispatches it, or the
            // owner's Poll picks it up once the lookup's descriptor is readable.
            m_resolving = true;
            return true;
        default:
            m_error = true;
            SetError("getaddrinfo failed, errno = ", m_resolver.GetError());
            return false;
    }
}

// SocketConnectTcp reports either no socket (err) or a socket whose connect was already refused
// (connectError); both end here with the error flag set.
bool CAITCPClient::StartConnect(const std::string& address) {
    int err = 0, connectError = 0;
    const char* step = nullptr;
    m_fd = SocketConnectTcp(address, static_cast<uint16_t>(m_port), m_receiveBufferSize, m_sendBufferSize, &err, &step,
                            &connectError);
    if (m_fd < 0) SetError("Can't create a socket, errno = ", err);
    if (m_fd >= 0 && connectError != 0) {
        SetError("Failed to connect socket, errno = ", connectError);
        SocketClose(m_fd);
        m_fd = -1;
    }
    if (m_fd < 0) {
        // Refused at once: closed with the error flag, and no connection was ever reported.
        m_error = true;
        return false;
    }
    // Even a connect that completed at once is reported by the next Poll, never from here.
    if (m_loop) {
        // Until connected the loop waits for writability, which is how the connect's completion
        // shows.
        m_loop->socket.Open(m_fd);
        UpdateInterest();
    }
    return true;
}

// Returns false so callers can write `return Fail();`.
bool CAITCPClient::Fail() {
    m_error = true;
    Close();
    return false;
}

// Resets every per-connection state: the lookup, the loop registration, the socket, partial and
// undelivered input, and queued output; then, if a connection had been reported, OnDisconnected
// runs last, after the reset, so a handler there may connect again.
void CAITCPClient::Close() {
    m_resolver.Cancel();
    m_resolving = false;
    if (m_loop) {
        // Off the loop before the number can be reused.
        m_loop->socket.Release();
        m_loop->failure.Cancel();
    }
    if (m_fd >= 0) SocketClose(m_fd);
    m_fd = -1;
    m_pending.clear();
    m_discarding = false;
    m_messages.clear();
    m_out.clear();
    m_outFrontSent = 0;
    m_outBytes = 0;
    m_sendFailed = false;
    // Every close, even of a client that never connected, advances the generation.
    ++m_generation;
    if (m_connected) {
        m_connected = false;
        OnDisconnected();
    }
}

// True while the lookup is pending; otherwise false on a failed lookup, or the result of starting
// the connect.
bool CAITCPClient::CheckResolver() {
    std::string address;
    CHostResolver::EState state = m_resolver.Check(&address);
    if (state == CHostResolver::PENDING) return true;
    m_resolving = false;
    if (state != CHostResolver::DONE) {
        SetError("getaddrinfo failed, errno = ", m_resolver.GetError());
        return Fail();
    }
    return StartConnect(address);
}

bool CAITCPClient::Poll() {
    // While resolving: true if the lookup is still pending, false if it or the connect start
    // failed; once the connect has started, the socket is polled in this same call.
    if (m_resolving && (!CheckResolver() || m_resolving)) return m_resolving;
    if (m_fd < 0) return false;
    // A send failure recorded earlier becomes the close here.
    if (m_sendFailed) return Fail();
    bool failed = false;
    int err = 0;
    // Before the connect completes only its completion is watched; write interest is added only
    // while output is queued.
    int interest = m_connected ? SOCK_EV_READ | (GetQueuedOutput() > 0 ? SOCK_EV_WRITE : 0) : SOCK_EV_CONNECT;
    int ready = SocketPollOnce(m_fd, interest, &failed, &err);
    if (ready < 0) {
        SetError("poll failed, errno = ", err);
        return Fail();
    }
    return HandleReady(ready, failed, err);
}

// A late loop callback after Close finds m_resolving cleared and is ignored.
void CAITCPClient::OnResolved() {
    if (!m_resolving) return;
    CheckResolver();
    OnSocketEvent();
}

void CAITCPClient::OnSocketReady(unsigned events) {
    if (m_fd < 0) return;
    if (m_sendFailed) {
        Fail();
        OnSocketEvent();
        return;
    }
    int ready = 0;
    if (events & CSocketEvent::kRead) ready |= SOCK_EV_READ;
    if (events & CSocketEvent::kWrite) ready |= m_connected ? SOCK_EV_WRITE : SOCK_EV_CONNECT;
    // Before the connect completes, a hangup or error counts as its completion, so HandleReady
    // reads the socket error and fails the connect.
    if (events & (CSocketEvent::kHangup | CSocketEvent::kError)) ready |= m_connected ? SOCK_EV_CLOSE : SOCK_EV_CONNECT;
    HandleReady(ready, (events & CSocketEvent::kError) != 0, 0);
    OnSocketEvent();
}

void CAITCPClient::UpdateInterest() {
    if (!m_loop || m_fd < 0) return;
    // Write interest is kept only while output waits, so the loop is not woken by an idle writable
    // socket.
    unsigned wanted =
        m_connected ? CSocketEvent::kRead | (GetQueuedOutput() > 0 ? CSocketEvent::kWrite : 0u) : CSocketEvent::kWrite;
    // A registration failure is handled like a send failure: deferred and turned into a close.
    if (!m_loop->socket.Schedule(wanted)) {
        SetError("epoll_ctl failed, errno = ", SocketLastError());
        MarkSendFailed();
    }
}

// Only flags the failure; the close happens later, in Poll or the deferred event, not inside the
// caller.
void CAITCPClient::MarkSendFailed() {
    m_sendFailed = true;
    if (m_loop) m_loop->failure.Schedule();
}

bool CAITCPClient::HandleReady(int ready, bool failed, int err) {
    // Snapshot for detecting that a callback below closed or reconnected the client.
    const uint64_t generation = m_generation;
    if (!m_connected) {
        if (!(ready & SOCK_EV_CONNECT)) return true;
        // SO_ERROR tells how the connect ended (reading it clears it).
        int connectError = SocketPendingError(m_fd);
        // With no recorded error but a failure flag, the error passed in is used, else a refused
        // connect.
        if (connectError != 0 || failed) {
            SetError("Failed to connect socket, errno = ",
                     connectError != 0 ? connectError : (err != 0 ? err : SOCK_ERR_CONNREFUSED));
            return Fail();
        }
        m_connected = true;
        UpdateInterest();
        OnConnected();
        // OnConnected may have closed or reconnected; the result then only says whether a socket
        // is open.
        if (generation != m_generation) return IsSocketValid();
        // On a loop the socket's input is reported by the next wait.
        if (m_loop) return true;
        failed = false;
        // When polled, the socket is checked again at once, so data that arrived with the connect
        // is handled in this same Poll.
        ready = SocketPollOnce(m_fd, SOCK_EV_READ | (GetQueuedOutput() > 0 ? SOCK_EV_WRITE : 0), &failed, &err);
        if (ready < 0) {
            SetError("poll failed, errno = ", err);
            return Fail();
        }
    }
    if (GetQueuedOutput() > 0 && (ready & SOCK_EV_WRITE) && !FlushOutput()) return Fail();
    UpdateInterest();
    bool closed = false, reset = false, peerGone = false;
    // A close event also leads to a read, which returns 0 for an orderly close or fails with the
    // reset.
    if (ready & (SOCK_EV_READ | SOCK_EV_CLOSE)) ReadAvailable(&closed, &reset, &peerGone);
    // A failure without a read result is explained by the socket's pending error.
    if (failed && !closed && !reset) {
        int pending = SocketPendingError(m_fd);
        reset = pending != 0;
        peerGone = IsPeerGone(pending);
        if (reset) SetError(peerGone ? "Connection closed by the peer, errno = " : "recv failed, errno = ", pending);
    }
    // Messages that arrived before the close are delivered before it is reported.
    DispatchQueued();
    // A handler that closed or reconnected has already reset the state, so nothing below may touch
    // it.
    if (generation != m_generation) return IsSocketValid();
    if (closed || reset) {
        // Bytes after the last NUL were never a whole message.
        if (reset) m_error = true;
        // The peer ended it either by an orderly close or by a reset it caused; an orderly close
        // returns true, a reset false.
        m_closedByPeer = closed || peerGone;
        Close();
        return !reset;
    }
    return true;
}

// Reads until the socket would block, closes or fails, or kMaxReadPerPoll bytes were read; data
// beyond the cap stays in the socket for the next Poll or wait. Always returns true.
bool CAITCPClient::ReadAvailable(bool* closed, bool* reset, bool* peerGone) {
    size_t total = 0;
    while (total < kMaxReadPerPoll) {
        int err = 0;
        long n = SocketReceive(m_fd, m_buffer, std::min(kReceiveChunk, kMaxReadPerPoll - total), &err);
        if (n > 0) {
            total += static_cast<size_t>(n);
            m_bytesReceived += static_cast<uint64_t>(n);
            m_buffer[n] = kTerminator;
            ProcessReceivedString(m_buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) {
            *closed = true;
        } else if (err != SOCK_ERR_WOULDBLOCK) {
            *reset = true;
            *peerGone = IsPeerGone(err);
            SetError(*peerGone ? "Connection closed by the peer, errno = " : "recv failed, errno = ", err);
        }
        break;
    }
    return true;
}

// Splits at each NUL, joining with bytes left from earlier reads: pending "ab" plus "c\0de" gives
// the message "abc" and leaves "de" pending.
void CAITCPClient::ProcessReceivedString(const char* buffer, size_t length) {
    const char* at = buffer;
    const char* end = buffer + length;
    while (at < end) {
        const char* nul = static_cast<const char*>(std::memchr(at, kTerminator, static_cast<size_t>(end - at)));
        if (!nul) {
            if (m_discarding) return;
            m_pending.append(at, static_cast<size_t>(end - at));
            if (m_pending.size() > kMaxPendingText) {
                // The rest of this message is skipped up to its NUL, so no tail of it is ever
                // taken for a message of its own.
                std::string().swap(m_pending);
                m_discarding = true;
                OnFault("Received message longer than " + std::to_string(kMaxPendingText) + " bytes dropped");
            }
            return;
        }
        // The NUL ends a dropped message: the bytes before it are skipped and normal splitting
        // resumes after it.
        if (m_discarding) {
            m_discarding = false;
        } else if (m_pending.empty()) {
            m_messages.emplace_back(at, static_cast<size_t>(nul - at));
        } else {
            m_pending.append(at, static_cast<size_t>(nul - at));
            m_messages.push_back(std::move(m_pending));
            m_pending.clear();
        }
        at = nul + 1;
    }
}

void CAITCPClient::DispatchQueued() {
    const uint64_t generation = m_generation;
    // A handler may poll again (a modal dialog does): it then delivers from this same queue,
    // and this loop continues with whatever is left.
    while (!m_messages.empty() && generation == m_generation) {
        // Taken out before the handler runs, so a throwing handler cannot leave it behind.
        std::string message = std::move(m_messages.front());
        m_messages.pop_front();
        try {
            // A handler's exception is reported and delivery continues with the next message.
            OnMessage(message);
        } catch (const std::exception& e) {
            OnFault(std::string("ProcessReceivedString error: ") + e.what());
        } catch (...) {
            OnFault("ProcessReceivedString UNKNOWN ERROR!");
        }
    }
}

// Sends queued chunks in order, resuming the front one at m_outFrontSent; a full socket
// (would-block, no buffers, or a partial send) stops without error, and only a hard send error
// returns false.
bool CAITCPClient::FlushOutput() {
    while (!m_out.empty()) {
        const std::string& front = m_out.front();
        int err = 0;
        long n = SocketSend(m_fd, front.data() + m_outFrontSent, front.size() - m_outFrontSent, &err);
        if (n < 0) {
            if (err == SOCK_ERR_WOULDBLOCK || err == SOCK_ERR_NOBUFS) break;
            SetError("send failed, errno = ", err);
            return false;
        }
        m_outFrontSent += static_cast<size_t>(n);
        m_outBytes -= static_cast<size_t>(n);
        if (m_outFrontSent < front.size()) break;  // the socket is full
        m_out.pop_front();
        m_outFrontSent = 0;
    }
    return true;
}

// Returns `length` when every byte was sent or queued, else 0. While resolving or connecting the
// bytes are queued and go out once the socket is writable.
int CAITCPClient::Send(const char* bytes, int length) {
    if ((m_fd < 0 && !m_resolving) || m_sendFailed || !bytes || length <= 0) return 0;
    size_t rest = static_cast<size_t>(length);
    if (m_connected) {
        // Queued bytes go first, so messages never overtake or interleave.
        if (GetQueuedOutput() > 0 && !FlushOutput()) {
            MarkSendFailed();
            return 0;
        }
        if (GetQueuedOutput() == 0) {
            int err = 0;
            long n = SocketSend(m_fd, bytes, rest, &err);
            if (n < 0) {
                if (err != SOCK_ERR_WOULDBLOCK && err != SOCK_ERR_NOBUFS) {
                    SetError("send failed, errno = ", err);
                    MarkSendFailed();
                    return 0;
                }
                n = 0;
            }
            bytes += n;
            rest -= static_cast<size_t>(n);
            if (rest == 0) {
                UpdateInterest();
                return length;
            }
        }
    }
    // Example: with 1000 bytes queued and 500 more, 1500 is compared with kMaxOutQueue; past it
    // nothing is queued and the connection is marked failed.
    if (GetQueuedOutput() + rest > kMaxOutQueue) {
        // The peer has stopped reading: better a closed connection than a GUI that stalls or a
        // message cut in two on the wire.
        MarkSendFailed();
        m_lastError = "peer does not read, " + std::to_string(GetQueuedOutput() + rest) + " bytes unsent";
        OnFault("Control connection: " + m_lastError + "; closing");
        return 0;
    }
    // Small writes are joined into the last chunk up to kOutChunk bytes, so many short messages do
    // not make many queue entries.
    if (!m_out.empty() && m_out.back().size() + rest <= kOutChunk)
        m_out.back().append(bytes, rest);
    else
        m_out.emplace_back(bytes, rest);
    m_outBytes += rest;
    // Ensures the loop watches for writability now that output waits.
    UpdateInterest();
    return length;
}

int CAITCPClient::SendString(const char* text, int length) {
    if (!text) return 0;
    // Length 0 means the text is NUL-terminated; its terminator is not sent.
    if (length == 0) length = static_cast<int>(std::strlen(text));
    return Send(text, length);
}

bool CAITCPClient::SetReceiveBufferSize(int bytes) {
    // The size is kept for the next connect and applied now only when a socket is open.
    m_receiveBufferSize = bytes;
    return m_fd < 0 || SocketSetRecvBuffer(m_fd, bytes) == 0;
}

bool CAITCPClient::SetSendBufferSize(int bytes) {
    m_sendBufferSize = bytes;
    return m_fd < 0 || SocketSetSendBuffer(m_fd, bytes) == 0;
}
