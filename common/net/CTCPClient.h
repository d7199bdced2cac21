#pragma once
// A non-blocking TCP client bound to an event loop: it never waits. A host name is looked up on
// a worker thread (CHostResolver), whose answer the loop dispatches; a numeric address needs no
// lookup. Its socket is registered with the loop once per connection, for what the connection
// waits for (the connect, input, and output while some is queued); the loop's dispatch turns
// what is ready into callbacks on the owner (IClientCallback), in the order connect, data, end.
// Output the socket does not take at once waits in a bounded queue that drains when the socket
// is writable again, so a stream of records is never cut in the middle. The owner may destroy
// the client from inside any callback; the destructor itself never calls the owner.
#include <cstddef>
#include <memory>
#include <string>

#include "net/IClientCallback.h"
#include "net/ITCPClientEx.h"
#include "platform/event/CDeferEvent.h"
#include "platform/event/CSocketEvent.h"
#include "platform/net/CHostResolver.h"

class CEventLoop;

class CTCPClient : public ITCPClientEx {
public:
    static constexpr size_t kReceiveChunk = 16384;
    static constexpr size_t kSendQueueLimit = 1048576;
    // Receive chunks read per dispatch; what is left is reported again by the loop's next wait.
    static constexpr int kChunksPerDispatch = 16;

    CTCPClient(CEventLoop& loop, IClientCallback* callback);
    ~CTCPClient() override;
    CTCPClient(const CTCPClient&) = delete;
    CTCPClient& operator=(const CTCPClient&) = delete;

    // Closes any previous connection (reporting its end), then starts a connect. A null or
    // empty host means 127.0.0.1. A name is looked up first, in the background: the connect
    // starts from the loop's dispatch once the answer is in, and a name that cannot be resolved
    // ends in OnConnectFailed ("getaddrinfo failed, errno = ..."). False only when the port is
    // invalid, no lookup can start or no socket can be made; the owner is not called then.
    // Never calls the owner.
    bool Connect(const char* host, int port) override;
    // Hard: closes at once (abandoning a lookup under way); reports OnDisconnected when
    // connected, OnConnectFailed while still looking up or connecting, and nothing when the end
    // was reported already.
    void Close(bool hard) override;
    // `length` 0 means up to the NUL. Returns the bytes the socket took now; the rest is queued
    // (all of it while the name is looked up or the connect runs). 0 without a connection under
    // way or after the send side was shut. A failure, or output beyond the queue limit, is
    // reported at the end of the loop's current dispatch (OnError) and ends the connection.
    size_t Send(const void* data, size_t length) override;
    std::string GetHost() const override { return m_host; }
    std::string GetLastErrorText() const override { return m_lastError; }

    bool SetSendBufferSize(int bytes) override;
    int GetSendBufferSize() const override;
    bool SetRecvBufferSize(int bytes) override;
    int GetRecvBufferSize() const override;
    int GetSocket() const override { return m_socket; }
    // What the socket is registered for now (CSocketEvent::kRead | kWrite).
    unsigned GetScheduledEvents() const { return m_event.GetScheduled(); }

    // Send that keeps nothing back: true when every byte was sent or queued.
    bool SendAll(const void* data, size_t length);
    bool IsConnected() const { return m_connected; }
    // The host name is being looked up; there is no socket yet.
    bool IsResolving() const { return m_resolving; }
    // A send failure or queue overflow waits to be reported.
    bool HasFailurePending() const { return m_failurePending; }
    size_t GetQueuedBytes() const { return m_queue.size(); }
    // While paused the socket is not read: input waits in the connection (the peer is held
    // back by TCP itself) until the owner resumes. Queued output still goes out.
    void SetInputPaused(bool paused);

private:
    // Opens the socket and starts the connect to a numeric address; false (with the error
    // text set) when no socket can be made.
    bool StartSocket(const std::string& address);
    // The lookup's answer, in the loop's dispatch.
    void OnResolved();
    void OnSocketReady(unsigned events);
    // Registers the socket for what the connection waits for now.
    void UpdateInterest();
    // Abandons a lookup under way, takes the socket off the loop and closes it.
    void CloseSocket();
    // Reports the end that a stored failure calls for.
    void ReportFailure();
    void SetFailurePending();
    bool Flush();
    void SetError(const char* what, int wsaError);

    IClientCallback* m_callback;
    CSocketEvent m_event;
    CDeferEvent m_failureEvent;
    CHostResolver m_resolver;
    std::string m_host;
    int m_port = 0;
    int m_socket = -1;
    std::string m_lastError;
    int m_lastErrorCode = 0;
    char m_buffer[kReceiveChunk + 1];
    std::string m_queue;
    int m_sendBufferSize = 0;
    int m_recvBufferSize = 0;
    bool m_resolving = false;
    bool m_connecting = false;
    bool m_connected = false;
    bool m_sendShut = false;
    bool m_shutWhenFlushed = false;
    bool m_finished = false;
    bool m_inputPaused = false;
    // A failure found outside the socket's dispatch (send error, queue overflow, immediate
    // connect failure), reported at the end of the dispatch so that Connect and Send never
    // call the owner.
    bool m_failurePending = false;
    unsigned m_generation = 0;  // counts connects, so a dispatch notices one made inside a callback
    // Expires when the object is destroyed: code that called the owner checks it afterwards,
    // because the owner may have destroyed the client inside the callback.
    std::shared_ptr<char> m_alive = std::make_shared<char>(0);
};
