/*
 * Runs the update hand-over between the updater and the other clients. STOP_FOR_UPDATE records its
 * time, clears every session's sent flag, and is rebuilt and broadcast. For the next minute,
 * AdmitClient refuses clients that finish INIT, and CheckStoppedForUpdate tells the remaining
 * sessions once no other client is left. The ready state is stored, pushed to every non-updater
 * client and repeated to each client admitted later. The playback state goes to the updater when
 * it is greeted and whenever playback changes.
 */
#include "CUpdateHandover.h"

#include "CControlPushes.h"
#include "CControlSession.h"
#include "ControlMessages.h"
#include "IControlApplication.h"
#include "IControlClients.h"
#include "json/CJSONFields.h"
#include "json/JSONValue.h"
#include "log/CLogger.h"

namespace {
// The window after STOP_FOR_UPDATE, in the milliseconds of Now(), during which finishing clients
// are refused.
const uint64_t kUpdateWindowMs = 60000;
}  // namespace

CUpdateHandover::CUpdateHandover(IControlClients& clients, IControlApplication* application, CControlPushes& pushes,
                                 CLogger* logger)
    : m_clients(clients), m_application(application), m_pushes(pushes), m_logger(logger) {}

void CUpdateHandover::GreetUpdater() {
    m_pushes.SendUpdaterParams();
    SendUpdaterPlayback();
}

bool CUpdateHandover::AdmitClient(CAITCPClientRecord* client) {
    if (m_stopForUpdate) {
        // Quillane restarted by the update notice too early: the update is about to replace it.
        if (m_clients.Now() - m_stopForUpdateTime < kUpdateWindowMs) return false;
        m_stopForUpdate = false;
    }
    // A client admitted after UPDATE_READY still hears it, because SetUpdateReady reached only the
    // clients connected at that time.
    if (m_updateReady) {
        JSONObject ready;
        ready.Create();
        ready["cmd"] = JSONValue("UPDATE_READY");
        ready["ready"] = JSONValue(true);
        ready["version"] = JSONValue(m_updateVersion);
        m_clients.SendMessage(client, JSONValue(ready));
    }
    return true;
}

void CUpdateHandover::OnUpdaterLeft() {
    m_stopForUpdate = false;
    SetUpdateReady(false, "");
}

void CUpdateHandover::HandleStopForUpdate(JSONValue& message, CAITCPClientRecord*) {
    m_stopForUpdate = true;
    m_stopForUpdateTime = m_clients.Now();
    // Every earlier STOPPED_FOR_UPDATE belonged to an earlier hand-over.
    for (CAITCPClientRecord* c : m_clients.GetClients())
        if (CControlSession* s = CControlSession::Of(c)) s->SetStoppedForUpdateSent(false);
    if (m_logger) m_logger->Log(LL_INFO) << "STOP_FOR_UPDATE received, forwarding to all clients";
    // Forwarded as a message of its own, built from the members the clients read: whatever else
    // the sender put in (up to a megabyte a message) is not copied to every client.
    const CJSONFields fields(message);
    bool startNotifier = false;
    std::string notifierFile;
    // A notifier_file that is present but not a string, or longer than the limit, disables the
    // notifier, and start_notifier is then never read. When notifier_file is absent the path stays
    // empty, so start_notifier is forced to false in the forwarded message anyway.
    if (fields.Has("notifier_file") &&
        (!fields.GetString("notifier_file", notifierFile) || notifierFile.size() > kMaxNotifierPathBytes)) {
        if (m_logger) m_logger->Log(LL_ERROR) << "STOP_FOR_UPDATE: unusable notifier_file, the notifier is not started";
        notifierFile.clear();
    } else {
        fields.GetBool("start_notifier", startNotifier);
    }
    JSONValue forward = ControlMessage("STOP_FOR_UPDATE");
    forward["start_notifier"] = startNotifier && !notifierFile.empty();
    forward["notifier_file"] = notifierFile;
    m_clients.BroadcastText(SerializeJSON(forward));
}

void CUpdateHandover::HandleUpdateReady(JSONValue& message, CAITCPClientRecord*) {
    // The monitors get a message made of the known members only, never the sender's text: a
    // version that is no short text offers nothing.
    const JSONValue& ready = message.Get("ready");
    const JSONValue& version = message.Get("version");
    const bool usable = version.IsString() && version.AsString().size() <= kMaxUpdateVersionBytes;
    if (!usable && m_logger) m_logger->Log(LL_WARNING) << "UPDATE_READY without a usable version";
    // Ready counts only as a JSON bool true with a usable version. Otherwise the stored and pushed
    // state is not ready, and the version is empty when it is unusable.
    SetUpdateReady(usable && ready.GetType() == JT_BOOL && ready.AsBool(), usable ? version.AsString() : std::string());
}

void CUpdateHandover::HandleInstallUpdate(JSONValue&, CAITCPClientRecord*) {
    // This is a fixed text; nothing from the sender's message is passed on.
    m_clients.SendToClientsOfKind("updater", "{\"cmd\":\"INSTALL_UPDATE\"}");
}

void CUpdateHandover::HandleReportUpdateStatus(JSONValue& message, CAITCPClientRecord*) {
    if (m_application) m_application->ReportUpdateStatus(message["status"].AsString(), message["version"].AsString());
}

void CUpdateHandover::SetUpdateReady(bool ready, const std::string& version) {
    m_updateReady = ready;
    m_updateVersion = version;
    JSONObject msg;
    msg.Create();
    msg["cmd"] = JSONValue("UPDATE_READY");
    msg["ready"] = JSONValue(ready);
    msg["version"] = JSONValue(version);
    std::string text = SerializeJSON(JSONValue(msg));
    for (CAITCPClientRecord* c : m_clients.GetClients()) {
        CControlSession* s = CControlSession::Of(c);
        if (!c->IsDisconnecting() && s && !s->IsUpdater()) m_clients.SendText(c, text);
    }
}

void CUpdateHandover::CheckStoppedForUpdate() {
    if (!m_stopForUpdate) return;
    // Clients that have not sent INIT yet count as others: they may still turn out to be consoles.
    for (CAITCPClientRecord* c : m_clients.GetClients()) {
        CControlSession* s = CControlSession::Of(c);
        // One live client that is not an updater, or that has no session yet, ends the check with
        // nothing sent.
        if (!c->IsDisconnecting() && (!s || !s->IsUpdater())) return;
    }
    for (CAITCPClientRecord* c : m_clients.GetClients()) {
        CControlSession* s = CControlSession::Of(c);
        // Every live client with a session at this point is an updater. The sent flag, which
        // HandleStopForUpdate clears, limits each of them to one STOPPED_FOR_UPDATE per hand-over.
        if (c->IsDisconnecting() || !s || s->IsStoppedForUpdateSent()) continue;
        s->SetStoppedForUpdateSent(true);
        if (m_logger) m_logger->Log(LL_INFO) << "No client left but the updater: STOPPED_FOR_UPDATE";
        m_clients.SendText(c, "{\"cmd\":\"STOPPED_FOR_UPDATE\"}");
    }
}

void CUpdateHandover::SendUpdaterPlayback() {
    if (!m_application) return;
    m_lastPlayback = m_application->IsPlaying();
    // Marks m_lastPlayback as a value that was pushed, so CheckPlaybackChange can compare against
    // it.
    m_playbackKnown = true;
    JSONValue message = ControlMessage("SET_PLAYBACK");
    message["state"] = m_lastPlayback;
    m_clients.SendToClientsOfKind("updater", SerializeJSON(message));
}

void CUpdateHandover::CheckPlaybackChange() {
    if (!m_application) return;
    // Sends only when playback changed or before any push. For example, a last push of false while
    // the application now plays sends SET_PLAYBACK true.
    if (m_playbackKnown && m_application->IsPlaying() == m_lastPlayback) return;
    SendUpdaterPlayback();
}
