#pragma once
// One player bound to one location account, on the application's main loop. The instance is
// the facade: it owns the parts that do the work and wires each to what wakes it.
//   CInstanceFiles     logs, storage folder and storage.db, removal of its files
//   CPlayerAccount     request headers, login, token and signature, status, title
//   CSoundDevice       the sound output, its checks and resets, the background volume
//   CInstanceSettings  the settings groups of the control clients
//   CTestPlayback      the operator's preview
//   CInstanceVideo     the content's video and the video process's window
// and the synchroniser, block engine, tracker, live socket, server commands and collector.
//
// Each part runs when its own work is due: the synchroniser, the account, the preview, the
// tracker's sender and the collector arm timers of their own, and hear of their requests'
// ends through the requests' callbacks. The sound device, the block engine and the tracker's
// records run as one playback step, in that order (the volume is set before a block starts,
// and a record follows the block that started it), at the earliest time any of the three has
// work and at once when a decoder or the sound output has news. Other threads (decoders, the
// sound output) reach the loop through inject events; the journal's new records are pushed the
// same way. Nothing here waits for the server: the start-up login and the first "gettime" are
// requests like any other, completed by the loop.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "IControlInstance.h"
#include "decode/IDecoderEvents.h"
#include "http/CHttpSession.h"
#include "journal/CEventJournal.h"
#include "json/JSONValue.h"
#include "log/CLogger.h"
#include "platform/event/CInjectEvent.h"
#include "playback/ILiveStreamResources.h"
#include "sync/IScheduleSyncContext.h"
#include "time/CDueTimer.h"

class CAudioOutput;
class CBlockEngine;
class CConfigsDB;
class CIniFile;
class CInstanceFiles;
class CInstancePlaybackContext;
class CInstanceSettings;
class CInstanceVideo;
class CLiveSocket;
class CPlaybackTracker;
class CPlayerAccount;
class CScheduleSync;
class CServerCommands;
class CSoundDevice;
class CStorageCollector;
class CStorageDB;
class CTestPlayback;
class IInstanceHost;
class IInstancePushes;

class CPlayerInstance final : public IDecoderEvents,
                              public IControlInstance,
                              public ILiveStreamResources,
                              public IScheduleSyncContext {
public:
    // Without a host (some tests) nothing runs by itself: there is no loop.
    CPlayerInstance(const std::string& id, IInstanceHost* host, bool serviceFlag, const std::string& dataPath,
                    const CIniFile& ini);
    // Owned by the application. Everything that holds a decoder playing for this instance
    // (preview, blocks, tracker, sound output, window) goes first, joining the decoder threads.
    ~CPlayerInstance();
    CPlayerInstance(const CPlayerInstance&) = delete;
    CPlayerInstance& operator=(const CPlayerInstance&) = delete;

    // IDecoderEvents: decoders that play for this instance log and journal through it, and
    // tell it about video (from their threads).
    CLogger* GetLogger() override { return &m_logger; }
    void AddJournalEvent(const std::string& event, const std::string& detail) override;
    void SetVideoContent(bool hasVideo) override;

    // The playback step: the sound device's pass, the blocks, the playback state and the
    // tracker's records, in that order, at monotonic `now` (the server's clock for the blocks).
    // Paused, or without a login or a token, only the sound device's silence timer runs. Then
    // the step's timer is armed for the next work of any of them.
    void StepPlayback(uint64_t now);
    // The video process's window: closed by the person at the screen, or done with sources.
    void CheckVideoWindow();
    // The system clock was set (the application has had the server-time correction take the
    // step already): the server's time is asked for at once, and what runs by the clock looks again.
    void OnSystemClockChanged();
    // Whether requests may go to the server now: a login or a token, and the start-up login
    // answered (IScheduleSyncContext).
    bool CanAskServer() override;
    void Pause();
    // A resume that finds the instance's configuration gone removes the instance through the
    // application, which destroys it: the call then returns without touching it again.
    void Resume();
    // Returns once every decoder that played for the instance is gone, its threads joined.
    void Stop();
    bool InitStorage(const std::string& path);
    // Deletes what this instance made when it is destroyed; folders in `foldersInUse` (the data
    // or storage folders of other instances) keep their media, storage.db and logs. The
    // instance's own logs go too, so what the removal meets is told to `report` (the
    // application's main log; null: the instance's logger, which has no file left by then).
    void SetRemoveFiles(bool remove, std::vector<std::string> foldersInUse = {}, CLogger* report = nullptr) {
        m_removeFiles = remove;
        m_foldersInUse = std::move(foldersInUse);
        m_removeReport = report;
    }

    const std::string& GetId() const override { return m_id; }
    const std::string& GetDataPath() const;
    const std::string& GetStoragePath() const;
    // The storage folder's "media" folder, ending with "/".
    std::string GetMediaDirectory() const;
    std::string GetDisplayName() const;
    CEventJournal& GetJournal() override { return m_journal; }
    CConfigsDB* GetConfigs() { return m_configs.get(); }
    CStorageDB* GetStorage();
    CHttpSession& GetSession() override { return m_session; }
    CPlayerAccount& GetAccount() { return *m_account; }
    CSoundDevice& GetSound() { return *m_sound; }
    CTestPlayback& GetPreview() { return *m_preview; }
    CScheduleSync* GetScheduleSync() { return m_sync.get(); }
    CBlockEngine* GetBlockEngine() { return m_blockEngine.get(); }
    CInstancePlaybackContext* GetPlaybackContext() { return m_playbackContext.get(); }
    CLiveSocket* GetLiveSocket() { return m_liveSocket; }
    // The content's video and, in the video process, the window that shows it.
    CInstanceVideo& GetVideo() { return *m_video; }
    // Last reported playback state (true until the block engine says otherwise).
    bool IsPlaying() const { return m_playing; }
    bool IsPaused() const { return m_paused; }
    // The playback step has a time or a wake pending (inspection: nothing else should wake a
    // sleeping device's instance).
    bool IsPlaybackStepPending() const { return m_playback.IsPending(); }
    void SetPushes(IInstancePushes* pushes);

    // The server's clock, as the synchroniser learns it from "gettime": the zone's offset in
    // seconds and its name, and whether a reply was accepted in this run (age-based clean-up
    // waits for that).
    int64_t GetTimezoneOffsetSec() const { return m_timezoneOffsetSec; }
    const std::string& GetTimezone() const override { return m_timezone; }
    void SetTimeOffset(int64_t offsetSec) override;
    void SetTimezone(const std::string& zone) override;
    void SetServerTimeConfirmed() override { m_serverTimeConfirmed = true; }
    // Kept by the host, for every instance.
    void SaveTimeCorrection(int64_t correctionMs) override;
    // Background volume 0..100 at a server time (ms); 100 until schedules say otherwise.
    int GetBackgroundVolume(int64_t serverMs);

    // The state map with "mute" and "volume" of the sound output filled in.
    JSONValue& GetState() override;
    void SetState(const std::string& key, const std::string& value) override;

    // IControlInstance
    bool SetVolume(float volume) override;
    void SetMute(bool mute) override;
    JSONValue GetConfigs(const std::string& group) override;
    bool SetConfigs(const std::string& group, const JSONValue& values) override;
    bool TestPlay(const std::string& fileName, bool play, int volume, int type, int64_t time) override;
    void StopTestPlay() override;
    void OpenVideo() override;
    int64_t GetTimeOffset() override { return m_timezoneOffsetSec; }
    bool BuildPlaylist(std::string& text, int64_t& position) override;
    JSONValue GetPlaybackInfo() override;
    bool GetJournalRecords(uint64_t& position, JSONValue& records) override;
    uint64_t GetJournalSequence() override;
    std::string GetAuthStatusText() override;
    int64_t GetFinishTimestamp() override;
    std::string GetServerUrl() override;
    std::string GetLoginUri() override;
    std::string GetAccountIdentity() override;

    // ILiveStreamResources
    CAudioOutput* GetAudioOutput() override;
    CHttpSession* GetLiveSession() override { return &m_session; }
    void SaveLiveUrl(const std::string& url) override;

private:
    void UpdatePlaybackState();
    void NotifyJournal();
    void PushPendingVideo();
    // The parts that talk to the server go on or wait, as CanAskServer says now.
    void ApplyServerAccess();
    // The playback step's timer, for the earliest next work of its parts.
    void ArmPlayback(uint64_t now);
    // Creates the live socket when there is none and connects it with the current identity,
    // token and stored URL.
    void ConnectLiveSocket();
    // Cancels every request of the session, newest first.
    void CancelRequests();

    IInstanceHost* m_host;
    std::string m_id;
    bool m_serviceFlag;
    CLogger m_logger;
    CEventJournal m_journal;
    JSONValue m_state;
    IInstancePushes* m_pushes = nullptr;
    std::unique_ptr<CInstanceFiles> m_files;
    std::unique_ptr<CConfigsDB> m_configs;
    CHttpSession m_session;
    std::unique_ptr<CPlayerAccount> m_account;
    std::unique_ptr<CSoundDevice> m_sound;
    std::unique_ptr<CInstanceSettings> m_settings;
    std::unique_ptr<CTestPlayback> m_preview;
    std::unique_ptr<CInstancePlaybackContext> m_playbackContext;
    std::unique_ptr<CPlaybackTracker> m_tracker;
    std::unique_ptr<CBlockEngine> m_blockEngine;
    std::unique_ptr<CScheduleSync> m_sync;
    std::unique_ptr<CServerCommands> m_serverCommands;
    std::unique_ptr<CStorageCollector> m_collector;
    std::unique_ptr<CInstanceVideo> m_video;
    // Reference-counted: the mixer holds it too while the stream plays on channel 3.
    CLiveSocket* m_liveSocket = nullptr;
    std::string m_liveUrl;

    int64_t m_timezoneOffsetSec = 0;
    std::string m_timezone;
    bool m_serverTimeConfirmed = false;
    uint32_t m_journalPushed = 0;
    std::string m_currentBlockId;
    bool m_playing = true;
    bool m_paused = false;
    bool m_stopped = false;
    bool m_removeFiles = false;
    std::vector<std::string> m_foldersInUse;
    CLogger* m_removeReport = nullptr;

    // The playback step's timer. The inject events below are made before the parts that hold
    // their schedulers; a scheduler called after its event is gone does nothing.
    void OnPlaybackDue();
    CDueTimer m_playback{[this] { OnPlaybackDue(); }};
    // News from other threads: a block's decoder or the sound output (a source ended), the
    // preview's decoder, the journal (a record added) and a decoder that found video.
    std::unique_ptr<CInjectEvent> m_playbackNews;
    std::unique_ptr<CInjectEvent> m_previewNews;
    std::unique_ptr<CInjectEvent> m_journalNews;
    std::unique_ptr<CInjectEvent> m_videoNews;
    // Set once at construction, called from decoder threads.
    std::function<void()> m_videoNewsSender;
};
