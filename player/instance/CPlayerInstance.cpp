#include "instance/CPlayerInstance.h"

#include "IInstancePushes.h"
#include "account/CPlayerAccount.h"
#include "account/CServerCommands.h"
#include "db/CConfigsDB.h"
#include "decode/CFileDecoder.h"
#include "instance/CInstanceFiles.h"
#include "instance/CInstancePlaybackContext.h"
#include "instance/CInstanceSettings.h"
#include "instance/CStorageCollector.h"
#include "instance/IInstanceHost.h"
#include "platform/fs/PlatformFiles.h"
#include "platform/fs/PlatformPaths.h"
#include "playback/CBlockEngine.h"
#include "playback/CInstanceVideo.h"
#include "playback/CLiveSocket.h"
#include "playback/CPlaybackTracker.h"
#include "playback/CSoundDevice.h"
#include "playback/CTestPlayback.h"
#include "sound/CAudioOutput.h"
#include "sync/CScheduleSync.h"
#include "time/Clock.h"
#include "util/CIniFile.h"
#include "video/CVideoManager.h"
#include "video/CVideoWindow.h"

namespace {
const char* const kSeparator = "\n\t--------------------------------\n";
}  // namespace

CPlayerInstance::CPlayerInstance(const std::string& id, IInstanceHost* host, bool serviceFlag,
                                 const std::string& dataPath, const CIniFile& ini)
    : m_host(host), m_id(id), m_serviceFlag(serviceFlag), m_state(MakeJSONObject()) {
    m_state["playback"] = "1";
    // What other threads tell the instance, each to the part it concerns.
    std::function<void()> playbackNews, previewNews;
    if (host) {
        CEventLoop& loop = host->GetEventLoop();
        m_session.SetHttpDriver(&host->GetHttpDriver());
        m_playback.Attach(loop);
        m_playbackNews = std::make_unique<CInjectEvent>(loop, [this] {
            m_playback.Wake();
            // A source that ended on the output may have been the preview's.
            if (m_preview) m_preview->Wake();
        });
        m_previewNews = std::make_unique<CInjectEvent>(loop, [this] {
            if (m_preview) m_preview->Wake();
        });
        m_journalNews = std::make_unique<CInjectEvent>(loop, [this] { NotifyJournal(); });
        m_videoNews = std::make_unique<CInjectEvent>(loop, [this] {
            PushPendingVideo();
            if (m_host && m_video->HasContent()) m_host->OnVideoContent();
        });
        playbackNews = m_playbackNews->GetScheduler();
        m_videoNewsSender = m_videoNews->GetScheduler();
        previewNews = m_previewNews->GetScheduler();
        m_journal.SetAddedHandler(m_journalNews->GetScheduler());
    }
    const std::string data = ToNativeSeparators(dataPath);
    m_files.reset(new CInstanceFiles(m_logger, m_journal, serviceFlag, data));
    // A damaged storage.db was replaced by an empty one: the days and files are fetched again,
    // and the history that waits to be written goes into the new file.
    m_files->SetStorageReplacedHandler([this] {
        if (m_sync) m_sync->OnStorageReplaced();
        if (m_tracker) m_tracker->OnStorageReplaced();
    });
    CInstancePlaybackContext::Sources contextSources{
        [this] { return GetStorage(); }, [this] { return GetMediaDirectory(); }, [this] { return m_timezoneOffsetSec; },
        [this] { return m_video->GetWindow(); }};
    m_playbackContext.reset(
        new CInstancePlaybackContext(m_logger, m_journal, m_session, *this, playbackNews, std::move(contextSources)));
    m_tracker.reset(new CPlaybackTracker(m_playbackContext.get()));
    m_playbackContext->SetTracker(m_tracker.get());
    m_files->OpenLogs(data);
    m_tracker->SetPlaylistLog(m_files->GetPlaylistLog());
    m_logger.SetLevel(ini.GetString("CFG", "log_level", "INFO"));

    CreateDirectoryTree(data);
    m_configs.reset(new CConfigsDB(&m_logger));
    if (!m_configs->Open(false, JoinPath(data, "configs.db"))) m_logger.Log(LL_FATAL) << "Can't read configurations";

    m_timezoneOffsetSec = m_configs->GetValue("time", "offset", JSONValue(0)).AsInt64();
    m_logger.Log(LL_INFO) << "Time correction: " << m_timezoneOffsetSec;
    m_timezone = m_configs->GetValue("time", "timezone", JSONValue("")).AsString();

    JSONValue stored = m_configs->GetValue("storage", "path", JSONValue());
    InitStorage(stored.IsNull() ? data : stored.AsString());
    if (stored.IsNull()) m_configs->SetValue(JSONValue(data), "storage", "path");

    // The login is sent here and answered in the loop; requests that need it wait for it.
    m_account.reset(new CPlayerAccount(
        m_id, m_session, *m_configs, m_logger, m_journal,
        [this] { return m_host ? m_host->GetCredentialKey() : std::string(); }, ini));
    m_account->SetSignatureHandler([this] {
        if (m_liveSocket) ConnectLiveSocket();
        ApplyServerAccess();
    });
    m_account->SetLoginAnsweredHandler([this] { ApplyServerAccess(); });
    if (m_host) m_account->AttachLoop(m_host->GetEventLoop());
    m_liveUrl = m_configs->GetValue("account", "live_url", JSONValue("")).AsString();
    m_account->Start();

    m_blockEngine.reset(new CBlockEngine(m_playbackContext.get(), nullptr, m_tracker.get()));
    m_video.reset(new CInstanceVideo(m_logger, *m_configs));
    // The video process shows this instance's pictures in a window of its own.
    if (m_host && m_host->GetVideoManager()) OpenVideo();

    m_sound.reset(new CSoundDevice(*m_configs, m_logger, playbackNews));
    m_sound->Setup();
    m_blockEngine->SetOutput(m_sound->GetOutput());
    m_blockEngine->SetQueueChangedHandler([this] { m_playback.Wake(); });

    // The synchroniser starts once the block queue has its sound output.
    m_sync.reset(new CScheduleSync(this, m_playbackContext.get(), m_playbackContext.get()));
    m_playbackContext->SetScheduleSync(m_sync.get());
    if (m_host) m_sync->AttachLoop(m_host->GetEventLoop());
    m_sync->Start(m_blockEngine.get());

    m_settings.reset(new CInstanceSettings(
        *m_configs, m_logger, m_host, *m_account, *m_sound,
        {[this](const std::string& path) { return InitStorage(path); }, [this] { m_sync->RequestTimeNow(); }}));
    CTestPlayback::Sources sources{[this] { return m_sound->GetOutput(); }, [this] { return GetStorage(); },
                                   [this] { return m_files->GetMediaDirectory(); },
                                   [this](int64_t at) { return GetBackgroundVolume(at); },
                                   [this] { return m_video->GetWindow(); }};
    m_preview.reset(new CTestPlayback(m_id, m_logger, *this, previewNews, std::move(sources)));
    if (m_host) {
        m_preview->AttachLoop(m_host->GetEventLoop());
        m_tracker->AttachLoop(m_host->GetEventLoop());
    }

    m_serverCommands.reset(new CServerCommands(
        m_session, m_logger, [this] { return m_files->GetLogsDirectory(); }, GetModuleDirectory() + "updater/updater"));
    m_serverCommands->Start();
    ConnectLiveSocket();
    m_collector.reset(new CStorageCollector(
        m_logger, [this] { return GetStorage(); }, [this] { return m_files->GetMediaDirectory(); },
        [this] { return m_serverTimeConfirmed; }, [] { return ServerNowMs(); }));
    if (m_host) m_collector->AttachLoop(m_host->GetEventLoop());
    ApplyServerAccess();
    // The first playback step takes the first volume and looks at the blocks.
    m_playback.Wake();

    m_logger.Log(LL_INFO) << kSeparator << "\t\tMerrowdeck instance started.";
    m_journal.Add("SERVICE_STARTED", "");
}

CPlayerInstance::~CPlayerInstance() {
    // No news from other threads is taken from here on (their schedulers become no-ops).
    m_playbackNews.reset();
    m_previewNews.reset();
    m_journalNews.reset();
    m_videoNews.reset();
    m_playback.Detach();
    m_video->CloseWindow();
    m_preview.reset();
    if (m_liveSocket) {
        m_liveSocket->Shutdown();
        m_liveSocket->Release();
    }
    // Its requests and schedules belong to this instance's session and registry.
    m_playbackContext->SetScheduleSync(nullptr);
    m_sync.reset();
    m_blockEngine.reset();
    m_tracker.reset();
    m_sound.reset();
    m_serverCommands.reset();
    m_collector.reset();
    m_settings.reset();
    m_account.reset();
    m_video.reset();
    m_configs.reset();
    m_files->CloseStorage();
    if (m_removeFiles) m_files->RemoveFiles(m_foldersInUse, m_removeReport ? *m_removeReport : m_logger);
    m_files->CloseLogs();
}

const std::string& CPlayerInstance::GetDataPath() const { return m_files->GetDataPath(); }
const std::string& CPlayerInstance::GetStoragePath() const { return m_files->GetStoragePath(); }
CStorageDB* CPlayerInstance::GetStorage() { return m_files->GetStorage(); }
std::string CPlayerInstance::GetMediaDirectory() const { return m_files->GetMediaDirectory() + "/"; }
std::string CPlayerInstance::GetDisplayName() const { return m_account->GetDisplayName(m_id); }
CAudioOutput* CPlayerInstance::GetAudioOutput() { return m_sound ? m_sound->GetOutput() : nullptr; }

bool CPlayerInstance::InitStorage(const std::string& path) { return m_files->InitStorage(path); }

void CPlayerInstance::SetPushes(IInstancePushes* pushes) {
    m_pushes = pushes;
    m_account->SetPushes(pushes);
    m_preview->SetPushes(pushes);
    // The stored title goes out as soon as there is someone to tell: after a restart the
    // server's title is usually the stored one, so no change would ever announce it.
    if (pushes) m_account->PushTitle();
}

JSONValue& CPlayerInstance::GetState() {
    if (m_sound) m_sound->FillState(m_state);
    return m_state;
}

void CPlayerInstance::SetState(const std::string& key, const std::string& value) {
    m_state[key] = value;
    if (m_pushes) m_pushes->PushState(m_id, m_state);
}

void CPlayerInstance::OnPlaybackDue() { StepPlayback(static_cast<uint64_t>(MonotonicMs())); }

bool CPlayerInstance::CanAskServer() {
    if (m_stopped || m_paused) return false;
    if (!m_session.HasLoginIdentity() && !m_session.HasSignature()) return false;
    return !m_account || !m_account->IsLoginRunning();
}

void CPlayerInstance::ApplyServerAccess() {
    const bool on = CanAskServer();
    if (m_account) m_account->SetActive(!m_paused && !m_stopped);
    if (m_preview) m_preview->SetReporting(m_session.HasLoginIdentity() || m_session.HasSignature());
    if (m_sync && on) m_sync->Wake();
    if (m_tracker) m_tracker->SetUploading(on);
    if (m_collector) m_collector->SetActive(on);
    // The sound device's pass and the blocks follow the same rule.
    m_playback.Wake();
}

void CPlayerInstance::StepPlayback(uint64_t now) {
    if (m_stopped) return;
    // Paused, or without a login or a token, the instance plays nothing: only the silence
    // timer runs, so that its sound device closes as an idle playing one does.
    if (m_paused || (!m_session.HasLoginIdentity() && !m_session.HasSignature())) {
        m_sound->TickStandby(now);
        ArmPlayback(now);
        return;
    }
    // The background volume is known once the synchroniser has listed the stored days.
    std::function<int(int64_t)> volumeAt;
    if (m_sync && m_sync->IsStarted()) volumeAt = [this](int64_t at) { return GetBackgroundVolume(at); };
    m_sound->Tick(now, ServerNowMs(), volumeAt);
    if (m_blockEngine) m_blockEngine->Tick();
    UpdatePlaybackState();
    m_tracker->UpdateRecords(static_cast<int64_t>(now));
    ArmPlayback(now);
}

void CPlayerInstance::ArmPlayback(uint64_t now) {
    int64_t due = -1;
    auto consider = [&due](int64_t ms) {
        if (ms >= 0 && (due < 0 || ms < due)) due = ms;
    };
    if (m_paused || (!m_session.HasLoginIdentity() && !m_session.HasSignature())) {
        consider(m_sound->StandbyDueIn(now));
    } else {
        consider(m_sound->PassDueIn(now));
        if (m_blockEngine) consider(m_blockEngine->DueIn(ServerNowMs()));
    }
    m_playback.ArmIn(due);
}

void CPlayerInstance::OnSystemClockChanged() {
    if (m_sync && CanAskServer()) m_sync->OnSystemClockChanged();
    // The playback step looks again at what is due.
    m_playback.Wake();
}

void CPlayerInstance::CheckVideoWindow() {
    CVideoWindow* window = m_video->GetWindow();
    if (!window) return;
    // Closed by the person at the screen: the window goes for good and the operator console
    // learns it from the state, so that it can offer to start the video again.
    if (window->IsClosed()) {
        m_video->CloseWindow();
        SetState("video_stopped", "true");
        return;
    }
    // What the window's render thread has finished showing is let go of here.
    window->DropEndedSources();
}

void CPlayerInstance::AddJournalEvent(const std::string& event, const std::string& detail) {
    // The journal keeps event names by reference: only the program's own names go in.
    if (const char* name = CEventJournal::CanonicalEventName(event))
        m_journal.Add(name, detail);
    else
        m_logger.Log(LL_ERROR) << "Unknown journal event " << event << ": " << detail;
}

int CPlayerInstance::GetBackgroundVolume(int64_t serverMs) {
    return m_sync ? m_sync->GetBackgroundVolume(serverMs) : 100;
}

void CPlayerInstance::SetVideoContent(bool hasVideo) {
    m_video->SetContent(hasVideo);
    if (m_videoNewsSender) m_videoNewsSender();
}

void CPlayerInstance::PushPendingVideo() {
    // The service itself shows no video: the operator console starts the video process.
    if (m_video->TakePendingPush() && m_serviceFlag && m_pushes) m_pushes->PushStartVideo(m_id);
}

void CPlayerInstance::SetMute(bool mute) { m_sound->SetMute(mute); }

bool CPlayerInstance::SetVolume(float volume) {
    if (!m_sound->GetOutput()) return true;
    m_sound->SetVolume(volume);
    if (m_pushes) m_pushes->PushState(m_id, GetState());
    return true;
}

void CPlayerInstance::UpdatePlaybackState() {
    const std::string previous = m_currentBlockId;
    const std::string id = m_blockEngine->GetCurrentBlockId();
    const bool playing = m_blockEngine->IsPlaying();
    if (id != m_currentBlockId) {
        m_currentBlockId = id;
        SetState("playbackID", id);
    }
    if (playing != m_playing) {
        m_playing = playing;
        if (m_pushes) m_pushes->PushPlayback(m_id, playing);
        SetState("playback", playing ? "1" : "0");
        if (m_host) m_host->OnPlaybackChanged();
    }
    if (playing && !id.empty() && id != previous) m_journal.Add("START_SCHEDULE_PLAYBACK", id);
}

void CPlayerInstance::SetTimeOffset(int64_t offsetSec) {
    if (offsetSec == m_timezoneOffsetSec) return;
    m_timezoneOffsetSec = offsetSec;
    m_configs->SetValue(JSONValue(offsetSec), "time", "offset");
    if (m_blockEngine) m_blockEngine->ClearUpcomingLists();
    m_playback.Wake();
}

void CPlayerInstance::SetTimezone(const std::string& zone) {
    if (zone == m_timezone) return;
    m_timezone = zone;
    m_configs->SetValue(JSONValue(zone), "time", "timezone");
    if (m_blockEngine) m_blockEngine->ClearUpcomingLists();
}

void CPlayerInstance::SaveTimeCorrection(int64_t correctionMs) {
    // The blocks' times are on the corrected clock: their timer is set again.
    m_playback.Wake();
    if (m_host) m_host->SaveTimeCorrection(correctionMs);
}

void CPlayerInstance::NotifyJournal() {
    uint32_t newest = m_journal.SkipToEnd(m_journalPushed);
    if (newest == m_journalPushed) return;
    m_journalPushed = newest;
    if (m_pushes) m_pushes->PushJournal(m_id);
}

void CPlayerInstance::ConnectLiveSocket() {
    // The websocket login and the signed URL request both need the authorisation identity.
    if (m_account->GetAuthIdentity().empty()) return;
    // Without an application there is no loop for its socket and timers.
    if (!m_host) return;
    if (!m_liveSocket) m_liveSocket = new CLiveSocket(m_host->GetEventLoop(), this);
    m_liveSocket->SetAuth(m_account->GetAuthIdentity(), m_account->GetAuthToken());
    m_liveSocket->Connect(m_liveUrl);
}

void CPlayerInstance::SaveLiveUrl(const std::string& url) {
    m_liveUrl = url;
    m_configs->SetValue(JSONValue(url), "account", "live_url");
}

void CPlayerInstance::Pause() {
    m_logger.Log(LL_INFO) << "PAUSE PLAYER";
    m_paused = true;
    m_preview->Stop();
    CancelRequests();
    if (m_sync) m_sync->Stop();
    // A pause gives up the live connection; Resume makes a new one.
    if (m_liveSocket) {
        m_liveSocket->Shutdown();
        m_liveSocket->Release();
        m_liveSocket = nullptr;
    }
    m_sound->Pause();
    m_tracker->CancelUpload();
    m_files->CloseStorage();
    m_configs->Close();
    m_video->Forget();
    if (m_pushes) m_pushes->ForgetStartVideo();
    if (m_serviceFlag) m_files->GrantDatabaseAccess();
    m_files->CloseLogs();
    // The sender and the collector wait; the playback step keeps only the silence timer.
    ApplyServerAccess();
}

void CPlayerInstance::Resume() {
    std::string configsPath = JoinPath(GetDataPath(), "configs.db");
    bool refusedRemoval = false;
    if (!FileExistsUtf8(configsPath)) {
        m_logger.Log(LL_WARNING) << "Configuration is not exists, remove instance";
        if (m_host && m_host->RemoveInstanceOnResume(this)) return;
        refusedRemoval = true;
    }
    if (!m_configs->Open(false, configsPath)) m_logger.Log(LL_ERROR) << "Can't read configurations";
    InitStorage(m_files->GetStorageOrDataPath());
    // The only instance cannot go; staying silent would leave it dead for good.
    if (refusedRemoval)
        m_logger.Log(LL_ERROR) << "The only player instance can't be removed; it resumes with new configurations";
    m_logger.Log(LL_INFO) << "RESUME PLAYER";
    if (m_sync) m_sync->Start(m_blockEngine.get());
    m_paused = false;
    m_sound->Resume();
    // The pause cancelled the server's command poll and any token request: both start again.
    if (m_serverCommands) m_serverCommands->Start();
    m_account->Resume();
    if (!m_liveSocket) ConnectLiveSocket();
    ApplyServerAccess();
}

void CPlayerInstance::CancelRequests() {
    // Nothing of this session may run while paused or after the stop: a reply arriving then
    // would act on closed databases or, for a removed instance, on nobody's behalf.
    m_session.CancelAll();
    m_account->ForgetRequests();
}

void CPlayerInstance::Stop() {
    if (m_stopped) return;
    m_stopped = true;
    ApplyServerAccess();
    m_playback.Cancel();
    m_preview->Stop();
    if (m_sync) m_sync->Stop();
    if (m_liveSocket) {
        m_liveSocket->Shutdown();
        m_liveSocket->Release();
        m_liveSocket = nullptr;
    }
    // The engine object stays until destruction (the synchroniser keeps a pointer to it);
    // emptied and without output it plays nothing, and ticks end at the stopped flag.
    m_blockEngine->Clear();
    m_blockEngine->SetOutput(nullptr);
    m_sound->Close();
    m_tracker->CancelUpload();
    m_tracker->Clear();  // its records hold decoders: the last of them go (and join) here
    CancelRequests();
    m_files->CloseStorage();
    m_configs->Close();
    m_logger.Log(LL_INFO) << "Player stopped " << static_cast<uint64_t>(CFileDecoder::LiveDecoderCount());
}

// ---- What the control clients ask of this instance -------------------------------------------

JSONValue CPlayerInstance::GetConfigs(const std::string& group) { return m_settings->GetConfigs(group); }

bool CPlayerInstance::SetConfigs(const std::string& group, const JSONValue& values) {
    const bool applied = m_settings->SetConfigs(group, values);
    // A new account, sound device or storage changes what the parts do next.
    ApplyServerAccess();
    return applied;
}

bool CPlayerInstance::TestPlay(const std::string& fileName, bool play, int volume, int type, int64_t time) {
    if (!play) {
        m_preview->Stop();
        return true;
    }
    const bool started = m_preview->Play(fileName, volume, type, time);
    // A device that slept is open again: its passes resume.
    m_playback.Wake();
    return started;
}

void CPlayerInstance::StopTestPlay() { m_preview->Stop(); }

void CPlayerInstance::OpenVideo() {
    if (m_video->OpenWindow(m_host ? m_host->GetVideoManager() : nullptr)) m_state["video_stopped"] = "false";
}

bool CPlayerInstance::BuildPlaylist(std::string& text, int64_t& position) {
    return m_blockEngine && m_blockEngine->BuildPlaylist(text, position);
}

JSONValue CPlayerInstance::GetPlaybackInfo() { return m_tracker->GetPlaybackInfo(); }

bool CPlayerInstance::GetJournalRecords(uint64_t& position, JSONValue& records) {
    return m_journal.AppendTexts(position, records);
}

uint64_t CPlayerInstance::GetJournalSequence() { return m_journal.SkipToEnd(0); }

std::string CPlayerInstance::GetAuthStatusText() { return m_account->GetAuthStatusText(); }
int64_t CPlayerInstance::GetFinishTimestamp() { return m_sync ? m_sync->GetFinishTimestamp() : 0; }
std::string CPlayerInstance::GetServerUrl() { return m_account->GetServerUrl(); }
std::string CPlayerInstance::GetLoginUri() { return m_account->GetLoginUri(); }
std::string CPlayerInstance::GetAccountIdentity() { return m_account->GetAccountIdentity(); }
