/*
 * Builds the control protocol's JSON messages and hands them to IControlClients, which sends them
 * to one client when one is given, or else broadcasts them, or sends them to the state subscribers
 * or to every client of a kind. Instance pushes arrive through IInstancePushes, and commands reuse
 * the same per-client sends. Two strings carry state between calls: m_titleText keeps the last
 * SET_TITLE and m_startVideoText keeps the START_VIDEO text, and SendGreeting replays both when a
 * client sends INIT. Journal and playlist sends read from a position stored in the client's
 * CControlSession and move it forward, so the next read starts where the last one ended.
 */
#include "CControlPushes.h"

#include "CControlSession.h"
#include "ControlMessages.h"
#include "IControlApplication.h"
#include "IControlClients.h"
#include "IControlInstance.h"
#include "json/JSONValue.h"

namespace {
// Capacity reserved up front so that BuildPlaylist's appends rarely reallocate; the text may still
// grow past it.
const size_t kPlaylistReserve = 65536;
// Sent when there is no instance or BuildPlaylist returns false; the session's playlist position
// is left as it was.
const char* const kPlaylistNotModified = "{\"cmd\":\"SET_PLAYLIST\",\"playlist\":\"NOT_MODIFIED\"}";
}  // namespace

CControlPushes::CControlPushes(IControlClients& clients, IControlApplication* application)
    : m_clients(clients), m_application(application) {}

// ---- Sends shared with the commands ----------------------------------------------------------

void CControlPushes::SendGreeting(CAITCPClientRecord* client, const CControlSession& session) {
    // The replay order is title, then START_VIDEO (monitors only), then status; each part is
    // skipped while nothing has been pushed for it.
    if (!m_titleText.empty()) m_clients.SendText(client, m_titleText);
    if (!m_startVideoText.empty() && session.IsMonitor()) m_clients.SendText(client, m_startVideoText);
    if (IControlInstance* instance = FindControlInstance(m_application, session.GetInstanceId())) {
        std::string status = instance->GetAuthStatusText();
        // An empty or "OK" status is not sent; any other goes to this client alone, because the
        // client argument is non-null.
        if (!status.empty() && status != "OK") SendAuthStatus(instance, status, client);
    }
}

void CControlPushes::SendState(const std::string& instanceId, CAITCPClientRecord* client) {
    IControlInstance* instance = FindControlInstance(m_application, instanceId);
    if (!instance) return;
    // An unknown instance sends nothing; with a non-null client, SendToSubscribers sends to that
    // client whether or not it subscribed.
    JSONValue message = ControlMessage("SET_STATE");
    message["instance"] = instanceId;
    message["state"] = instance->GetState();
    m_clients.SendToSubscribers(SerializeJSON(message), CControlSession::SUBSCRIBE_STATE, client);
}

void CControlPushes::SendAuthStatus(IControlInstance* instance, const std::string& status, CAITCPClientRecord* client) {
    JSONValue message = ControlMessage("SET_AUTH_STATUS");
    message["status"] = status;
    message["instance"] = instance->GetId();
    // Cast to long long for the JSON value.
    message["finish_timestamp"] = static_cast<long long>(instance->GetFinishTimestamp());
    // A null client means every live monitor; SendToClientsOfKind compares the kind exactly.
    if (client)
        m_clients.SendMessage(client, message);
    else
        m_clients.SendToClientsOfKind("monitor", SerializeJSON(message));
}

void CControlPushes::SendJournalRecords(CAITCPClientRecord* client) {
    CControlSession* session = CControlSession::Of(client);
    IControlInstance* instance = SessionInstance(m_application, client);
    if (!session || !instance) return;
    uint64_t position = session->GetJournalPosition();
    JSONValue records = EmptyJSONArray();
    // GetJournalRecords advances `position` by reference; when it returns false nothing is sent
    // and the stored position stays put.
    if (!instance->GetJournalRecords(position, records)) return;
    session->SetJournalPosition(position);
    JSONValue message = ControlMessage("ADD_JOURNAL_RECORDS");
    message["instance"] = instance->GetId();
    message["records"] = records;
    m_clients.SendMessage(client, message);
}

void CControlPushes::SendConfigs(const std::string& group, const std::string& instanceId, CAITCPClientRecord* client) {
    IControlInstance* instance = FindControlInstance(m_application, instanceId);
    if (!instance) return;
    JSONValue message = ControlMessage("SET_CONFIGS");
    message["group"] = group;
    message["instance"] = instanceId;
    // The configs sit under a key named after the group: group "account" gives
    // {"group":"account","instance":…,"account":{…}}.
    message[group] = instance->GetConfigs(group);
    if (client)
        m_clients.SendMessage(client, message);
    else
        m_clients.BroadcastText(SerializeJSON(message));
}

void CControlPushes::SendPlaylist(CAITCPClientRecord* client) {
    CControlSession* session = CControlSession::Of(client);
    IControlInstance* instance = SessionInstance(m_application, client);
    if (!session) return;
    std::string text;
    text.reserve(kPlaylistReserve);
    // The message is assembled as text, not as a JSONValue, because BuildPlaylist appends the
    // items straight into it.
    text = "{\"cmd\":\"SET_PLAYLIST\",\"offset\":";
    // The offset falls back to 0 only to finish the prefix; with no instance the not-modified
    // branch below is taken anyway.
    text += std::to_string(instance ? instance->GetTimeOffset() : 0);
    text += ",\"playlist\":[";
    // A local copy of the position: BuildPlaylist moves the copy, and the session only takes it
    // once the send succeeds.
    int64_t position = session->GetPlaylistPosition();
    if (!instance || !instance->BuildPlaylist(text, position)) {
        m_clients.SendText(client, kPlaylistNotModified);
        return;
    }
    text += "]}";
    // The position moves only once the whole view is queued: a client that never received
    // it must get it again.
    if (m_clients.SendText(client, text) == static_cast<long>(text.size() + 1)) session->SetPlaylistPosition(position);
}

void CControlPushes::SendUpdaterParams() {
    // Without an application nothing is sent.
    if (!m_application) return;
    JSONValue message = ControlMessage("SET_PARAMS");
    message["params"] = m_application->GetUpdateSettings();
    m_clients.SendToClientsOfKind("updater", SerializeJSON(message));
}

// ---- Pushes from the instances ----------------------------------------------------------------

void CControlPushes::PushCurrentInstance(const std::string& instanceId) {
    // Every monitor hears the new current instance's status at once: after CREATE_INSTANCE it
    // comes before SET_INSTANCES, and the sender hears it again after SET_CURRENT_INSTANCE.
    if (IControlInstance* instance = FindControlInstance(m_application, instanceId))
        SendAuthStatus(instance, instance->GetAuthStatusText(), nullptr);
}

// The description is not used; only the status goes out.
void CControlPushes::PushAuthStatus(const std::string& instanceId, const std::string& status, const std::string&) {
    if (IControlInstance* instance = FindControlInstance(m_application, instanceId))
        SendAuthStatus(instance, status, nullptr);
}

void CControlPushes::PushTitle(const std::string& instanceId, const std::string& name, const std::string& group,
                               const std::string& project) {
    JSONValue message = ControlMessage("SET_TITLE");
    message["instance"] = instanceId;
    message["name"] = name;
    message["group"] = group;
    message["project"] = project;
    // Overwritten on each push and never cleared here, so a later INIT always replays the newest
    // title.
    m_titleText = SerializeJSON(message);
    m_clients.SendToClientsOfKind("monitor", m_titleText);
}

void CControlPushes::PushState(const std::string& instanceId, const JSONValue& state) {
    JSONValue message = ControlMessage("SET_STATE");
    message["instance"] = instanceId;
    message["state"] = state;
    // The subscribers are not filtered by instance: every SUBSCRIBE_STATE client hears every
    // instance's state, and the "instance" field tells them apart.
    m_clients.SendToSubscribers(SerializeJSON(message), CControlSession::SUBSCRIBE_STATE, nullptr);
}

void CControlPushes::PushJournal(const std::string& instanceId) {
    IControlInstance* instance = FindControlInstance(m_application, instanceId);
    if (!instance) return;
    // Subscribers mostly stand at the same position: each distinct position is read and
    // serialised once per push.
    uint64_t builtFrom = 0, builtTo = 0;
    std::string built;
    bool haveBuilt = false;
    // The cache holds only the most recent distinct position. Subscribers at 10, 10, 7 build from
    // 10 once, reuse it, then rebuild from 7; a later subscriber at 10 rebuilds again.
    for (CAITCPClientRecord* c : m_clients.GetClients()) {
        CControlSession* s = CControlSession::Of(c);
        // Disconnecting clients, clients without a session and clients without SUBSCRIBE_JOURNAL
        // are skipped, and so are clients bound to another instance.
        if (c->IsDisconnecting() || !s || !(s->GetFlags() & CControlSession::SUBSCRIBE_JOURNAL)) continue;
        if (s->GetInstanceId() != instanceId) continue;
        uint64_t from = s->GetJournalPosition();
        if (!haveBuilt || from != builtFrom) {
            builtFrom = from;
            builtTo = from;
            built.clear();
            haveBuilt = true;
            JSONValue records = EmptyJSONArray();
            // builtTo starts at `from` and is advanced by GetJournalRecords to the end of what it
            // read.
            if (instance->GetJournalRecords(builtTo, records)) {
                JSONValue message = ControlMessage("ADD_JOURNAL_RECORDS");
                message["instance"] = instanceId;
                message["records"] = records;
                built = SerializeJSON(message);
            }
        }
        // An empty `built` means no new records at this position; the cache still remembers the
        // position, so later clients there skip without reading again.
        if (built.empty()) continue;
        // The position moves whatever SendText returns.
        s->SetJournalPosition(builtTo);
        m_clients.SendText(c, built);
    }
}

void CControlPushes::PushLoginResult(const std::string& instanceId, const std::string& code,
                                     const std::string& description) {
    IControlInstance* instance = FindControlInstance(m_application, instanceId);
    // On "OK" every client first gets SET_CONFIGS for "account", then the LOGIN_RESULT below.
    if (code == "OK") SendConfigs("account", instanceId, nullptr);
    JSONValue message = ControlMessage("LOGIN_RESULT");
    message["code"] = code;
    message["desc"] = description;
    message["instance"] = instanceId;
    // An unknown instance still gets a LOGIN_RESULT, with an empty account object.
    message["account"] = instance ? instance->GetConfigs("account") : MakeJSONObject();
    m_clients.BroadcastText(SerializeJSON(message));
}

void CControlPushes::PushTestPlayback(const std::string& instanceId, int64_t position, int64_t length) {
    JSONValue message = ControlMessage("TEST_PLAYBACK");
    message["status"] = "pos";
    message["pos"] = static_cast<long long>(position);
    message["len"] = static_cast<long long>(length);
    message["instance"] = instanceId;
    // Serialised once and sent to each client that started a test playback on this instance and is
    // not disconnecting.
    std::string text = SerializeJSON(message);
    for (CAITCPClientRecord* c : m_clients.GetClients()) {
        CControlSession* s = CControlSession::Of(c);
        if (c->IsDisconnecting() || !s || !(s->GetFlags() & CControlSession::TEST_PLAYBACK_STARTED)) continue;
        if (s->GetInstanceId() == instanceId) m_clients.SendText(c, text);
    }
}

void CControlPushes::PushTestPlaybackStop(const std::string& instanceId) {
    JSONValue message = ControlMessage("TEST_PLAYBACK");
    message["status"] = "stop";
    message["instance"] = instanceId;
    std::string text = SerializeJSON(message);
    for (CAITCPClientRecord* c : m_clients.GetClients()) {
        CControlSession* s = CControlSession::Of(c);
        // The flag is cleared even on disconnecting clients, which are not sent the stop.
        if (!s || !(s->GetFlags() & CControlSession::TEST_PLAYBACK_STARTED)) continue;
        if (s->GetInstanceId() != instanceId) continue;
        if (!c->IsDisconnecting()) m_clients.SendText(c, text);
        s->SetFlags(s->GetFlags() & ~uint32_t(CControlSession::TEST_PLAYBACK_STARTED));
    }
}

void CControlPushes::PushStartVideo(const std::string&) {
    // Only the first push after ForgetStartVideo is sent; later ones return at once. The instance
    // id is ignored.
    if (!m_startVideoText.empty()) return;
    JSONValue message = ControlMessage("START_VIDEO");
    message["video"] = true;
    m_startVideoText = SerializeJSON(message);
    m_clients.SendToClientsOfKind("monitor", m_startVideoText);
}
