#pragma once
// What a TCP client reports to its owner. Every connection ends with exactly one of
// OnConnectFailed (it never connected), OnDisconnected (it ended: the peer closed or reset it,
// or the owner closed it) or OnError (a local read or send failure ended it).
#include <cstddef>

class IClientCallback {
public:
    virtual void OnConnected() = 0;
    virtual void OnDisconnected() = 0;
    virtual void OnConnectFailed() = 0;
    virtual void OnError() = 0;
    // `buffer` holds `length` bytes followed by a NUL that is not counted.
    virtual void OnData(const char* buffer, size_t length) = 0;

protected:
    ~IClientCallback() = default;
};
