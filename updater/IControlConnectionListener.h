#pragma once
#include <string>

// What the connection to the player reports to its owner, from the loop's dispatch.
class IControlConnectionListener {
public:
    virtual ~IControlConnectionListener() = default;
    virtual void OnControlConnected() = 0;
    // One message without its NUL.
    virtual void OnControlMessage(const std::string& text) = 0;
    // The established connection ended (a failed connect is not a disconnection).
    virtual void OnControlDisconnected() = 0;
    // A connect attempt failed (refused, no such host) without ever connecting.
    virtual void OnControlConnectFailed() {}
};
