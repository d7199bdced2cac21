#pragma once
// The local control server of the service: the control protocol over the event-loop-driven TCP
// server (CAITCPServer).
// One JSON object per message, each followed by one NUL. A client is pushed INIT on connection
// and must answer INIT before any other command; then its commands go to the handler table,
// which names the handler of each command in its domain's class: instances and settings
// (CInstanceCommands), playback and playlist (CPlaybackCommands), account and locations
// (CAccountCommands, with the HTTP requests in CClientHttpFlows) and the update hand-over
// between the updater and the other clients (CUpdateHandover). What the instances push goes
// out through CControlPushes.
#include <cstdint>
#include <string>

#include "CAITCPServer.h"
#include "CAccountCommands.h"
#include "CClientHttpFlows.h"
#include "CControlPushes.h"
#include "CControlSession.h"
#include "CInstanceCommands.h"
#include "CPlaybackCommands.h"
#include "CUpdateHandover.h"
#include "IControlClients.h"
#include "IInstancePushes.h"

class CHttpDriver;
class CLogger;
class IControlApplication;
class JSONValue;

class CControlServer : public CAITCPServer, public IControlClients, public IInstancePushes {
public:
    CControlServer(CEventLoop& loop, IControlApplication* application, CLogger* logger);
    // The HTTP driver the sessions' own requests (administrator login, locations) run on.
    void SetHttpDriver(CHttpDriver* driver) { m_httpFlows.SetHttpDriver(driver); }
    ~CControlServer() override;

    // Stores the address and port and listens. An empty address means 127.0.0.1.
    bool Start(const std::string& address, int port);
    // Listens again on the address and port of the last Start.
    bool Restart();
    int GetListenAttempts() const { return m_listenAttempts; }
    // Pushes SET_PLAYBACK to the updater when the application's playback changed since the last
    // push. The application calls it after its instances have moved on.
    void CheckPlaybackChange() { m_handover.CheckPlaybackChange(); }
    // Runs the handshake sweep now, as its timer does (tests with their own clock).
    void SweepHandshakes();

    // IControlClients
    const std::vector<CAITCPClientRecord*>& GetClients() const override { return CAITCPServer::GetClients(); }
    uint64_t Now() const override { return CAITCPServer::Now(); }
    long SendMessage(CAITCPClientRecord* client, const JSONValue& message) override;
    long SendText(CAITCPClientRecord* client, const std::string& text) override;
    int BroadcastText(const std::string& text) override;
    int SendToSubscribers(const std::string& text, uint32_t mask, CAITCPClientRecord* client) override;
    int SendToClientsOfKind(const std::string& kind, const std::string& text) override;
    void HoldMessages(HeldMessages* held) override { m_heldMessages = held; }

    // IInstancePushes, passed on to the pushes.
    void PushAuthStatus(const std::string& instanceId, const std::string& status,
                        const std::string& description) override {
        m_pushes.PushAuthStatus(instanceId, status, description);
    }
    void PushTitle(const std::string& instanceId, const std::string& name, const std::string& group,
                   const std::string& project) override {
        m_pushes.PushTitle(instanceId, name, group, project);
    }
    void PushState(const std::string& instanceId, const JSONValue& state) override {
        m_pushes.PushState(instanceId, state);
    }
    void PushJournal(const std::string& instanceId) override { m_pushes.PushJournal(instanceId); }
    void PushLoginResult(const std::string& instanceId, const std::string& code,
                         const std::string& description) override {
        m_pushes.PushLoginResult(instanceId, code, description);
    }
    void PushTestPlayback(const std::string& instanceId, int64_t position, int64_t length) override {
        m_pushes.PushTestPlayback(instanceId, position, length);
    }
    void PushTestPlaybackStop(const std::string& instanceId) override { m_pushes.PushTestPlaybackStop(instanceId); }
    void PushStartVideo(const std::string& instanceId) override { m_pushes.PushStartVideo(instanceId); }
    void ForgetStartVideo() override { m_pushes.ForgetStartVideo(); }

    // SET_PLAYLIST for the client's instance after its playlist position.
    void SendPlaylist(CAITCPClientRecord* client) { m_pushes.SendPlaylist(client); }
    // `instanceId` became the current instance: every monitor is told its SET_AUTH_STATUS now.
    void PushCurrentInstance(const std::string& instanceId) { m_pushes.PushCurrentInstance(instanceId); }
    // Clients bound to `removedId` move to `replacementId` (SET_CURRENT_INSTANCE with "removed").
    void MoveInstanceClients(const std::string& removedId, const std::string& replacementId) {
        m_instanceCommands.MoveInstanceClients(removedId, replacementId);
    }
    static constexpr const char* kAdminPasswordKey = CAccountCommands::kAdminPasswordKey;
    static constexpr size_t kMaxNotifierPathBytes = CUpdateHandover::kMaxNotifierPathBytes;
    static constexpr size_t kMaxUpdateVersionBytes = CUpdateHandover::kMaxUpdateVersionBytes;

    static CControlSession* GetSession(const CAITCPClientRecord* client) { return CControlSession::Of(client); }

    bool IsStopForUpdate() const { return m_handover.IsStopForUpdate(); }
    bool IsUpdateReady() const { return m_handover.IsUpdateReady(); }

protected:
    void OnMessage(const char* text, size_t length, CAITCPClientRecord* client) override;
    void OnClientConnected(CAITCPClientRecord* client) override;
    void OnClientDisconnected(CAITCPClientRecord* client) override;
    void OnPassEnded(AfterPass action) override;
    void OnAfterDispatch() override;
    void OnListeningLost() override;

private:
    using Handler = void (*)(CControlServer& server, JSONValue& message, CAITCPClientRecord* client);
    struct Command {
        const char* name;
        Handler handler;
        bool updaterOnly;  // only the updater sends it; from anyone else it is ignored
    };
    static const Command kCommands[];
    // The table's call of a domain's handler on the server's object of that domain.
    template <auto Method>
    static void Run(CControlServer& server, JSONValue& message, CAITCPClientRecord* client);
    CInstanceCommands& Domain(CInstanceCommands*) { return m_instanceCommands; }
    CPlaybackCommands& Domain(CPlaybackCommands*) { return m_playbackCommands; }
    CAccountCommands& Domain(CAccountCommands*) { return m_accountCommands; }
    CUpdateHandover& Domain(CUpdateHandover*) { return m_handover; }

    void HandleInit(JSONValue& message, CAITCPClientRecord* client);
    void ScheduleHandshakeSweep();
    void CheckHandshakeDeadlines(uint64_t now);

    IControlApplication* m_application;
    std::string m_address;
    int m_port = 0;
    int m_listenAttempts = 0;
    uint64_t m_lastHandshakeSweep = 0;
    CTimerEvent m_handshakeTimer;
    // Woken when a client's HTTP request finishes; answers it inside a pass.
    CDeferEvent m_sessionEvent;
    // While set, every message sent waits here instead of going out (HoldMessages).
    HeldMessages* m_heldMessages = nullptr;

    // The domains, in the order they are built (the later ones use the earlier).
    CControlPushes m_pushes;
    CUpdateHandover m_handover;
    CClientHttpFlows m_httpFlows;
    CInstanceCommands m_instanceCommands;
    CPlaybackCommands m_playbackCommands;
    CAccountCommands m_accountCommands;
};
