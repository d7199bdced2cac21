/*
 * Runs one player instance. The constructor opens its logs and configs.db, picks the storage
 * folder, prepares the HTTP session with a stored signature or a login, and wires playback host,
 * tracker, block engine, audio, schedule synchroniser, command poll, live socket and storage
 * collector. Tick, called by the main loop, pumps the sessions, pushes journal and state changes
 * through m_pushes and drives each part; MsUntilDue says how long the loop may sleep. Pause closes
 * databases and logs and Resume reopens them; Stop is final. Release deletes the object at zero
 * references.
 */
#include "CPlayerInstance.h"

#include "CLiveSocket.h"

#include "AudioSystem.h"
#include "CApplication.h"
#include "CAudioOutput.h"
#include "CFileDecoder.h"
#include "CVideoManager.h"
#include "CVideoWindow.h"
#include "CConfigsDB.h"
#include "CIniFile.h"
#include "CAsyncRequest.h"
#include "CPlaylistDownload.h"
#include "CStorageDB.h"
#include "PlaybackRecord.h"
#include "IInstancePushes.h"
#include "CMediaItem.h"
#include "MediaNames.h"
#include "PlatformSystemVersion.h"
#include "PlatformTime.h"
#include "RequestHeaders.h"
#include "CBlockEngine.h"
#include "CInstancePlaybackHost.h"
#include "CPlaybackTracker.h"
#include "CScheduleSync.h"
#include "IBlockQueue.h"
#include "CSaltedCipher.h"
#include "CServerCommands.h"
#include "CStorageCollector.h"
#include "CJSONFields.h"
#include "Clock.h"
#include "PlatformAccess.h"
#include "PlatformFiles.h"
#include "PlatformPaths.h"
#include "TextConvert.h"
#include "PlatformDirectory.h"

#include <filesystem>

namespace {
const char* const kSeparator = "\n\t--------------------------------\n";

// The two run modes write under different file names, so both can share one logs folder.
// IsOwnLogName accepts the names from either mode.
std::string MainLogName(bool serviceFlag) {
    return serviceFlag ? "logs/player_%Y-%m-%d.log" : "logs/video_player_%Y-%m-%d.log";
}
std::string PlaylistLogName(bool serviceFlag) {
    return serviceFlag ? "logs/playlist_%Y-%m-%d.log" : "logs/video_playlist_%Y-%m-%d.log";
}
}  // namespace

bool CPlayerInstance::IsValidAuthToken(const std::string& token) {
    // A token needs at least 32 characters, each an ASCII letter, a digit or one of the listed
    // marks. A 40-character hex string passes; spaces, control characters and non-ASCII bytes
    // fail, as does anything of 31 characters.
    if (token.size() < 32) return false;
    static const std::string extra = "!\"%&'+,-./:;<=>?@\\";
    for (unsigned char c : token) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  extra.find(static_cast<char>(c)) != std::string::npos;
        if (!ok) return false;
    }
    return true;
}

CPlayerInstance::CPlayerInstance(const std::string& id, CApplication* application, CControlServer* controlServer,
                                 bool serviceFlag, const std::string& dataPath, const CIniFile& ini)
    : m_application(application),
      m_waker(application ? application->GetWaker() : std::function<void()>()),
      m_controlServer(controlServer),
      m_state(MakeJSONObject()),
      m_id(id),
      m_dataPath(ToNativeSeparators(dataPath)),
      m_serviceFlag(serviceFlag) {
    // Playback is reported as on until UpdatePlaybackState first sees the engine's real state.
    m_state["playback"] = "1";
    m_playbackHost.reset(new CInstancePlaybackHost(this));
    // The host is made first because the tracker takes it. The host then points back at the
    // tracker, and the tracker gets the playlist log only after OpenLogs has opened it.
    m_tracker.reset(new CPlaybackTracker(m_playbackHost.get()));
    m_playbackHost->SetTracker(m_tracker.get());
    OpenLogs(m_dataPath);
    m_tracker->SetPlaylistLog(&m_playlistLog);

    m_baseUri = ini.GetString("CFG", "base_uri", "");
    m_loginUri = ini.GetString("CFG", "login_uri", "/login");
    m_hostname = ini.GetString("CFG", "hostname", "");
    m_logger.SetLevel(ini.GetString("CFG", "log_level", "INFO"));

    CreateDirectoryTree(m_dataPath);
    m_configs.reset(new CConfigsDB(&m_logger));
    // A configs.db that does not open is only logged; construction goes on with whatever the store
    // returns as defaults.
    if (!m_configs->Open(false, JoinPath(m_dataPath, "configs.db")))
        m_logger.Log(LL_FATAL) << "Can't read configurations";

    m_timezoneOffsetSec = m_configs->GetValue("time", "offset", JSONValue(0)).AsInt64();
    m_logger.Log(LL_INFO) << "Time correction: " << m_timezoneOffsetSec;
    m_timezone = m_configs->GetValue("time", "timezone", JSONValue("")).AsString();

    JSONValue stored = m_configs->GetValue("storage", "path", JSONValue());
    std::string storagePath = stored.IsNull() ? m_dataPath : stored.AsString();
    InitStorage(storagePath);
    // A missing stored path means a first run. The data folder is written back as the storage
    // path, so later runs keep using that same folder. It is written even if InitStorage failed.
    if (stored.IsNull()) m_configs->SetValue(JSONValue(m_dataPath), "storage", "path");

    m_session.SetHeader("Hardware-hash", GetHardwareHash());
    m_session.SetHeader("Player-version", GetProgramVersion());
    m_session.SetHeader("System-version", GetSystemVersion());
    m_session.SetLoginCallback(&CPlayerInstance::OnAuthorizationResult, this);
    // A hostname saved under "account" in configs.db overrides the one from cfg.ini.
    std::string host = m_configs->GetValue("account", "hostname", JSONValue(m_hostname)).AsString();
    m_session.SetBaseURL("https://" + host + m_baseUri);

    m_login = m_configs->GetValue("account", "login", JSONValue("")).AsString();
    std::string password = m_configs->GetValue("account", "password", JSONValue("")).AsString();
    std::string encryption = m_configs->GetValue("account", "encryption", JSONValue("")).AsString();
    std::string plainPassword;
    if (!password.empty()) {
        // The password is kept ciphered under the application's credential key; without an
        // application the key is an empty text.
        if (!SaltedDecrypt(m_application ? m_application->GetCredentialKey() : std::string(), password, encryption,
                           plainPassword))
            m_logger.Log(LL_ERROR) << "Can't decrypt loaded password.";
    }
    m_liveUrl = m_configs->GetValue("account", "live_url", JSONValue("")).AsString();

    std::string storedIdentity = m_configs->GetValue("auth", "identity", JSONValue("")).AsString();
    // A password login is started only when no token identity is stored. Both password texts are
    // wiped right after, whether they were used or not.
    if (storedIdentity.empty() && !plainPassword.empty()) m_session.Login(m_loginUri, m_login, plainPassword, nullptr, "");
    WipeString(plainPassword);
    WipeString(password);
    if (storedIdentity.empty()) {
        // RequestAuthToken itself needs a login identity, so with neither a stored identity nor a
        // password nothing is requested.
        RequestAuthToken();
    } else {
        LoadAuthorization(true);
        if (!m_authToken.empty()) {
            m_logger.Log(LL_INFO) << "Set auth token";
            m_session.SetSignature("Player-auth", m_authIdentity, m_authToken);
        }
    }

    m_blockEngine.reset(new CBlockEngine(m_playbackHost.get(), nullptr, m_tracker.get()));
    m_blockQueue = m_blockEngine.get();
    // The video process shows this instance's pictures in a window of its own.
    if (m_application && m_application->GetVideoManager()) OpenVideo();

    m_locationName = m_configs->GetValue("description", "name", JSONValue("")).AsString();
    m_locationGroup = m_configs->GetValue("description", "group", JSONValue("")).AsString();
    m_locationProject = m_configs->GetValue("description", "project", JSONValue("")).AsString();

    // SetAuthStatus keeps only the newest pending value. If m_authState is already OK, the second
    // call replaces the connection error before any push goes out.
    SetAuthStatus("CONNECTION_ERROR");
    if (m_authState == "OK") SetAuthStatus("OK");

    m_audio.reset(new CAudioOutput(&m_logger));
    m_audio->SetSourceEndedHandler(m_waker);
    m_audio->SetOverlayExclusive();
    SetupAudioDevice();
    m_blockEngine->SetOutput(m_audio.get());

    // The synchroniser starts once the block queue has its sound output.
    m_sync.reset(new CScheduleSync(this));
    // The synchroniser and the host point at each other: the host hands the synchroniser out as
    // the file reloader, and the synchroniser works through the host. Starting it with the block
    // queue comes last, once all these links are set.
    m_sync->SetBlockHost(m_playbackHost.get());
    m_playbackHost->SetFileReloader(m_sync.get());
    m_sync->Start(m_blockQueue);

    // The logs folder is passed as a lambda, so the command poll sees the new folder after
    // OpenLogs moves the logs to another storage.
    m_serverCommands.reset(new CServerCommands(m_session, m_logger, [this] { return m_logsDirectory; },
                                               GetModuleDirectory() + "updater/updater"));
    m_serverCommands->Start();
    ConnectLiveSocket();
    // The lambdas read the database and the storage path when called. A storage change, or a pause
    // that resets the database, is therefore seen without rebuilding the collector.
    m_collector.reset(new CStorageCollector(
        m_logger, [this] { return m_storageDb.get(); }, [this] { return JoinPath(m_storagePath, "media"); },
        [this] { return m_serverTimeConfirmed; }, [] { return ServerNowMs(); }));

    m_logger.Log(LL_INFO) << kSeparator << "\t\tMerrowdeck instance started.";
    m_journal.Add("SERVICE_STARTED", "");
}

CPlayerInstance::~CPlayerInstance() {
    // The video window and the test decoder go first; decoders hold references to this instance.
    CloseVideoWindow();
    StopTestPlay();
    if (m_liveSocket) m_liveSocket->Release();
    // Its requests and schedules belong to this instance's session and registry.
    m_sync.reset();
    m_blockEngine.reset();
    m_tracker.reset();
    m_audio.reset();
    m_serverCommands.reset();
    m_collector.reset();
    if (m_titleRequest) m_titleRequest->Release();
    if (m_authTokenRequest) m_authTokenRequest->Release();
    // The configs and storage databases are closed before RemoveFiles deletes their files.
    m_configs.reset();
    m_storageDb.reset();
    if (m_removeFiles) RemoveFiles();
    CloseLogs();
}

long CPlayerInstance::Release() {
    // The instance deletes itself when the count reaches zero; after a call that returns 0 the
    // pointer must not be used again.
    long n = --m_refs;
    if (n == 0) delete this;
    return n;
}

void CPlayerInstance::OpenLogs(const std::string& basePath) {
    // The logs are closed first so that a second call, made on a storage change, does not attach
    // the main log twice. The recorder is attached even if the file failed to open.
    CloseLogs();
    std::string mainPattern = JoinPath(basePath, MainLogName(m_serviceFlag));
    if (!m_mainLog.Open(mainPattern, 30)) m_logger.Log(LL_ERROR) << "Can't open log file." << mainPattern;
    m_logger.AddRecorder(&m_mainLog);
    std::string playlistPattern = JoinPath(basePath, PlaylistLogName(m_serviceFlag));
    if (!m_playlistLog.Open(playlistPattern, 100))
        m_logger.Log(LL_ERROR) << "Can't open playlist log file." << playlistPattern;
    // The command poll reads this through its lambda.
    m_logsDirectory = JoinPath(basePath, "logs");
}

void CPlayerInstance::CloseLogs() {
    m_logger.RemoveRecorder(&m_mainLog);
    m_mainLog.Close();
    m_playlistLog.Close();
}

bool CPlayerInstance::OpenStorageDb(const std::string& path) {
    // The new database replaces the current one only once it opens. A failure leaves the database
    // in use untouched.
    std::unique_ptr<CStorageDB> db(new CStorageDB(&m_logger));
    if (!db->Open(JoinPath(path, "storage.db"))) return false;
    m_storageDb = std::move(db);
    // No download runs across a storage change: what a killed or cut one left is garbage.
    CPlaylistDownload::RemovePartialFiles(JoinPath(path, "media"));
    return true;
}

bool CPlayerInstance::InitStorage(const std::string& rawPath) {
    std::string path = ToNativeSeparators(rawPath);
    std::string media = JoinPath(path, "media");
    // The media folder comes first, then the database. Only when both succeed do the storage path
    // and the logs move. Example: switching from /a to /b when /b/storage.db will not open leaves
    // m_storagePath at /a, and /a's database is opened again.
    if (!CreateDirectoryTree(media)) {
        m_logger.Log(LL_ERROR) << "Can't create storage directory " << path;
        m_journal.Add("CREATE_DIR_FAILED", path);
        return false;
    }
    if (!OpenStorageDb(path)) {
        m_logger.Log(LL_ERROR) << "Can't init storage DB " << path;
        m_journal.Add("INIT_DB_FAILED", path);
        if (!m_storagePath.empty() && m_storagePath != path && !OpenStorageDb(m_storagePath))
            m_logger.Log(LL_ERROR) << "Can't restore storage DB initialization " << m_storagePath;
        return false;
    }
    m_storagePath = path;
    m_logger.Log(LL_INFO) << "Change storage and logs path to \"" << path << "\"";
    OpenLogs(path);
    return true;
}

void CPlayerInstance::LoadAuthorization(bool construction) {
    // The outcomes are: no identity gives an empty token; no cipher named takes the stored text as
    // it is; a cipher named needs a decryption that yields a valid token. A stored text that is
    // itself a valid token is enciphered and written back. In every other case the token stays
    // empty.
    m_authIdentity = m_configs->GetValue("auth", "identity", JSONValue("")).AsString();
    std::string stored = m_configs->GetValue("auth", "token", JSONValue("")).AsString();
    std::string method = m_configs->GetValue("auth", "encrypt", JSONValue("")).AsString();
    m_authToken.clear();
    if (m_authIdentity.empty()) return;
    if (method.empty()) {
        m_authToken = stored;
        return;
    }
    const std::string key = m_application ? m_application->GetCredentialKey() : std::string();
    std::string plain;
    if (SaltedDecrypt(key, stored, method, plain) && IsValidAuthToken(plain)) {
        m_authToken = plain;
    } else if (IsValidAuthToken(stored)) {
        // A token kept in plain although a cipher is named: encipher it once.
        m_logger.Log(LL_ERROR) << "Fix auth token";
        m_authToken = stored;
        m_configs->SetValue(JSONValue(SaltedEncrypt(key, stored, method)), "auth", "token");
    }
    WipeString(plain);
    (void)construction;
}

std::string CPlayerInstance::GetDisplayName() const {
    // Without a location name only the id is shown, even when a project or group is set. With
    // project "P", no group and name "N", the result is "P > N".
    if (m_locationName.empty()) return m_id;
    std::string name;
    if (!m_locationProject.empty()) name += m_locationProject + " > ";
    if (!m_locationGroup.empty()) name += m_locationGroup + " > ";
    return name + m_locationName;
}

JSONValue& CPlayerInstance::GetState() {
    // The mute flag and volume are read fresh from the audio output on each call, so pushes always
    // carry the current values.
    if (m_audio) {
        m_state["mute"] = m_audio->IsMuted();
        m_state["volume"] = static_cast<double>(m_audio->GetMasterVolume());
    }
    return m_state;
}

void CPlayerInstance::SetState(const std::string& key, const std::string& value) {
    m_state[key] = value;
    // Each change pushes the whole state object, not only the changed key.
    if (m_pushes) m_pushes->PushState(m_id, m_state);
}

void CPlayerInstance::SetProjectInfo(const JSONValue& object) {
    JSONValue obj = object;
    // Missing members, or a value that is not an object, keep the current values. When nothing
    // changes, nothing is written or pushed.
    std::string name = obj.IsObject() && obj.GetObject().HasMember("name") ? obj["name"].AsString() : m_locationName;
    std::string group = obj.IsObject() && obj.GetObject().HasMember("group") ? obj["group"].AsString() : m_locationGroup;
    std::string project =
        obj.IsObject() && obj.GetObject().HasMember("project") ? obj["project"].AsString() : m_locationProject;
    if (name == m_locationName && group == m_locationGroup && project == m_locationProject) return;
    m_locationName = name;
    m_locationGroup = group;
    m_locationProject = project;
    m_configs->SetValue(JSONValue(name), "description", "name");
    m_configs->SetValue(JSONValue(group), "description", "group");
    m_configs->SetValue(JSONValue(project), "description", "project");
    if (m_pushes) m_pushes->PushTitle(m_id, name, group, project);
}

bool CPlayerInstance::Tick(uint64_t now) {
    // A paused instance still counts as active for the application's loop; only a stopped one does
    // not.
    if (m_stopped) return false;
    if (m_paused) return true;
    PushPendingVideo();
    CHttpSession::PumpAll();
    NotifyJournal();
    TickTestPlay(now);
    if (m_liveSocket) m_liveSocket->Tick(static_cast<int64_t>(now));
    // Without a login identity or a token there is nothing to synchronise or play.
    if (!m_session.HasLoginIdentity() && !m_session.HasSignature()) return true;
    if (m_sync) m_sync->Tick(static_cast<int64_t>(now));
    // Every SetAuthStatus restarts the delay, so a status is pushed only after kStatusDelayMs
    // without a newer one.
    if (m_pendingStatusSet && now - m_pendingStatusTime > kStatusDelayMs) {
        m_lastPushedStatus = m_pendingStatus;
        m_pendingStatusSet = false;
        if (m_pushes) m_pushes->PushAuthStatus(m_id, m_lastPushedStatus, m_authErrorDescription);
    }
    // The volume pass runs at most once per kVolumePassMs. It sets the background volume and
    // checks the audio device.
    if (now - m_lastVolumePass > kVolumePassMs && m_audio) {
        m_lastVolumePass = now;
        // The slide takes a minute, so later passes aim at the volume one minute ahead.
        int64_t at = ServerNowMs() + (m_firstVolume ? 0 : 60000);
        m_audio->SetBackgroundVolume(static_cast<float>(GetBackgroundVolume(at)) / 100.0f);
        // The device is reset when audio is not playing, or when CheckAudioDevice finds the
        // configured device back, but at most once in 20 seconds. Example: a reset at 100000
        // blocks the next one until after 120000.
        if (!(m_audio->IsPlaying() && CheckAudioDevice(now)) && now - m_lastAudioReset > 20000) {
            m_lastAudioReset = now;
            if (m_audio->IsPlaying())
                m_logger.Log(LL_WARNING) << "Reset audio device " << m_audio->GetDeviceName() << " > "
                                         << m_audioDeviceName;
            else
                m_logger.Log(LL_WARNING) << "Audio isn't playing, reset.";
            SetupAudioDevice();
        }
    }
    // Cleared after the first tick that gets here, whether or not a volume pass ran. Only that
    // first pass aims at the present moment.
    m_firstVolume = false;
    RequestTitle(now);
    // A missing engine, or an engine tick returning false, ends the pass before the tracker and
    // the collector run, and makes the instance inactive.
    if (!m_blockEngine || !m_blockEngine->Tick()) return false;
    UpdatePlaybackState();
    m_tracker->Tick(static_cast<int64_t>(now));
    m_collector->Tick(static_cast<int64_t>(now));
    return true;
}

int CPlayerInstance::GetLiveWaitDescriptor() const {
    // -1 means there is no descriptor to wait on.
    return m_liveSocket && !m_stopped && !m_paused ? m_liveSocket->GetWaitDescriptor() : -1;
}

int64_t CPlayerInstance::MsUntilDue(uint64_t now) {
    // Returns the smallest non-negative delay among the parts: 0 means work is waiting now, and -1
    // means nothing is due. The +1 terms match Tick's strict comparisons. A pass stamped at t runs
    // only once now - t exceeds the interval, so t + interval + 1 is the first moment that counts.
    if (m_stopped || m_paused) return -1;
    int64_t due = -1;
    auto consider = [&due](int64_t ms) {
        if (ms >= 0 && (due < 0 || ms < due)) due = ms;
    };
    auto until = [now](uint64_t at) { return at > now ? static_cast<int64_t>(at - now) : 0; };
    // A decoder found video (its thread wakes the loop); the push goes out from the tick.
    if (m_videoPushPending.load(std::memory_order_acquire)) return 0;
    // Records not pushed yet (decoder threads add them too, and wake the loop when they do).
    uint32_t position = m_journalPushed;
    // A copy of m_journalPushed is used, so this look-ahead does not mark anything as pushed.
    JournalRecord record;
    if (m_journal.GetNext(position, record)) return 0;
    if (m_testDecoder) consider(m_testDecoder->IsFinished() ? 0 : until(m_lastTestPush + kTestPositionIntervalMs + 1));
    // The live socket's messages wake the wait through its descriptor; its timers count here.
    if (m_liveSocket) consider(m_liveSocket->MsUntilDue(static_cast<int64_t>(now)));
    // The same gate as in Tick: without a login identity or a signature the later parts never run,
    // so they are not waited for.
    if (!m_session.HasLoginIdentity() && !m_session.HasSignature()) return due;
    if (m_sync) consider(m_sync->MsUntilDue(static_cast<int64_t>(now)));
    if (m_pendingStatusSet) consider(until(m_pendingStatusTime + kStatusDelayMs + 1));
    if (m_audio) consider(until(m_lastVolumePass + kVolumePassMs + 1));
    // A running title request completes in the pump at the start of a pass, where it is read.
    if (!m_titleRequest) consider(m_titleRequested ? until(m_lastTitleRequest + kTitleIntervalMs + 1) : 0);
    if (!m_blockEngine) return due;
    // The block engine works in server time, not in the monotonic clock used by the other parts.
    consider(m_blockEngine->MsUntilDue(ServerNowMs()));
    consider(m_tracker->MsUntilDue(static_cast<int64_t>(now)));
    consider(m_collector->MsUntilDue(static_cast<int64_t>(now)));
    return due;
}

void CPlayerInstance::AddJournalEvent(const std::string& event, const std::string& detail) {
    // The journal keeps event names by reference: only the program's own names go in.
    if (const char* name = CEventJournal::CanonicalEventName(event))
        m_journal.Add(name, detail);
    else
        m_logger.Log(LL_ERROR) << "Unknown journal event " << event << ": " << detail;
}

bool CPlayerInstance::SetupAudioDevice() {
    // An open device is paused and closed first, so the new settings apply to a freshly opened
    // one. The "num_saples" key has to match the one SetAudioDeviceConfigs stores.
    if (!m_audio) return false;
    if (m_audio->IsDeviceOpen()) {
        m_audio->Pause();
        m_audio->CloseDevice();
    }
    AudioDeviceSettings settings;
    m_audioDeviceName = m_configs->GetValue("audio_device", "name", JSONValue("")).AsString();
    settings.deviceName = m_audioDeviceName;
    settings.sampleRate = m_configs->GetValue("audio_device", "sample_rate", JSONValue(44100)).AsInt();
    settings.samplesPerBuffer =
        static_cast<uint16_t>(m_configs->GetValue("audio_device", "num_saples", JSONValue(4608)).AsInt());
    settings.channelsMode = m_configs->GetValue("audio_device", "channels_mode", JSONValue(0)).AsInt();
    m_audio->Configure(settings);
    return m_audio->Start();
}

bool CPlayerInstance::CheckAudioDevice(uint64_t now) {
    // Returns true, meaning nothing to do, while less than 10 seconds have passed since the last
    // listing or when the output already uses the configured device. Only a listing moves
    // m_lastAudioCheck forward.
    if (now - m_lastAudioCheck <= 10000 || m_audio->GetDeviceName() == m_audioDeviceName) return true;
    m_lastAudioCheck = now;
    std::vector<std::string> devices;
    ListAudioDevices(devices);
    for (const auto& d : devices)
        if (d == m_audioDeviceName) return false;  // the configured device is back: move onto it
    return true;
}

int CPlayerInstance::GetBackgroundVolume(int64_t serverMs) {
    // Without a synchroniser there is no schedule, and the background plays at full volume.
    return m_sync ? m_sync->GetBackgroundVolume(serverMs) : 100;
}

void CPlayerInstance::SetVideoContent(bool hasVideo) {
    // Runs on a decoder thread: the client sockets belong to the main loop, so the push
    // waits for the next tick.
    m_videoContent.store(hasVideo, std::memory_order_release);
    // A false value does not cancel a push that is already pending.
    if (hasVideo) m_videoPushPending.store(true, std::memory_order_release);
}

void CPlayerInstance::PushPendingVideo() {
    // The service itself shows no video: the operator console starts the video process.
    if (m_videoPushPending.exchange(false, std::memory_order_acq_rel) && m_serviceFlag && m_pushes)
        m_pushes->PushStartVideo(m_id);
}

void CPlayerInstance::SetMute(bool mute) {
    // The mixer reads the flag once per device buffer; it is atomic, so no buffer sees half of it.
    if (m_audio) m_audio->SetMute(mute);
}

bool CPlayerInstance::SetVolume(float volume) {
    // The volume is clamped to 0..1. The result is true even without an audio output.
    if (!m_audio) return true;
    if (volume < 0.0f) volume = 0.0f;
    if (volume > 1.0f) volume = 1.0f;
    m_audio->SetMasterVolume(volume);
    if (m_pushes) m_pushes->PushState(m_id, GetState());
    return true;
}

void CPlayerInstance::UpdatePlaybackState() {
    if (!m_blockEngine) return;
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
    }
    // A journal entry is written only when playing under a block id that has just changed.
    // Resuming the same block logs nothing, and so does going from block A to no block.
    if (playing && !id.empty() && id != previous) m_journal.Add("START_SCHEDULE_PLAYBACK", id);
}

void CPlayerInstance::SetTimeOffset(int64_t offsetSec) {
    // An unchanged offset does nothing. A change is stored and drops the block queue's upcoming
    // lists.
    if (offsetSec == m_timezoneOffsetSec) return;
    m_timezoneOffsetSec = offsetSec;
    m_configs->SetValue(JSONValue(offsetSec), "time", "offset");
    if (m_blockQueue) m_blockQueue->ClearUpcomingLists();
}

void CPlayerInstance::SetTimezone(const std::string& zone) {
    // Same rule as SetTimeOffset: an unchanged zone is a no-op, and a change is stored and drops
    // the upcoming lists.
    if (zone == m_timezone) return;
    m_timezone = zone;
    m_configs->SetValue(JSONValue(zone), "time", "timezone");
    if (m_blockQueue) m_blockQueue->ClearUpcomingLists();
}

void CPlayerInstance::NotifyJournal() {
    // Advances to the end of the journal. The push carries only the id; clients read the records
    // through GetJournalRecords.
    uint32_t pos = m_journalPushed;
    JournalRecord r;
    bool any = false;
    while (m_journal.GetNext(pos, r)) any = true;
    if (!any) return;
    m_journalPushed = pos;
    if (m_pushes) m_pushes->PushJournal(m_id);
}

void CPlayerInstance::SetAuthStatus(const std::string& status) {
    // Only the newest status waiting for its delay is pushed.
    m_pendingStatus = status;
    m_pendingStatusSet = true;
    m_pendingStatusTime = GetMonotonicMs();
}

std::string CPlayerInstance::ParseAuthorizationResponse(const std::string& reply, std::string& errorDescription,
                                                        JSONValue& object) {
    object = ParseJSON(reply);
    errorDescription.clear();
    const CJSONFields fields(object);
    std::string result;
    if (fields.GetString("result", result) &&
        (!fields.Has("error_desc") || fields.GetString("error_desc", errorDescription)))
        return result;
    errorDescription.clear();
    m_logger.Log(LL_ERROR) << "Wrong authorization response: " << reply;
    return "UNKNOWN_RESPONSE";
}

void CPlayerInstance::OnAuthorizationResult(int result, long httpCode, const std::string& body, void* userData) {
    // A non-zero result is a transport error, and the HTTP code and body are then not read.
    if (auto* self = static_cast<CPlayerInstance*>(userData)) self->OnLoginResult(result != 0, httpCode, body);
}

void CPlayerInstance::OnLoginResult(bool transportError, long httpCode, const std::string& body) {
    if (transportError) {
        // One record per outage, not one per retry.
        if (m_connectionError) return;
        m_connectionError = true;
        SetAuthStatus("CONNECTION_ERROR");
        m_journal.Add("CONNECTION_ERROR", "");
        return;
    }
    // The first reply after an outage brings back the status that was in force before it.
    if (m_connectionError) {
        m_connectionError = false;
        SetAuthStatus(m_authState);
    }
    std::string description;
    JSONValue object;
    std::string status = ParseAuthorizationResponse(body, description, object);
    if (httpCode == 200) {
        if (status == "OK") SetProjectInfo(object);
        // A 200 reply counts as success whatever its "result" says; the server relies on that.
        if (m_authState != "OK") {
            m_authState = "OK";
            m_journal.Add("AUTHORIZATION_SUCCESS", m_authErrorDescription);
            SetAuthStatus(m_authState);
        }
    } else if (status != m_authState) {
        m_logger.Log(LL_ERROR) << "Authorization failed: " << status;
        m_authState = status;
        m_authErrorDescription = description;
        m_journal.Add("AUTHORIZATION_FAILED", description);
        SetAuthStatus(m_authState);
    }
}

void CPlayerInstance::SetAuthHeader(const std::string& identity, const std::string& token) {
    // An empty identity is ignored. Otherwise the password login gives way to the signature, and
    // an existing live socket reconnects under the new credentials.
    if (identity.empty()) return;
    m_logger.Log(LL_INFO) << "Set auth token";
    m_session.Logout();
    m_session.SetSignature("Player-auth", identity, token);
    m_authIdentity = identity;
    m_authToken = token;
    if (m_liveSocket) ConnectLiveSocket();
}

void CPlayerInstance::ConnectLiveSocket() {
    // The websocket login and the signed URL request both need the authorisation identity.
    if (m_authIdentity.empty()) return;
    // The socket is created once and reused; later calls only set the credentials again and
    // reconnect.
    if (!m_liveSocket) m_liveSocket = new CLiveSocket(this);
    m_liveSocket->SetAuth(m_authIdentity, m_authToken);
    m_liveSocket->Connect(m_liveUrl);
}

bool CPlayerInstance::StoreAuth(const std::string& identity, const std::string& token) {
    const std::string key = m_application ? m_application->GetCredentialKey() : std::string();
    // The identity, the ciphered token and the cipher name are written in one call. The cipher
    // name is the one LoadAuthorization later reads back from "encrypt".
    bool stored = m_configs->SetValues("auth", {{"identity", JSONValue(identity)},
                                                {"token", JSONValue(SaltedEncrypt(key, token, "sha256solted"))},
                                                {"encrypt", JSONValue("sha256solted")}});
    if (!stored) m_logger.Log(LL_ERROR) << "Can't store the authorization of " << identity;
    return stored;
}

void CPlayerInstance::RequestAuthToken() {
    // Without a login identity the server cannot issue a token, so nothing is requested.
    if (!m_session.HasLoginIdentity()) return;
    if (!m_session.CreateRequestRef(&m_authTokenRequest) || !m_authTokenRequest->SetOutputString()) {
        m_logger.Log(LL_ERROR) << "Initialization of 'get_auth_token' request failed.";
        return;
    }
    m_authTokenRequest->SetUserCallback(&CPlayerInstance::OnAuthTokenReply, this);
    m_authTokenRequest->Get("get_auth_token");
}

void CPlayerInstance::OnAuthTokenReply(IAsyncRequest* request, void* userData) {
    // A valid token returns before the rescheduling at the end. Every error or malformed reply
    // schedules the same request again.
    auto* self = static_cast<CPlayerInstance*>(userData);
    if (request->HasError() || request->GetHttpCode() != 200) {
        self->m_logger.Log(LL_ERROR) << "get_auth_token: " << request->GetErrorText();
    } else {
        JSONValue reply = ParseJSON(request->GetBody());
        if (reply.IsObject() && reply["result"] == "OK") {
            std::string token = reply["token"].AsString();
            // An empty or malformed token would sign every request and draw 403s.
            if (!reply["identity"].AsString().empty() && IsValidAuthToken(token)) {
                self->SetAuthToken(reply);
                return;
            }
            self->m_logger.Log(LL_ERROR) << "Wrong get_auth_token response: " << request->GetBody();
        } else if (reply.IsObject() && reply.GetObject().HasMember("result")) {
            self->m_logger.Log(LL_ERROR) << "get_auth_token error: " << reply["result"].AsString();
        } else {
            self->m_logger.Log(LL_ERROR) << "Wrong get_auth_token response: " << request->GetBody();
        }
    }
    request->Schedule("get_auth_token", -30000, nullptr, nullptr);
}

void CPlayerInstance::SetAuthToken(const JSONValue& replyValue) {
    JSONValue reply = replyValue;
    std::string identity = reply["identity"].AsString();
    std::string token = reply["token"].AsString();
    m_logger.Log(LL_INFO) << "Set auth token for " << identity;
    // The store result is not checked here; the token signs requests for this run either way.
    StoreAuth(identity, token);
    SetAuthHeader(identity, token);
    WipeString(token);
}

void CPlayerInstance::RequestTitle(uint64_t now) {
    // A finished request is read and released first. A new one is sent at most once per
    // kTitleIntervalMs, and right away on the first call.
    if (m_titleRequest) {
        if (m_titleRequest->IsRunning()) return;
        if (m_titleRequest->HasError() || m_titleRequest->GetHttpCode() != 200) {
            m_logger.Log(LL_ERROR) << "gettitle: " << m_titleRequest->GetErrorText();
        } else {
            JSONValue reply = ParseJSON(m_titleRequest->GetBody());
            if (reply.IsObject())
                SetProjectInfo(reply);
            else
                m_logger.Log(LL_ERROR) << "Wrong gettitle response: " << m_titleRequest->GetBody();
        }
        m_titleRequest->Release();
        m_titleRequest = nullptr;
    }
    if (m_titleRequested && now - m_lastTitleRequest <= kTitleIntervalMs) return;
    m_titleRequested = true;
    m_lastTitleRequest = now;
    // A failed creation still counts as a request, so the next attempt waits a full interval.
    if (!m_session.CreateRequestRef(&m_titleRequest)) return;
    if (!m_titleRequest->SetOutputString() || !m_titleRequest->Get("gettitle")) {
        m_titleRequest->Release();
        m_titleRequest = nullptr;
    }
}

void CPlayerInstance::Pause() {
    m_logger.Log(LL_INFO) << "PAUSE PLAYER";
    // The flag is set first; Tick returns at once while it is set.
    m_paused = true;
    StopTestPlay();
    CancelRequests();
    if (m_sync) m_sync->Stop();
    // A pause gives up the live connection; Resume makes a new one.
    if (m_liveSocket) {
        m_liveSocket->Release();
        m_liveSocket = nullptr;
    }
    if (m_audio) {
        m_audio->Pause();
        m_audio->ClearChannels();
    }
    if (m_tracker) m_tracker->CancelUpload();
    m_storageDb.reset();
    m_configs->Close();
    m_videoContent.store(false, std::memory_order_release);
    m_videoPushPending.store(false, std::memory_order_release);
    if (m_serviceFlag) {
        // The name's first letter picks the folder: configs.db lives in the data path, storage.db
        // in the storage path.
        for (const char* name : {"configs.db", "storage.db"}) {
            std::string path = JoinPath(name[0] == 'c' ? m_dataPath : m_storagePath, name);
            if (FileExistsUtf8(path) && !GrantEveryoneAccess(path))
                m_logger.Log(LL_ERROR) << "Can't grant full access for file \"" << path << "\"";
        }
    }
    CloseLogs();
}

void CPlayerInstance::Resume() {
    std::string configsPath = JoinPath(m_dataPath, "configs.db");
    bool refusedRemoval = false;
    // A missing configs.db asks the application to remove the instance. When it agrees, this
    // returns at once, as the instance may already be gone.
    if (!FileExistsUtf8(configsPath)) {
        m_logger.Log(LL_WARNING) << "Configuration is not exists, remove instance";
        if (m_application && m_application->RemoveInstanceOnResume(this)) return;
        refusedRemoval = true;
    }
    if (!m_configs->Open(false, configsPath)) m_logger.Log(LL_ERROR) << "Can't read configurations";
    // InitStorage reopens the storage database and the logs that Pause closed.
    InitStorage(m_storagePath.empty() ? m_dataPath : m_storagePath);
    // The only instance cannot go; staying silent would leave it dead for good.
    if (refusedRemoval)
        m_logger.Log(LL_ERROR) << "The only player instance can't be removed; it resumes with new configurations";
    m_logger.Log(LL_INFO) << "RESUME PLAYER";
    if (m_sync) m_sync->Start(m_blockQueue);
    m_paused = false;
    if (m_audio) m_audio->Resume();
    LoadAuthorization(false);
    // The pause cancelled the server's command poll and any token request: both start again.
    if (m_serverCommands) m_serverCommands->Start();
    if (m_authIdentity.empty()) RequestAuthToken();
    if (!m_liveSocket) ConnectLiveSocket();
}

void CPlayerInstance::CancelRequests() {
    // Nothing of this session may run while paused or after the stop: a reply arriving then
    // would act on closed databases or, for a removed instance, on nobody's behalf.
    m_session.CancelAll();
    // The title flag is reset as well, so a title is requested right away after a resume.
    if (m_titleRequest) {
        m_titleRequest->Release();
        m_titleRequest = nullptr;
        m_titleRequested = false;
    }
}

void CPlayerInstance::Stop() {
    // A second call does nothing.
    if (m_stopped) return;
    m_stopped = true;
    StopTestPlay();
    if (m_sync) m_sync->Stop();
    if (m_liveSocket) {
        m_liveSocket->Release();
        m_liveSocket = nullptr;
    }
    // The engine object stays until destruction (the synchroniser keeps a pointer to it);
    // emptied and without output it plays nothing, and ticks end at the stopped flag.
    if (m_blockEngine) {
        m_blockEngine->Clear();
        m_blockEngine->SetOutput(nullptr);
    }
    if (m_audio) {
        m_audio->Pause();
        m_audio->CloseDevice();
        m_audio.reset();
    }
    if (m_tracker) {
        m_tracker->CancelUpload();
        m_tracker->Clear();  // its records' decoders hold references to this instance
    }
    CancelRequests();
    m_storageDb.reset();
    if (m_configs) m_configs->Close();
    m_logger.Log(LL_INFO) << "Player stopped " << static_cast<uint64_t>(CFileDecoder::LiveDecoderCount());
}

namespace {
// Two spellings of one folder ("a/b/", "a//b") compare equal.
std::string NormalFolder(const std::string& path) {
    // "a/b/" normalises with no file name and is cut to "a/b"; "a//b" becomes "a/b". A root such
    // as "/" stays as it is.
    std::filesystem::path p = std::filesystem::path(path).lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p.string();
}

// The file names this instance's logs take, in either run mode: "player_2026-12-13.log" etc.
bool IsOwnLogName(const std::string& name) {
    std::string rest = name;
    if (rest.compare(0, 6, "video_") == 0) rest.erase(0, 6);
    std::string date;
    if (rest.compare(0, 7, "player_") == 0)
        date = rest.substr(7);
    else if (rest.compare(0, 9, "playlist_") == 0)
        date = rest.substr(9);
    else
        return false;
    static const char kShape[] = "dddd-dd-dd.log";
    // The shape is 14 characters, the array minus its terminator. The digits are not checked as a
    // real date: "player_0000-99-99.log" passes, but "player_2026-1-13.log" fails on length.
    if (date.size() != sizeof(kShape) - 1) return false;
    for (size_t i = 0; i < date.size(); ++i) {
        const bool digit = date[i] >= '0' && date[i] <= '9';
        if (kShape[i] == 'd' ? !digit : date[i] != kShape[i]) return false;
    }
    return true;
}
}  // namespace

void CPlayerInstance::RemoveFiles() {
    m_logger.Log(LL_INFO) << "Remove player files";
    // The log files go too: they are closed first, so nothing writes to them again.
    CloseLogs();
    // A folder counts as in use when another instance's folder names the same place after
    // normalising.
    auto inUse = [this](const std::string& folder) {
        const std::string normal = NormalFolder(folder);
        for (const std::string& other : m_foldersInUse)
            if (NormalFolder(other) == normal) return true;
        return false;
    };
    auto removeFile = [this](const std::string& path) {
        if (FileExistsUtf8(path) && !DeleteFileUtf8(path)) m_logger.Log(LL_ERROR) << "Can't remove file " << path;
    };
    const std::string storage = m_storagePath.empty() ? m_dataPath : m_storagePath;
    const bool storageShared = inUse(storage);
    if (storageShared) {
        m_logger.Log(LL_WARNING) << "Storage " << storage << " is used by another player instance; its media stay";
    } else {
        // Only the files that the storage names, each by a name the service itself accepted:
        // whatever else lies in the folder belongs to someone else.
        const std::string media = JoinPath(storage, "media");
        std::vector<std::string> names;
        {
            CStorageDB db(&m_logger);
            // With no storage.db, the list stays empty and no named media are removed.
            if (FileExistsUtf8(JoinPath(storage, "storage.db")) && db.Open(JoinPath(storage, "storage.db")) &&
                !db.SelectAllMedia(names))
                m_logger.Log(LL_ERROR) << "Can't read the media list of " << storage;
        }
        for (const std::string& name : names) {
            if (!IsSafeMediaName(name)) {
                m_logger.Log(LL_WARNING) << "Media file name refused, not removed: " << name;
                continue;
            }
            removeFile(JoinPath(media, name));
            // Folders that the name made are left when they hold nothing else.
            for (size_t slash = name.rfind('/'); slash != std::string::npos && slash > 0;
                 slash = name.rfind('/', slash - 1)) {
                if (!RemoveEmptyDirectory(JoinPath(media, name.substr(0, slash)))) break;
            }
        }
        CPlaylistDownload::RemovePartialFiles(media);
        RemoveEmptyDirectory(media);
        removeFile(JoinPath(storage, "storage.db"));
    }
    removeFile(JoinPath(m_dataPath, "configs.db"));
    // The logs of the data path are handled too, unless it is the same folder as the storage; a
    // folder in use keeps its logs.
    std::vector<std::string> folders{storage};
    if (NormalFolder(m_dataPath) != NormalFolder(storage)) folders.push_back(m_dataPath);
    for (const std::string& folder : folders) {
        if (inUse(folder)) continue;
        const std::string logs = JoinPath(folder, "logs");
        std::vector<std::string> names;
        if (ListDirectory(logs, false, names))
            for (const std::string& name : names)
                if (IsOwnLogName(name)) removeFile(JoinPath(logs, name));
        RemoveEmptyDirectory(logs);
    }
    // Only an empty folder goes: the "default" instance's data path is the whole data folder.
    // A storage folder chosen elsewhere is the operator's and stays.
    if (!RemoveEmptyDirectory(m_dataPath)) m_logger.Log(LL_ERROR) << "Can't remove directory " << m_dataPath;
}

// ---- Settings, locations and preview for the control clients ---------------------------------

namespace {
// Inclusive bounds and the default value of one numeric audio setting.
struct IntRange {
    const char* name;
    int64_t low, high, fallback;
};
// Values outside these ranges cannot open any device: they are refused, not stored.
const IntRange kAudioRanges[] = {
    {"num_channels", 1, 8, 2},
    {"sample_rate", 8000, 192000, 44100},
    {"num_saples", 64, 65535, 4608},
    {"channels_mode", 0, 5, 0},
};

JSONValue AudioDefault(const std::string& name) {
    for (const IntRange& r : kAudioRanges)
        if (name == r.name) return JSONValue(static_cast<long long>(r.fallback));
    // A name without a range, such as "name", defaults to an empty text.
    return JSONValue("");
}
}  // namespace

std::string CPlayerInstance::GetServerUrl() {
    // Same rule as the constructor: a hostname saved under "account" overrides the one from
    // cfg.ini.
    std::string host = m_configs ? m_configs->GetValue("account", "hostname", JSONValue(m_hostname)).AsString()
                                 : m_hostname;
    return "https://" + host + m_baseUri;
}

void CPlayerInstance::ApplyServerUrl() { m_session.SetBaseURL(GetServerUrl()); }

void CPlayerInstance::SetLiveUrl(const std::string& url) {
    m_liveUrl = url;
    if (m_configs) m_configs->SetValue(JSONValue(url), "account", "live_url");
}

JSONValue CPlayerInstance::GetConfigs(const std::string& group) {
    JSONValue result = MakeJSONObject();
    if (group == "all") {
        // "all" gathers each group by calling itself once per group name.
        for (const char* name : {"audio_device", "storage", "account", "update", "connection"})
            result[name] = GetConfigs(name);
        return result;
    }
    if (!m_configs) return result;
    if (group == "audio_device") {
        result["name"] = m_configs->GetValue("audio_device", "name", JSONValue(""));
        for (const IntRange& r : kAudioRanges)
            result[r.name] = m_configs->GetValue("audio_device", r.name, AudioDefault(r.name));
        if (m_application) {
            result["names"] = m_application->GetAudioDeviceNames();
            result["drivers"] = m_application->GetAudioDrivers();
        }
        result["modes"] = CApplication::GetChannelModes();
    } else if (group == "storage") {
        result["path"] = m_configs->GetValue("storage", "path", JSONValue(""));
    } else if (group == "account") {
        // Neither the token nor anything derived from it leaves the service.
        std::string token = m_configs->GetValue("auth", "token", JSONValue("")).AsString();
        bool hasToken = !token.empty();
        WipeString(token);
        // The identity is shown only while a token is stored, and the password shows as a mask.
        result["login"] = hasToken ? m_configs->GetValue("auth", "identity", JSONValue("")).AsString() : std::string();
        result["password"] = hasToken ? "*****" : "";
        result["authorized"] = m_session.IsLoggedIn() || m_session.HasSignature();
    } else if (group == "update") {
        if (m_application) result = m_application->GetUpdateSettings();
    } else if (group == "connection") {
        result["hostname"] = m_configs->GetValue("connection", "hostname", JSONValue(m_hostname));
    }
    return result;
}

bool CPlayerInstance::SetAudioDeviceConfigs(JSONValue values) {
    JSONObject& given = values.GetObject();
    // Every given value is checked before anything is written, so one bad value leaves all
    // settings as they were.
    for (const IntRange& r : kAudioRanges) {
        if (!given.HasMember(r.name)) continue;
        const JSONValue& v = values.Get(r.name);
        int64_t n = v.AsInt64();
        if (!v.IsNumber() || n < r.low || n > r.high) {
            m_logger.Log(LL_ERROR) << "Audio device setting " << r.name << " out of range: " << SerializeJSON(v);
            return false;
        }
    }
    if (given.HasMember("name") && !values["name"].IsString()) {
        m_logger.Log(LL_ERROR) << "Audio device name is not a text";
        return false;
    }
    // Keep what is in force, so a device that does not open can be given back.
    JSONValue previous = MakeJSONObject();
    // Only the given keys are written, each after its value in force has been kept in previous.
    for (const char* name : {"name", "num_channels", "sample_rate", "num_saples", "channels_mode"}) {
        if (!given.HasMember(name)) continue;
        previous[name] = m_configs->GetValue("audio_device", name, AudioDefault(name));
        m_configs->SetValue(values[name], "audio_device", name);
    }
    if (SetupAudioDevice()) return true;
    m_logger.Log(LL_ERROR) << "Audio device can't be set up with the new settings; previous settings restored";
    // The kept values are written back and the device is opened again with them.
    for (auto& member : previous.GetObject()) m_configs->SetValue(member.second, "audio_device", member.first);
    SetupAudioDevice();
    return false;
}

bool CPlayerInstance::SetAccountConfigs(JSONValue values) {
    std::string identity = values["identity"].AsString();
    std::string token = values["token"].AsString();
    // Both are checked before anything is stored, so a refusal leaves the account in force
    // unchanged.
    if (identity.empty() || !IsValidAuthToken(token)) {
        // Storing this would report a login that signs nothing, or sign every request wrongly.
        m_logger.Log(LL_ERROR) << "Set account config refused: " << (identity.empty() ? "no identity" : "invalid token");
        WipeString(token);
        return false;
    }
    m_logger.Log(LL_INFO) << "Set account config";
    if (!StoreAuth(identity, token)) {
        // Nothing was stored: the account in force stays, and the client hears of a failed write.
        WipeString(token);
        return false;
    }
    SetAuthHeader(identity, token);
    WipeString(token);
    if (m_pushes) m_pushes->PushLoginResult(m_id, "OK", "");
    m_journal.Add("SET_LOGIN_SUCCESS", "");
    // The new account's server clock and time zone are wanted before anything is synchronised.
    if (m_sync) m_sync->RequestTimeNow();
    return true;
}

bool CPlayerInstance::SetConfigs(const std::string& group, const JSONValue& valuesIn) {
    JSONValue values = valuesIn;
    if (!values.IsObject() || !m_configs) return false;
    // Groups other than those handled below are refused; "connection" is accepted with no effect.
    if (group == "audio_device") return SetAudioDeviceConfigs(values);
    if (group == "storage") {
        if (!values.GetObject().HasMember("path") || !values["path"].IsString()) return false;
        std::string path = values["path"].AsString();
        // An empty or relative path would put the media and storage.db into the service's
        // working folder.
        if (!IsAbsolutePath(path)) {
            m_logger.Log(LL_ERROR) << "Refusing storage path \"" << path << "\": not an absolute path";
            return false;
        }
        // The path is saved only after the new storage opened, so a failed switch keeps the old
        // one in configs.db.
        if (!InitStorage(path)) return false;
        m_configs->SetValue(JSONValue(path), "storage", "path");
        return true;
    }
    if (group == "account") return SetAccountConfigs(values);
    if (group == "update") {
        if (m_application) m_application->SetUpdateSettings(values);
        return true;
    }
    return group == "connection";
}

bool CPlayerInstance::TestPlay(const std::string& fileName, bool play, int volume, int type, int64_t time) {
    if (!play) {
        StopTestPlay();
        return true;
    }
    // Any running preview stops first, so at most one preview plays at a time.
    StopTestPlay();
    // The time picks the hour's background volume; one outside any schedule's range is refused
    // (its milliseconds would not even fit in 64 bits).
    if (type == 0 && time != 0 && !IsPlausibleServerTime(time)) {
        m_logger.Log(LL_ERROR) << "Test play refused: time out of range: " << time;
        return false;
    }
    if (!m_audio || !m_storageDb) return false;
    // The name comes from a client and becomes a path below the media folder.
    if (!IsSafeMediaName(fileName)) {
        m_logger.Log(LL_ERROR) << "Test play refused: unusable file name";
        return false;
    }
    CMediaItem item;
    if (!m_storageDb->SelectMedia(fileName, item)) {
        m_logger.Log(LL_WARNING) << "Test play: no media record for " << fileName;
        return false;
    }
    CFileDecoder* decoder = new CFileDecoder(this);
    decoder->SetEventHandler(m_waker);
    std::string path = JoinPath(JoinPath(m_storagePath, "media"), fileName);
    // The storage record supplies the key for opening the file and the duration reported to
    // clients.
    if (!decoder->Open(kStereoChannelMask, EPcmFormat::S16, m_audio->GetFrequency(), 0, path, item.key)) {
        decoder->Release();
        return false;
    }
    m_testDecoder = decoder;
    m_testDuration = item.duration;
    m_testStartOffset = 0;
    m_lastTestPush = GetMonotonicMs();
    if (volume < 0) volume = 0;
    if (volume > 100) volume = 100;
    // A background item previews at the volume the schedule gives its hour.
    if (type == 0 && time != 0) volume = GetBackgroundVolume(time * 1000);
    // Slot 2 is the same one that StopTestPlay ends.
    m_audio->Play(2, decoder, 0, static_cast<float>(volume) / 100.0f);
    return true;
}

void CPlayerInstance::StopTestPlay() {
    if (!m_testDecoder) return;
    if (m_pushes) m_pushes->PushTestPlaybackStop(m_id);
    // Stamped with the current time, the mixer ends the entry at its next buffer.
    if (m_audio) m_audio->StopAfter(2, m_testDecoder, 0);
    m_testDecoder->Stop();
    m_testDecoder->Release();
    m_testDecoder = nullptr;
}

void CPlayerInstance::TickTestPlay(uint64_t now) {
    if (!m_testDecoder) return;
    // A finished preview is announced and released here; the next call returns at the top.
    if (m_testDecoder->IsFinished()) {
        if (m_pushes) m_pushes->PushTestPlaybackStop(m_id);
        m_testDecoder->Release();
        m_testDecoder = nullptr;
        return;
    }
    // Position pushes are throttled to one per kTestPositionIntervalMs.
    if (now - m_lastTestPush <= kTestPositionIntervalMs) return;
    m_lastTestPush = now;
    int64_t position = m_testDecoder->GetPlayPositionMs() + m_testStartOffset;
    if (m_pushes) m_pushes->PushTestPlayback(m_id, position, m_testDuration);
}

void CPlayerInstance::OpenVideo() {
    // A second call keeps the window that already exists.
    if (m_videoWindow) return;
    CVideoManager* manager = m_application ? m_application->GetVideoManager() : nullptr;
    if (!manager) {
        // Only the video process has windows; the service asks it through START_VIDEO.
        m_logger.Log(LL_WARNING) << "Video window is not available in this process";
        return;
    }
    m_videoWindow = std::make_unique<CVideoWindow>(this, manager);
    m_videoWindow->StartRenderThread();
    m_state["video_stopped"] = "false";
}

void CPlayerInstance::CloseVideoWindow() { m_videoWindow.reset(); }

void CPlayerInstance::LoadVideoSettings(int& displayIndex, bool& fullscreen) {
    if (!m_configs) return;
    // The incoming values serve as defaults when nothing is stored.
    displayIndex = m_configs->GetValue("video", "display_index", JSONValue(displayIndex)).AsInt();
    fullscreen = m_configs->GetValue("video", "fullscreen", JSONValue(fullscreen)).AsBool();
}

void CPlayerInstance::SaveVideoSettings(int displayIndex, bool fullscreen) {
    bool ok = m_configs && m_configs->SetValue(JSONValue(displayIndex), "video", "display_index") &&
              m_configs->SetValue(JSONValue(fullscreen), "video", "fullscreen");
    if (!ok) m_logger.Log(LL_WARNING) << "Can't save video window settings";
}

int64_t CPlayerInstance::GetTimeOffset() { return m_timezoneOffsetSec; }

bool CPlayerInstance::BuildPlaylist(std::string& text, int64_t& position) {
    if (!m_blockEngine) return false;
    // A session position packs the view stamp; 0 and -1 (a fresh or refreshed session) mean none.
    constexpr int bits = CBlockEngine::kStampBits;
    constexpr uint64_t mask = CBlockEngine::kStampMask;
    CBlockEngine::ViewStamp stamp;
    // The position is the packed stamp plus 1, so 0 and -1 stay free to mean no stamp. Each field
    // is masked to kStampBits. Example: generation 0, started 0 and finished 0 come back as
    // position 1, which is still told apart from a fresh session.
    if (position > 0) {
        uint64_t packed = static_cast<uint64_t>(position - 1);
        stamp.valid = true;
        stamp.generation = static_cast<uint32_t>((packed >> (2 * bits)) & mask);
        stamp.started = static_cast<uint32_t>((packed >> bits) & mask);
        stamp.finished = static_cast<uint32_t>(packed & mask);
    }
    if (!m_blockEngine->BuildPlaylist(text, &stamp)) return false;
    uint64_t packed = (static_cast<uint64_t>(stamp.generation & mask) << (2 * bits)) |
                      (static_cast<uint64_t>(stamp.started & mask) << bits) | (stamp.finished & mask);
    position = static_cast<int64_t>(packed) + 1;
    return true;
}

JSONValue CPlayerInstance::GetPlaybackInfo() {
    JSONValue list = MakeJSONArray();
    if (!m_tracker) return list;
    // Only records that were heard are shown: one that ended before its audio began (a block
    // replaced, a file that failed to open) never played for the operator.
    std::vector<const PlaybackRecord*> heard;
    bool timedPlaying = false;
    // A record counts only once it has sounded. An untimed item (type 0) is dropped from the
    // report while any timed item plays.
    for (const PlaybackRecord* r : m_tracker->GetRecords()) {
        if (!r->sounded) continue;
        heard.push_back(r);
        if (r->playing && r->item.type != 0) timedPlaying = true;
    }
    // While a jingle or an advertisement sounds, the background under it is paused: only the
    // timed items are reported.
    for (const PlaybackRecord* r : heard) {
        if (timedPlaying && r->item.type == 0) continue;
        JSONValue full = r->ToJson();
        JSONValue item = MakeJSONObject();
        // The start times and the zone offset are the view's business, not the client's.
        for (const auto& member : full.GetObject())
            if (member.first != "st" && member.first != "sst" && member.first != "O") item[member.first] = member.second;
        list.GetArray().PushBack(item);
    }
    return list;
}

bool CPlayerInstance::GetJournalRecords(uint64_t& position, JSONValue& records) {
    // Records go out as "time:event:detail". The position moves to the journal's end even when
    // nothing new was read.
    uint32_t pos = static_cast<uint32_t>(position);
    JournalRecord r;
    bool any = false;
    while (m_journal.GetNext(pos, r)) {
        records.GetArray().PushBack(JSONValue(std::to_string(r.time) + ":" + r.eventName + ":" + r.detail));
        any = true;
    }
    position = pos;
    return any;
}

uint64_t CPlayerInstance::GetJournalSequence() {
    // Counts from the start to the journal's end and returns the position after the last record.
    uint32_t pos = 0;
    JournalRecord r;
    while (m_journal.GetNext(pos, r)) {
    }
    return pos;
}

// A pending status wins over the pushed one, so a query sees the newest status before its delay
// has passed.
std::string CPlayerInstance::GetAuthStatusText() { return m_pendingStatusSet ? m_pendingStatus : m_lastPushedStatus; }

int64_t CPlayerInstance::GetFinishTimestamp() { return m_sync ? m_sync->GetFinishTimestamp() : 0; }

std::string CPlayerInstance::GetAccountIdentity() {
    // The token identity is preferred; the login name is given only while the session has a login
    // identity.
    if (!m_authIdentity.empty()) return m_authIdentity;
    return m_session.HasLoginIdentity() ? m_login : std::string();
}

int CPlayerInstance::GetVideoDisplayIndex() {
    return m_configs ? m_configs->GetValue("video", "display_index", JSONValue(0)).AsInt() : 0;
}

bool CPlayerInstance::GetVideoFullscreen() {
    return m_configs ? m_configs->GetValue("video", "fullscreen", JSONValue(false)).AsBool() : false;
}

void CPlayerInstance::SetVideoDisplayIndex(int index) {
    if (m_configs) m_configs->SetValue(JSONValue(index), "video", "display_index");
}

void CPlayerInstance::SetVideoFullscreen(bool fullscreen) {
    if (m_configs) m_configs->SetValue(JSONValue(fullscreen), "video", "fullscreen");
}
