/*
 * Operator end of the control channel. Each incoming text is parsed as a JSON object, and its
 * "cmd" is looked up in kCommands. The matching handler unpacks members with Find, Text and
 * ArrayOf and passes them to the listener, or to a listener that ignores everything when none is
 * set. Answering INIT marks the connection initialised, and most outgoing requests leave only
 * after that, through SendAfterInit. Config groups from SET_CONFIGS are kept in m_configs until
 * disconnection, and the getters read them with fixed defaults. Messages marked instance-bound are
 * dropped unless they name the instance last set by INIT or SET_CURRENT_INSTANCE.
 */
#include "CControlClient.h"

#include <QtGlobal>
#include <algorithm>
#include <cstring>

#include "PlatformPaths.h"
#include "StartVideoProcess.h"

// Sent as the "client" member of the INIT answer.
const char* const CControlClient::kClientKind = "monitor";
const char* const CControlClient::kAdminLoginKey = "pkrt3-wemh82ovyB";

namespace {
// Receives whatever arrives before a listener is set.
class CNullListener : public IClientListener {
public:
    void OnDisconnected() override {}
    void OnSetConfigs() override {}
    void OnSetConfigsResult(const JSONValue&) override {}
    void OnSetPlaylist(const JSONArray&) override {}
    void OnSetPlaybackInfo(const JSONArray&) override {}
    void OnLoginResult(const std::string&, const std::string&) override {}
    void OnSetState(const JSONObject&) override {}
    void OnAddJournalRecords(const JSONArray&) override {}
    void OnSetTitle(const std::string&, const std::string&, const std::string&, const std::string&) override {}
    void OnSetAuthStatus(const std::string&, int64_t) override {}
    void OnStopForUpdate(bool, const std::string&) override {}
    void OnUpdateReady(bool, const std::string&) override {}
    void OnTestPlaybackPos(int64_t, int64_t) override {}
    void OnTestPlaybackStop() override {}
    void OnAdminLoginResult(const std::string&, const std::string&) override {}
    void OnSetLocations(const std::string&, const JSONArray&) override {}
    void OnLocationConnectResult(const std::string&, const std::string&) override {}
    void OnSetInstances(const JSONArray&) override {}
    void OnSetCurrentInstance(const std::string&, const std::string&) override {}
    void OnShowError(const std::string&) override {}
};

// Shared fallback for every handler while m_listener is null, so a message still has its own
// effects (INIT is answered, configs are kept) with nobody listening.
CNullListener g_nullListener;

// The member `name` of an object value without inserting it; null when absent.
const JSONValue* Find(const JSONValue& object, const char* name) {
    if (!object.IsObject()) return nullptr;
    const JSONObject::Members* members = object.GetObject().GetMembers();
    if (!members) return nullptr;
    std::string key(name);
    // Binary search: it relies on the members being kept sorted by JSONObject::KeyLess, and the
    // exact comparison below then rejects the nearest larger key.
    auto it = std::lower_bound(
        members->begin(), members->end(), key,
        [](const JSONObject::Member& m, const std::string& k) { return JSONObject::KeyLess(m.first, k); });
    if (it == members->end() || it->first != key) return nullptr;
    return &it->second;
}

// Empty when the member is absent; a present member of any type goes through AsString.
std::string Text(const JSONValue& object, const char* name) {
    const JSONValue* v = Find(object, name);
    return v ? v->AsString() : std::string();
}

// An absent or non-array member gives a default JSONArray, which callers detect with IsNull.
JSONArray ArrayOf(const JSONValue& object, const char* name) {
    const JSONValue* v = Find(object, name);
    return v && v->IsArray() ? v->GetArray() : JSONArray();
}

// A new object holding only "cmd"; callers add the other members.
JSONValue Message(const char* cmd) {
    JSONValue message = MakeJSONObject();
    message["cmd"] = cmd;
    return message;
}
}  // namespace

// Looked up by exact, case-sensitive name. Instance-bound messages reach the listener only when
// they name the instance this client follows.
struct CControlClient::Command {
    const char* name;
    void (CControlClient::*handler)(JSONValue& message);
    bool instanceBound;
};

// Each name appears once, so the first match in OnMessage is the only one; every handler takes the
// message by non-const reference.
const CControlClient::Command CControlClient::kCommands[] = {
    {"INIT", &CControlClient::HandleInit, false},
    {"SET_INSTANCES", &CControlClient::HandleSetInstances, false},
    {"SET_CURRENT_INSTANCE", &CControlClient::HandleSetCurrentInstance, false},
    {"SET_CONFIGS", &CControlClient::HandleSetConfigs, true},
    {"SET_CONFIGS_RESULT", &CControlClient::HandleSetConfigsResult, false},
    {"SET_PLAYLIST", &CControlClient::HandleSetPlaylist, false},
    {"SET_PLAYBACK_INFO", &CControlClient::HandleSetPlaybackInfo, false},
    {"LOGIN_RESULT", &CControlClient::HandleLoginResult, true},
    {"SET_STATE", &CControlClient::HandleSetState, true},
    {"ADD_JOURNAL_RECORDS", &CControlClient::HandleAddJournalRecords, true},
    {"SET_TITLE", &CControlClient::HandleSetTitle, false},
    {"SET_AUTH_STATUS", &CControlClient::HandleSetAuthStatus, true},
    {"STOP_FOR_UPDATE", &CControlClient::HandleStopForUpdate, false},
    {"UPDATE_READY", &CControlClient::HandleUpdateReady, false},
    {"TEST_PLAYBACK", &CControlClient::HandleTestPlayback, true},
    {"ADMIN_LOGIN_RESULT", &CControlClient::HandleAdminLoginResult, false},
    {"SET_LOCATIONS", &CControlClient::HandleSetLocations, false},
    {"LOCATION_CONNECT_RESULT", &CControlClient::HandleLocationConnectResult, false},
    {"START_VIDEO", &CControlClient::HandleStartVideo, false},
    {"SHOW_ERROR", &CControlClient::HandleShowError, false},
};

// The program folder is taken once here and later used to start the video process; buffers are 512
// KiB for receiving and 256 KiB for sending.
CControlClient::CControlClient() : m_programDirectory(GetModuleDirectory()) {
    SetReceiveBufferSize(524288);
    SetSendBufferSize(262144);
}

CControlClient::~CControlClient() = default;

void CControlClient::OnFault(const std::string& what) { qWarning("Control client: %s", what.c_str()); }

void CControlClient::OnDisconnected() {
    // Kept settings and the handshake flag are cleared, so getters fall back to their defaults and
    // SendAfterInit refuses until the next INIT; the followed instance is kept.
    m_configs.Release();
    m_initialised = false;
    (m_listener ? *m_listener : g_nullListener).OnDisconnected();
}

void CControlClient::OnMessage(const std::string& text) {
    // A cut-off object must not act on the members that did arrive.
    JSONValue message;
    if (!ParseJSONChecked(text, message) || !message.IsObject()) return;
    // A missing "cmd" gives an empty name, which matches no entry, so the message is ignored, as
    // is any unknown name.
    std::string cmd = Text(message, "cmd");
    for (const Command& c : kCommands) {
        if (cmd != c.name) continue;
        // With the client following instance "a", a SET_STATE naming "b", or naming none, is
        // dropped here, while SET_TITLE passes whatever it names; while the followed instance is
        // still empty, only messages without one, or with an empty one, pass.
        if (c.instanceBound && Text(message, "instance") != m_currentInstance) return;
        (this->*c.handler)(message);
        return;
    }
}

// ---- Incoming ----------------------------------------------------------------------------------

void CControlClient::HandleInit(JSONValue& message) {
    // The answer and the request for all configs go out before the listener hears of the
    // instances; the followed instance then becomes "cur_instance", empty when absent, and is
    // announced with an empty removed name.
    AnswerInit(message);
    IClientListener& listener = m_listener ? *m_listener : g_nullListener;
    listener.OnSetInstances(ArrayOf(message, "instances"));
    m_currentInstance = Text(message, "cur_instance");
    listener.OnSetCurrentInstance(m_currentInstance, std::string());
}

void CControlClient::AnswerInit(JSONValue& message) {
    // The service's version is kept as text, empty when absent.
    m_serverVersion = Text(message, "version");
    JSONValue answer = Message("INIT");
    answer["client"] = kClientKind;
    SendMessage(answer);
    SendGetConfigs("all");
    // The flag is set only after both sends; SendGetConfigs does not check it, so the request
    // leaves on a first INIT too.
    m_initialised = true;
}

void CControlClient::HandleSetInstances(JSONValue& message) {
    (m_listener ? *m_listener : g_nullListener).OnSetInstances(ArrayOf(message, "instances"));
}

void CControlClient::HandleSetCurrentInstance(JSONValue& message) {
    m_currentInstance = Text(message, "instance");
    // Empty when the message has no "removed"; it is passed on unchanged.
    std::string removed = Text(message, "removed");
    // Asked before the listener hears of it, so the next SET_CONFIGS "all" replaces every group.
    SendGetConfigs("all");
    (m_listener ? *m_listener : g_nullListener).OnSetCurrentInstance(m_currentInstance, removed);
}

void CControlClient::HandleSetConfigs(JSONValue& message) {
    std::string group = Text(message, "group");
    // An "all" reply replaces every kept group at once; if its "all" member is missing or not an
    // object, the kept settings stay as they were.
    if (group == "all") {
        const JSONValue* all = Find(message, "all");
        if (all && all->IsObject()) m_configs = all->GetObject();
    } else {
        // Any other group replaces only the kept member of that name, read from the message member
        // named after the group, e.g. group "update" takes message["update"]; the listener is told
        // even when nothing changed.
        if (m_configs.IsNull()) m_configs.Create();
        const JSONValue* values = Find(message, group.c_str());
        if (values && values->IsObject()) m_configs[group] = *values;
    }
    (m_listener ? *m_listener : g_nullListener).OnSetConfigs();
}

void CControlClient::HandleSetConfigsResult(JSONValue& message) {
    (m_listener ? *m_listener : g_nullListener).OnSetConfigsResult(message);
}

void CControlClient::HandleSetPlaylist(JSONValue& message) {
    JSONArray playlist = ArrayOf(message, "playlist");
    // A missing playlist skips the fix-ups but is still passed on, as a null array.
    if (!playlist.IsNull()) {
        const JSONValue* offsetValue = Find(message, "offset");
        // The message-wide "offset", 0 when absent, becomes the default "O" of each entry.
        JSONValue offset(static_cast<long long>(offsetValue ? offsetValue->AsInt64() : 0));
        const size_t count = playlist.Size();
        for (size_t i = 0; i < count; ++i) {
            JSONValue& entry = playlist[i];
            if (!entry.IsObject()) continue;
            if (const JSONValue* fi = Find(entry, "fi")) {
                // Repeated items name an earlier entry of the same list for their title and file;
                // any other reference copies nothing.
                int64_t from = fi->AsInt64();
                // Entries are handled in order and the source must come earlier, so a source that
                // had its own "fi" is already filled and chains resolve: with entry 1 taking from
                // 0 and entry 3 from 1, entry 3 ends with entry 0's title and file. A reference to
                // itself, a later entry or a negative index leaves title and file as they are and
                // logs a fault.
                if (from >= 0 && static_cast<uint64_t>(from) < i) {
                    const JSONValue& source = playlist[static_cast<size_t>(from)];
                    const JSONValue* title = Find(source, "title");
                    const JSONValue* file = Find(source, "file");
                    JSONValue titleCopy = title ? *title : JSONValue();
                    JSONValue fileCopy = file ? *file : JSONValue();
                    entry["title"] = titleCopy;
                    entry["file"] = fileCopy;
                } else {
                    OnFault("SET_PLAYLIST entry " + std::to_string(i) + " refers to entry " + fi->AsString() +
                            ", which is not an earlier one; left as it is");
                }
            }
            // An entry's own "O" wins; e.g. offset 30 gives O 30 only to entries without one.
            // Non-object entries get neither copy nor offset.
            if (!Find(entry, "O")) entry["O"] = offset;
        }
    }
    (m_listener ? *m_listener : g_nullListener).OnSetPlaylist(playlist);
}

void CControlClient::HandleSetPlaybackInfo(JSONValue& message) {
    JSONArray items = ArrayOf(message, "items");
    // Unlike SET_PLAYLIST, a missing or non-array "items" reaches no listener.
    if (!items.IsNull()) (m_listener ? *m_listener : g_nullListener).OnSetPlaybackInfo(items);
}

void CControlClient::HandleLoginResult(JSONValue& message) {
    (m_listener ? *m_listener : g_nullListener).OnLoginResult(Text(message, "code"), Text(message, "desc"));
}

void CControlClient::HandleSetState(JSONValue& message) {
    const JSONValue* state = Find(message, "state");
    // A state that is missing or not an object is dropped.
    if (state && state->IsObject()) (m_listener ? *m_listener : g_nullListener).OnSetState(state->GetObject());
}

void CControlClient::HandleAddJournalRecords(JSONValue& message) {
    JSONArray records = ArrayOf(message, "records");
    if (!records.IsNull()) (m_listener ? *m_listener : g_nullListener).OnAddJournalRecords(records);
}

void CControlClient::HandleSetTitle(JSONValue& message) {
    (m_listener ? *m_listener : g_nullListener)
        .OnSetTitle(Text(message, "instance"), Text(message, "name"), Text(message, "group"), Text(message, "project"));
}

void CControlClient::HandleSetAuthStatus(JSONValue& message) {
    // A missing finish timestamp is passed as 0.
    const JSONValue* finish = Find(message, "finish_timestamp");
    (m_listener ? *m_listener : g_nullListener)
        .OnSetAuthStatus(Text(message, "status"), finish ? finish->AsInt64() : 0);
}

void CControlClient::HandleStopForUpdate(JSONValue& message) {
    // Starting the notifier is asked for only when "start_notifier" is present and true as AsBool
    // reads it.
    const JSONValue* start = Find(message, "start_notifier");
    (m_listener ? *m_listener : g_nullListener)
        .OnStopForUpdate(start && start->AsBool(), Text(message, "notifier_file"));
}

void CControlClient::HandleUpdateReady(JSONValue& message) {
    const JSONValue* ready = Find(message, "ready");
    (m_listener ? *m_listener : g_nullListener).OnUpdateReady(ready && ready->AsBool(), Text(message, "version"));
}

void CControlClient::HandleTestPlayback(JSONValue& message) {
    std::string status = Text(message, "status");
    IClientListener& listener = m_listener ? *m_listener : g_nullListener;
    // Only statuses "pos" and "stop" reach the listener; a missing position or length is passed as
    // 0.
    if (status == "pos") {
        const JSONValue* pos = Find(message, "pos");
        const JSONValue* len = Find(message, "len");
        listener.OnTestPlaybackPos(pos ? pos->AsInt64() : 0, len ? len->AsInt64() : 0);
    } else if (status == "stop") {
        listener.OnTestPlaybackStop();
    }
}

void CControlClient::HandleAdminLoginResult(JSONValue& message) {
    IClientListener& listener = m_listener ? *m_listener : g_nullListener;
    // Either member missing turns the result into code "ERROR" with an empty description.
    if (!Find(message, "code") || !Find(message, "desc")) {
        listener.OnAdminLoginResult("ERROR", "");
        return;
    }
    // The description is shown to the operator: only text counts (a number or an object would
    // otherwise appear as its JSON form).
    listener.OnAdminLoginResult(Text(message, "code"), Find(message, "desc")->GetStringRef());
}

void CControlClient::HandleSetLocations(JSONValue& message) {
    (m_listener ? *m_listener : g_nullListener).OnSetLocations(Text(message, "result"), ArrayOf(message, "root"));
}

void CControlClient::HandleLocationConnectResult(JSONValue& message) {
    (m_listener ? *m_listener : g_nullListener).OnLocationConnectResult(Text(message, "code"), Text(message, "desc"));
}

void CControlClient::HandleStartVideo(JSONValue& message) {
    JSONValue reply = Message("START_VIDEO");
    if (!Find(message, "get_id")) {
        // The announcement: the service answers with "get_id" when it wants the process.
        reply["id"].SetUInt(0);
        SendMessage(reply);
        return;
    }
    // Reached when the message carries "get_id"; the reply then carries the new process id, which
    // is positive here.
    int pid = StartVideoProcess(m_programDirectory);
    if (pid <= 0) {
        // An answer would be taken as another announcement; the service has to give up waiting.
        OnFault("Can't start the video process " + JoinPath(m_programDirectory, "Merrowdeck"));
        return;
    }
    reply["id"].SetUInt(static_cast<uint32_t>(pid));
    SendMessage(reply);
}

void CControlClient::HandleShowError(JSONValue& message) {
    (m_listener ? *m_listener : g_nullListener).OnShowError(Text(message, "error"));
}

// ---- Outgoing ----------------------------------------------------------------------------------

bool CControlClient::SendMessage(const JSONValue& message) {
    std::string text = SerializeJSON(message);
    // The terminating NUL is sent too and counted, so "{}" goes out as 3 bytes and true means all
    // 3 were accepted.
    const int length = static_cast<int>(text.size() + 1);
    return SendString(text.c_str(), length) == length;
}

// Before INIT is answered, or after a disconnection, the message is not sent and false comes back.
bool CControlClient::SendAfterInit(const JSONValue& message) { return m_initialised && SendMessage(message); }

bool CControlClient::SendAdminLogin(const std::string& login, const std::string& password,
                                    const std::string& encryption) {
    JSONValue message = Message("ADMIN_LOGIN");
    message["encryption"] = encryption;
    message["login"] = login;
    message["password"] = password;
    return SendAfterInit(message);
}

bool CControlClient::SendConnectLocation(const std::string& locationId) {
    JSONValue message = Message("CONNECT_LOCATION");
    message["id"] = locationId;
    return SendAfterInit(message);
}

// Instance management and config requests use SendMessage directly and so go out even before the
// handshake.
void CControlClient::SendCreateInstance() { SendMessage(Message("CREATE_INSTANCE")); }

void CControlClient::SendDeleteInstance(const std::string& instance) {
    JSONValue message = Message("DELETE_INSTANCE");
    message["instance"] = instance;
    SendMessage(message);
}

void CControlClient::SendGetConfigs(const std::string& group) {
    JSONValue message = Message("GET_CONFIGS");
    message["group"] = group;
    SendMessage(message);
}

bool CControlClient::SendGetLocations() { return SendAfterInit(Message("GET_LOCATIONS")); }

// Any name becomes a bare message with only "cmd", sent after the handshake.
void CControlClient::SendCommand(const std::string& command) { SendAfterInit(Message(command.c_str())); }

void CControlClient::SendInstallUpdate() { SendAfterInit(Message("INSTALL_UPDATE")); }

void CControlClient::SendSetMute(bool mute) {
    JSONValue message = Message("SET_MUTE");
    message["mute"] = mute;
    SendAfterInit(message);
}

void CControlClient::SendOpenVideo() { SendAfterInit(Message("OPEN_VIDEO")); }

void CControlClient::SendTestPlay(const std::string& fileName, bool play, int volume, int type, int64_t time) {
    JSONValue message = Message("TEST_PLAY");
    message["filename"] = fileName;
    message["play"] = play;
    message["time"].SetInt64(time);
    message["type"].SetInt(type);
    message["volume"].SetInt(volume);
    SendAfterInit(message);
}

void CControlClient::SendSetVolume(float volume) {
    JSONValue message = Message("SET_VOLUME");
    message["volume"].SetDouble(static_cast<double>(volume));
    SendAfterInit(message);
}

void CControlClient::SendSetAudioConfig(const std::string& deviceName, const std::string& driver, int channelsMode) {
    // The group object is a member named after the "group" value, the shape HandleSetConfigs reads
    // for a single group; the storage and update setters below build the same shape.
    JSONValue message = Message("SET_CONFIGS");
    message["group"] = "audio_device";
    JSONValue& group = message["audio_device"];
    group.InitType(JT_OBJECT);
    group["channels_mode"].SetInt(channelsMode);
    group["driver"] = driver;
    group["name"] = deviceName;
    SendAfterInit(message);
}

void CControlClient::SendSetInstance(const std::string& instance) {
    JSONValue message = Message("SET_INSTANCE");
    message["instance"] = instance;
    SendMessage(message);
}

void CControlClient::SendSetStoragePath(const std::string& path) {
    JSONValue message = Message("SET_CONFIGS");
    message["group"] = "storage";
    JSONValue& group = message["storage"];
    group.InitType(JT_OBJECT);
    group["path"] = path;
    SendAfterInit(message);
}

bool CControlClient::SendSetUpdateConfig(bool autoInstall, const std::string& installTime) {
    JSONValue message = Message("SET_CONFIGS");
    message["group"] = "update";
    JSONValue& group = message["update"];
    group.InitType(JT_OBJECT);
    group["auto_install"] = autoInstall;
    group["install_time"] = installTime;
    return SendAfterInit(message);
}

void CControlClient::SendSubscribe(const std::string& target) {
    JSONValue message = Message("SUBSCRIBE");
    message["target"] = target;
    SendAfterInit(message);
}

void CControlClient::SendUnsubscribe(const std::string& target) {
    JSONValue message = Message("UNSUBSCRIBE");
    message["target"] = target;
    SendAfterInit(message);
}

// ---- Kept configuration ------------------------------------------------------------------------

const JSONValue* CControlClient::Group(const char* name) const {
    // A linear scan by name; a group that exists but is not an object counts as absent.
    if (m_configs.IsNull()) return nullptr;
    const JSONObject::Members* members = m_configs.GetMembers();
    if (!members) return nullptr;
    for (const auto& m : *members) {
        if (m.first == name) return m.second.IsObject() ? &m.second : nullptr;
    }
    return nullptr;
}

std::string CControlClient::GetStoragePath() const {
    const JSONValue* group = Group("storage");
    return group ? Text(*group, "path") : std::string();
}

std::string CControlClient::GetAccountLogin() const {
    const JSONValue* group = Group("account");
    return group ? Text(*group, "login") : std::string();
}

std::string CControlClient::GetInstallTime() const {
    const JSONValue* group = Group("update");
    const JSONValue* time = group ? Find(*group, "install_time") : nullptr;
    // Both when no "update" group is kept and when it lacks "install_time", the time is "04:00";
    // likewise auto-install defaults to true.
    return time ? time->AsString() : std::string("04:00");
}

bool CControlClient::GetAutoInstall() const {
    const JSONValue* group = Group("update");
    const JSONValue* value = group ? Find(*group, "auto_install") : nullptr;
    return value ? value->AsBool() : true;
}

namespace {
std::string NamesAndCurrent(const JSONValue* group, const char* listName, const char* currentName,
                            std::vector<std::string>& list) {
    // Without the group, list is untouched and the current name is empty; otherwise names are
    // appended, as text, to what list already holds.
    if (!group) return std::string();
    for (const JSONValue& v : ArrayOf(*group, listName)) list.push_back(v.AsString());
    const JSONValue* current = Find(*group, currentName);
    return current ? current->AsString() : std::string();
}
}  // namespace

std::string CControlClient::GetAudioDeviceNames(std::vector<std::string>& list) const {
    return NamesAndCurrent(Group("audio_device"), "names", "name", list);
}

std::string CControlClient::GetAudioDrivers(std::vector<std::string>& list) const {
    return NamesAndCurrent(Group("audio_device"), "drivers", "driver", list);
}

JSONArray CControlClient::GetChannelsModes() {
    const JSONValue* group = Group("audio_device");
    if (!group) return JSONArray();
    JSONArray modes = ArrayOf(*group, "modes");
    const JSONValue* inUse = Find(*group, "channels_mode");
    const int32_t current = inUse ? inUse->AsInt() : 0;
    for (JSONValue& entry : modes) {
        if (!entry.IsObject()) continue;
        const JSONValue* value = Find(entry, "value");
        // Each object entry is marked current when its "value" equals the group's "channels_mode",
        // both 0 when absent: with channels_mode 2, entries of value 1 and 2 get false and true,
        // and an entry without "value" matches a group without "channels_mode".
        entry["current"] = (value ? value->AsInt() : 0) == current;
    }
    return modes;
}

int CControlClient::GetConnectionState() const {
    // Checks run in this order and the first that holds decides: a socket that is valid but not
    // yet connected gives 2, as does a connection whose configs have not arrived; a connection
    // with configs and a storage path but no account login gives 6.
    if (HasError()) return 3;
    if (!IsConnected()) return IsSocketValid() ? 2 : 1;
    if (m_configs.IsNull()) return 2;
    if (GetStoragePath().empty()) return 5;
    if (GetAccountLogin().empty()) return 6;
    return 4;
}
