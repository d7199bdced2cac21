#pragma once
// The updater's connection to the player's control port. The transport (NUL-framed messages,
// the out-queue, the bounded reads) is the control channel's own client; this adds what the
// updater needs on top: the state the connection keeper tests and the log lines of its
// connects and ends. It runs on the updater's event loop (its socket is a socket event of the
// loop). It never reconnects by itself; the owner decides when to try again.
//
// Threading: the updater's loop thread only.
#include <string>

#include "net/CAITCPClient.h"
#include "platform/event/CEventLoop.h"

class CLogger;
class IControlConnectionListener;

class CControlConnection : private CAITCPClient {
public:
    // The owner's view of the connection (the numbers the connection keeper tests).
    enum EState { STATE_NONE = 0, STATE_CONNECTING = 1, STATE_ERROR = 2, STATE_CONNECTED = 3 };

    CControlConnection(CEventLoop& loop, CLogger* logger, IControlConnectionListener* listener);
    ~CControlConnection() override;

    // Closes any connection and starts a new one; false (state ERROR) when it failed at once.
    // A refused connection is reported by a later Poll.
    bool Connect(const std::string& host, int port);
    // Closes without reporting to the listener.
    void Close();
    EState GetState() const { return m_state; }
    // True while a socket is open or the player's host name is still being looked up.
    bool HasSocket() const { return IsSocketValid(); }

    // Sends `text` followed by one NUL; false when not connected.
    bool Send(const std::string& text);
    // How many times the loop has reported the socket (connect, input, output, end).
    uint64_t GetEventCount() const { return m_events; }

private:
    void OnMessage(const std::string& text) override;
    void OnConnected() override;
    void OnDisconnected() override;
    void OnFault(const std::string& what) override;
    void OnSocketEvent() override;

    CLogger* m_logger;
    IControlConnectionListener* m_listener;
    EState m_state = STATE_NONE;
    bool m_quiet = false;  // inside Close: the end is not reported
    std::string m_target;  // "host:port", for log lines
    uint64_t m_events = 0;
};
