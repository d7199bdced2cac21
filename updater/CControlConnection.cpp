/*
 * Puts a connection state and log lines on top of the control channel's TCP client, and passes
 * connects, ends and messages on to the listener. Connect always closes first. Close raises
 * m_quiet around the base close, so an OnDisconnected raised from inside it neither logs nor
 * reaches the listener. A connect that fails later shows only as an invalid socket, which
 * OnSocketEvent turns into STATE_ERROR.
 */
#include "CControlConnection.h"

#include "IControlConnectionListener.h"
#include "log/CLogger.h"

CControlConnection::CControlConnection(CEventLoop& loop, CLogger* logger, IControlConnectionListener* listener)
    : CAITCPClient(loop), m_logger(logger), m_listener(listener) {}

CControlConnection::~CControlConnection() { Close(); }

void CControlConnection::Close() {
    m_quiet = true;
    CAITCPClient::Close();
    m_quiet = false;
    m_state = STATE_NONE;
}

bool CControlConnection::Connect(const std::string& host, int port) {
    Close();
    m_target = host + ":" + std::to_string(port);
    if (!CAITCPClient::Connect(host, port)) {
        m_state = STATE_ERROR;
        m_logger->Log(LL_ERROR) << "Can't connect to " << m_target << ": " << GetLastErrorText();
        return false;
    }
    m_state = STATE_CONNECTING;
    return true;
}

void CControlConnection::OnSocketEvent() {
    ++m_events;
    // A connect that ended without ever completing is reported by no callback.
    if (m_state == STATE_CONNECTING && !IsSocketValid()) {
        m_state = STATE_ERROR;
        m_logger->Log(LL_ERROR) << "Can't connect to " << m_target << ": " << GetLastErrorText();
        m_listener->OnControlConnectFailed();
    }
}

bool CControlConnection::Send(const std::string& text) {
    if (m_state != STATE_CONNECTED) return false;
    // The text's own terminator goes out as the message's NUL.
    int length = static_cast<int>(text.size()) + 1;
    return SendString(text.c_str(), length) == length;
}

void CControlConnection::OnConnected() {
    m_state = STATE_CONNECTED;
    m_logger->Log(LL_INFO) << "Connected to " << m_target;
    m_listener->OnControlConnected();
}

void CControlConnection::OnDisconnected() {
    m_state = STATE_NONE;
    if (m_quiet) return;
    // The peer closing or resetting is the player going away; anything else failed here.
    bool failure = HasError() && !WasClosedByPeer();
    const std::string& why = GetLastErrorText();
    m_logger->Log(LL_WARNING) << (failure ? "Connection to the player failed" : "Connection to the player closed")
                              << (why.empty() ? "" : ": ") << why;
    m_listener->OnControlDisconnected();
}

void CControlConnection::OnMessage(const std::string& text) { m_listener->OnControlMessage(text); }

void CControlConnection::OnFault(const std::string& what) { m_logger->Log(LL_ERROR) << what; }
