/*
 * Runs the control protocol on CAITCPServer. Each connection gets a CControlSession as owner data
 * and an INIT push. OnMessage parses each message, accepts INIT, drops a client that sends
 * anything else first, and then looks the command up in kCommands, which calls the handler on the
 * domain object that owns it. Every send goes through SendText, which either queues into the list
 * set by HoldMessages or writes the text with its NUL. A timer sweeps out clients that have not
 * sent INIT within the timeout. Timer and HTTP-completion work runs inside EnterPass/EndPass, and
 * a Restart asked for during a pass is put off until OnPassEnded.
 */
#include "CControlServer.h"

#include <algorithm>

#include "IControlApplication.h"
#include "json/JSONValue.h"
#include "log/CLogger.h"
#include "platform/net/PlatformSocket.h"
#include "platform/net/WsaErrors.h"

namespace {
// Requested for each client socket in OnClientConnected; a failure is only logged.
const int kClientSendBuffer = 524288;
// Minimum spacing of sweeps: CheckHandshakeDeadlines returns early within it, and
// ScheduleHandshakeSweep never schedules sooner than this after the last sweep.
const uint64_t kHandshakeSweepMs = 500;
// Clients that have not completed INIT by then are dropped, so idle sockets cannot hold the
// client slots (and do not stall the update hand-over).
const uint64_t kHandshakeTimeoutMs = 30000;

// The domain class whose handler a table entry names.
template <class>
struct DomainOf;
// Matches only member pointers with exactly the handler signature, so a table entry whose handler
// has another signature does not compile.
template <class Domain>
struct DomainOf<void (Domain::*)(JSONValue&, CAITCPClientRecord*)> {
    using Type = Domain;
};
}  // namespace

// The Domain overload is chosen by a null pointer of the handler's class:
// Run<&CPlaybackCommands::HandleSetVolume> calls m_playbackCommands.HandleSetVolume(message,
// client).
template <auto Method>
void CControlServer::Run(CControlServer& server, JSONValue& message, CAITCPClientRecord* client) {
    using Domain = typename DomainOf<decltype(Method)>::Type;
    (server.Domain(static_cast<Domain*>(nullptr)).*Method)(message, client);
}

// Looked up by exact, case-sensitive name. The hand-over commands come only from the updater:
// from any other client they would let it stop every operator console.
const CControlServer::Command CControlServer::kCommands[] = {
    {"GET_PLAYBACK_INFO", &Run<&CPlaybackCommands::HandleGetPlaybackInfo>, false},
    {"GET_PLAYLIST", &Run<&CPlaybackCommands::HandleGetPlaylist>, false},
    {"REFRESH_PLAYLIST", &Run<&CPlaybackCommands::HandleRefreshPlaylist>, false},
    {"SET_VOLUME", &Run<&CPlaybackCommands::HandleSetVolume>, false},
    {"SET_MUTE", &Run<&CPlaybackCommands::HandleSetMute>, false},
    {"GET_CONFIGS", &Run<&CInstanceCommands::HandleGetConfigs>, false},
    {"SET_CONFIGS", &Run<&CInstanceCommands::HandleSetConfigs>, false},
    {"SUBSCRIBE", &Run<&CInstanceCommands::HandleSubscribe>, false},
    {"UNSUBSCRIBE", &Run<&CInstanceCommands::HandleUnsubscribe>, false},
    {"STOP_FOR_UPDATE", &Run<&CUpdateHandover::HandleStopForUpdate>, true},
    {"UPDATE_READY", &Run<&CUpdateHandover::HandleUpdateReady>, true},
    {"INSTALL_UPDATE", &Run<&CUpdateHandover::HandleInstallUpdate>, false},
    {"REPORT_UPDATE_STATUS", &Run<&CUpdateHandover::HandleReportUpdateStatus>, true},
    {"TEST_PLAY", &Run<&CPlaybackCommands::HandleTestPlay>, false},
    {"ADMIN_LOGIN", &Run<&CAccountCommands::HandleAdminLogin>, false},
    {"GET_LOCATIONS", &Run<&CAccountCommands::HandleGetLocations>, false},
    {"CONNECT_LOCATION", &Run<&CAccountCommands::HandleConnectLocation>, false},
    {"START_VIDEO", &Run<&CPlaybackCommands::HandleStartVideo>, false},
    {"OPEN_VIDEO", &Run<&CPlaybackCommands::HandleOpenVideo>, false},
    {"CREATE_INSTANCE", &Run<&CInstanceCommands::HandleCreateInstance>, false},
    {"SET_INSTANCE", &Run<&CInstanceCommands::HandleSetInstance>, false},
    {"DELETE_INSTANCE", &Run<&CInstanceCommands::HandleDeleteInstance>, false},
};

// Members are built in declaration order, so m_sessionEvent and m_pushes exist before the domains
// that take references to them.
CControlServer::CControlServer(CEventLoop& loop, IControlApplication* application, CLogger* logger)
    : CAITCPServer(loop, logger),
      m_application(application),
      m_handshakeTimer(loop, [this] { SweepHandshakes(); }),
      m_sessionEvent(loop,
                     [this] {
                         // The pass wraps Poll as SweepHandshakes wraps its sweep, so a Restart
                         // asked for by a finished request waits for the pass to end.
                         EnterPass();
                         m_httpFlows.Poll();
                         EndPass();
                     }),
      m_pushes(*this, application),
      m_handover(*this, application, m_pushes, logger),
      m_httpFlows(*this, application, m_sessionEvent, logger),
      m_instanceCommands(*this, application, m_pushes),
      m_playbackCommands(*this, application, m_pushes, logger),
      m_accountCommands(*this, application, m_httpFlows, logger) {}

// The base destructor cannot reach OnClientDisconnected any more, so the sessions go here.
CControlServer::~CControlServer() { Shutdown(); }

bool CControlServer::Start(const std::string& address, int port) {
    m_address = address;
    m_port = port;
    return Restart();
}

// Returns true when the restart is deferred, although no listen has been tried yet.
bool CControlServer::Restart() {
    if (InPass()) {
        // A handler (a resume after a video) asked: the pass finishes with its clients first.
        AskRestartAfterPass();
        return true;
    }
    Shutdown();
    // Counts every attempt, refused ports included.
    ++m_listenAttempts;
    // Port 0 would listen on a port chosen by the system, where no client looks.
    if (m_port <= 0 || m_port > 65535) {
        if (m_logger) m_logger->Log(LL_ERROR) << "Control server: refusing to listen on port " << int32_t(m_port);
        return false;
    }
    // The cast is lossless after the range check above.
    return CAITCPServer::Start(static_cast<uint16_t>(m_port), m_address);
}

void CControlServer::OnPassEnded(AfterPass action) {
    // Only the Restart action is acted on here.
    if (action == AfterPass::Restart) Restart();
}

void CControlServer::OnListeningLost() {
    if (m_application) m_application->OnControlServerStopped();
}

void CControlServer::OnAfterDispatch() {
    // Runs after every dispatch so the hand-over sees the effects of the handlers just run.
    m_handover.CheckStoppedForUpdate();
    m_handover.CheckPlaybackChange();
}

void CControlServer::SweepHandshakes() {
    // When not listening, this neither sweeps nor reschedules.
    if (!IsListening()) return;
    EnterPass();
    CheckHandshakeDeadlines(Now());
    EndPass();
    ScheduleHandshakeSweep();
}

void CControlServer::ScheduleHandshakeSweep() {
    // `due` is the earliest INIT deadline among live clients that are not initialised; clients
    // without a session count too.
    uint64_t due = UINT64_MAX;
    if (IsListening()) {
        for (CAITCPClientRecord* c : GetClients()) {
            CControlSession* s = CControlSession::Of(c);
            if (c->IsDisconnecting() || (s && s->IsInitialised())) continue;
            due = std::min<uint64_t>(due, c->GetConnectTime() + kHandshakeTimeoutMs);
        }
    }
    // With no client waiting for INIT, the timer is cancelled.
    if (due == UINT64_MAX) {
        m_handshakeTimer.Cancel();
        return;
    }
    // A client connected at 1000 is due at 31000, but if the last sweep ran at 30800 the timer is
    // set for 31300.
    due = std::max<uint64_t>(due, m_lastHandshakeSweep + kHandshakeSweepMs);
    uint64_t now = Now();
    // A deadline already past gives a delay of 0.
    m_handshakeTimer.Schedule(due > now ? static_cast<int64_t>(due - now) : 0);
}

long CControlServer::SendText(CAITCPClientRecord* client, const std::string& text) {
    if (m_heldMessages) {
        // A held text reports the full length with its NUL, as a real send would, so
        // SendPlaylist's size check treats it as sent.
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
        // Queued with a null client; the count returned is every client in the list, disconnecting
        // ones included.
        return static_cast<int>(GetClients().size());
    }
    return Broadcast(text.c_str(), static_cast<long>(text.size() + 1));
}

int CControlServer::SendToSubscribers(const std::string& text, uint32_t mask, CAITCPClientRecord* client) {
    // A given client is sent the text whatever its flags; it counts as 1 when SendText reports
    // more than zero bytes.
    if (client) return SendText(client, text) > 0 ? 1 : 0;
    int count = 0;
    for (CAITCPClientRecord* c : GetClients()) {
        CControlSession* s = CControlSession::Of(c);
        if (c->IsDisconnecting() || !s || !(s->GetFlags() & mask)) continue;
        SendText(c, text);
        // This counts clients the text was handed to, not sends that succeeded; the same holds in
        // SendToClientsOfKind.
        ++count;
    }
    return count;
}

int CControlServer::SendToClientsOfKind(const std::string& kind, const std::string& text) {
    int count = 0;
    for (CAITCPClientRecord* c : GetClients()) {
        CControlSession* s = CControlSession::Of(c);
        if (c->IsDisconnecting() || !s || s->GetKind() != kind) continue;
        SendText(c, text);
        ++count;
    }
    return count;
}

void CControlServer::OnClientConnected(CAITCPClientRecord* client) {
    std::string current = m_application ? m_application->GetCurrentInstanceId() : std::string();
    // The session starts bound to the application's current instance, or to an empty id when there
    // is no application.
    client->SetOwnerData(new CControlSession(current));
    // A pending sweep is already due no later than this client's deadline, and each sweep
    // reschedules from every waiting client.
    if (!m_handshakeTimer.IsPending()) ScheduleHandshakeSweep();

    JSONObject init;
    init.Create();
    init["cmd"] = JSONValue("INIT");
    init["version"] = JSONValue(m_application ? m_application->GetVersionText() : std::string());
    init["instances"] = m_application ? m_application->GetInstanceListJson(current) : JSONValue();
    init["cur_instance"] = JSONValue(current);

    // The buffer is set before INIT is sent, so the first push already uses it.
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
    CControlSession* session = CControlSession::Of(client);
    if (!session) return;
    // The owner data is cleared first; a second call finds no session and returns at the check
    // above.
    client->SetOwnerData(nullptr);
    // The preview this client started has nobody left to stop it.
    m_playbackCommands.OnClientLeft(*session);
    if (session->IsUpdater()) {
        // The updater is gone, so whatever it was about to install will not come: tell the others.
        m_handover.OnUpdaterLeft();
    }
    delete session;
}

void CControlServer::OnMessage(const char* text, size_t length, CAITCPClientRecord* client) {
    CControlSession* session = CControlSession::Of(client);
    // Messages still arriving from a disconnecting client are dropped.
    if (!session || client->IsDisconnecting()) return;
    // Message bodies are never logged: some carry passwords.
    JSONValue message = ParseJSON(text, length);
    // Text that is not a JSON object (an array, a number, malformed text) is no command at all:
    // it is ignored, before the handshake as after it.
    if (!message.IsObject()) {
        if (m_logger) m_logger->Log(LL_DEBUG) << "Ignored a message that is not a JSON object";
        return;
    }
    std::string cmd;
    JSONObject& obj = message.GetObject();
    // A missing or non-string "cmd" leaves `cmd` empty, which matches no table entry.
    if (obj.HasMember("cmd") && obj["cmd"].IsString()) cmd = obj["cmd"].GetStringRef();
    // INIT is accepted at any time, and a repeated INIT runs HandleInit again.
    if (cmd == "INIT") {
        HandleInit(message, client);
        return;
    }
    // Any command before INIT, also an unknown one or an object without "cmd", ends the session.
    if (!session->IsInitialised()) {
        if (m_logger) m_logger->Log(LL_WARNING) << "Disconnect client, received command without initialization.";
        DisconnectClient(client);
        return;
    }
    // A linear search by exact name; the first match handles the command.
    for (const Command& c : kCommands) {
        if (cmd != c.name) continue;
        // An updater-only command from another client is logged and ignored; the client stays
        // connected.
        if (c.updaterOnly && !session->IsUpdater()) {
            if (m_logger)
                m_logger->Log(LL_WARNING) << "Ignored " << cmd << " from a client of kind \"" << session->GetKind()
                                          << "\": only the updater sends it";
            return;
        }
        c.handler(*this, message, client);
        return;
    }
    if (m_logger) m_logger->Log(LL_DEBUG) << "Ignored an unknown command";
}

void CControlServer::HandleInit(JSONValue& message, CAITCPClientRecord* client) {
    CControlSession* session = CControlSession::Of(client);
    session->SetInitialised(true);
    // The client's kind is the "client" field of INIT; IsUpdater and the kind-based sends use it.
    session->SetKind(message["client"].AsString());
    // The updater is greeted by the hand-over alone and skips both the admission check and the
    // greeting.
    if (session->IsUpdater()) {
        m_handover.GreetUpdater();
        return;
    }
    if (!m_handover.AdmitClient(client)) {
        // Cleared before disconnecting so the refused client is not treated as initialised.
        session->SetInitialised(false);
        if (m_logger) m_logger->Log(LL_DEBUG) << "Disconnect client for update";
        DisconnectClient(client);
        return;
    }
    m_pushes.SendGreeting(client, *session);
}

void CControlServer::CheckHandshakeDeadlines(uint64_t now) {
    // Throttled even when called through SweepHandshakes: a call within 500 ms of the last sweep
    // checks nothing.
    if (now - m_lastHandshakeSweep < kHandshakeSweepMs) return;
    m_lastHandshakeSweep = now;
    for (CAITCPClientRecord* c : GetClients()) {
        CControlSession* s = CControlSession::Of(c);
        if (c->IsDisconnecting() || (s && s->IsInitialised())) continue;
        // Connected at 1000 and swept at 31000, 30000 is not below the timeout, so the client is
        // dropped right at the deadline.
        if (now - c->GetConnectTime() < kHandshakeTimeoutMs) continue;
        if (m_logger)
            m_logger->Log(LL_WARNING) << "Disconnect client " << GetClientAddress(c) << ": no INIT within "
                                      << kHandshakeTimeoutMs << " ms";
        DisconnectClient(c);
    }
}
