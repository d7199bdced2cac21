#pragma once
// What a websocket client reports to its owner. Each connection ends with exactly one of
// OnError (it never reached the upgraded state: connect or handshake failed) or OnDisconnected
// (an upgraded connection ended). OnIOError comes before OnDisconnected when a local read or
// send failure is what ended it.
#include <cstddef>
#include <cstdint>

class IWebSocketCallback {
public:
    virtual void OnConnected() = 0;
    virtual void OnDisconnected() = 0;
    virtual void OnError() = 0;
    virtual void OnIOError() = 0;
    // One call per binary frame.
    virtual void OnBinaryMessage(const char* data, size_t length) = 0;
    // One call per text message, its frames joined; a NUL follows the text.
    virtual void OnTextMessage(const char* text, size_t length) = 0;
    // A ping from the server (the client answers it itself).
    virtual void OnPing() = 0;
    // The answer to our Ping, with the round-trip time.
    virtual void OnPong(int64_t roundTripMs) = 0;
    virtual ~IWebSocketCallback() = default;
};
