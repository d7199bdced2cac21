#include "CControlConnection.h"

#include "CLogger.h"
#include "IControlConnectionListener.h"
#include "PlatformSocket.h"

CControlConnection::CControlConnection(CLogger* logger, IControlConnectionListener* listener)
    : m_logger(logger), m_listener(listener), m_client(this) {}

CControlConnection::~CControlConnection() { Close(); }

void CControlConnection::Close() {
    m_quiet = true;
    m_client.Close(true);
    m_quiet = false;
    m_state = STATE_NONE;
    m_input.clear();
    m_discarding = false;
}

bool CControlConnection::Connect(const std::string& host, int port) {
    Close();
    m_target = host + ":" + std::to_string(port);
    if (!m_client.Connect(host.c_str(), port)) {
        m_state = STATE_ERROR;
        m_logger->Log(LL_ERROR) << "Can't connect to " << m_target << ": " << m_client.GetLastErrorText();
        return false;
    }
    m_state = STATE_CONNECTING;
    return true;
}

void CControlConnection::AddWaitItems(std::vector<SWaitItem>& items) const {
    int fd = m_client.GetSocket();
    if (fd < 0) return;
    int wanted = m_client.GetWantedEvents();
    SWaitItem item;
    item.fd = fd;
    item.wantRead = (wanted & SOCK_EV_READ) != 0;
    item.wantWrite = (wanted & SOCK_EV_WRITE) != 0;
    items.push_back(item);
}

void CControlConnection::Poll() { m_client.Poll(); }

bool CControlConnection::Send(const std::string& text) {
    if (m_state != STATE_CONNECTED) return false;
    std::string framed = text;
    framed.push_back('\0');
    return m_client.SendAll(framed.data(), framed.size());
}

void CControlConnection::OnConnected() {
    m_state = STATE_CONNECTED;
    m_logger->Log(LL_INFO) << "Connected to " << m_target;
    m_listener->OnControlConnected();
}

void CControlConnection::OnConnectFailed() {
    m_state = STATE_ERROR;
    if (m_quiet) return;
    m_logger->Log(LL_ERROR) << "Can't connect to " << m_target << ": " << m_client.GetLastErrorText();
}

void CControlConnection::OnDisconnected() { Ended(false); }

void CControlConnection::OnError() { Ended(true); }

void CControlConnection::Ended(bool failure) {
    m_state = STATE_NONE;
    m_input.clear();
    m_discarding = false;
    if (m_quiet) return;
    std::string why = m_client.GetLastErrorText();
    m_logger->Log(LL_WARNING) << (failure ? "Connection to the player failed" : "Connection to the player closed")
                              << (why.empty() ? "" : ": ") << why;
    m_listener->OnControlDisconnected();
}

void CControlConnection::OnData(const char* buffer, size_t length) {
    m_input.append(buffer, length);
    size_t start = 0;
    for (;;) {
        size_t nul = m_input.find('\0', start);
        if (nul == std::string::npos) break;
        if (m_discarding) {
            m_discarding = false;
            start = nul + 1;
            continue;
        }
        std::string message = m_input.substr(start, nul - start);
        // Taken out before dispatch: the listener may close or replace this connection.
        m_input.erase(0, nul + 1);
        start = 0;
        EState before = m_state;
        m_listener->OnControlMessage(message);
        if (m_state != before || m_state != STATE_CONNECTED) return;
    }
    m_input.erase(0, start);
    if (m_input.size() > kMaxMessage) {
        m_logger->Log(LL_ERROR) << "Control message longer than " << kMaxMessage << " bytes dropped";
        m_input.clear();
        m_discarding = true;
    }
}
