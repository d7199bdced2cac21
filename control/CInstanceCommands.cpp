/*
 * Handles a client's instance and settings commands. Each handler reads the message and acts
 * through the application on the instance that the client's session is bound to. It answers the
 * sender and leaves wider updates to the pushes object. The session holds the bound instance id,
 * the subscription flags and the playlist and journal positions. SetCurrentInstance resets both
 * positions and resends whatever the flags ask for, and creating, selecting and deleting an
 * instance all end there.
 */
#include "CInstanceCommands.h"

#include "CControlPushes.h"
#include "CControlSession.h"
#include "ControlMessages.h"
#include "IControlApplication.h"
#include "IControlClients.h"
#include "IControlInstance.h"
#include "json/JSONValue.h"

CInstanceCommands::CInstanceCommands(IControlClients& clients, IControlApplication* application, CControlPushes& pushes)
    : m_clients(clients), m_application(application), m_pushes(pushes) {}

void CInstanceCommands::HandleGetConfigs(JSONValue& message, CAITCPClientRecord* client) {
    m_pushes.SendConfigs(message["group"].AsString(), CControlSession::Of(client)->GetInstanceId(), client);
}

void CInstanceCommands::HandleSetConfigs(JSONValue& message, CAITCPClientRecord* client) {
    std::string group = message["group"].AsString();
    // The message needs a non-empty group that names an object member of the message, as in
    // {"group":"update","update":{...}}; anything else gets no answer.
    if (group.empty() || !HasMember(message, group.c_str()) || !message[group].IsObject()) return;
    IControlInstance* instance = SessionInstance(m_application, client);
    if (!instance) return;
    JSONValue values = message[group];
    bool accepted = instance->SetConfigs(group, values);
    // The sender always gets a result that echoes the values it sent, whether they were accepted
    // or not.
    JSONValue result = ControlMessage("SET_CONFIGS_RESULT");
    result["code"] = accepted ? "OK" : "ERROR";
    result["group"] = group;
    result[group] = values;
    m_clients.SendMessage(client, result);
    if (accepted) {
        // An accepted change goes to every client (null target), and a change to the update group
        // also refreshes the updater's parameters.
        m_pushes.SendConfigs(group, instance->GetId(), nullptr);
        if (group == "update") m_pushes.SendUpdaterParams();
    } else if (group == "audio_device") {
        // The sender shows what it asked for; give it back what is in force.
        m_pushes.SendConfigs(group, instance->GetId(), client);
    }
}

void CInstanceCommands::HandleSubscribe(JSONValue& message, CAITCPClientRecord* client) {
    CControlSession* session = CControlSession::Of(client);
    std::string target = message["target"].AsString();
    if (target == "state") {
        session->SetFlags(session->GetFlags() | CControlSession::SUBSCRIBE_STATE);
        m_pushes.SendState(session->GetInstanceId(), client);
    } else if (target == "journal") {
        // A repeated journal subscription is ignored, and nothing is sent again.
        if (session->GetFlags() & CControlSession::SUBSCRIBE_JOURNAL) return;
        session->SetFlags(session->GetFlags() | CControlSession::SUBSCRIBE_JOURNAL);
        // A session that has had the journal before (its position moved) picks up from now:
        // records logged while it was unsubscribed are never sent. A first subscription gets
        // the history.
        if (session->GetJournalPosition() != 0) {
            IControlInstance* instance = SessionInstance(m_application, client);
            if (instance) session->SetJournalPosition(instance->GetJournalSequence());
        }
        m_pushes.SendJournalRecords(client);
    }
}

void CInstanceCommands::HandleUnsubscribe(JSONValue& message, CAITCPClientRecord* client) {
    CControlSession* session = CControlSession::Of(client);
    std::string target = message["target"].AsString();
    if (target == "state") {
        session->SetFlags(session->GetFlags() & ~uint32_t(CControlSession::SUBSCRIBE_STATE));
    } else if (target == "journal" && (session->GetFlags() & CControlSession::SUBSCRIBE_JOURNAL)) {
        session->SetFlags(session->GetFlags() & ~uint32_t(CControlSession::SUBSCRIBE_JOURNAL));
        // The current sequence is kept, so a later subscription sees a non-zero position and
        // resumes from that point. Without an instance the position falls back to 0, which a later
        // subscription treats as a first one and answers with the history.
        IControlInstance* instance = SessionInstance(m_application, client);
        session->SetJournalPosition(instance ? instance->GetJournalSequence() : 0);
    }
}

void CInstanceCommands::HandleCreateInstance(JSONValue&, CAITCPClientRecord* client) {
    if (!m_application) return;
    // A refused AddInstance is reported only to the sender; the list and the bindings stay as they
    // are.
    if (!m_application->AddInstance()) {
        JSONValue reply = ControlMessage("SHOW_ERROR");
        reply["error"] = "too_much_player_instances";
        m_clients.SendMessage(client, reply);
        return;
    }
    // Every monitor gets the new list marked with the application's current instance, and the
    // sender is then bound to that instance.
    std::string current = m_application->GetCurrentInstanceId();
    JSONValue list = ControlMessage("SET_INSTANCES");
    list["instances"] = m_application->GetInstanceListJson(current);
    m_clients.SendToClientsOfKind("monitor", SerializeJSON(list));
    SetCurrentInstance(client, current, "");
}

void CInstanceCommands::HandleSetInstance(JSONValue& message, CAITCPClientRecord* client) {
    if (!m_application) return;
    // A preview on the instance being left stops even when the new id is then refused.
    if (IControlInstance* instance = SessionInstance(m_application, client)) instance->StopTestPlay();
    std::string id = message["instance"].AsString();
    if (m_application->SelectInstance(id)) SetCurrentInstance(client, id, "");
}

void CInstanceCommands::HandleDeleteInstance(JSONValue& message, CAITCPClientRecord* client) {
    if (!m_application) return;
    std::string id = message["instance"].AsString();
    std::string replacement;
    // Below 0 means refused, and only the sender hears it. 0 means there is nothing left to do.
    // Above 0 means clients still bound to id move to the replacement that the call filled in.
    int result = m_application->DeleteInstance(id, replacement);
    if (result < 0) {
        JSONValue reply = ControlMessage("SHOW_ERROR");
        reply["error"] = "can_not_remove_player";
        m_clients.SendMessage(client, reply);
        return;
    }
    if (result == 0) return;
    // An application that moved them already leaves none behind.
    MoveInstanceClients(id, replacement);
}

void CInstanceCommands::SetCurrentInstance(CAITCPClientRecord* client, const std::string& instanceId,
                                           const std::string& removed) {
    CControlSession* session = CControlSession::Of(client);
    if (!session) return;
    session->SetInstanceId(instanceId);
    JSONValue message = ControlMessage("SET_CURRENT_INSTANCE");
    message["instance"] = instanceId;
    if (!removed.empty()) message["removed"] = removed;
    // SET_CURRENT_INSTANCE goes out before the playlist, state and journal pushes for the new
    // instance.
    m_clients.SendMessage(client, message);
    session->SetPlaylistPosition(-1);
    if (session->GetFlags() & CControlSession::SUBSCRIBE_STATE) {
        m_pushes.SendPlaylist(client);
        m_pushes.SendState(instanceId, client);
    }
    // Position 0 makes the journal of the new instance start from its history.
    session->SetJournalPosition(0);
    if (session->GetFlags() & CControlSession::SUBSCRIBE_JOURNAL) m_pushes.SendJournalRecords(client);
    // The auth status is sent whatever the subscriptions are, as long as the id names an instance
    // the application knows.
    if (IControlInstance* instance = FindControlInstance(m_application, instanceId))
        m_pushes.SendAuthStatus(instance, instance->GetAuthStatusText(), client);
}

void CInstanceCommands::MoveInstanceClients(const std::string& removedId, const std::string& replacementId) {
    for (CAITCPClientRecord* c : m_clients.GetClients()) {
        CControlSession* s = CControlSession::Of(c);
        // Clients that are disconnecting or have no session stay where they are.
        if (!c->IsDisconnecting() && s && s->GetInstanceId() == removedId)
            SetCurrentInstance(c, replacementId, removedId);
    }
}
