#pragma once
// A websocket client (RFC 6455, version 13) on an event loop, plain TCP only. The owner holds
// it alone and may destroy it in any state, also from inside any of its callbacks.
#include <cstddef>
#include <cstdint>
#include <string>

class IWebSocketClient {
public:
    // Path "/".
    virtual bool Connect(const char* host, int port) = 0;
    // force: drop the TCP connection now; otherwise an upgraded connection sends a close frame
    // and ends when the server answers.
    virtual void Disconnect(bool force) = 0;
    // One final binary frame; `length`, or 0 when it cannot be sent.
    virtual size_t SendBinary(const void* data, size_t length) = 0;
    virtual std::string GetHost() const = 0;
    virtual std::string GetLastErrorText() const = 0;
    virtual bool SetSendBufferSize(int bytes) = 0;
    virtual int GetSendBufferSize() const = 0;
    virtual bool SetRecvBufferSize(int bytes) = 0;
    virtual int GetRecvBufferSize() const = 0;
    // ws://, wss://, http:// or https:// host[:port] /path. The "s" schemes only choose the
    // default port 443: the connection is plain TCP.
    virtual bool ConnectUrl(const std::string& url) = 0;
    virtual bool Send(const void* data, size_t length, bool binary, bool final) = 0;
    virtual bool Ping() = 0;
    // While paused, no input is read (nor reported): the peer is held back by TCP itself.
    virtual void SetInputPaused(bool paused) = 0;
    virtual ~IWebSocketClient() = default;
};
