#pragma once
// A polled websocket client (RFC 6455, version 13), plain TCP only.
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
    // Safe in any state and from inside any owner callback.
    virtual void Destroy() = 0;
    // ws://, wss://, http:// or https:// host[:port] /path. The "s" schemes only choose the
    // default port 443: the connection is plain TCP.
    virtual bool ConnectUrl(const std::string& url) = 0;
    virtual bool Send(const void* data, size_t length, bool binary, bool final) = 0;
    virtual bool Ping() = 0;
    // One pass of the owner's loop; never waits. False when there is no connection.
    virtual bool Poll() = 0;
    // For an owner whose loop waits on descriptors: the socket to watch for input (-1: none),
    // whether output waits for the socket to become writable, and the monotonic ms by which Poll
    // must run although the socket stays quiet (-1: none). A client without a socket of its
    // own keeps the defaults.
    virtual int GetSocket() const { return -1; }
    virtual bool WantsWrite() const { return false; }
    virtual int64_t GetDeadlineMs() const { return -1; }
    virtual ~IWebSocketClient() = default;
};
