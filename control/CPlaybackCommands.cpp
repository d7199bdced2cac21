#include "CPlaybackCommands.h"

#include "CControlPushes.h"
#include "CControlSession.h"
#include "ControlMessages.h"
#include "IControlApplication.h"
#include "IControlClients.h"
#include "IControlInstance.h"
#include "json/JSONValue.h"
#include "log/CLogger.h"

CPlaybackCommands::CPlaybackCommands(IControlClients& clients, IControlApplication* application, CControlPushes& pushes,
                                     CLogger* logger)
    : m_clients(clients), m_application(application), m_pushes(pushes), m_logger(logger) {}

void CPlaybackCommands::OnClientLeft(const CControlSession& session) {
    if (!(session.GetFlags() & CControlSession::TEST_PLAYBACK_STARTED)) return;
    if (IControlInstance* instance = FindControlInstance(m_application, session.GetInstanceId()))
        instance->StopTestPlay();
}

void CPlaybackCommands::HandleGetPlaybackInfo(JSONValue&, CAITCPClientRecord* client) {
    // The instance chooses and shapes the records; they are passed on as they come.
    IControlInstance* instance = SessionInstance(m_application, client);
    JSONValue records = instance ? instance->GetPlaybackInfo() : JSONValue();
    JSONValue items = EmptyJSONArray();
    if (records.IsArray()) {
        JSONArray& list = records.GetArray();
        for (size_t i = 0; i < list.Size(); ++i) items.GetArray().PushBack(list[i]);
    }
    JSONValue message = ControlMessage("SET_PLAYBACK_INFO");
    message["items"] = items;
    m_clients.SendMessage(client, message);
}

void CPlaybackCommands::HandleGetPlaylist(JSONValue&, CAITCPClientRecord* client) { m_pushes.SendPlaylist(client); }

void CPlaybackCommands::HandleRefreshPlaylist(JSONValue&, CAITCPClientRecord* client) {
    CControlSession::Of(client)->SetPlaylistPosition(-1);
    m_pushes.SendPlaylist(client);
}

void CPlaybackCommands::HandleSetVolume(JSONValue& message, CAITCPClientRecord* client) {
    IControlInstance* instance = SessionInstance(m_application, client);
    if (!instance) return;
    double volume = message["volume"].AsDouble();
    // NaN fails both comparisons and would reach the mixer unclamped.
    if (!(volume >= 0.0)) volume = 0.0;
    if (volume > 1.0) volume = 1.0;
    instance->SetVolume(static_cast<float>(volume));
}

void CPlaybackCommands::HandleSetMute(JSONValue& message, CAITCPClientRecord* client) {
    IControlInstance* instance = SessionInstance(m_application, client);
    if (!instance) return;
    instance->SetMute(message["mute"].AsBool());
    m_pushes.SendState(instance->GetId(), nullptr);
}

void CPlaybackCommands::HandleTestPlay(JSONValue& message, CAITCPClientRecord* client) {
    CControlSession* session = CControlSession::Of(client);
    IControlInstance* instance = SessionInstance(m_application, client);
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

void CPlaybackCommands::HandleStartVideo(JSONValue& message, CAITCPClientRecord* client) {
    CControlSession* session = CControlSession::Of(client);
    // Only the operator console starts the video process; any other peer could otherwise
    // pause every instance and close this port for as long as some process lives.
    if (!session->IsMonitor()) {
        if (m_logger)
            m_logger->Log(LL_WARNING) << "START_VIDEO refused from a client of kind \"" << session->GetKind() << "\"";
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
        JSONValue reply = ControlMessage("START_VIDEO");
        reply["get_id"] = true;
        m_clients.SendMessage(client, reply);
    }
}

void CPlaybackCommands::HandleOpenVideo(JSONValue&, CAITCPClientRecord* client) {
    if (IControlInstance* instance = SessionInstance(m_application, client)) instance->OpenVideo();
}
