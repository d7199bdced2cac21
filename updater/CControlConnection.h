#pragma once
// The updater's connection to the player's control port: NUL-framed messages in both
// directions over the polled TCP client, the state the connection keeper tests, and the
// descriptor and interest the loop waits on. It never reconnects by itself; the owner decides
// when to try again.
#include <cstdint>
#include <string>
#include <vector>

#include "CTCPClient.h"
#include "IClientCallback.h"
#include "PlatformWait.h"

class CLogger;
class IControlConnectionListener;

class CControlConnection : private IClientCallback {
public:
    // The owner's view of the connection (the numbers the connection keeper tests).
    enum EState { STATE_NONE = 0, STATE_CONNECTING = 1, STATE_ERROR = 2, STATE_CONNECTED = 3 };
    // A message that grows past this without its NUL is dropped up to the next NUL.
    static constexpr size_t kMaxMessage = size_t(1) << 20;

    CControlConnection(CLogger* logger, IControlConnectionListener* listener);
    ~CControlConnection();
    CControlConnection(const CControlConnection&) = delete;
    CControlConnection& operator=(const CControlConnection&) = delete;

    // Closes any connection and starts a new one; false (state ERROR) when it failed at once.
    // A refused connection is reported by a later Poll.
    bool Connect(const std::string& host, int port);
    // Closes without reporting to the listener.
    void Close();
    EState GetState() const { return m_state; }
    bool HasSocket() const { return m_client.GetSocket() >= 0; }

    // Finishes a pending connect, reads and delivers complete messages, flushes queued output.
    // Never waits. The listener may Close this connection from its callbacks.
    void Poll();
    // True when a failure waits for the next Poll even though the socket may show nothing.
    bool NeedsPoll() const { return m_client.HasFailurePending(); }
    // Sends `text` followed by one NUL; false when not connected.
    bool Send(const std::string& text);
    // The descriptor and what to wait for, when there is a socket.
    void AddWaitItems(std::vector<SWaitItem>& items) const;

private:
    void OnConnected() override;
    void OnDisconnected() override;
    void OnConnectFailed() override;
    void OnError() override;
    void OnData(const char* buffer, size_t length) override;
    void Ended(bool failure);

    CLogger* m_logger;
    IControlConnectionListener* m_listener;
    CTCPClient m_client;
    EState m_state = STATE_NONE;
    bool m_quiet = false;  // inside Close: the end is not reported
    std::string m_target;  // "host:port", for log lines
    std::string m_input;
    bool m_discarding = false;
};
