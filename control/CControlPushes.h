#pragma once
// What the control server tells its clients without being asked: the pushes of the player
// instances (IInstancePushes), and the per-client sends that commands share with them
// (state, configs, playlist, journal, authorisation status).
#include <cstdint>
#include <string>

#include "IInstancePushes.h"

class CAITCPClientRecord;
class CControlSession;
class IControlApplication;
class IControlClients;
class IControlInstance;

class CControlPushes : public IInstancePushes {
public:
    CControlPushes(IControlClients& clients, IControlApplication* application);

    // IInstancePushes
    void PushAuthStatus(const std::string& instanceId, const std::string& status,
                        const std::string& description) override;
    void PushTitle(const std::string& instanceId, const std::string& name, const std::string& group,
                   const std::string& project) override;
    void PushState(const std::string& instanceId, const JSONValue& state) override;
    void PushJournal(const std::string& instanceId) override;
    void PushLoginResult(const std::string& instanceId, const std::string& code,
                         const std::string& description) override;
    void PushTestPlayback(const std::string& instanceId, int64_t position, int64_t length) override;
    void PushTestPlaybackStop(const std::string& instanceId) override;
    void PushStartVideo(const std::string& instanceId) override;
    void ForgetStartVideo() override { m_startVideoText.clear(); }

    // `instanceId` became the current instance: every monitor is told its SET_AUTH_STATUS now.
    void PushCurrentInstance(const std::string& instanceId);
    // What a console hears at INIT of what was pushed before it came: the last SET_TITLE, the
    // START_VIDEO announcement (monitors only) and its instance's status when it is not "OK".
    void SendGreeting(CAITCPClientRecord* client, const CControlSession& session);

    // SET_STATE of `instanceId` to `client`, or to every state subscriber when null.
    void SendState(const std::string& instanceId, CAITCPClientRecord* client);
    // SET_AUTH_STATUS to `client`, or to every monitor when null.
    void SendAuthStatus(IControlInstance* instance, const std::string& status, CAITCPClientRecord* client);
    // The journal records after the client's position, for its instance.
    void SendJournalRecords(CAITCPClientRecord* client);
    // SET_CONFIGS of `group` for `instanceId`: to `client`, or to every client when null.
    void SendConfigs(const std::string& group, const std::string& instanceId, CAITCPClientRecord* client);
    // SET_PLAYLIST for the client's instance after its playlist position.
    void SendPlaylist(CAITCPClientRecord* client);
    // SET_PARAMS (the update settings) to the updater clients.
    void SendUpdaterParams();

private:
    IControlClients& m_clients;
    IControlApplication* m_application;
    std::string m_titleText;       // the last SET_TITLE as sent, repeated at INIT
    std::string m_startVideoText;  // START_VIDEO "video", once pushed repeated to monitors at INIT
};
