#include "CControlConnection.h"

#include <cstring>

#include "CLogger.h"
#include "IControlConnectionListener.h"
#include "PlatformConnect.h"
#include "PlatformSocket.h"
#include "WsaErrors.h"

CControlConnection::CControlConnection(CLogger* logger, IControlConnectionListener* listener)
    : m_logger(logger), m_listener(listener) {}

CControlConnection::~CControlConnection() { Close(); }

void CControlConnection::Close() {
    if (m_fd >= 0) SocketClose(m_fd);
    m_fd = -1;
    m_state = STATE_NONE;
    m_input.clear();
    m_output.clear();
    m_discarding = false;
}

bool CControlConnection::Connect(const std::string& host, int port) {
    Close();
    m_target = host + ":" + std::to_string(port);
    uint32_t address = 0;
    int error = 0;
    if (port <= 0 || port > 65535) {
        // Port 0 cannot be connected to; the attempt fails like a refused one and is retried.
        m_lastError = SOCK_ERR_CONNREFUSED;
        m_state = STATE_ERROR;
        m_logger->Log(LL_ERROR) << "Failed to connect socket to " << m_target << ", errno = " << m_lastError << " ("
                                << WsaErrorName(m_lastError) << ")";
        return false;
    }
    if (!ResolveIPv4Address(host, &address, &error)) {
        m_lastError = error;
        m_state = STATE_ERROR;
        m_logger->Log(LL_ERROR) << "Can't resolve address " << host << ", errno = " << error << " ("
                                << WsaErrorName(error) << ")";
        return false;
    }
    m_fd = SocketConnectStart(address, static_cast<uint16_t>(port), &error);
    if (m_fd < 0) {
        m_lastError = error;
        m_state = STATE_ERROR;
        m_logger->Log(LL_ERROR) << "Failed to connect socket to " << m_target << ", errno = " << error << " ("
                                << WsaErrorName(error) << ")";
        return false;
    }
    m_lastError = 0;
    // Even an immediate success is reported from the next Poll, never from here.
    m_state = STATE_CONNECTING;
    return true;
}

void CControlConnection::AddWaitItems(std::vector<SWaitItem>& items) const {
    if (m_fd < 0) return;
    SWaitItem item;
    item.fd = m_fd;
    item.wantRead = m_state == STATE_CONNECTED;
    item.wantWrite = m_state == STATE_CONNECTING || !m_output.empty();
    items.push_back(item);
}

void CControlConnection::Poll() {
    if (m_fd < 0) return;
    if (m_state == STATE_CONNECTING) {
        FinishConnect();
        return;
    }
    if (m_state != STATE_CONNECTED) return;
    FlushOutput();
    if (m_fd >= 0 && m_state == STATE_CONNECTED) ReadInput();
}

void CControlConnection::FinishConnect() {
    std::vector<SWaitItem> items;
    SWaitItem item;
    item.fd = m_fd;
    item.wantWrite = true;
    items.push_back(item);
    if (WaitForDescriptors(items, 0, false) <= 0 || !items[0].ready) return;
    int error = SocketPendingError(m_fd);
    if (error != 0) {
        m_lastError = error;
        SocketClose(m_fd);
        m_fd = -1;
        m_state = STATE_ERROR;
        m_logger->Log(LL_ERROR) << "Failed to connect socket to " << m_target << ", errno = " << error << " ("
                                << WsaErrorName(error) << ")";
        return;
    }
    m_state = STATE_CONNECTED;
    m_logger->Log(LL_INFO) << "Connected to " << m_target;
    m_listener->OnControlConnected();
}

void CControlConnection::ReadInput() {
    char buffer[64 * 1024];
    for (;;) {
        int error = 0;
        long n = SocketReceive(m_fd, buffer, sizeof buffer, &error);
        if (n > 0) {
            m_input.append(buffer, static_cast<size_t>(n));
            int fd = m_fd;
            Deliver();
            // The listener closed us, or a new connection replaced this one.
            if (m_fd != fd || m_state != STATE_CONNECTED) return;
            continue;
        }
        if (n == 0) {
            Drop("Connection closed by the player", 0);
            return;
        }
        if (error == SOCK_ERR_WOULDBLOCK || error == SOCK_ERR_INTR) return;
        Drop("Connection to the player failed", error);
        return;
    }
}

void CControlConnection::Deliver() {
    int fd = m_fd;
    size_t start = 0;
    while (m_fd == fd && m_state == STATE_CONNECTED) {
        size_t nul = m_input.find('\0', start);
        if (nul == std::string::npos) break;
        if (m_discarding) {
            m_discarding = false;
        } else {
            std::string message = m_input.substr(start, nul - start);
            start = nul + 1;
            // Taken out before dispatch, so a listener that reconnects or closes cannot see it twice.
            m_input.erase(0, start);
            start = 0;
            m_listener->OnControlMessage(message);
            continue;
        }
        start = nul + 1;
    }
    if (m_fd != fd || m_state != STATE_CONNECTED) return;
    m_input.erase(0, start);
    if (m_input.size() > kMaxMessage) {
        m_logger->Log(LL_ERROR) << "Control message longer than " << kMaxMessage << " bytes dropped";
        m_input.clear();
        m_discarding = true;
    }
}

bool CControlConnection::Send(const std::string& text) {
    if (m_fd < 0 || m_state != STATE_CONNECTED) return false;
    if (m_output.size() + text.size() + 1 > kMaxQueued) {
        Drop("The player does not read its control connection", 0);
        return false;
    }
    m_output.append(text);
    m_output.push_back('\0');
    FlushOutput();
    return m_fd >= 0;
}

void CControlConnection::FlushOutput() {
    while (!m_output.empty() && m_fd >= 0) {
        int error = 0;
        long n = SocketSend(m_fd, m_output.data(), m_output.size(), &error);
        if (n > 0) {
            m_output.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && (error == SOCK_ERR_WOULDBLOCK || error == SOCK_ERR_INTR)) return;
        Drop("Connection to the player failed", error);
        return;
    }
}

void CControlConnection::Drop(const char* why, int error) {
    if (error != 0) {
        m_logger->Log(LL_WARNING) << why << ", errno = " << error << " (" << WsaErrorName(error) << ")";
    } else {
        m_logger->Log(LL_WARNING) << why;
    }
    bool wasConnected = m_state == STATE_CONNECTED;
    Close();
    if (wasConnected) m_listener->OnControlDisconnected();
}
