#include "CControlServer.h"

#include "CAsyncRequest.h"
#include "CHttpSession.h"
#include "CJSONFields.h"
#include "CLogger.h"
#include "CSaltedCipher.h"
#include "IAsyncRequest.h"
#include "IControlApplication.h"
#include "IControlInstance.h"
#include "JSONValue.h"
#include "PlatformSocket.h"
#include "TextConvert.h"
#include "UrlHelpers.h"
#include "WsaErrors.h"

#include <algorithm>

namespace {
const int kClientSendBuffer = 524288;
const uint64_t kUpdateWindowMs = 60000;
const uint64_t kHandshakeSweepMs = 500;
const size_t kPlaylistReserve = 65536;
const char* const kPlaylistNotModified = "{\"cmd\":\"SET_PLAYLIST\",\"playlist\":\"NOT_MODIFIED\"}";

JSONValue EmptyArray() {
    JSONArray array;
    array.Create();
    return JSONValue(array);
}

bool HasMember(JSONValue& value, const char* name) { return value.IsObject() && value.GetObject().HasMember(name); }

JSONValue Message(const char* cmd) {
    JSONValue message = MakeJSONObject();
    message["cmd"] = cmd;
    return message;
}
}  // namespace

// Shared with the operator console, which enciphers the administrator's login and password
// with it; the loopback-only listener is what keeps them off the network.
const char* const CControlServer::kAdminPasswordKey = "pkrt3-wemh82ovyB";

// Looked up by exact, case-sensitive name. The hand-over commands come only from the updater:
// from any other client they would let it stop every operator console.
const CControlServer::Command CControlServer::kCommands[] = {
    {"GET_PLAYBACK_INFO", &CControlServer::HandleGetPlaybackInfo, false},
    {"GET_PLAYLIST", &CControlServer::HandleGetPlaylist, false},
    {"REFRESH_PLAYLIST", &CControlServer::HandleRefreshPlaylist, false},
    {"SET_VOLUME", &CControlServer::HandleSetVolume, false},
    {"SET_MUTE", &CControlServer::HandleSetMute, false},
    {"GET_CONFIGS", &CControlServer::HandleGetConfigs, false},
    {"SET_CONFIGS", &CControlServer::HandleSetConfigs, false},
    {"SUBSCRIBE", &CControlServer::HandleSubscribe, false},
    {"UNSUBSCRIBE", &CControlServer::HandleUnsubscribe, false},
    {"STOP_FOR_UPDATE", &CControlServer::HandleStopForUpdate, true},
    {"UPDATE_READY", &CControlServer::HandleUpdateReady, true},
    {"INSTALL_UPDATE", &CControlServer::HandleInstallUpdate, false},
    {"REPORT_UPDATE_STATUS", &CControlServer::HandleReportUpdateStatus, true},
    {"TEST_PLAY", &CControlServer::HandleTestPlay, false},
    {"ADMIN_LOGIN", &CControlServer::HandleAdminLogin, false},
    {"GET_LOCATIONS", &CControlServer::HandleGetLocations, false},
    {"CONNECT_LOCATION", &CControlServer::HandleConnectLocation, false},
    {"START_VIDEO", &CControlServer::HandleStartVideo, false},
    {"OPEN_VIDEO", &CControlServer::HandleOpenVideo, false},
    {"CREATE_INSTANCE", &CControlServer::HandleCreateInstance, false},
    {"SET_INSTANCE", &CControlServer::HandleSetInstance, false},
    {"DELETE_INSTANCE", &CControlServer::HandleDeleteInstance, false},
};

CControlServer::CControlServer(CEventLoop& loop, IControlApplication* application, CLogger* logger)
    : CAITCPServer(loop, logger),
      m_application(application),
      m_handshakeTimer(loop, [this] { SweepHandshakes(); }),
      m_sessionEvent(loop, [this] {
          EnterPass();
          PollSessionRequests();
          EndPass();
      }) {}

// The base destructor cannot reach OnClientDisconnected any more, so the sessions go here.
CControlServer::~CControlServer() { Shutdown(); }

bool CControlServer::Start(const std::string& address, int port) {
    m_address = address;
    m_port = port;
    return Restart();
}

bool CControlServer::Restart() {
    if (InPass()) {
        // A handler (a resume after a video) asked: the pass finishes with its clients first.
        AskRestartAfterPass();
        return true;
    }
    Shutdown();
    ++m_listenAttempts;
    // Port 0 would listen on a port chosen by the system, where no client looks.
    if (m_port <= 0 || m_port > 65535) {
        if (m_logger) m_logger->Log(LL_ERROR) << "Control server: refusing to listen on port " << int32_t(m_port);
        return false;
    }
    return CAITCPServer::Start(static_cast<uint16_t>(m_port), m_address);
}

void CControlServer::OnPassEnded(AfterPass action) {
    if (action == AfterPass::Restart) Restart();
}

void CControlServer::OnListeningLost() {
    if (m_application) m_application->OnControlServerStopped();
}

void CControlServer::OnAfterDispatch() {
    CheckStoppedForUpdate();
    CheckPlaybackChange();
    if (m_commandHandled) {
        m_commandHandled = false;
        // What a command changed (volume, settings, an instance) is acted on by the instances'
        // next step, which should not wait for their own timers.
        if (m_application) m_application->OnControlCommandHandled();
    }
}

void CControlServer::SweepHandshakes() {
    if (!IsListening()) return;
    EnterPass();
    CheckHandshakeDeadlines(Now());
    EndPass();
    ScheduleHandshakeSweep();
}

void CControlServer::ScheduleHandshakeSweep() {
    uint64_t due = UINT64_MAX;
    if (m_handshakeTimeout != 0 && IsListening()) {
        for (CAITCPClientRecord* c : GetClients()) {
            CControlSession* s = GetSession(c);
            if (c->IsDisconnecting() || (s && s->IsInitialised())) continue;
            due = std::min<uint64_t>(due, c->GetConnectTime() + m_handshakeTimeout);
        }
    }
    if (due == UINT64_MAX) {
        m_handshakeTimer.Cancel();
        return;
    }
    due = std::max<uint64_t>(due, m_lastHandshakeSweep + kHandshakeSweepMs);
    uint64_t now = Now();
    m_handshakeTimer.Schedule(due > now ? static_cast<int64_t>(due - now) : 0);
}

void CControlServer::OnSessionRequestDone(IAsyncRequest*, void* server) {
    static_cast<CControlServer*>(server)->m_sessionEvent.Schedule();
}

long CControlServer::SendText(CAITCPClientRecord* client, const std::string& text) {
    if (m_heldMessages) {
        m_heldMessages->emplace_back(client, text);
        return static_cast<long>(text.size() + 1);
    }
    // The terminating NUL goes out with the text.
    return SendToClient(client, text.c_str(), static_cast<long>(text.size() + 1));
}

long CControlServer::SendMessage(CAITCPClientRecord* client, const JSONValue& message) {
    return SendText(client, SerializeJSON(message));
}

int CControlServer::BroadcastText(const std::string& text) {
    if (m_heldMessages) {
        m_heldMessages->emplace_back(nullptr, text);
        return static_cast<int>(GetClients().size());
    }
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
    if (m_handshakeTimeout != 0 && !m_handshakeTimer.IsPending()) ScheduleHandshakeSweep();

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
    if (session->GetFlags() & CControlSession::TEST_PLAYBACK_STARTED) {
        // The preview this client started has nobody left to stop it.
        if (IControlInstance* instance = FindInstance(session->GetInstanceId())) instance->StopTestPlay();
    }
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
    m_commandHandled = true;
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
    if (session->IsUpdater()) {
        SendUpdaterParams();
        SendUpdaterPlayback();
        return;
    }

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
    if (!m_titleText.empty()) SendText(client, m_titleText);
    if (!m_startVideoText.empty() && session->IsMonitor()) SendText(client, m_startVideoText);
    if (IControlInstance* instance = FindInstance(session->GetInstanceId())) {
        std::string status = instance->GetAuthStatusText();
        if (!status.empty() && status != "OK") SendAuthStatus(instance, status, client);
    }
}

void CControlServer::HandleStopForUpdate(JSONValue& message, const char*, size_t, CAITCPClientRecord*) {
    m_stopForUpdate = true;
    m_stopForUpdateTime = Now();
    // Every earlier STOPPED_FOR_UPDATE belonged to an earlier hand-over.
    for (CAITCPClientRecord* c : GetClients())
        if (CControlSession* s = GetSession(c)) s->SetStoppedForUpdateSent(false);
    if (m_logger) m_logger->Log(LL_INFO) << "STOP_FOR_UPDATE received, forwarding to all clients";
    // Forwarded as a message of its own, built from the members the clients read: whatever else
    // the sender put in (up to a megabyte a message) is not copied to every client.
    const CJSONFields fields(message);
    bool startNotifier = false;
    std::string notifierFile;
    if (fields.Has("notifier_file") &&
        (!fields.GetString("notifier_file", notifierFile) || notifierFile.size() > kMaxNotifierPathBytes)) {
        if (m_logger) m_logger->Log(LL_ERROR) << "STOP_FOR_UPDATE: unusable notifier_file, the notifier is not started";
        notifierFile.clear();
    } else {
        fields.GetBool("start_notifier", startNotifier);
    }
    JSONValue forward = Message("STOP_FOR_UPDATE");
    forward["start_notifier"] = startNotifier && !notifierFile.empty();
    forward["notifier_file"] = notifierFile;
    BroadcastText(SerializeJSON(forward));
}

void CControlServer::HandleUpdateReady(JSONValue& message, const char*, size_t, CAITCPClientRecord*) {
    // The monitors get a message made of the known members only, never the sender's text: a
    // version that is no short text offers nothing.
    const JSONValue& ready = message.Get("ready");
    const JSONValue& version = message.Get("version");
    const bool usable = version.IsString() && version.AsString().size() <= kMaxUpdateVersionBytes;
    if (!usable && m_logger) m_logger->Log(LL_WARNING) << "UPDATE_READY without a usable version";
    SetUpdateReady(usable && ready.GetType() == JT_BOOL && ready.AsBool(), usable ? version.AsString() : std::string());
}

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

// ---- Helpers --------------------------------------------------------------------------------

IControlInstance* CControlServer::FindInstance(const std::string& id) {
    return m_application ? m_application->GetControlInstance(id) : nullptr;
}

IControlInstance* CControlServer::SessionInstance(CAITCPClientRecord* client) {
    CControlSession* session = GetSession(client);
    return session ? FindInstance(session->GetInstanceId()) : nullptr;
}

void CControlServer::SendState(const std::string& instanceId, CAITCPClientRecord* client) {
    IControlInstance* instance = FindInstance(instanceId);
    if (!instance) return;
    JSONValue message = Message("SET_STATE");
    message["instance"] = instanceId;
    message["state"] = instance->GetState();
    SendToSubscribers(SerializeJSON(message), CControlSession::SUBSCRIBE_STATE, client);
}

void CControlServer::SendAuthStatus(IControlInstance* instance, const std::string& status,
                                    CAITCPClientRecord* client) {
    JSONValue message = Message("SET_AUTH_STATUS");
    message["status"] = status;
    message["instance"] = instance->GetId();
    message["finish_timestamp"] = static_cast<long long>(instance->GetFinishTimestamp());
    if (client)
        SendMessage(client, message);
    else
        SendToClientsOfKind("monitor", SerializeJSON(message));
}

void CControlServer::SendJournalRecords(CAITCPClientRecord* client) {
    CControlSession* session = GetSession(client);
    IControlInstance* instance = SessionInstance(client);
    if (!session || !instance) return;
    uint64_t position = session->GetJournalPosition();
    JSONValue records = EmptyArray();
    if (!instance->GetJournalRecords(position, records)) return;
    session->SetJournalPosition(position);
    JSONValue message = Message("ADD_JOURNAL_RECORDS");
    message["instance"] = instance->GetId();
    message["records"] = records;
    SendMessage(client, message);
}

void CControlServer::SendConfigs(const std::string& group, const std::string& instanceId,
                                 CAITCPClientRecord* client) {
    IControlInstance* instance = FindInstance(instanceId);
    if (!instance) return;
    JSONValue message = Message("SET_CONFIGS");
    message["group"] = group;
    message["instance"] = instanceId;
    message[group] = instance->GetConfigs(group);
    if (client)
        SendMessage(client, message);
    else
        BroadcastText(SerializeJSON(message));
}

void CControlServer::SendPlaylist(CAITCPClientRecord* client) {
    CControlSession* session = GetSession(client);
    IControlInstance* instance = SessionInstance(client);
    if (!session) return;
    std::string text;
    text.reserve(kPlaylistReserve);
    text = "{\"cmd\":\"SET_PLAYLIST\",\"offset\":";
    text += std::to_string(instance ? instance->GetTimeOffset() : 0);
    text += ",\"playlist\":[";
    int64_t position = session->GetPlaylistPosition();
    if (!instance || !instance->BuildPlaylist(text, position)) {
        SendText(client, kPlaylistNotModified);
        return;
    }
    text += "]}";
    // The position moves only once the whole view is queued: a client that never received
    // it must get it again.
    if (SendText(client, text) == static_cast<long>(text.size() + 1)) session->SetPlaylistPosition(position);
}

void CControlServer::SetCurrentInstance(CAITCPClientRecord* client, const std::string& instanceId,
                                        const std::string& removed) {
    CControlSession* session = GetSession(client);
    if (!session) return;
    session->SetInstanceId(instanceId);
    JSONValue message = Message("SET_CURRENT_INSTANCE");
    message["instance"] = instanceId;
    if (!removed.empty()) message["removed"] = removed;
    SendMessage(client, message);
    session->SetPlaylistPosition(-1);
    if (session->GetFlags() & CControlSession::SUBSCRIBE_STATE) {
        SendPlaylist(client);
        SendState(instanceId, client);
    }
    session->SetJournalPosition(0);
    if (session->GetFlags() & CControlSession::SUBSCRIBE_JOURNAL) SendJournalRecords(client);
    if (IControlInstance* instance = FindInstance(instanceId))
        SendAuthStatus(instance, instance->GetAuthStatusText(), client);
}

void CControlServer::PushCurrentInstance(const std::string& instanceId) {
    // Every monitor hears the new current instance's status at once: after CREATE_INSTANCE it
    // comes before SET_INSTANCES, and the sender hears it again after SET_CURRENT_INSTANCE.
    if (IControlInstance* instance = FindInstance(instanceId))
        SendAuthStatus(instance, instance->GetAuthStatusText(), nullptr);
}

void CControlServer::MoveInstanceClients(const std::string& removedId, const std::string& replacementId) {
    for (CAITCPClientRecord* c : GetClients()) {
        CControlSession* s = GetSession(c);
        if (!c->IsDisconnecting() && s && s->GetInstanceId() == removedId)
            SetCurrentInstance(c, replacementId, removedId);
    }
}

void CControlServer::SendUpdaterParams() {
    if (!m_application) return;
    JSONValue message = Message("SET_PARAMS");
    message["params"] = m_application->GetUpdateSettings();
    SendToClientsOfKind("updater", SerializeJSON(message));
}

void CControlServer::SendUpdaterPlayback() {
    if (!m_application) return;
    m_lastPlayback = m_application->IsPlaying();
    m_playbackKnown = true;
    JSONValue message = Message("SET_PLAYBACK");
    message["state"] = m_lastPlayback;
    SendToClientsOfKind("updater", SerializeJSON(message));
}

void CControlServer::CheckPlaybackChange() {
    if (!m_application) return;
    if (m_playbackKnown && m_application->IsPlaying() == m_lastPlayback) return;
    SendUpdaterPlayback();
}

// ---- Pushes from the instances ----------------------------------------------------------------

void CControlServer::PushAuthStatus(const std::string& instanceId, const std::string& status, const std::string&) {
    if (IControlInstance* instance = FindInstance(instanceId)) SendAuthStatus(instance, status, nullptr);
}

void CControlServer::PushTitle(const std::string& instanceId, const std::string& name, const std::string& group,
                               const std::string& project) {
    JSONValue message = Message("SET_TITLE");
    message["instance"] = instanceId;
    message["name"] = name;
    message["group"] = group;
    message["project"] = project;
    m_titleText = SerializeJSON(message);
    SendToClientsOfKind("monitor", m_titleText);
}

void CControlServer::PushState(const std::string& instanceId, const JSONValue& state) {
    JSONValue message = Message("SET_STATE");
    message["instance"] = instanceId;
    message["state"] = state;
    SendToSubscribers(SerializeJSON(message), CControlSession::SUBSCRIBE_STATE, nullptr);
}

void CControlServer::PushJournal(const std::string& instanceId) {
    IControlInstance* instance = FindInstance(instanceId);
    if (!instance) return;
    // Subscribers mostly stand at the same position: each distinct position is read and
    // serialised once per push.
    uint64_t builtFrom = 0, builtTo = 0;
    std::string built;
    bool haveBuilt = false;
    for (CAITCPClientRecord* c : GetClients()) {
        CControlSession* s = GetSession(c);
        if (c->IsDisconnecting() || !s || !(s->GetFlags() & CControlSession::SUBSCRIBE_JOURNAL)) continue;
        if (s->GetInstanceId() != instanceId) continue;
        uint64_t from = s->GetJournalPosition();
        if (!haveBuilt || from != builtFrom) {
            builtFrom = from;
            builtTo = from;
            built.clear();
            haveBuilt = true;
            JSONValue records = EmptyArray();
            if (instance->GetJournalRecords(builtTo, records)) {
                JSONValue message = Message("ADD_JOURNAL_RECORDS");
                message["instance"] = instanceId;
                message["records"] = records;
                built = SerializeJSON(message);
            }
        }
        if (built.empty()) continue;
        s->SetJournalPosition(builtTo);
        SendText(c, built);
    }
}

void CControlServer::PushLoginResult(const std::string& instanceId, const std::string& code,
                                     const std::string& description) {
    IControlInstance* instance = FindInstance(instanceId);
    if (code == "OK") SendConfigs("account", instanceId, nullptr);
    JSONValue message = Message("LOGIN_RESULT");
    message["code"] = code;
    message["desc"] = description;
    message["instance"] = instanceId;
    message["account"] = instance ? instance->GetConfigs("account") : MakeJSONObject();
    BroadcastText(SerializeJSON(message));
}

void CControlServer::PushTestPlayback(const std::string& instanceId, int64_t position, int64_t length) {
    JSONValue message = Message("TEST_PLAYBACK");
    message["status"] = "pos";
    message["pos"] = static_cast<long long>(position);
    message["len"] = static_cast<long long>(length);
    message["instance"] = instanceId;
    std::string text = SerializeJSON(message);
    for (CAITCPClientRecord* c : GetClients()) {
        CControlSession* s = GetSession(c);
        if (c->IsDisconnecting() || !s || !(s->GetFlags() & CControlSession::TEST_PLAYBACK_STARTED)) continue;
        if (s->GetInstanceId() == instanceId) SendText(c, text);
    }
}

void CControlServer::PushTestPlaybackStop(const std::string& instanceId) {
    JSONValue message = Message("TEST_PLAYBACK");
    message["status"] = "stop";
    message["instance"] = instanceId;
    std::string text = SerializeJSON(message);
    for (CAITCPClientRecord* c : GetClients()) {
        CControlSession* s = GetSession(c);
        if (!s || !(s->GetFlags() & CControlSession::TEST_PLAYBACK_STARTED)) continue;
        if (s->GetInstanceId() != instanceId) continue;
        if (!c->IsDisconnecting()) SendText(c, text);
        s->SetFlags(s->GetFlags() & ~uint32_t(CControlSession::TEST_PLAYBACK_STARTED));
    }
}

void CControlServer::PushStartVideo(const std::string&) {
    if (!m_startVideoText.empty()) return;
    JSONValue message = Message("START_VIDEO");
    message["video"] = true;
    m_startVideoText = SerializeJSON(message);
    SendToClientsOfKind("monitor", m_startVideoText);
}

// ---- Commands ---------------------------------------------------------------------------------

void CControlServer::HandleGetPlaybackInfo(JSONValue&, const char*, size_t, CAITCPClientRecord* client) {
    // The instance chooses and shapes the records; they are passed on as they come.
    IControlInstance* instance = SessionInstance(client);
    JSONValue records = instance ? instance->GetPlaybackInfo() : JSONValue();
    JSONValue items = EmptyArray();
    if (records.IsArray()) {
        JSONArray& list = records.GetArray();
        for (size_t i = 0; i < list.Size(); ++i) items.GetArray().PushBack(list[i]);
    }
    JSONValue message = Message("SET_PLAYBACK_INFO");
    message["items"] = items;
    SendMessage(client, message);
}

void CControlServer::HandleGetPlaylist(JSONValue&, const char*, size_t, CAITCPClientRecord* client) {
    SendPlaylist(client);
}

void CControlServer::HandleRefreshPlaylist(JSONValue&, const char*, size_t, CAITCPClientRecord* client) {
    GetSession(client)->SetPlaylistPosition(-1);
    SendPlaylist(client);
}

void CControlServer::HandleSetVolume(JSONValue& message, const char*, size_t, CAITCPClientRecord* client) {
    IControlInstance* instance = SessionInstance(client);
    if (!instance) return;
    double volume = message["volume"].AsDouble();
    // NaN fails both comparisons and would reach the mixer unclamped.
    if (!(volume >= 0.0)) volume = 0.0;
    if (volume > 1.0) volume = 1.0;
    instance->SetVolume(static_cast<float>(volume));
}

void CControlServer::HandleSetMute(JSONValue& message, const char*, size_t, CAITCPClientRecord* client) {
    IControlInstance* instance = SessionInstance(client);
    if (!instance) return;
    instance->SetMute(message["mute"].AsBool());
    SendState(instance->GetId(), nullptr);
}

void CControlServer::HandleGetConfigs(JSONValue& message, const char*, size_t, CAITCPClientRecord* client) {
    SendConfigs(message["group"].AsString(), GetSession(client)->GetInstanceId(), client);
}

void CControlServer::HandleSetConfigs(JSONValue& message, const char*, size_t, CAITCPClientRecord* client) {
    std::string group = message["group"].AsString();
    if (group.empty() || !HasMember(message, group.c_str()) || !message[group].IsObject()) return;
    IControlInstance* instance = SessionInstance(client);
    if (!instance) return;
    JSONValue values = message[group];
    bool accepted = instance->SetConfigs(group, values);
    JSONValue result = Message("SET_CONFIGS_RESULT");
    result["code"] = accepted ? "OK" : "ERROR";
    result["group"] = group;
    result[group] = values;
    SendMessage(client, result);
    if (accepted) {
        SendConfigs(group, instance->GetId(), nullptr);
        if (group == "update") SendUpdaterParams();
    } else if (group == "audio_device") {
        // The sender shows what it asked for; give it back what is in force.
        SendConfigs(group, instance->GetId(), client);
    }
}

void CControlServer::HandleSubscribe(JSONValue& message, const char*, size_t, CAITCPClientRecord* client) {
    CControlSession* session = GetSession(client);
    std::string target = message["target"].AsString();
    if (target == "state") {
        session->SetFlags(session->GetFlags() | CControlSession::SUBSCRIBE_STATE);
        SendState(session->GetInstanceId(), client);
    } else if (target == "journal") {
        if (session->GetFlags() & CControlSession::SUBSCRIBE_JOURNAL) return;
        session->SetFlags(session->GetFlags() | CControlSession::SUBSCRIBE_JOURNAL);
        // A session that has had the journal before (its position moved) picks up from now:
        // records logged while it was unsubscribed are never sent. A first subscription gets
        // the history.
        if (session->GetJournalPosition() != 0) {
            IControlInstance* instance = SessionInstance(client);
            if (instance) session->SetJournalPosition(instance->GetJournalSequence());
        }
        SendJournalRecords(client);
    }
}

void CControlServer::HandleUnsubscribe(JSONValue& message, const char*, size_t, CAITCPClientRecord* client) {
    CControlSession* session = GetSession(client);
    std::string target = message["target"].AsString();
    if (target == "state") {
        session->SetFlags(session->GetFlags() & ~uint32_t(CControlSession::SUBSCRIBE_STATE));
    } else if (target == "journal" && (session->GetFlags() & CControlSession::SUBSCRIBE_JOURNAL)) {
        session->SetFlags(session->GetFlags() & ~uint32_t(CControlSession::SUBSCRIBE_JOURNAL));
        IControlInstance* instance = SessionInstance(client);
        session->SetJournalPosition(instance ? instance->GetJournalSequence() : 0);
    }
}

void CControlServer::HandleInstallUpdate(JSONValue&, const char*, size_t, CAITCPClientRecord*) {
    SendToClientsOfKind("updater", "{\"cmd\":\"INSTALL_UPDATE\"}");
}

void CControlServer::HandleReportUpdateStatus(JSONValue& message, const char*, size_t, CAITCPClientRecord*) {
    if (m_application) m_application->ReportUpdateStatus(message["status"].AsString(), message["version"].AsString());
}

void CControlServer::HandleTestPlay(JSONValue& message, const char*, size_t, CAITCPClientRecord* client) {
    CControlSession* session = GetSession(client);
    IControlInstance* instance = SessionInstance(client);
    bool play = message["play"].AsBool();
    bool started = false;
    if (instance) {
        int64_t time = HasMember(message, "time") ? message["time"].AsInt64() : 0;
        int type = HasMember(message, "type") ? message["type"].AsInt() : 0;
        int64_t volume = HasMember(message, "volume") ? message["volume"].AsInt64() : 100;
        if (volume < 0) volume = 0;
        if (volume > 100) volume = 100;
        started = instance->TestPlay(message["filename"].AsString(), play, static_cast<int>(volume), type, time);
    }
    // The flag changes only after the call, so the sender also hears the "stop" of the preview
    // it ends or replaces.
    uint32_t flags = session->GetFlags() & ~uint32_t(CControlSession::TEST_PLAYBACK_STARTED);
    if (started && play) flags |= CControlSession::TEST_PLAYBACK_STARTED;
    session->SetFlags(flags);
}

void CControlServer::HandleAdminLogin(JSONValue& message, const char*, size_t, CAITCPClientRecord* client) {
    CControlSession* session = GetSession(client);
    IControlInstance* current = m_application ? FindInstance(m_application->GetCurrentInstanceId()) : nullptr;
    IControlInstance* own = SessionInstance(client);
    bool complete = HasMember(message, "login") && HasMember(message, "password") && HasMember(message, "encryption");
    std::string login = message["login"].AsString();
    std::string password = message["password"].AsString();
    std::string encryption = message["encryption"].AsString();
    // The password is never logged; its copies are wiped before this returns.
    if (HasMember(message, "password")) message["password"] = "";
    bool started = false;
    if (complete && current && own) {
        bool decoded = true;
        if (!encryption.empty()) {
            std::string plainLogin, plainPassword;
            decoded = SaltedDecrypt(kAdminPasswordKey, login, encryption, plainLogin) &&
                      SaltedDecrypt(kAdminPasswordKey, password, encryption, plainPassword);
            login.swap(plainLogin);
            WipeString(password);
            password.swap(plainPassword);
            WipeString(plainLogin);
            WipeString(plainPassword);
            if (!decoded && m_logger) m_logger->Log(LL_ERROR) << "ADMIN_LOGIN: the credentials can't be decoded";
        }
        if (decoded) {
            CHttpSession* http = session->GetHttpSession();
            if (!http) {
                http = session->EnsureHttpSession();
                http->SetHttpDriver(m_httpDriver);
                http->SetBaseURL(current->GetServerUrl());
                http->SetHeader("Hardware-hash", m_application->GetHardwareHash());
            }
            IAsyncRequest*& slot = session->Request(CControlSession::SLOT_ADMIN_LOGIN);
            session->ReleaseRequest(CControlSession::SLOT_ADMIN_LOGIN);
            CAsyncRequest* request = nullptr;
            if (http->CreateRequest(&request)) {
                slot = request;
                started = slot->SetOutputString() &&
                          http->Login(own->GetLoginUri(), login, password, request, "admin=1");
                if (!started) session->ReleaseRequest(CControlSession::SLOT_ADMIN_LOGIN);
            }
        }
    }
    WipeString(password);
    WipeString(login);
    if (started) {
        session->Request(CControlSession::SLOT_ADMIN_LOGIN)->SetUserCallback(&CControlServer::OnSessionRequestDone, this);
        m_sessionRequestsRun = true;
        return;
    }
    JSONValue reply = Message("ADMIN_LOGIN_RESULT");
    reply["code"] = "ERROR";
    reply["desc"] = "";
    SendMessage(client, reply);
}

void CControlServer::HandleGetLocations(JSONValue&, const char*, size_t, CAITCPClientRecord* client) {
    CControlSession* session = GetSession(client);
    CHttpSession* http = session->GetHttpSession();
    IControlInstance* instance = SessionInstance(client);
    bool started = false;
    if (http && instance) {
        std::string url = "get_locations";
        std::string identity = instance->GetAccountIdentity();
        if (!identity.empty()) url += "?identity=" + URLEncode(identity);
        IAsyncRequest*& slot = session->Request(CControlSession::SLOT_LOCATIONS);
        session->ReleaseRequest(CControlSession::SLOT_LOCATIONS);
        started = http->CreateRequestRef(&slot) && slot->SetOutputString() && slot->Get(url);
        if (!started) session->ReleaseRequest(CControlSession::SLOT_LOCATIONS);
    }
    if (started) {
        session->Request(CControlSession::SLOT_LOCATIONS)->SetUserCallback(&CControlServer::OnSessionRequestDone, this);
        m_sessionRequestsRun = true;
        return;
    }
    JSONValue reply = Message("SET_LOCATIONS");
    reply["result"] = "SEND_ERROR";
    SendMessage(client, reply);
}

void CControlServer::HandleConnectLocation(JSONValue& message, const char*, size_t, CAITCPClientRecord* client) {
    CControlSession* session = GetSession(client);
    CHttpSession* http = session->GetHttpSession();
    bool started = false;
    if (http && SessionInstance(client)) {
        const JSONValue& id = message.Get("id");
        std::string body = "location_id=" + URLEncode(id.AsString());
        IAsyncRequest*& slot = session->Request(CControlSession::SLOT_LOCATION_TOKEN);
        session->ReleaseRequest(CControlSession::SLOT_LOCATION_TOKEN);
        started = http->CreateRequestRef(&slot) && slot->SetOutputString() && slot->Post("get_location_token", &body);
        if (started)
            session->SetLocationInstanceId(session->GetInstanceId());
        else
            session->ReleaseRequest(CControlSession::SLOT_LOCATION_TOKEN);
    }
    if (started) {
        session->Request(CControlSession::SLOT_LOCATION_TOKEN)->SetUserCallback(&CControlServer::OnSessionRequestDone, this);
        m_sessionRequestsRun = true;
        return;
    }
    JSONValue reply = Message("LOCATION_CONNECT_RESULT");
    reply["code"] = "SEND_ERROR";
    reply["desc"] = "";
    SendMessage(client, reply);
}

void CControlServer::HandleStartVideo(JSONValue& message, const char*, size_t, CAITCPClientRecord* client) {
    CControlSession* session = GetSession(client);
    // Only the operator console starts the video process; any other peer could otherwise
    // pause every instance and close this port for as long as some process lives.
    if (!session->IsMonitor()) {
        if (m_logger) m_logger->Log(LL_WARNING) << "START_VIDEO refused from a client of kind \"" << session->GetKind() << "\"";
        return;
    }
    if (!m_application) return;
    // A missing id reads as 0 (the announcement); anything but a whole number is no process id.
    const JSONValue& id = message.Get("id");
    int64_t pid = id.AsInt64();
    if ((!id.IsNull() && (!id.IsNumber() || id.AsDouble() != static_cast<double>(pid))) || pid < 0 ||
        pid > 0x7fffffff) {
        if (m_logger) m_logger->Log(LL_WARNING) << "START_VIDEO refused: no such process id";
        return;
    }
    if (m_application->OpenVideoProcess(static_cast<int>(pid)) && pid == 0) {
        JSONValue reply = Message("START_VIDEO");
        reply["get_id"] = true;
        SendMessage(client, reply);
    }
}

void CControlServer::HandleOpenVideo(JSONValue&, const char*, size_t, CAITCPClientRecord* client) {
    if (IControlInstance* instance = SessionInstance(client)) instance->OpenVideo();
}

void CControlServer::HandleCreateInstance(JSONValue&, const char*, size_t, CAITCPClientRecord* client) {
    if (!m_application) return;
    if (!m_application->AddInstance()) {
        JSONValue reply = Message("SHOW_ERROR");
        reply["error"] = "too_much_player_instances";
        SendMessage(client, reply);
        return;
    }
    std::string current = m_application->GetCurrentInstanceId();
    JSONValue list = Message("SET_INSTANCES");
    list["instances"] = m_application->GetInstanceListJson(current);
    SendToClientsOfKind("monitor", SerializeJSON(list));
    SetCurrentInstance(client, current, "");
}

void CControlServer::HandleSetInstance(JSONValue& message, const char*, size_t, CAITCPClientRecord* client) {
    if (!m_application) return;
    if (IControlInstance* instance = SessionInstance(client)) instance->StopTestPlay();
    std::string id = message["instance"].AsString();
    if (m_application->SelectInstance(id)) SetCurrentInstance(client, id, "");
}

void CControlServer::HandleDeleteInstance(JSONValue& message, const char*, size_t, CAITCPClientRecord* client) {
    if (!m_application) return;
    std::string id = message["instance"].AsString();
    std::string replacement;
    int result = m_application->DeleteInstance(id, replacement);
    if (result < 0) {
        JSONValue reply = Message("SHOW_ERROR");
        reply["error"] = "can_not_remove_player";
        SendMessage(client, reply);
        return;
    }
    if (result == 0) return;
    // An application that moved them already leaves none behind.
    MoveInstanceClients(id, replacement);
}

// ---- Requests of the administrator sessions -----------------------------------------------------

void CControlServer::PollSessionRequests() {
    // Most passes have no request of a client running: the clients are not looked at then.
    if (!m_sessionRequestsRun) return;
    // Set again below by a request still running, or by one a finished request starts.
    m_sessionRequestsRun = false;
    for (CAITCPClientRecord* c : GetClients()) {
        CControlSession* s = GetSession(c);
        if (!s || !s->HasPendingRequests()) continue;
        for (int i = 0; i < CControlSession::SLOT_COUNT; ++i) {
            auto slot = static_cast<CControlSession::ERequestSlot>(i);
            IAsyncRequest* request = s->Request(slot);
            if (!request || request->IsRunning()) continue;
            if (!c->IsDisconnecting()) {
                if (slot == CControlSession::SLOT_ADMIN_LOGIN)
                    FinishAdminLogin(c, request);
                else if (slot == CControlSession::SLOT_LOCATIONS)
                    FinishLocations(c, request);
                else
                    FinishLocationToken(c, s, request);
            }
            s->ReleaseRequest(slot);
        }
        if (s->HasPendingRequests()) m_sessionRequestsRun = true;
    }
}

void CControlServer::FinishAdminLogin(CAITCPClientRecord* client, IAsyncRequest* request) {
    JSONValue reply = Message("ADMIN_LOGIN_RESULT");
    long status = request->GetHttpCode();
    std::string code, desc;
    if (request->GetResultCode() != 0) {
        if (m_logger) m_logger->Log(LL_ERROR) << "ADMIN_LOGIN: " << request->GetErrorText();
        code = "CONNECTION_ERROR";
    } else if (status == 200 || status == 403) {
        JSONValue body = ParseJSON(request->GetBody());
        const CJSONFields fields(body);
        if (!fields.GetString("result", code) || (fields.Has("error_desc") && !fields.GetString("error_desc", desc))) {
            desc.clear();
            if (m_logger) m_logger->Log(LL_ERROR) << "Wrong authorization response: " << request->GetBody();
            code = "UNKNOWN_RESPONSE";
        }
    } else {
        code = "SRV_ERROR";
    }
    reply["code"] = code;
    reply["desc"] = desc;
    SendMessage(client, reply);
}

void CControlServer::FinishLocations(CAITCPClientRecord* client, IAsyncRequest* request) {
    JSONValue reply = Message("SET_LOCATIONS");
    long status = request->GetHttpCode();
    if (request->GetResultCode() != 0 || status != 200) {
        if (m_logger) m_logger->Log(LL_ERROR) << "get_locations: " << request->GetErrorText();
        reply["result"] = status == 403 ? "FORBIDDEN" : "REQUEST_ERROR";
    } else {
        JSONValue body = ParseJSON(request->GetBody());
        const CJSONFields fields(body);
        std::string result;
        const JSONValue* root = fields.Find("root");
        if (!fields.GetString("result", result) || (root && !root->IsNull() && !root->IsArray())) {
            if (m_logger) m_logger->Log(LL_ERROR) << "Wrong get_locations response: " << request->GetBody();
            reply["result"] = "WRONG_RESPONSE";
        } else {
            reply["result"] = result;
            reply["root"] = root && root->IsArray() ? *root : JSONValue();
        }
    }
    SendMessage(client, reply);
}

void CControlServer::SendLocationConnectResult(CAITCPClientRecord* client, const std::string& code,
                                               const std::string& desc) {
    if (m_logger) m_logger->Log(LL_INFO) << "Location connect result: " << code << " " << desc;
    JSONValue reply = Message("LOCATION_CONNECT_RESULT");
    reply["code"] = code;
    reply["desc"] = desc;
    SendMessage(client, reply);
}

void CControlServer::FinishLocationToken(CAITCPClientRecord* client, CControlSession* session,
                                         IAsyncRequest* request) {
    long status = request->GetHttpCode();
    if (request->GetResultCode() != 0 || status != 200) {
        if (m_logger) m_logger->Log(LL_ERROR) << "get_location_token: " << request->GetErrorText();
        SendLocationConnectResult(client, status == 403 ? "FORBIDDEN" : "REQUEST_ERROR", "");
        return;
    }
    JSONValue body = ParseJSON(request->GetBody());
    const CJSONFields fields(body);
    std::string result, desc;
    if (!fields.GetString("result", result) || (fields.Has("error_desc") && !fields.GetString("error_desc", desc))) {
        // The body is not logged: a reply of this request may carry an account token.
        if (m_logger)
            m_logger->Log(LL_ERROR) << "Wrong connect_location response (" << request->GetBody().size() << " bytes)";
        SendLocationConnectResult(client, "WRONG_RESPONSE", "");
        return;
    }
    if (result != "OK") {
        SendLocationConnectResult(client, result, desc);
        return;
    }
    // The token belongs to the instance the request was made for, whatever the client
    // switched to meanwhile; if that instance is gone, it goes nowhere.
    IControlInstance* instance = FindInstance(session->GetLocationInstanceId());
    if (!instance) {
        SendLocationConnectResult(client, "REQUEST_ERROR", "");
        return;
    }
    JSONValue account = MakeJSONObject();
    account["identity"] = body["identity"];
    account["token"] = body["token"];
    account["location_id"] = body["location_id"];
    // An "OK" whose identity or token the instance cannot use connects nothing: saying "OK"
    // would leave the console believing the location is connected. What applying the account
    // pushes (its SET_CONFIGS and LOGIN_RESULT) waits until the answer is out, so the client
    // hears "OK" first and then the login that follows from it.
    std::vector<std::pair<CAITCPClientRecord*, std::string>> held;
    m_heldMessages = &held;
    const bool applied = instance->SetConfigs("account", account);
    m_heldMessages = nullptr;
    if (applied) {
        if (m_logger) m_logger->Log(LL_INFO) << "Connect location OK";
        SendLocationConnectResult(client, "OK", "");
    } else {
        if (m_logger) m_logger->Log(LL_ERROR) << "Wrong connect_location response: no usable identity and token";
        SendLocationConnectResult(client, "WRONG_RESPONSE", "");
    }
    for (const auto& message : held) {
        if (message.first)
            SendText(message.first, message.second);
        else
            BroadcastText(message.second);
    }
}
