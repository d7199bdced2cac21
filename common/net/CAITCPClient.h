#pragma once
// The client end of the local control channel: a non-blocking IPv4 TCP client that is never
// waited on. Messages on the wire are texts each ended by a NUL byte. The client reports the
// completed connect, the end of a connection and every complete message through virtual
// operations, and sends whole messages with SendString.
//
// Two ways to drive it: made with a CEventLoop, its socket is registered with that loop for
// what the connection waits for (changed only when that changes) and the loop's dispatch does
// the work, the answer of a name lookup included, and a failed send is reported at the end of
// the dispatch; made without one, the owner watches GetWaitDescriptor and calls Poll from its
// own socket notifier (the Qt programs do).
//
// Threading: one owner thread; nothing here is locked.
//
// Failure policy: every failure ends in a closed client with the error flag set, reported by the
// results of Connect and Poll and described by GetLastErrorText. Nothing blocks: a host name is
// looked up in the background, sends that the socket cannot take at once wait in an out-queue
// that Poll flushes, and one Poll reads a bounded amount. Complete messages wait in a
// client-owned queue, so a handler that polls again (a modal dialog inside a listener call)
// continues with the next message instead of disturbing the one being handled.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "platform/net/CHostResolver.h"

class CEventLoop;

class CAITCPClient {
public:
    // The longest unterminated text kept while waiting for its NUL; a longer one is dropped up
    // to and including its NUL.
    static constexpr size_t kMaxPendingText = 1048576;
    // One receive call reads at most this much.
    static constexpr size_t kReceiveChunk = 131072;
    // One Poll reads at most this much; the rest waits for the next Poll.
    static constexpr size_t kMaxReadPerPoll = 4 * 1048576;
    // Unsent output above this means the peer does not read: the connection is closed.
    static constexpr size_t kMaxOutQueue = 4 * 1048576;

    // Polled by its owner.
    CAITCPClient();
    // Driven by `loop`, which must outlive the client.
    explicit CAITCPClient(CEventLoop& loop);
    // Closes without reporting: the derived part is already gone.
    virtual ~CAITCPClient();
    CAITCPClient(const CAITCPClient&) = delete;
    CAITCPClient& operator=(const CAITCPClient&) = delete;

    // Starts a connection ("" and "*" mean 127.0.0.1; other names are looked up in the
    // background). True when it completed at once or is under way, false on failure. Port 0
    // is left to the system, which refuses it like any closed port.
    bool Connect(const std::string& host, int port);
    // Closes the socket, drops unterminated and undelivered input and unsent output, and calls
    // OnDisconnected when the connection had completed.
    void Close();
    // Handles whatever is ready, without waiting: completes the connect, flushes queued output,
    // reads and delivers messages, notices the peer's close. False when the client is not open
    // or has just failed; true after an orderly close by the peer (the next Poll gives false).
    bool Poll();
    // Sends the bytes or queues what the socket cannot take yet. Returns `length` when all of
    // them are on their way in order, 0 when nothing could be taken (closed, failed, or the
    // out-queue would pass its bound, which fails the connection at the next Poll).
    int Send(const char* bytes, int length);
    // Send with length = the text's length when `length` is 0. Message builders pass the length
    // plus one, so the text's own NUL goes out as the terminator.
    int SendString(const char* text, int length);
    // Stored and applied at each Connect; applied at once when a socket is open.
    bool SetReceiveBufferSize(int bytes);
    bool SetSendBufferSize(int bytes);
    // The framing step: cuts complete messages out of received bytes and queues them.
    void ProcessReceivedString(const char* buffer, size_t length);

    bool IsConnected() const { return m_connected; }
    bool HasError() const { return m_error; }
    // What the last failure was, in Winsock numbers ("Failed to connect socket, errno = 10061
    // (WSAECONNREFUSED)"); empty when the client has not failed since its last Connect.
    const std::string& GetLastErrorText() const { return m_lastError; }
    // True when the last connection ended because the peer closed or reset it, rather than by
    // a failure on this side or a Close.
    bool WasClosedByPeer() const { return m_closedByPeer; }
    // True when Poll has work that no descriptor announces: a failed send waiting to be
    // reported.
    bool NeedsPoll() const { return m_sendFailed; }
    // True while a socket is open or the host name is still being looked up.
    bool IsSocketValid() const { return m_fd >= 0 || m_resolving; }
    // The socket (-1 while there is none, a name lookup under way included).
    int GetSocket() const { return m_fd; }
    // For an owner that waits in its own loop: the descriptor to watch for reading (the socket,
    // or while the host name is looked up, the lookup's, readable once the answer is in; -1
    // when there is neither), and whether to watch it for writing too (a connect under way, or
    // queued output).
    int GetWaitDescriptor() const { return m_fd >= 0 ? m_fd : m_resolver.GetDescriptor(); }
    bool WantsWrite() const { return m_fd >= 0 && (!m_connected || GetQueuedOutput() > 0); }
    const std::string& GetHost() const { return m_host; }
    int GetPort() const { return m_port; }
    // Diagnostics for tests and benchmarks.
    size_t GetPendingTextSize() const { return m_pending.size(); }
    size_t GetQueuedOutput() const { return m_outBytes; }
    uint64_t GetBytesReceived() const { return m_bytesReceived; }

protected:
    // One complete message, without its NUL. Exceptions are caught and reported per message.
    virtual void OnMessage(const std::string& text);
    virtual void OnConnected();
    virtual void OnDisconnected();
    // Bad input or a failed handler; the base writes it to the process log (or standard error).
    virtual void OnFault(const std::string& what);
    // Loop-bound only: the loop's report on the connection (socket, name lookup or a send
    // failure) has been handled; the state may have changed without any other callback.
    virtual void OnSocketEvent() {}

private:
    struct SLoopBinding;
    bool StartConnect(const std::string& address);
    // Loop-bound: what the socket is registered for follows what the connection waits for.
    void UpdateInterest();
    void OnSocketReady(unsigned events);
    // Loop-bound: the lookup's answer is in.
    void OnResolved();
    // The work of a Poll once readiness is known: `ready` SOCK_EV_* bits, `failed` an error
    // pending on the socket.
    bool HandleReady(int ready, bool failed, int err);
    bool CheckResolver();
    void MarkSendFailed();
    bool Fail();
    // Records the failure's description: `what` followed by the code and its name.
    void SetError(const char* what, int wsaError);
    bool ReadAvailable(bool* closed, bool* reset, bool* peerGone);
    bool FlushOutput();
    void DispatchQueued();

    std::string m_host;
    int m_port = 0;
    int m_fd = -1;
    CHostResolver m_resolver;
    bool m_resolving = false;
    int m_receiveBufferSize = 0;
    int m_sendBufferSize = 0;
    bool m_connected = false;
    bool m_error = false;
    std::string m_lastError;
    bool m_closedByPeer = false;
    // Set by a send that failed or overflowed; the next Poll closes with the error flag.
    bool m_sendFailed = false;
    std::string m_pending;
    // True while the rest of an over-long message is being skipped up to its NUL.
    bool m_discarding = false;
    std::deque<std::string> m_messages;
    // Bumped by Close, so a dispatch loop notices that its connection has gone.
    uint64_t m_generation = 0;
    // Unsent output in chunks of at most kOutChunk (or one longer message), so queueing costs
    // in proportion to the message, never to what is already queued.
    static constexpr size_t kOutChunk = 65536;
    std::deque<std::string> m_out;
    size_t m_outFrontSent = 0;  // bytes of the front chunk already sent
    size_t m_outBytes = 0;
    uint64_t m_bytesReceived = 0;
    char* m_buffer;
    std::unique_ptr<SLoopBinding> m_loop;
};
