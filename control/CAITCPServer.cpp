#include "CAITCPServer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "log/CLogger.h"
#include "platform/event/CEventLoop.h"
#include "platform/net/PlatformSocket.h"
#include "platform/net/WsaErrors.h"
#include "platform/system/PlatformMemory.h"
#include "platform/system/PlatformTime.h"

namespace {
const uint32_t kLoopback = 0x7F000001;  // 127.0.0.1
const uint64_t kAcceptPauseMs = 1000;
const uint64_t kIdleSweepMs = 500;
// Queued messages smaller than this share blocks of this size: a queue of many small messages
// then costs about their bytes, not an allocation each.
const size_t kOutputBlock = 4096;
// Freed buffers of dropped clients add up to this before the free memory is handed back, and
// the release waits this long for the rest of a burst of drops.
const size_t kReleaseAfterBytes = 1048576;
const int64_t kReleaseDelayMs = 1000;

std::string ErrorText(int wsaError) {
    std::string text = std::to_string(wsaError);
    std::string name = WsaErrorName(wsaError);
    if (name != text) text += " (" + name + ")";
    return text;
}
}  // namespace

CAITCPServer::CAITCPServer(CEventLoop& loop, CLogger* logger)
    : m_logger(logger),
      m_loop(loop),
      m_clock(GetMonotonicMs),
      m_listenEvent(loop, [this](unsigned events) { OnListenReady(events); }),
      m_acceptTimer(loop, [this] { ResumeAccepting(); }),
      m_acceptEvent(loop, [this] { AcceptReady(); }),
      m_idleTimer(loop, [this] { SweepIdleClients(); }),
      m_afterDispatch(loop, [this] { OnDispatchEnd(); }),
      m_releaseTimer(loop,
                     [this] {
                         m_freedSinceRelease = 0;
                         ReleaseFreeMemory();
                     }),
      m_receiveBuffer(m_receiveLimit + 1) {}

CAITCPServer::~CAITCPServer() { Shutdown(); }

bool CAITCPServer::Start(uint16_t port, const std::string& bindAddress) {
    m_port = port;
    m_bindAddress = bindAddress;
    return StartListening();
}

bool CAITCPServer::StartListening() {
    Shutdown();
    if (m_logger) m_logger->Log(LL_INFO) << "Starting socket listening server on port " << int32_t(m_port);

    // Nothing in the protocol authenticates a peer, so only an explicit setting opens the port
    // beyond this machine.
    uint32_t address = kLoopback;
    if (m_bindAddress == "*") {
        address = 0;
        if (m_logger)
            m_logger->Log(LL_WARNING) << "Control server listens on every interface (listen=*): "
                                         "any host that reaches this port can control the service";
    } else if (!m_bindAddress.empty()) {
        if (!ParseIPv4Address(m_bindAddress, &address)) {
            if (m_logger)
                m_logger->Log(LL_ERROR) << "Cannot listen: bind address \"" << m_bindAddress
                                        << "\" is not an IPv4 address";
            return false;
        }
        if (address != kLoopback && m_logger)
            m_logger->Log(LL_WARNING) << "Control server listens on " << m_bindAddress
                                      << ": hosts that reach this address can control the service";
    }

    int err = 0;
    const char* step = "";
    int fd = SocketListen(address, m_port, 4096, &err, &step);
    if (fd < 0) {
        if (m_logger) {
            const char* text = "Cannot start listeting port: invalid socket (socket cannot be created)";
            if (!strcmp(step, "bind")) text = "bind() failed (cannot associate a local address with a socket)";
            if (!strcmp(step, "listen")) text = "listen() failed (cannot set socket into listening state)";
            m_logger->Log(LL_ERROR) << text << ", port " << int32_t(m_port) << ", err = " << ErrorText(err);
        }
        return false;
    }
    m_listenEvent.Open(fd);
    if (!m_listenEvent.Schedule(CSocketEvent::kRead)) {
        err = SocketLastError();
        if (m_logger) m_logger->Log(LL_ERROR) << "Cannot watch the server socket, err = " << ErrorText(err);
        m_listenEvent.Release();
        SocketClose(fd);
        return false;
    }
    m_listenFd = fd;
    m_boundPort = SocketLocalPort(fd);
    m_acceptPausedUntil = 0;
    m_acceptErrorReported = false;
    m_lastIdleSweep = Now();
    if (m_logger)
        m_logger->Log(LL_INFO) << "Server is ready and waiting for clients on " << FormatIPv4Address(address) << ":"
                               << int32_t(m_boundPort);
    return true;
}

void CAITCPServer::Shutdown() {
    if (m_passDepth > 0) {
        m_afterPass = AfterPass::Shutdown;
        return;
    }
    ShutdownNow();
}

CAITCPServer::AfterPass CAITCPServer::LeavePass() {
    if (--m_passDepth > 0 || m_afterPass == AfterPass::None) return AfterPass::None;
    AfterPass action = m_afterPass;
    m_afterPass = AfterPass::None;
    ShutdownNow();
    return action;
}

void CAITCPServer::EndPass() {
    AfterPass action = LeavePass();
    if (action != AfterPass::None) OnPassEnded(action);
}

void CAITCPServer::ShutdownNow() {
    m_afterPass = AfterPass::None;
    if (m_listenFd >= 0 && m_logger) m_logger->Log(LL_INFO) << "Shutting down server";
    // The clean-up of every session runs as for any other disconnection, but nothing is sent:
    // the sockets are about to close.
    m_sendsSuppressed = true;
    std::vector<CAITCPClientRecord*> clients;
    clients.swap(m_clients);
    for (CAITCPClientRecord* c : clients) {
        c->m_disconnecting = true;
        CloseClient(c);
    }
    m_sendsSuppressed = false;
    m_hasMarked = false;
    m_listenEvent.Release();
    m_acceptTimer.Cancel();
    m_acceptEvent.Cancel();
    m_idleTimer.Cancel();
    SocketClose(m_listenFd);
    m_listenFd = -1;
}

void CAITCPServer::OnListenReady(unsigned events) {
    if (m_listenFd < 0) return;
    EnterPass();
    if (events & CSocketEvent::kError) {
        int err = SocketPendingError(m_listenFd);
        if (m_logger) {
            m_logger->Log(LL_ERROR) << "WSAWaitForMultipleEvents failed";
            m_logger->Log(LL_ERROR) << "Last error code = " << ErrorText(err);
        }
        ShutdownNow();
        EndPass();
        OnListeningLost();
        return;
    }
    EndPass();
    m_acceptEvent.Schedule();
}

void CAITCPServer::AcceptReady() {
    if (m_listenFd < 0 || m_acceptPausedUntil != 0) return;
    EnterPass();
    // Clients dropped in this dispatch are closed first, so their slots count as free.
    if (m_hasMarked) RemoveMarkedClients();
    AcceptAll(Now());
    EndPass();
}

void CAITCPServer::ResumeAccepting() {
    if (m_listenFd < 0) return;
    m_acceptPausedUntil = 0;
    m_listenEvent.Schedule(CSocketEvent::kRead);
}

void CAITCPServer::OnClientReady(CAITCPClientRecord* c, unsigned events) {
    if (c->m_disconnecting) return;
    EnterPass();
    if (events & CSocketEvent::kWrite) FlushOutput(c);
    if (c->m_disconnecting) {
        // The failed flush dropped it.
    } else if (events & CSocketEvent::kError) {
        int closeError = SocketPendingError(c->m_socket);
        if (!closeError) closeError = SOCK_ERR_CONNRESET;
        if (m_logger)
            m_logger->Log(LL_WARNING) << "FD_CLOSE_BIT error -> disconnecting client, IP=" << GetClientAddress(c)
                                      << ", err = " << ErrorText(closeError);
        DisconnectClient(c);
    } else if (events & (CSocketEvent::kRead | CSocketEvent::kHangup)) {
        ReceiveData(c, Now());
    }
    EndPass();
}

void CAITCPServer::OnDispatchEnd() {
    EnterPass();
    if (m_hasMarked) RemoveMarkedClients();
    if (m_listenFd >= 0) OnAfterDispatch();
    // A derived step may have dropped more.
    if (m_hasMarked) RemoveMarkedClients();
    EndPass();
}

void CAITCPServer::ScheduleIdleSweep() {
    if (m_idleTimeout == 0 || m_listenFd < 0) {
        m_idleTimer.Cancel();
        return;
    }
    uint64_t expiry = UINT64_MAX;
    for (const CAITCPClientRecord* c : m_clients)
        if (!c->m_disconnecting) expiry = std::min<uint64_t>(expiry, c->m_lastActivity + m_idleTimeout + 1);
    if (expiry == UINT64_MAX) {
        m_idleTimer.Cancel();
        return;
    }
    // Clients are swept at most every kIdleSweepMs.
    uint64_t due = std::max<uint64_t>(expiry, m_lastIdleSweep + kIdleSweepMs);
    uint64_t now = Now();
    m_idleTimer.Schedule(due > now ? static_cast<int64_t>(due - now) : 0);
}

void CAITCPServer::AcceptAll(uint64_t now) {
    for (;;) {
        uint32_t address = 0;
        uint16_t port = 0;
        int err = 0;
        int fd = SocketAccept(m_listenFd, &address, &port, &err);
        if (fd < 0) {
            if (err == SOCK_ERR_WOULDBLOCK) return;
            // A peer that gave up while waiting in the backlog: take the next one.
            if (err == SOCK_ERR_CONNABORTED || err == SOCK_ERR_INTR) continue;
            if (SocketIsOutOfDescriptors(err)) {
                // The listener stays readable while descriptors are short; without a pause this
                // would log on every pass of the main loop.
                if (!m_acceptErrorReported && m_logger)
                    m_logger->Log(LL_ERROR)
                        << "Accept connection failed, err = " << ErrorText(err) << "; accepting paused";
                m_acceptErrorReported = true;
                m_acceptPausedUntil = now + kAcceptPauseMs;
                // A listener that stays ready would end every wait of the main loop meanwhile.
                m_listenEvent.Cancel();
                m_acceptTimer.Schedule(static_cast<int64_t>(kAcceptPauseMs));
                return;
            }
            if (m_logger) m_logger->Log(LL_ERROR) << "Accept connection failed, err = " << ErrorText(err);
            return;
        }
        m_acceptErrorReported = false;
        if (GetClientCount() >= m_maxClients) {
            SocketClose(fd);
            if (m_logger) m_logger->Log(LL_WARNING) << "Client connection refused: maximum clients connected";
            continue;
        }
        AddClient(fd, address, now);
    }
}

void CAITCPServer::AddClient(int socket, uint32_t address, uint64_t now) {
    CAITCPClientRecord* c = nullptr;
    try {
        c = new CAITCPClientRecord(socket, address, now);
        c->m_event = std::make_unique<CSocketEvent>(
            m_loop, [this, c](unsigned events) { OnClientReady(c, events); }, socket);
        if (!c->m_event->Schedule(CSocketEvent::kRead)) {
            int err = SocketLastError();
            if (m_logger) m_logger->Log(LL_ERROR) << "AddClient failed: connection closed, err = " << ErrorText(err);
            delete c;
            SocketClose(socket);
            return;
        }
        c->m_sequence = m_nextSequence++;
        m_clients.push_back(c);
    } catch (...) {
        delete c;
        SocketClose(socket);
        if (m_logger) m_logger->Log(LL_ERROR) << "AddClient failed: connection closed";
        return;
    }
    if (m_logger) m_logger->Log(LL_DEBUG) << "Accepted client " << GetClientAddress(c);
    if (m_idleTimeout != 0 && !m_idleTimer.IsPending()) ScheduleIdleSweep();
    ScheduleAfterDispatch();
    try {
        OnClientConnected(c);
    } catch (const std::exception& e) {
        if (m_logger) m_logger->Log(LL_ERROR) << "OnClientConnected failed: " << e.what();
        DisconnectClient(c);
    }
}

std::string CAITCPServer::GetClientAddress(const CAITCPClientRecord* client) const {
    return client ? FormatIPv4Address(client->m_peerAddress) : std::string();
}

size_t CAITCPServer::GetClientCount() const {
    size_t n = 0;
    for (const CAITCPClientRecord* c : m_clients)
        if (!c->m_disconnecting) ++n;
    return n;
}

void CAITCPServer::ReceiveData(CAITCPClientRecord* client, uint64_t now) {
    // What is left over the budget stays readable for the next pass.
    size_t budget = m_loop.GetReadyCount() > 1 ? m_sharedReadBudget : m_readBudget;
    while (budget > 0 && !client->m_disconnecting) {
        int err = 0;
        long n = SocketReceive(client->m_socket, m_receiveBuffer.data(), budget, &err);
        if (n > 0) {
            client->m_lastActivity = now;
            m_afterDispatch.Schedule();
            m_receiveBuffer[static_cast<size_t>(n)] = 0;
            ProcessReceivedString(m_receiveBuffer.data(), static_cast<size_t>(n), client);
            budget -= static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            if (m_logger) m_logger->Log(LL_DEBUG) << "Client disconnected, IP=" << GetClientAddress(client);
            DisconnectClient(client);
        } else if (err != SOCK_ERR_WOULDBLOCK) {
            if (m_logger)
                m_logger->Log(LL_WARNING)
                    << "FD_CLOSE_BIT error -> disconnecting client, IP=" << GetClientAddress(client)
                    << ", err = " << ErrorText(err);
            DisconnectClient(client);
        }
        return;
    }
}

size_t CAITCPServer::FindMessageStart(size_t position, const char*, size_t, CAITCPClientRecord*) { return position; }

void CAITCPServer::ProcessReceivedString(char* buffer, size_t length, CAITCPClientRecord* client) {
    if (!client) return;
    auto skip = [&](size_t pos) {
        for (;;) {
            size_t next = FindMessageStart(pos, buffer, length, client);
            if (next == pos || next > length) return pos;
            pos = next;
        }
    };
    size_t start = skip(0);
    while (start < length && !client->m_disconnecting) {
        const char* nul = static_cast<const char*>(memchr(buffer + start, 0, length - start));
        if (!nul) break;
        size_t i = static_cast<size_t>(nul - buffer);
        // Each message is handled on its own: a failure in one must not lose the ones behind it.
        try {
            if (!client->m_pending.empty()) {
                std::string message;
                m_pendingTotal -= client->m_pending.size();
                message.swap(client->m_pending);
                message.append(buffer + start, i - start);
                OnMessage(message.c_str(), message.size(), client);
            } else {
                OnMessage(buffer + start, i - start, client);
            }
        } catch (const std::exception& e) {
            if (m_logger) m_logger->Log(LL_ERROR) << "ProcessReceivedString UNKNOWN ERROR! " << e.what();
        } catch (...) {
            if (m_logger) m_logger->Log(LL_ERROR) << "ProcessReceivedString UNKNOWN ERROR!";
        }
        start = skip(i + 1);
    }
    if (client->m_disconnecting || start >= length) return;
    size_t left = length - start;
    if (client->m_pending.size() + left > m_receiveLimit) {
        DropPending(client);
        if (m_logger) m_logger->Log(LL_ERROR) << "message too long, IP=" << GetClientAddress(client);
        DisconnectClient(client);
        return;
    }
    client->m_pending.append(buffer + start, left);
    m_pendingTotal += left;
    // Each client's part is bounded, but many clients each holding a part could still take
    // all memory: past the total budget the client holding the most goes, until it fits.
    while (m_pendingTotal > m_pendingBudget) {
        CAITCPClientRecord* largest = nullptr;
        for (CAITCPClientRecord* c : m_clients)
            if (!c->m_disconnecting && (!largest || c->m_pending.size() > largest->m_pending.size())) largest = c;
        if (!largest || largest->m_pending.empty()) break;
        if (m_logger)
            m_logger->Log(LL_ERROR) << "pending input over budget, dropping client IP=" << GetClientAddress(largest)
                                    << " holding " << largest->m_pending.size() << " bytes";
        DropPending(largest);
        DisconnectClient(largest);
    }
}

void CAITCPServer::DropPending(CAITCPClientRecord* client) {
    m_pendingTotal -= client->m_pending.size();
    NoteFreed(client->m_pending.capacity());
    std::string().swap(client->m_pending);
}

void CAITCPServer::DropOutput(CAITCPClientRecord* client) {
    size_t held = 0;
    for (const std::string& block : client->m_output) held += block.capacity();
    m_outputTotal -= client->m_outputBytes;
    client->m_outputBytes = 0;
    client->m_outputOffset = 0;
    std::deque<std::string>().swap(client->m_output);
    NoteFreed(held);
}

void CAITCPServer::NoteFreed(size_t bytes) {
    // Many small blocks freed at once mostly stay with the C library, which keeps them for
    // later allocations: the memory a flood of never-read replies took would never come back.
    m_freedSinceRelease += bytes;
    if (m_freedSinceRelease >= kReleaseAfterBytes && !m_releaseTimer.IsPending())
        m_releaseTimer.Schedule(kReleaseDelayMs);
}

void CAITCPServer::OnMessage(const char*, size_t, CAITCPClientRecord*) {
    if (m_logger) m_logger->Log(LL_DEBUG) << "Received message";
}

void CAITCPServer::OnClientConnected(CAITCPClientRecord*) {}

void CAITCPServer::OnClientDisconnected(CAITCPClientRecord*) {}

long CAITCPServer::SendToClient(CAITCPClientRecord* client, const char* data, long length) {
    if (!client || client->m_disconnecting || client->m_socket < 0 || m_sendsSuppressed || length < 0) return 0;
    size_t total = length == 0 ? strlen(data) : static_cast<size_t>(length);
    size_t sent = 0;
    if (client->m_outputBytes == 0) {
        while (sent < total) {
            int err = 0;
            long n = SocketSend(client->m_socket, data + sent, total - sent, &err);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && err != SOCK_ERR_WOULDBLOCK) {
                if (m_logger)
                    m_logger->Log(LL_DEBUG) << "Send failed, disconnecting client " << GetClientAddress(client)
                                            << ", err = " << ErrorText(err);
                DisconnectClient(client);
                return static_cast<long>(sent);
            }
            break;
        }
    }
    if (sent == total) return static_cast<long>(sent);
    size_t rest = total - sent;
    // A client that stops reading is dropped once its queue is full; it catches up through a
    // new handshake instead of receiving a stream with holes.
    if (client->m_outputBytes + rest > m_outputLimit) {
        DropSlowReader(client);
        return static_cast<long>(sent);
    }
    // Each queue is bounded, but many clients each filling theirs could still take all memory:
    // the queues of all clients have a budget too. Past it, the clients holding the most go
    // until the message fits, so that those who stopped reading make room for one that reads;
    // this client goes only when it would itself hold the most.
    while (m_outputTotal + rest > m_outputBudget) {
        CAITCPClientRecord* largest = nullptr;
        for (CAITCPClientRecord* c : m_clients)
            if (c != client && !c->m_disconnecting && (!largest || c->m_outputBytes > largest->m_outputBytes))
                largest = c;
        if (!largest || largest->m_outputBytes == 0 || largest->m_outputBytes < client->m_outputBytes + rest) {
            DropSlowReader(client);
            return static_cast<long>(sent);
        }
        DropSlowReader(largest);
    }
    std::deque<std::string>& queue = client->m_output;
    if (!queue.empty() && queue.back().size() + rest <= kOutputBlock) {
        std::string& block = queue.back();
        if (block.capacity() < block.size() + rest) block.reserve(kOutputBlock);
        block.append(data + sent, rest);
    } else {
        queue.emplace_back(data + sent, rest);
    }
    client->m_outputBytes += rest;
    m_outputTotal += rest;
    WatchWrite(client, true);
    return static_cast<long>(total);
}

void CAITCPServer::DropSlowReader(CAITCPClientRecord* client) {
    if (m_logger)
        m_logger->Log(LL_WARNING) << "Client " << GetClientAddress(client)
                                  << " does not read its messages, disconnecting (" << client->m_outputBytes
                                  << " bytes queued for it, " << m_outputTotal << " for all clients)";
    DisconnectClient(client);
}

void CAITCPServer::FlushOutput(CAITCPClientRecord* client) {
    while (!client->m_output.empty()) {
        const std::string& front = client->m_output.front();
        int err = 0;
        long n = SocketSend(client->m_socket, front.data() + client->m_outputOffset,
                            front.size() - client->m_outputOffset, &err);
        if (n < 0) {
            if (err == SOCK_ERR_WOULDBLOCK) return;
            DisconnectClient(client);
            return;
        }
        if (n == 0) return;
        client->m_outputOffset += static_cast<size_t>(n);
        client->m_outputBytes -= static_cast<size_t>(n);
        m_outputTotal -= static_cast<size_t>(n);
        if (client->m_outputOffset < front.size()) return;
        client->m_output.pop_front();
        client->m_outputOffset = 0;
    }
    WatchWrite(client, false);
}

void CAITCPServer::WatchWrite(CAITCPClientRecord* client, bool want) {
    if (!client->m_event || client->m_disconnecting) return;
    unsigned flags = CSocketEvent::kRead | (want ? CSocketEvent::kWrite : 0u);
    if (!client->m_event->Schedule(flags)) DisconnectClient(client);
}

int CAITCPServer::Broadcast(const char* data, long length) {
    int count = 0;
    // Index loop: a failing send only marks its client, so the list does not change here.
    for (size_t i = 0; i < m_clients.size(); ++i) {
        if (m_clients[i]->m_disconnecting) continue;
        SendToClient(m_clients[i], data, length);
        ++count;
    }
    return count;
}

void CAITCPServer::DisconnectClient(CAITCPClientRecord* client) {
    if (!client || client->m_disconnecting) return;
    client->m_disconnecting = true;
    // No further input or output: it is closed at the end of this dispatch. What it had queued
    // is freed now, so that it does not count against the others meanwhile.
    if (client->m_event) client->m_event->Cancel();
    DropOutput(client);
    m_hasMarked = true;
    m_afterDispatch.Schedule();
}

void CAITCPServer::RemoveMarkedClients() {
    // A disconnect callback may mark further clients (a failed send), so repeat until none is left.
    while (m_hasMarked) {
        m_hasMarked = false;
        for (size_t i = 0; i < m_clients.size();) {
            CAITCPClientRecord* c = m_clients[i];
            if (!c->m_disconnecting) {
                ++i;
                continue;
            }
            m_clients.erase(m_clients.begin() + static_cast<long>(i));
            CloseClient(c);
        }
    }
}

void CAITCPServer::CloseClient(CAITCPClientRecord* client) {
    try {
        OnClientDisconnected(client);
    } catch (const std::exception& e) {
        if (m_logger) m_logger->Log(LL_ERROR) << "DisconnectSocket UNKNOWN ERROR! " << e.what();
    } catch (...) {
        if (m_logger) m_logger->Log(LL_ERROR) << "DisconnectSocket UNKNOWN ERROR!";
    }
    if (client->m_event) client->m_event->Release();
    SocketClose(client->m_socket);
    DropPending(client);
    DropOutput(client);
    delete client;
}

void CAITCPServer::SweepIdleClients() {
    if (m_listenFd < 0) return;
    EnterPass();
    CheckTimeouts(Now());
    EndPass();
    ScheduleIdleSweep();
}

void CAITCPServer::CheckTimeouts(uint64_t now) {
    if (m_idleTimeout == 0 || now - m_lastIdleSweep < kIdleSweepMs) return;
    m_lastIdleSweep = now;
    for (CAITCPClientRecord* c : m_clients) {
        if (c->m_disconnecting || now - c->m_lastActivity <= m_idleTimeout) continue;
        if (m_logger) m_logger->Log(LL_INFO) << "Disconnecting client " << GetClientAddress(c) << " due timeout";
        DisconnectClient(c);
    }
}
