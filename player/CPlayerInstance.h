#pragma once
// One player bound to one location account: its settings store, storage folder,
// logs and journal, ticked from the application's main loop. Members that belong
// to components not present in this build are simply absent, and the tick skips them.
#include "CEventJournal.h"
#include "CHttpSession.h"
#include "IControlInstance.h"
#include "IDecoderOwner.h"
#include "ILiveSocketOwner.h"
#include "IVideoWindowOwner.h"
#include "CLogFile.h"
#include "CLogger.h"
#include "JSONValue.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CApplication;
class CAudioOutput;
class CConfigsDB;
class CControlServer;
class CIniFile;
class CServerCommands;
class CStorageCollector;
class CStorageDB;
class CFileDecoder;
class CLiveSocket;
class IAsyncRequest;
class IInstancePushes;
class CBlockEngine;
class CInstancePlaybackHost;
class CPlaybackTracker;
class CScheduleSync;
class IBlockQueue;

class CVideoWindow;

class CPlayerInstance final : public IDecoderOwner,
                              public IControlInstance,
                              public ILiveSocketOwner,
                              public IVideoWindowOwner {
public:
    CPlayerInstance(const std::string& id, CApplication* application, CControlServer* controlServer,
                    bool serviceFlag, const std::string& dataPath, const CIniFile& ini);
    CPlayerInstance(const CPlayerInstance&) = delete;
    CPlayerInstance& operator=(const CPlayerInstance&) = delete;

    long AddRef() override { return ++m_refs; }
    long Release() override;
    // Decoders that play for this instance log and journal through it.
    CLogger* GetLogger() override { return &m_logger; }
    void AddJournalEvent(const std::string& event, const std::string& detail) override;
    void SetVideoContent(bool hasVideo) override;

    bool Tick(uint64_t now);
    // Milliseconds from `now` (the Tick clock) until Tick has timed work; -1 when only news from
    // a socket or another thread can give it some (those wake the main loop themselves).
    int64_t MsUntilDue(uint64_t now);
    // The live stream's websocket descriptor for the main loop's wait (-1: none).
    int GetLiveWaitDescriptor() const;
    // Wakes the application's main loop; decoders and the sound output of this instance call it
    // from their threads.
    const std::function<void()>& GetWaker() const { return m_waker; }
    void Pause();
    void Resume();
    void Stop();
    bool InitStorage(const std::string& path);
    bool SetupAudioDevice();
    bool CheckAudioDevice(uint64_t now);
    CAudioOutput* GetAudioOutput() override { return m_audio.get(); }
    // ILiveSocketOwner
    CHttpSession* GetLiveSession() override { return &m_session; }
    void SaveLiveUrl(const std::string& url) override { SetLiveUrl(url); }
    CLiveSocket* GetLiveSocket() { return m_liveSocket; }
    // Background volume 0..100 at a server time (ms); 100 until schedules say otherwise.
    int GetBackgroundVolume(int64_t serverMs);
    bool SetVolume(float volume);
    // Deletes what this instance made: its databases, the media files its storage names,
    // its own log files, then its folders once empty. Folders in m_foldersInUse (the data or
    // storage folders of other instances) keep their media, storage.db and logs.
    void RemoveFiles();
    void SetRemoveFiles(bool remove, std::vector<std::string> foldersInUse = {}) {
        m_removeFiles = remove;
        m_foldersInUse = std::move(foldersInUse);
    }

    const std::string& GetId() const { return m_id; }
    const std::string& GetDataPath() const { return m_dataPath; }
    const std::string& GetStoragePath() const { return m_storagePath; }
    const std::string& GetLogsDirectory() const { return m_logsDirectory; }
    std::string GetDisplayName() const;
    CEventJournal& GetJournal() { return m_journal; }
    CConfigsDB* GetConfigs() { return m_configs.get(); }
    CApplication* GetApplication() { return m_application; }
    CScheduleSync* GetScheduleSync() { return m_sync.get(); }

    // The server's time zone: offset in seconds and name, as "gettime" reports them.
    int64_t GetTimezoneOffsetSec() const { return m_timezoneOffsetSec; }
    const std::string& GetTimezone() const { return m_timezone; }
    void SetTimeOffset(int64_t offsetSec);
    void SetTimezone(const std::string& zone);
    CStorageDB* GetStorage() { return m_storageDb.get(); }
    bool IsPlaying() const { return m_playing; }
    bool IsStopped() const { return m_stopped; }
    bool HasVideoContent() const { return m_videoContent.load(std::memory_order_acquire); }
    // IVideoWindowOwner: the window of the video process and its saved "video" settings.
    bool ShowsVideo() const override { return HasVideoContent(); }
    CLogger* GetVideoLogger() override { return &m_logger; }
    void LoadVideoSettings(int& displayIndex, bool& fullscreen) override;
    void SaveVideoSettings(int displayIndex, bool fullscreen) override;
    CVideoWindow* GetVideoWindow() { return m_videoWindow.get(); }
    void CloseVideoWindow();

    // Playback: the block queue (null once stopped), the tracker, and what blocks need.
    CBlockEngine* GetBlockEngine() { return m_blockEngine.get(); }
    CPlaybackTracker* GetTracker() { return m_tracker.get(); }
    CInstancePlaybackHost* GetPlaybackHost() { return m_playbackHost.get(); }
    const std::string& GetCurrentBlockId() const { return m_currentBlockId; }
    void UpdatePlaybackState();

    // Authorisation as loaded from configs.db: identity and the deciphered token.
    const std::string& GetAuthIdentity() const { return m_authIdentity; }
    const std::string& GetAuthToken() const { return m_authToken; }
    bool HasLoginOrToken() const { return !m_authIdentity.empty() || !m_login.empty(); }

    // The state map with "mute" and "volume" of the sound output filled in.
    JSONValue& GetState();
    void SetState(const std::string& key, const std::string& value);
    void SetProjectInfo(const JSONValue& object);
    const std::string& GetLocationName() const { return m_locationName; }

    // Server session and authorisation.
    CHttpSession& GetSession() { return m_session; }
    void SetPushes(IInstancePushes* pushes) { m_pushes = pushes; }
    void SetAuthHeader(const std::string& identity, const std::string& token);
    static void OnAuthorizationResult(int result, long httpCode, const std::string& body, void* userData);
    std::string ParseAuthorizationResponse(const std::string& reply, std::string& errorDescription,
                                           JSONValue& object);
    void SetAuthStatus(const std::string& status);
    const std::string& GetAuthState() const { return m_authState; }
    const std::string& GetLastPushedStatus() const { return m_lastPushedStatus; }
    void RequestTitle(uint64_t now);
    void RequestAuthToken();
    // Creates the live socket when there is none and connects it with the current identity,
    // token and stored URL.
    void ConnectLiveSocket();
    void SetAuthToken(const JSONValue& reply);
    void NotifyJournal();
    // Set once a "gettime" reply was accepted in this run; age-based clean-up waits for it.
    void SetServerTimeConfirmed() { m_serverTimeConfirmed = true; }
    bool IsServerTimeConfirmed() const { return m_serverTimeConfirmed; }
    static constexpr uint64_t kTitleIntervalMs = 900000;
    static constexpr uint64_t kStatusDelayMs = 3000;
    static constexpr uint64_t kVolumePassMs = 500;

    // Settings, locations and preview, for the control clients. GetId, GetState and SetVolume
    // above serve them as well.
    JSONValue GetConfigs(const std::string& group) override;
    bool SetConfigs(const std::string& group, const JSONValue& values) override;
    void SetMute(bool mute) override;
    bool TestPlay(const std::string& fileName, bool play, int volume, int type, int64_t time) override;
    void StopTestPlay() override;
    void TickTestPlay(uint64_t now);
    void PushPendingVideo();
    void OpenVideo() override;
    int64_t GetTimeOffset() override;
    bool BuildPlaylist(std::string& text, int64_t& position) override;
    JSONValue GetPlaybackInfo() override;
    bool GetJournalRecords(uint64_t& position, JSONValue& records) override;
    uint64_t GetJournalSequence() override;
    std::string GetAuthStatusText() override;
    int64_t GetFinishTimestamp() override;
    std::string GetServerUrl() override;
    std::string GetLoginUri() override { return m_loginUri; }
    std::string GetAccountIdentity() override;
    void ApplyServerUrl();
    void SetLiveUrl(const std::string& url);
    // Callback of the account login: transport failure, HTTP status and body.
    void OnLoginResult(bool transportError, long httpCode, const std::string& body);
    int GetVideoDisplayIndex();
    bool GetVideoFullscreen();
    void SetVideoDisplayIndex(int index);
    void SetVideoFullscreen(bool fullscreen);
    static constexpr uint64_t kTestPositionIntervalMs = 400;

    // At least 32 characters, each a letter, a digit or one of ! " % & ' + , - . / : ; < = > ? @ backslash.
    static bool IsValidAuthToken(const std::string& token);

private:
    ~CPlayerInstance();
    void OpenLogs(const std::string& basePath);
    void CloseLogs();
    bool OpenStorageDb(const std::string& path);
    void LoadAuthorization(bool construction);
    // Cancels every request of the session, newest first, and forgets the title request.
    void CancelRequests();
    // Identity, enciphered token and cipher name go in together: a half-stored login would
    // come back after a restart as an identity without a usable token.
    bool StoreAuth(const std::string& identity, const std::string& token);
    static void OnTitleReply(IAsyncRequest* request, void* userData);
    static void OnAuthTokenReply(IAsyncRequest* request, void* userData);

    std::atomic<long> m_refs{1};
    CApplication* m_application;
    std::function<void()> m_waker;
    CControlServer* m_controlServer;
    std::unique_ptr<CConfigsDB> m_configs;
    std::unique_ptr<CStorageDB> m_storageDb;
    std::unique_ptr<CScheduleSync> m_sync;
    IBlockQueue* m_blockQueue = nullptr;  // the block engine, once it exists
    int64_t m_timezoneOffsetSec = 0;
    std::string m_timezone;
    CLogger m_logger;
    CLogFile m_mainLog;
    CLogFile m_playlistLog;
    CEventJournal m_journal;
    JSONValue m_state;
    CHttpSession m_session;
    std::unique_ptr<CServerCommands> m_serverCommands;
    std::unique_ptr<CAudioOutput> m_audio;
    std::string m_audioDeviceName;
    uint64_t m_lastVolumePass = 0, m_lastAudioReset = 0, m_lastAudioCheck = 0;
    std::unique_ptr<CStorageCollector> m_collector;
    bool m_serverTimeConfirmed = false;
    IInstancePushes* m_pushes = nullptr;
    IAsyncRequest* m_titleRequest = nullptr;
    uint64_t m_lastTitleRequest = 0;
    bool m_titleRequested = false;
    IAsyncRequest* m_authTokenRequest = nullptr;
    std::string m_authErrorDescription;
    uint32_t m_journalPushed = 0;

    std::string m_id;
    std::string m_dataPath;
    std::string m_storagePath;
    std::string m_logsDirectory;
    std::string m_baseUri, m_loginUri, m_hostname;
    std::string m_login, m_liveUrl;
    // Reference-counted: the mixer holds it too while the stream plays on channel 3.
    CLiveSocket* m_liveSocket = nullptr;
    std::string m_authIdentity, m_authToken;
    std::string m_locationName, m_locationGroup, m_locationProject;
    std::string m_authState = "OK";
    std::string m_pendingStatus, m_lastPushedStatus;
    uint64_t m_pendingStatusTime = 0;
    bool m_pendingStatusSet = false;
    bool m_serviceFlag;
    // Set by decoder threads; the main thread's tick reads them and pushes START_VIDEO.
    std::atomic<bool> m_videoContent{false};
    std::atomic<bool> m_videoPushPending{false};
    bool m_playing = true;
    bool m_paused = false;
    bool m_stopped = false;
    bool m_removeFiles = false;
    std::vector<std::string> m_foldersInUse;
    bool m_firstVolume = true;

    std::string m_currentBlockId;
    std::unique_ptr<CInstancePlaybackHost> m_playbackHost;
    std::unique_ptr<CPlaybackTracker> m_tracker;
    std::unique_ptr<CBlockEngine> m_blockEngine;
    std::unique_ptr<CVideoWindow> m_videoWindow;
    bool SetAudioDeviceConfigs(JSONValue values);
    bool SetAccountConfigs(JSONValue values);
    CFileDecoder* m_testDecoder = nullptr;
    int64_t m_testDuration = 0;
    int64_t m_testStartOffset = 0;
    uint64_t m_lastTestPush = 0;
    bool m_connectionError = false;
};
