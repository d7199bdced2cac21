#pragma once
// The updater's connection to the player's control port: non-blocking connect, NUL-framed
// messages in both directions, and the descriptor and interest the loop waits on. It never
// reconnects by itself; the owner decides when to try again.
#include <cstdint>
#include <string>
#include <vector>

#include "PlatformWait.h"

class CLogger;
class IControlConnectionListener;

class CControlConnection {
public:
    // The owner's view of the connection (the numbers the connection keeper tests).
    enum EState { STATE_NONE = 0, STATE_CONNECTING = 1, STATE_ERROR = 2, STATE_CONNECTED = 3 };
    // A message that grows past this without its NUL is dropped up to the next NUL.
    static constexpr size_t kMaxMessage = size_t(1) << 20;
    // Output the player does not take is kept up to this; beyond it the connection is closed.
    static constexpr size_t kMaxQueued = size_t(4) << 20;

    CControlConnection(CLogger* logger, IControlConnectionListener* listener);
    ~CControlConnection();
    CControlConnection(const CControlConnection&) = delete;
    CControlConnection& operator=(const CControlConnection&) = delete;

    // Closes any socket and starts a new connection; false (state ERROR) when it failed at once.
    bool Connect(const std::string& host, int port);
    // Closes without reporting to the listener.
    void Close();
    EState GetState() const { return m_state; }
    bool HasSocket() const { return m_fd >= 0; }
    int GetLastError() const { return m_lastError; }

    // Finishes a pending connect, reads and delivers complete messages, flushes queued output.
    // Never waits. The listener may Close this connection from its callbacks.
    void Poll();
    // Sends `text` followed by one NUL; false when not connected or when closed for overflow.
    bool Send(const std::string& text);
    // The descriptor and what to wait for, when there is a socket.
    void AddWaitItems(std::vector<SWaitItem>& items) const;

private:
    void FinishConnect();
    void ReadInput();
    void FlushOutput();
    void Deliver();
    // Closes after the established connection ended and tells the listener.
    void Drop(const char* why, int error);

    CLogger* m_logger;
    IControlConnectionListener* m_listener;
    int m_fd = -1;
    EState m_state = STATE_NONE;
    int m_lastError = 0;
    std::string m_target;  // "host:port", for log lines
    std::string m_input;
    bool m_discarding = false;
    std::string m_output;  // unsent bytes, oldest first
};
