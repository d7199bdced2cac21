#include "CControlServer.h"

#include "CLogger.h"
#include "IControlApplication.h"
#include "JSONValue.h"
#include "PlatformSocket.h"
#include "WsaErrors.h"

namespace {
const int kClientSendBuffer = 524288;
const uint64_t kUpdateWindowMs = 60000;
const uint64_t kHandshakeSweepMs = 500;
}  // namespace

// Looked up by exact, case-sensitive name. The hand-over commands come only from the updater:
// from any other client they would let it stop every operator console.
const CControlServer::Command CControlServer::kCommands[] = {
    {"GET_PLAYBACK_INFO", &CControlServer::HandleNotAvailable, false},
    {"GET_PLAYLIST", &CControlServer::HandleNotAvailable, false},
    {"REFRESH_PLAYLIST", &CControlServer::HandleNotAvailable, false},
    {"SET_VOLUME", &CControlServer::HandleNotAvailable, false},
    {"SET_MUTE", &CControlServer::HandleNotAvailable, false},
    {"GET_CONFIGS", &CControlServer::HandleNotAvailable, false},
    {"SET_CONFIGS", &CControlServer::HandleNotAvailable, false},
    {"SUBSCRIBE", &CControlServer::HandleNotAvailable, false},
    {"UNSUBSCRIBE", &CControlServer::HandleNotAvailable, false},
    {"STOP_FOR_UPDATE", &CControlServer::HandleStopForUpdate, true},
    {"UPDATE_READY", &CControlServer::HandleUpdateReady, true},
    {"INSTALL_UPDATE", &CControlServer::HandleNotAvailable, false},
    {"REPORT_UPDATE_STATUS", &CControlServer::HandleNotAvailable, true},
    {"TEST_PLAY", &CControlServer::HandleNotAvailable, false},
    {"ADMIN_LOGIN", &CControlServer::HandleNotAvailable, false},
    {"GET_LOCATIONS", &CControlServer::HandleNotAvailable, false},
    {"CONNECT_LOCATION", &CControlServer::HandleNotAvailable, false},
    {"START_VIDEO", &CControlServer::HandleNotAvailable, false},
    {"OPEN_VIDEO", &CControlServer::HandleNotAvailable, false},
    {"CREATE_INSTANCE", &CControlServer::HandleNotAvailable, false},
    {"SET_INSTANCE", &CControlServer::HandleNotAvailable, false},
    {"DELETE_INSTANCE", &CControlServer::HandleNotAvailable, false},
};

CControlServer::CControlServer(IControlApplication* application, CLogger* logger)
    : CAITCPServer(logger), m_application(application) {}

// The base destructor cannot reach OnClientDisconnected any more, so the sessions go here.
CControlServer::~CControlServer() { Shutdown(); }

bool CControlServer::Start(const std::string& address, int port) {
    m_address = address;
    m_port = port;
    return Restart();
}

bool CControlServer::Restart() {
    Shutdown();
    ++m_listenAttempts;
    // Port 0 would listen on a port chosen by the system, where no client looks.
    if (m_port <= 0 || m_port > 65535) {
        if (m_logger) m_logger->Log(LL_ERROR) << "Control server: refusing to listen on port " << int32_t(m_port);
        return false;
    }
    return CAITCPServer::Start(static_cast<uint16_t>(m_port), m_address);
}

bool CControlServer::Poll() {
    bool listening = CAITCPServer::Poll();
    if (!listening) return false;
    CheckStoppedForUpdate();
    CheckHandshakeDeadlines(Now());
    return true;
}

long CControlServer::SendText(CAITCPClientRecord* client, const std::string& text) {
    // The terminating NUL goes out with the text.
    return SendToClient(client, text.c_str(), static_cast<long>(text.size() + 1));
}

long CControlServer::SendMessage(CAITCPClientRecord* client, const JSONValue& message) {
    return SendText(client, SerializeJSON(message));
}

int CControlServer::BroadcastText(const std::string& text) {
    return Broadcast(text.c_str(), static_cast<long>(text.size() + 1));
}

int CControlServer::SendToSubscribers(const std::string& text, uint32_t mask, CAITCPClientRecord* client) {
    if (client) return SendText(client, text) > 0 ? 1 : 0;
    int count = 0;
    for (CAITCPClientRecord* c : GetClients()) {
        CControlSession* s = GetSession(c);
        if (c->IsDisconnecting() || !s || !(s->GetFlags() & mask)) continue;
        SendText(c, text);
        ++count;
    }
    return count;
}

int CControlServer::SendToClientsOfKind(const std::string& kind, const std::string& text) {
    int count = 0;
    for (CAITCPClientRecord* c : GetClients()) {
        CControlSession* s = GetSession(c);
        if (c->IsDisconnecting() || !s || s->GetKind() != kind) continue;
        SendText(c, text);
        ++count;
    }
    return count;
}

void CControlServer::OnClientConnected(CAITCPClientRecord* client) {
    std::string current = m_application ? m_application->GetCurrentInstanceId() : std::string();
    client->SetOwnerData(new CControlSession(current));

    JSONObject init;
    init.Create();
    init["cmd"] = JSONValue("INIT");
    init["version"] = JSONValue(m_application ? m_application->GetVersionText() : std::string());
    init["instances"] = m_application ? m_application->GetInstanceListJson(current) : JSONValue();
    init["cur_instance"] = JSONValue(current);

    int err = SocketSetSendBuffer(client->GetSocket(), kClientSendBuffer);
    if (m_logger) {
        if (err)
            m_logger->Log(LL_WARNING) << "setsockopt SO_SNDBUF ERROR: " << WsaErrorName(err);
        else
            m_logger->Log(LL_DEBUG) << "SND BUFFER size set to " << int32_t(kClientSendBuffer);
    }
    SendMessage(client, JSONValue(init));
}

void CControlServer::OnClientDisconnected(CAITCPClientRecord* client) {
    CControlSession* session = GetSession(client);
    if (!session) return;
    client->SetOwnerData(nullptr);
    if (session->IsUpdater()) {
        // The updater is gone, so whatever it was about to install will not come: tell the others.
        m_stopForUpdate = false;
        SetUpdateReady(false, "");
    }
    delete session;
}

void CControlServer::OnMessage(const char* text, size_t length, CAITCPClientRecord* client) {
    CControlSession* session = GetSession(client);
    if (!session || client->IsDisconnecting()) return;
    // Message bodies are never logged: some carry passwords.
    JSONValue message = ParseJSON(text, length);
    std::string cmd;
    if (message.IsObject()) {
        JSONObject& obj = message.GetObject();
        if (obj.HasMember("cmd") && obj["cmd"].IsString()) cmd = obj["cmd"].GetStringRef();
    }
    if (cmd == "INIT") {
        HandleInit(message, text, length, client);
        return;
    }
    if (!session->IsInitialised()) {
        if (m_logger) m_logger->Log(LL_WARNING) << "Disconnect client, received command without initialization.";
        DisconnectClient(client);
        return;
    }
    if (!message.IsObject()) {
        if (m_logger) m_logger->Log(LL_DEBUG) << "Ignored a message that is not a JSON object";
        return;
    }
    for (const Command& c : kCommands) {
        if (cmd != c.name) continue;
        if (c.updaterOnly && !session->IsUpdater()) {
            if (m_logger)
                m_logger->Log(LL_WARNING) << "Ignored " << cmd << " from a client of kind \"" << session->GetKind()
                                          << "\": only the updater sends it";
            return;
        }
        (this->*c.handler)(message, text, length, client);
        return;
    }
    if (m_logger) m_logger->Log(LL_DEBUG) << "Ignored an unknown command";
}

void CControlServer::HandleInit(JSONValue& message, const char*, size_t, CAITCPClientRecord* client) {
    CControlSession* session = GetSession(client);
    session->SetInitialised(true);
    session->SetKind(message["client"].AsString());
    if (session->IsUpdater()) return;

    if (m_stopForUpdate) {
        if (Now() - m_stopForUpdateTime < kUpdateWindowMs) {
            // Quillane restarted by the update notice too early: the update is about to replace it.
            session->SetInitialised(false);
            if (m_logger) m_logger->Log(LL_DEBUG) << "Disconnect client for update";
            DisconnectClient(client);
            return;
        }
        m_stopForUpdate = false;
    }
    if (m_updateReady) {
        JSONObject ready;
        ready.Create();
        ready["cmd"] = JSONValue("UPDATE_READY");
        ready["ready"] = JSONValue(true);
        ready["version"] = JSONValue(m_updateVersion);
        SendMessage(client, JSONValue(ready));
    }
}

void CControlServer::HandleStopForUpdate(JSONValue&, const char* text, size_t length, CAITCPClientRecord*) {
    m_stopForUpdate = true;
    m_stopForUpdateTime = Now();
    // Every earlier STOPPED_FOR_UPDATE belonged to an earlier hand-over.
    for (CAITCPClientRecord* c : GetClients())
        if (CControlSession* s = GetSession(c)) s->SetStoppedForUpdateSent(false);
    if (m_logger) m_logger->Log(LL_INFO) << "STOP_FOR_UPDATE received, forwarding to all clients";
    Broadcast(text, static_cast<long>(length + 1));
}

void CControlServer::HandleUpdateReady(JSONValue& message, const char* text, size_t length, CAITCPClientRecord*) {
    m_updateReady = message["ready"].AsBool();
    m_updateVersion = message["version"].AsString();
    for (CAITCPClientRecord* c : GetClients()) {
        CControlSession* s = GetSession(c);
        if (!c->IsDisconnecting() && s && !s->IsUpdater()) SendToClient(c, text, static_cast<long>(length + 1));
    }
}

void CControlServer::HandleNotAvailable(JSONValue&, const char*, size_t, CAITCPClientRecord*) {}

void CControlServer::SetUpdateReady(bool ready, const std::string& version) {
    m_updateReady = ready;
    m_updateVersion = version;
    JSONObject msg;
    msg.Create();
    msg["cmd"] = JSONValue("UPDATE_READY");
    msg["ready"] = JSONValue(ready);
    msg["version"] = JSONValue(version);
    std::string text = SerializeJSON(JSONValue(msg));
    for (CAITCPClientRecord* c : GetClients()) {
        CControlSession* s = GetSession(c);
        if (!c->IsDisconnecting() && s && !s->IsUpdater()) SendText(c, text);
    }
}

void CControlServer::CheckStoppedForUpdate() {
    if (!m_stopForUpdate) return;
    // Clients that have not sent INIT yet count as others: they may still turn out to be consoles.
    for (CAITCPClientRecord* c : GetClients()) {
        CControlSession* s = GetSession(c);
        if (!c->IsDisconnecting() && (!s || !s->IsUpdater())) return;
    }
    for (CAITCPClientRecord* c : GetClients()) {
        CControlSession* s = GetSession(c);
        if (c->IsDisconnecting() || !s || s->IsStoppedForUpdateSent()) continue;
        s->SetStoppedForUpdateSent(true);
        if (m_logger) m_logger->Log(LL_INFO) << "No client left but the updater: STOPPED_FOR_UPDATE";
        SendText(c, "{\"cmd\":\"STOPPED_FOR_UPDATE\"}");
    }
}

void CControlServer::CheckHandshakeDeadlines(uint64_t now) {
    if (m_handshakeTimeout == 0 || now - m_lastHandshakeSweep < kHandshakeSweepMs) return;
    m_lastHandshakeSweep = now;
    for (CAITCPClientRecord* c : GetClients()) {
        CControlSession* s = GetSession(c);
        if (c->IsDisconnecting() || (s && s->IsInitialised())) continue;
        if (now - c->GetConnectTime() < m_handshakeTimeout) continue;
        if (m_logger)
            m_logger->Log(LL_WARNING) << "Disconnect client " << GetClientAddress(c) << ": no INIT within "
                                      << m_handshakeTimeout << " ms";
        DisconnectClient(c);
    }
}
