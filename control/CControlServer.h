#pragma once
// The local control server of the service: the control protocol over the polled TCP server.
// One JSON object per message, each followed by one NUL. A client is pushed INIT on connection
// and must answer INIT before any other command; then its commands go to the handler table.
// The server also runs the update hand-over between the updater and the other clients.
#include "CAITCPServer.h"
#include "CControlSession.h"
#include "IInstancePushes.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class CHttpDriver;
class CLogger;
class IControlApplication;
class IAsyncRequest;
class IControlInstance;
class JSONValue;

class CControlServer : public CAITCPServer, public IInstancePushes {
public:
    CControlServer(CEventLoop& loop, IControlApplication* application, CLogger* logger);
    // The HTTP driver the sessions' own requests (administrator login, locations) run on.
    void SetHttpDriver(CHttpDriver* driver) { m_httpDriver = driver; }
    ~CControlServer() override;

    // Stores the address and port and listens. An empty address means 127.0.0.1.
    bool Start(const std::string& address, int port);
    // Listens again on the address and port of the last Start.
    bool Restart();
    int GetListenAttempts() const { return m_listenAttempts; }
    // Pushes SET_PLAYBACK to the updater when the application's playback changed since the last
    // push. The application calls it after its instances have moved on.
    void CheckPlaybackChange();
    // Runs the handshake sweep now, as its timer does (tests with their own clock).
    void SweepHandshakes();

    // Serialises `message` and sends it with its NUL.
    long SendMessage(CAITCPClientRecord* client, const JSONValue& message);
    // `text` is one serialised message; each sender adds the NUL.
    long SendText(CAITCPClientRecord* client, const std::string& text);
    int BroadcastText(const std::string& text);
    // To `client` when given, otherwise to every client subscribed to a bit of `mask`.
    int SendToSubscribers(const std::string& text, uint32_t mask, CAITCPClientRecord* client);
    int SendToClientsOfKind(const std::string& kind, const std::string& text);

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

    // SET_CONFIGS of `group` for `instanceId`: to `client`, or to every client when null.
    void SendConfigs(const std::string& group, const std::string& instanceId, CAITCPClientRecord* client);
    // SET_PLAYLIST for the client's instance after its playlist position.
    void SendPlaylist(CAITCPClientRecord* client);
    // Binds the client to `instanceId` and sends what a client of that instance needs.
    void SetCurrentInstance(CAITCPClientRecord* client, const std::string& instanceId, const std::string& removed);
    // `instanceId` became the current instance: every monitor is told its SET_AUTH_STATUS now.
    void PushCurrentInstance(const std::string& instanceId);
    // Clients bound to `removedId` move to `replacementId` (SET_CURRENT_INSTANCE with "removed").
    void MoveInstanceClients(const std::string& removedId, const std::string& replacementId);
    static const char* const kAdminPasswordKey;
    // The longest notifier path STOP_FOR_UPDATE forwards (a file path, not a payload).
    static constexpr size_t kMaxNotifierPathBytes = 4096;
    // The longest version UPDATE_READY passes on.
    static constexpr size_t kMaxUpdateVersionBytes = 64;

    static CControlSession* GetSession(const CAITCPClientRecord* client) {
        return client ? static_cast<CControlSession*>(client->GetOwnerData()) : nullptr;
    }

    bool IsStopForUpdate() const { return m_stopForUpdate; }
    bool IsUpdateReady() const { return m_updateReady; }
    const std::string& GetUpdateVersion() const { return m_updateVersion; }
    // Clients that have not completed INIT by then are dropped, so idle sockets cannot hold
    // the client slots (and do not stall the update hand-over).
    void SetHandshakeTimeout(uint32_t ms) { m_handshakeTimeout = ms; }

protected:
    void OnMessage(const char* text, size_t length, CAITCPClientRecord* client) override;
    void OnClientConnected(CAITCPClientRecord* client) override;
    void OnClientDisconnected(CAITCPClientRecord* client) override;
    void OnPassEnded(AfterPass action) override;
    void OnAfterDispatch() override;
    void OnListeningLost() override;

private:
    using Handler = void (CControlServer::*)(JSONValue& message, const char* text, size_t length,
                                             CAITCPClientRecord* client);
    struct Command {
        const char* name;
        Handler handler;
        bool updaterOnly;  // only the updater sends it; from anyone else it is ignored
    };
    static const Command kCommands[];

    void HandleInit(JSONValue& message, const char* text, size_t length, CAITCPClientRecord* client);
    void HandleStopForUpdate(JSONValue& message, const char* text, size_t length, CAITCPClientRecord* client);
    void HandleUpdateReady(JSONValue& message, const char* text, size_t length, CAITCPClientRecord* client);
    void HandleGetPlaybackInfo(JSONValue& message, const char* text, size_t length, CAITCPClientRecord* client);
    void HandleGetPlaylist(JSONValue& message, const char* text, size_t length, CAITCPClientRecord* client);
    void HandleRefreshPlaylist(JSONValue& message, const char* text, size_t length, CAITCPClientRecord* client);
    void HandleSetVolume(JSONValue& message, const char* text, size_t length, CAITCPClientRecord* client);
    void HandleSetMute(JSONValue& message, const char* text, size_t length, CAITCPClientRecord* client);
    void HandleGetConfigs(JSONValue& message, const char* text, size_t length, CAITCPClientRecord* client);
    void HandleSetConfigs(JSONValue& message, const char* text, size_t length, CAITCPClientRecord* client);
    void HandleSubscribe(JSONValue& message, const char* text, size_t length, CAITCPClientRecord* client);
    void HandleUnsubscribe(JSONValue& message, const char* text, size_t length, CAITCPClientRecord* client);
    void HandleInstallUpdate(JSONValue& message, const char* text, size_t length, CAITCPClientRecord* client);
    void HandleReportUpdateStatus(JSONValue& message, const char* text, size_t length, CAITCPClientRecord* client);
    void HandleTestPlay(JSONValue& message, const char* text, size_t length, CAITCPClientRecord* client);
    void HandleAdminLogin(JSONValue& message, const char* text, size_t length, CAITCPClientRecord* client);
    void HandleGetLocations(JSONValue& message, const char* text, size_t length, CAITCPClientRecord* client);
    void HandleConnectLocation(JSONValue& message, const char* text, size_t length, CAITCPClientRecord* client);
    void HandleStartVideo(JSONValue& message, const char* text, size_t length, CAITCPClientRecord* client);
    void HandleOpenVideo(JSONValue& message, const char* text, size_t length, CAITCPClientRecord* client);
    void HandleCreateInstance(JSONValue& message, const char* text, size_t length, CAITCPClientRecord* client);
    void HandleSetInstance(JSONValue& message, const char* text, size_t length, CAITCPClientRecord* client);
    void HandleDeleteInstance(JSONValue& message, const char* text, size_t length, CAITCPClientRecord* client);

    IControlInstance* SessionInstance(CAITCPClientRecord* client);
    IControlInstance* FindInstance(const std::string& id);
    void SendState(const std::string& instanceId, CAITCPClientRecord* client);
    void SendJournalRecords(CAITCPClientRecord* client);
    void SendAuthStatus(IControlInstance* instance, const std::string& status, CAITCPClientRecord* client);
    void SendUpdaterParams();
    void SendUpdaterPlayback();
    void PollSessionRequests();
    // A session request finished: answered at the end of the dispatch.
    static void OnSessionRequestDone(IAsyncRequest* request, void* server);
    void ScheduleHandshakeSweep();
    void FinishAdminLogin(CAITCPClientRecord* client, IAsyncRequest* request);
    void FinishLocations(CAITCPClientRecord* client, IAsyncRequest* request);
    void FinishLocationToken(CAITCPClientRecord* client, CControlSession* session, IAsyncRequest* request);
    void SendLocationConnectResult(CAITCPClientRecord* client, const std::string& code, const std::string& desc);

    void SetUpdateReady(bool ready, const std::string& version);
    void CheckStoppedForUpdate();
    void CheckHandshakeDeadlines(uint64_t now);

    IControlApplication* m_application;
    CHttpDriver* m_httpDriver = nullptr;
    std::string m_address;
    int m_port = 0;
    int m_listenAttempts = 0;
    uint32_t m_handshakeTimeout = 30000;
    uint64_t m_lastHandshakeSweep = 0;
    CTimerEvent m_handshakeTimer;
    CDeferEvent m_sessionEvent;
    // A message was handled in the current dispatch: the application hears of it at its end.
    bool m_commandHandled = false;
    // Some client's HTTP request (admin login, locations, location token) may be running.
    bool m_sessionRequestsRun = false;
    bool m_stopForUpdate = false;
    uint64_t m_stopForUpdateTime = 0;  // monotonic ms
    bool m_updateReady = false;
    std::string m_updateVersion;
    std::string m_titleText;       // the last SET_TITLE as sent, repeated at INIT
    std::string m_startVideoText;  // START_VIDEO "video", once pushed repeated to monitors at INIT
    bool m_playbackKnown = false;
    bool m_lastPlayback = false;
    // While set, every message sent waits here (client, text; no client: to all) instead of
    // going out: a step whose answer must precede what the step itself pushes.
    std::vector<std::pair<CAITCPClientRecord*, std::string>>* m_heldMessages = nullptr;
};
