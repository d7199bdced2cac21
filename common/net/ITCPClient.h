#pragma once
// A TCP client driven by an event loop: connect, send, close; what happens on the socket
// reaches the owner through its callbacks from the loop's dispatch.
#include <cstddef>
#include <string>

class ITCPClient {
public:
    // Starts a connect; the outcome arrives through the owner's callbacks from the loop.
    virtual bool Connect(const char* host, int port) = 0;
    // false: shut the send side once the queued output is out; true: close the socket now.
    virtual void Close(bool hard) = 0;
    // Bytes handed to the socket now; the rest waits in the send queue.
    virtual size_t Send(const void* data, size_t length) = 0;
    virtual std::string GetHost() const = 0;
    virtual std::string GetLastErrorText() const = 0;
    virtual ~ITCPClient() = default;
};
