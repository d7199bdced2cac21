#pragma once
// A non-blocking TCP client polled from the owner's loop: it owns no thread and never waits.
// Each Poll makes one zero-time-out check of the socket and turns what is ready into callbacks
// on the owner (IClientCallback), in the order connect, data, end. Output the socket does not
// take at once waits in a bounded queue that drains when the socket is writable again, so a
// stream of records is never cut in the middle. The owner may destroy the client from inside
// any callback; the destructor itself never calls the owner.
#include <cstddef>
#include <memory>
#include <string>

#include "IClientCallback.h"
#include "ITCPClientEx.h"

class CTCPClient : public ITCPClientEx {
public:
    static constexpr size_t kReceiveChunk = 16384;
    static constexpr size_t kSendQueueLimit = 1048576;
    // Receive chunks read per Poll; what is left is reported again by the next pass.
    static constexpr int kChunksPerPoll = 16;

    explicit CTCPClient(IClientCallback* callback);
    ~CTCPClient() override;
    CTCPClient(const CTCPClient&) = delete;
    CTCPClient& operator=(const CTCPClient&) = delete;

    // Closes any previous connection (reporting its end), then starts a connect. A null or
    // empty host means 127.0.0.1. False only when the name cannot be resolved or no socket can
    // be made; the owner is not called then. Never calls the owner.
    bool Connect(const char* host, int port) override;
    // Hard: closes at once; reports OnDisconnected when connected, OnConnectFailed while still
    // connecting, and nothing when the end was reported already.
    void Close(bool hard) override;
    // `length` 0 means up to the NUL. Returns the bytes the socket took now; the rest is queued.
    // 0 without a socket or after the send side was shut. A failure, or output beyond the queue
    // limit, is reported by the next Poll (OnError) and ends the connection.
    size_t Send(const void* data, size_t length) override;
    std::string GetHost() const override { return m_host; }
    std::string GetLastErrorText() const override { return m_lastError; }
    void Destroy() override { delete this; }
    bool Poll() override;

    bool SetSendBufferSize(int bytes) override;
    int GetSendBufferSize() const override;
    bool SetRecvBufferSize(int bytes) override;
    int GetRecvBufferSize() const override;
    int GetSocket() const override { return m_socket; }
    // SOCK_EV_WRITE while connecting; afterwards SOCK_EV_READ, plus SOCK_EV_WRITE while output waits.
    int GetWantedEvents() const override;

    // Send that keeps nothing back: true when every byte was sent or queued.
    bool SendAll(const void* data, size_t length);
    bool IsConnected() const { return m_connected; }
    // A send failure or queue overflow waits to be reported by the next Poll.
    bool HasFailurePending() const { return m_failurePending; }
    size_t GetQueuedBytes() const { return m_queue.size(); }

private:
    void CloseSocket();
    // Reports the end that a stored failure calls for; returns false (the connection is over).
    bool ReportFailure();
    bool Flush();
    void SetError(const char* what, int wsaError);

    IClientCallback* m_callback;
    std::string m_host;
    int m_port = 0;
    int m_socket = -1;
    std::string m_lastError;
    int m_lastErrorCode = 0;
    char m_buffer[kReceiveChunk + 1];
    std::string m_queue;
    int m_sendBufferSize = 0;
    int m_recvBufferSize = 0;
    bool m_connecting = false;
    bool m_connected = false;
    bool m_sendShut = false;
    bool m_shutWhenFlushed = false;
    bool m_finished = false;
    // A failure found outside Poll (send error, queue overflow, immediate connect failure),
    // reported by the next Poll so that Connect and Send never call the owner.
    bool m_failurePending = false;
    unsigned m_generation = 0;  // counts connects, so a Poll notices one made inside a callback
    // Expires when the object is destroyed: code that called the owner checks it afterwards,
    // because the owner may have destroyed the client inside the callback.
    std::shared_ptr<char> m_alive = std::make_shared<char>(0);
};
