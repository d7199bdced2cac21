#pragma once
// A websocket client on the owner's event loop: the HTTP upgrade handshake, the frame codec,
// ping/pong and the closing handshake, over a CTCPClient that it owns and whose callbacks it
// receives. The host name is looked up in the background (see CTCPClient), and the handshake's
// time-out, a timer of the loop, counts from the start of the lookup. The owner holds it by value
// or unique_ptr and may destroy it inside any of its callbacks. There is no TLS layer: a "wss"
// URL only selects port 443, and every such connection is logged as a warning because what it
// carries travels unencrypted.
#include <cstdint>
#include <memory>
#include <string>

#include "net/CTCPClient.h"
#include "net/CWebSocketCodec.h"
#include "net/IClientCallback.h"
#include "net/IWebSocketCallback.h"
#include "net/IWebSocketClient.h"
#include "platform/event/CTimerEvent.h"

class CHttpMessage;
class CHttpParser;

class CWebSocketClient : public IWebSocketClient, private IClientCallback {
public:
    static constexpr size_t kResponseBodyLimit = 1048576;
    static constexpr size_t kResponseHeaderLimit = 524288;
    // From the start of the connect to the end of the upgrade response.
    static constexpr int64_t kHandshakeTimeoutMs = 30000;
    static const char* const kAcceptGuid;

    CWebSocketClient(CEventLoop& loop, IWebSocketCallback* owner);
    // Closes without calling the owner.
    ~CWebSocketClient() override;
    CWebSocketClient(const CWebSocketClient&) = delete;
    CWebSocketClient& operator=(const CWebSocketClient&) = delete;

    bool Connect(const char* host, int port) override;
    void Disconnect(bool force) override;
    size_t SendBinary(const void* data, size_t length) override;
    std::string GetHost() const override { return m_tcp.GetHost(); }
    std::string GetLastErrorText() const override { return m_lastError; }
    bool SetSendBufferSize(int bytes) override { return m_tcp.SetSendBufferSize(bytes); }
    int GetSendBufferSize() const override { return m_tcp.GetSendBufferSize(); }
    bool SetRecvBufferSize(int bytes) override { return m_tcp.SetRecvBufferSize(bytes); }
    int GetRecvBufferSize() const override { return m_tcp.GetRecvBufferSize(); }
    bool ConnectUrl(const std::string& url) override;
    bool Send(const void* data, size_t length, bool binary, bool final) override;
    bool Ping() override;
    void SetInputPaused(bool paused) override { m_tcp.SetInputPaused(paused); }

    int GetSocket() const { return m_tcp.GetSocket(); }
    // The host name is being looked up (in the background); there is no socket yet.
    bool IsResolving() const { return m_tcp.IsResolving(); }
    // What the socket is registered for now (CSocketEvent::kRead | kWrite).
    unsigned GetScheduledEvents() const { return m_tcp.GetScheduledEvents(); }
    bool IsHandshakeTimerPending() const { return m_handshakeTimer.IsPending(); }
    // The handshake timer's callback: ends a connection (or a name lookup) that has not been
    // upgraded within the time-out (by the settable monotonic clock), else sets the timer for
    // the rest.
    void CheckHandshakeTimeout();
    bool IsUpgraded() const { return m_upgraded; }
    const std::string& GetPath() const { return m_path; }
    size_t GetQueuedBytes() const { return m_tcp.GetQueuedBytes(); }

    // The Sec-WebSocket-Accept value a server must answer `key` with.
    static std::string AcceptValue(const std::string& key);

private:
    // True the first time in a row that `url` is reached without TLS.
    static bool FirstPlainConnectTo(const std::string& url);
    bool EndPrevious(const std::weak_ptr<char>& alive);
    bool StartConnect();
    static bool OnResponse(void* self, CHttpMessage* message);
    bool CheckHandshake(const CHttpMessage& message);
    void HandleFrames(const char* data, size_t length, const std::weak_ptr<char>& alive);
    bool SendFrame(int opcode, bool final, const void* payload, size_t length);
    bool SendClose(int code, const std::string& reason);
    void FailConnection(int code, const std::string& text);

    // IClientCallback (the TCP client).
    void OnConnected() override;
    void OnDisconnected() override;
    void OnConnectFailed() override;
    void OnError() override;
    void OnData(const char* buffer, size_t length) override;

    IWebSocketCallback* m_owner;
    CTCPClient m_tcp;
    CTimerEvent m_handshakeTimer;
    std::unique_ptr<CHttpParser> m_parser;
    CWebSocketCodec m_codec;
    std::string m_host;
    int m_port = 0;
    std::string m_path = "/";
    std::string m_key;
    std::string m_lastError;
    std::string m_frameBuffer;
    bool m_tcpConnected = false;
    bool m_upgraded = false;
    bool m_closeSent = false;
    bool m_sendingFragmented = false;
    int64_t m_connectStartMs = 0;
    bool m_pingOutstanding = false;
    uint8_t m_pingPayload[4] = {0, 0, 0, 0};
    int64_t m_pingSentMs = 0;
    // Expires when the object is destroyed (the owner may destroy it inside any callback).
    std::shared_ptr<char> m_alive = std::make_shared<char>(0);
};
