#include "app/CApplication.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "CControlServer.h"
#include "account/RequestHeaders.h"
#include "db/CConfigsDB.h"
#include "decode/CFileDecoder.h"
#include "http/CHttpDriver.h"
#include "http/CHttpSession.h"
#include "instance/CPlayerInstance.h"
#include "platform/event/CClockChangeEvent.h"
#include "platform/fs/PlatformPaths.h"
#include "platform/net/PlatformSocket.h"
#include "platform/process/PlatformProcess.h"
#include "platform/system/PlatformMachine.h"
#include "platform/system/PlatformTime.h"
#include "platform/system/PlatformVersion.h"
#include "playback/CInstanceVideo.h"
#include "sound/AudioSystem.h"
#include "time/Clock.h"
#include "video/CVideoManager.h"

CApplication* g_pApplication = nullptr;

namespace {
const char* const kCompany = "Tarnholt";
const char* const kAppName = "Merrowdeck";
const char* const kSeparator = "\n\t--------------------------------\n";
// Completed at run time with the machine id; the updater builds the same key.
const char* const kCredentialKeyPrefix = "q7Vt-Ler93!bKz0Wu";
const uint32_t kInitialRetry = 2000;
const uint32_t kMaxRetry = 60000;
}  // namespace

namespace {
// The loop's timers run by the clock every part reads ("now" of the instances' steps), which
// tests may replace to move the service through time.
uint64_t ProcessMonotonicMs() { return static_cast<uint64_t>(MonotonicMs()); }
}  // namespace

CApplication::CApplication(bool videoFlag)
    : m_videoFlag(videoFlag),
      m_httpDriver(new CHttpDriver(m_loop)),
      m_listenTimer(m_loop, [this] { CheckListening(); }),
      m_clock(GetMonotonicMs) {
    m_loop.SetClock(&ProcessMonotonicMs);
    if (m_videoFlag) m_videoManager = std::make_unique<CVideoManager>();
    m_credentialKey = std::string(kCredentialKeyPrefix) + GetMachineId();
    std::string logDir = JoinPath(JoinPath(GetCommonAppDataPath(), kCompany), kAppName);
    std::string pattern = JoinPath(logDir, m_videoFlag ? "logs/main_video_%Y-%m-%d.log" : "logs/main_%Y-%m-%d.log");
    if (m_logFile.Open(pattern, 30)) m_logFileAttached = m_logger.AddRecorder(&m_logFile);
}

CApplication::~CApplication() {
    for (CPlayerInstance* inst : m_instances) inst->SetPushes(nullptr);
    // The windows go with the manager, before the instances they show.
    for (CPlayerInstance* inst : m_instances) inst->GetVideo().CloseWindow();
    m_videoManager.reset();
    m_controlServer.reset();
    m_mainConfigs.reset();
    if (m_wsaStarted) WsaCleanup();
    if (m_logFileAttached) m_logger.RemoveRecorder(&m_logFile);
    // The instances were stopped by Stop; they are destroyed here.
    ReleaseInstances();
    m_logFile.Close();
}

void CApplication::ReleaseInstances() {
    for (CPlayerInstance* inst : m_instances) delete inst;
    m_instances.clear();
}

uint64_t CApplication::Now() const { return m_clock(); }

bool CApplication::Start(bool serviceFlag) {
    srand(static_cast<unsigned>(time(nullptr)));
    bool iniRead = m_ini.Load(m_configPath.empty() ? GetModuleDirectory() + "cfg.ini" : m_configPath);
    for (int line : m_ini.GetDiscardedLines())
        m_logger.Log(LL_WARNING) << "cfg.ini: line " << line << " is too long and was ignored";
    m_logger.SetLevel(m_ini.GetString("CFG", "log_level", "INFO"));
    m_serviceFlag = serviceFlag;

    std::string company = m_ini.GetString("CFG", "company", kCompany);
    std::string appName = m_ini.GetString("CFG", "appname", kAppName);
    m_dataDirectory = JoinPath(JoinPath(GetCommonAppDataPath(), company), appName);
    CreateDirectoryTree(m_dataDirectory);

    m_logger.Log(LL_INFO) << "Starting of Merrowdeck (ver " << GetFileVersionString() << ") service...";
    if (!iniRead) {
        m_logger.Log(LL_FATAL) << "Can't read ini-file of configurations";
        return false;
    }

    m_listenAddress = m_ini.GetString("CFG", "listen", m_listenAddress);
    m_listenPort = m_ini.GetInt(m_listenPort, "CFG", "port");

    m_mainConfigs.reset(new CConfigsDB(&m_logger));
    if (!m_mainConfigs->Open(false, JoinPath(m_dataDirectory, "main_cfg.db"))) {
        m_logger.Log(LL_FATAL) << "Can't read configurations";
        return false;
    }
    m_timeCorrection = m_mainConfigs->GetValue("time", "correction", JSONValue(0)).AsInt64();
    SetServerTimeOffsetMs(m_timeCorrection);

    // Before any media file or stream is opened: hostile headers cannot make it allocate gigabytes.
    CFileDecoder::LimitLibraryAllocations();
    // SDL picks the driver itself when the requested one does not exist here (it honours
    // SDL_AUDIODRIVER); a failure is logged and playback set-up retried by the instances.
    InitAudio(&m_logger, "SDL XAudio2");

    if (WsaStartup() != 0) {
        printf("WSA startup failed: %s\n", "unknown");
        m_logger.Log(LL_FATAL) << "Can't start windows socket";
        return false;
    }
    m_wsaStarted = true;
    // 1000 control clients, the HTTP sockets and the open media and database files.
    uint64_t fileLimit = RaiseOpenFileLimit(4096);
    if (fileLimit < 4096) m_logger.Log(LL_WARNING) << "Open file limit is only " << fileLimit;

    try {
        m_controlServer.reset(new CControlServer(m_loop, this, &m_logger));
        m_controlServer->SetHttpDriver(m_httpDriver.get());
    } catch (...) {
        m_logger.Log(LL_FATAL) << "Can't create instance of control server";
        return false;
    }
    // A failed listen is retried by a timer; counting it as the last attempt makes the
    // first retry come one interval later.
    if (!m_controlServer->Start(m_listenAddress, m_listenPort)) {
        m_lastListenAttempt = Now();
        ScheduleListenRetry();
    }

    LoadInstanceList();
    m_clockChange = std::make_unique<CClockChangeEvent>(m_loop, [this] { OnSystemClockChanged(); });

    m_logger.Log(LL_INFO) << kSeparator << "\t\tMerrowdeck service started.";
    return true;
}

void CApplication::ScheduleListenRetry() {
    if (m_stopping) return;
    uint64_t due = m_lastListenAttempt + m_listenRetryInterval + 1;
    uint64_t now = Now();
    m_listenTimer.Schedule(due > now ? static_cast<int64_t>(due - now) : 0);
}

void CApplication::CheckListening() {
    // While a video process runs the server stays shut; Resume listens again after it.
    if (!m_controlServer || m_controlServer->IsListening() || m_videoProcess.IsOpen() || m_stopping) return;
    uint64_t now = Now();
    if (now - m_lastListenAttempt > m_listenRetryInterval) {
        m_lastListenAttempt = now;
        if (m_controlServer->Restart()) {
            m_listenRetryInterval = kInitialRetry;
            return;
        }
        m_listenRetryInterval = m_listenRetryInterval * 2 > kMaxRetry ? kMaxRetry : m_listenRetryInterval * 2;
    }
    ScheduleListenRetry();
}

void CApplication::OnControlServerStopped() { ScheduleListenRetry(); }

void CApplication::OnPlaybackChanged() {
    // The updater hears of a change of playback the instances just made.
    if (m_controlServer && m_controlServer->IsListening()) m_controlServer->CheckPlaybackChange();
}

void CApplication::OnVideoContent() {
    if (!m_videoManager || m_videoManager->IsInitialised()) return;
    m_videoManager->Init(&m_logger);
    PumpVideo();
}

void CApplication::PumpVideo() {
    if (!m_videoManager || !m_videoManager->IsInitialised()) return;
    m_videoManager->PumpEvents();
    for (CPlayerInstance* inst : m_instances) inst->CheckVideoWindow();
    m_videoPumpTimer.Schedule(kVideoEventsMs);
}

void CApplication::WatchVideoProcess() {
    const int fd = m_videoProcess.GetWaitDescriptor();
    if (fd < 0) {
        m_videoExit.reset();
    } else if (!m_videoExit || m_videoExit->GetFd() != fd) {
        // Its descriptor turns readable when the process ends.
        m_videoExit = std::make_unique<CSocketEvent>(
            m_loop, [this](unsigned) { CheckVideoProcess(); }, fd);
        m_videoExit->ScheduleRead();
    }
}

void CApplication::Run() { m_loop.Run(); }

bool CApplication::RunOnce(int64_t maxWaitMs) { return m_loop.RunOnce(maxWaitMs); }

void CApplication::Pause() {
    m_logger.Log(LL_INFO) << "PAUSE APPLICATION";
    for (CPlayerInstance* inst : m_instances) inst->Pause();
}

void CApplication::Resume() {
    if (m_videoProcess.IsOpen()) return;
    // An instance may remove (and so destroy) itself while resuming: walk a snapshot, in
    // which that entry is not visited again.
    std::vector<CPlayerInstance*> snapshot = m_instances;
    for (CPlayerInstance* inst : snapshot) inst->Resume();
    // The server is closed only while a video process runs; one that still listens keeps its clients.
    if (m_controlServer && !m_controlServer->IsListening() && !m_controlServer->Restart()) ScheduleListenRetry();
}

void CApplication::Stop() {
    m_stopping = true;
    m_listenTimer.Cancel();
    m_videoAnnounceTimer.Cancel();
    m_videoPumpTimer.Cancel();
    m_clockChange.reset();
    for (CPlayerInstance* inst : m_instances) inst->Stop();
    if (m_videoProcess.IsOpen()) {
        m_logger.Log(LL_WARNING) << "Terminate video player";
        m_videoProcess.Terminate();
        m_videoExit.reset();
        m_videoProcess.Close();
    }
    if (m_controlServer) m_controlServer->Shutdown();
    // Each instance's Stop has joined the threads of its decoders.
    m_logger.Log(LL_INFO) << "Application stopped " << static_cast<uint64_t>(CFileDecoder::LiveDecoderCount());
}

JSONValue CApplication::GetAudioDeviceNames() const {
    JSONValue list = MakeJSONArray();
    std::vector<std::string> names;
    ListAudioDevices(names);
    for (const auto& n : names) list.GetArray().PushBack(JSONValue(n));
    return list;
}

JSONValue CApplication::GetAudioDrivers() const {
    JSONValue list = MakeJSONArray();
    std::vector<std::string> names;
    ListAudioDrivers(names);
    for (const auto& n : names) list.GetArray().PushBack(JSONValue(n));
    return list;
}

void CApplication::OnSystemClockChanged() {
    // First of all, before anything reads the server's time: the correction takes the step the
    // other way, so the blocks, the hand-over of days and the view see no jump. The instances'
    // time checks then confirm the clock with the server, or correct it.
    const int64_t before = GetServerTimeOffsetMs();
    if (TakeSystemClockStep() != 0) {
        const int64_t after = GetServerTimeOffsetMs();
        m_logger.Log(LL_INFO) << "Update time correction, old: " << before << ", new: " << after
                              << ", diff: " << (after - before);
        // The stored correction goes with the system clock too, or a restart would bring the jump.
        SaveTimeCorrection(after);
    }
    for (CPlayerInstance* inst : m_instances) inst->OnSystemClockChanged();
}

void CApplication::SaveTimeCorrection(int64_t correctionMs) {
    m_logger.Log(LL_INFO) << "Save time correction: " << correctionMs;
    m_timeCorrection = correctionMs;
    if (m_mainConfigs) m_mainConfigs->SetValue(JSONValue(static_cast<long long>(correctionMs)), "time", "correction");
}

CPlayerInstance* CApplication::NewInstance(const std::string& id, const std::string& dataPath) {
    CPlayerInstance* instance = new CPlayerInstance(id, this, m_serviceFlag, dataPath, m_ini);
    instance->SetPushes(m_controlServer.get());
    return instance;
}

void CApplication::LoadInstanceList() {
    std::string stored = m_mainConfigs->GetValue("instance", "instances", JSONValue("")).AsString();
    if (!stored.empty()) {
        JSONValue list = ParseJSON(stored);
        const JSONValue& items = list.Get("items");
        if (items.IsArray()) {
            // The stored list may have been edited by hand: take only usable, distinct entries.
            for (size_t i = 0; i < items.GetArray().Size(); ++i) {
                const JSONValue& item = items.Get(std::to_string(i));
                const JSONValue& id = item.Get("id");
                const JSONValue& path = item.Get("data_path");
                if (!id.IsString() || id.GetStringRef().empty() || !path.IsString() || path.GetStringRef().empty()) {
                    m_logger.Log(LL_ERROR)
                        << "Stored instance " << static_cast<uint64_t>(i) << " has no id or data path; skipped";
                    continue;
                }
                if (FindInstance(id.GetStringRef())) {
                    m_logger.Log(LL_ERROR) << "Stored instance id " << id.GetStringRef() << " is repeated; skipped";
                    continue;
                }
                if (m_instances.size() >= kMaxInstances) {
                    m_logger.Log(LL_ERROR)
                        << "Stored instance " << id.GetStringRef() << " is past the maximum of 10; skipped";
                    continue;
                }
                m_instances.push_back(NewInstance(id.GetStringRef(), path.GetStringRef()));
            }
        }
    }
    if (m_instances.empty()) {
        CConfigsDB old(&m_logger);
        std::string login;
        JSONValue autoInstall(true), installTime("04:00");
        if (old.Open(false, JoinPath(m_dataDirectory, "configs.db"))) {
            login = old.GetValue("account", "login", JSONValue("")).AsString();
            autoInstall = old.GetValue("update", "auto_install", JSONValue(true));
            installTime = old.GetValue("update", "install_time", JSONValue("04:00"));
            old.Close();
        }
        if (!login.empty()) {
            JSONValue settings = MakeJSONObject();
            settings["auto_install"] = autoInstall;
            settings["install_time"] = installTime;
            SetUpdateSettings(settings);
            m_instances.push_back(NewInstance("default", m_dataDirectory));
            m_currentInstanceId = "default";
            m_mainConfigs->SetValue(JSONValue("default"), "instance", "current");
        } else {
            CreateInstance();
        }
        StoreInstanceList();
        return;
    }
    std::string current = m_mainConfigs->GetValue("instance", "current", JSONValue("")).AsString();
    m_currentInstanceId = FindInstance(current) ? current : m_instances.front()->GetId();
}

JSONValue CApplication::GetInstancesJson(const CPlayerInstance* marked) const {
    JSONValue list = MakeJSONArray();
    for (CPlayerInstance* inst : m_instances) {
        JSONValue item = MakeJSONObject();
        item["id"] = inst->GetId();
        item["name"] = inst->GetDisplayName();
        item["data_path"] = inst->GetDataPath();
        if (inst == marked) item["is_current"] = true;
        list.GetArray().PushBack(item);
    }
    return list;
}

bool CApplication::StoreInstanceList() {
    JSONValue stored = MakeJSONObject();
    stored["items"] = GetInstancesJson(nullptr);
    return m_mainConfigs && m_mainConfigs->SetValue(JSONValue(SerializeJSON(stored)), "instance", "instances");
}

CPlayerInstance* CApplication::FindInstance(const std::string& id) const {
    for (CPlayerInstance* inst : m_instances)
        if (inst->GetId() == id) return inst;
    return nullptr;
}

bool CApplication::CreateInstance() {
    if (m_instances.size() >= kMaxInstances) return false;
    size_t n = m_instances.size() + 1;
    while (FindInstance(std::to_string(n))) ++n;
    std::string id = std::to_string(n);
    m_instances.push_back(NewInstance(id, JoinPath(m_dataDirectory, id)));
    // One the stored list does not name would be gone after a restart, its folder left behind.
    // (The first one, made at start, stays whatever happens: the service needs one.)
    if (!StoreInstanceList() && m_instances.size() > 1) {
        m_logger.Log(LL_ERROR) << "Can't store the instance list; instance " << id << " not created";
        CPlayerInstance* inst = m_instances.back();
        m_instances.pop_back();
        DiscardInstance(inst);
        return false;
    }
    if (!SetCurrentInstance(id)) MakeCurrent(id);
    return true;
}

CPlayerInstance* CApplication::SetCurrentInstance(const std::string& id) {
    CPlayerInstance* inst = FindInstance(id);
    if (!inst) return nullptr;
    // The choice is what a restart comes back to: one that cannot be stored is not made.
    if (m_mainConfigs && !m_mainConfigs->SetValue(JSONValue(id), "instance", "current")) {
        m_logger.Log(LL_ERROR) << "Can't store the current instance " << id;
        return nullptr;
    }
    MakeCurrent(id);
    return inst;
}

void CApplication::MakeCurrent(const std::string& id) {
    m_currentInstanceId = id;
    if (m_controlServer) m_controlServer->PushCurrentInstance(id);
}

void CApplication::DiscardInstance(CPlayerInstance* inst) {
    inst->Stop();
    // What another instance keeps in the same folders is not this one's to delete.
    std::vector<std::string> foldersInUse;
    for (CPlayerInstance* other : m_instances) {
        if (other == inst) continue;
        foldersInUse.push_back(other->GetDataPath());
        if (!other->GetStoragePath().empty()) foldersInUse.push_back(other->GetStoragePath());
    }
    // Its own logs go with it: what the removal meets is told in the main log.
    inst->SetRemoveFiles(true, std::move(foldersInUse), &m_logger);
    delete inst;
}

CPlayerInstance* CApplication::RemoveInstance(const std::string& instanceId) {
    // A copy: the caller's text may belong to the instance that is released below.
    const std::string id = instanceId;
    if (m_instances.size() < 2) return nullptr;
    size_t pos = 0;
    while (pos < m_instances.size() && m_instances[pos]->GetId() != id) ++pos;
    if (pos == m_instances.size()) return nullptr;
    CPlayerInstance* inst = m_instances[pos];
    m_instances.erase(m_instances.begin() + static_cast<long>(pos));
    // The list without it is stored first: one that a restart would bring back is not removed.
    if (!StoreInstanceList()) {
        m_instances.insert(m_instances.begin() + static_cast<long>(pos), inst);
        m_logger.Log(LL_ERROR) << "Can't store the instance list; instance " << id << " not removed";
        return nullptr;
    }
    DiscardInstance(inst);
    CPlayerInstance* next = m_instances[pos == 0 ? 0 : pos - 1];
    if (!SetCurrentInstance(next->GetId())) MakeCurrent(next->GetId());
    // Whoever removed it, clients left bound to a gone instance would act on nothing.
    if (m_controlServer) m_controlServer->MoveInstanceClients(id, next->GetId());
    return next;
}

bool CApplication::RemoveInstanceOnResume(CPlayerInstance* instance) {
    return RemoveInstance(instance->GetId()) != nullptr;
}

bool CApplication::IsPlaying() const {
    for (CPlayerInstance* inst : m_instances)
        if (inst->IsPlaying()) return true;
    return false;
}

void CApplication::ReportUpdateStatus(const std::string& status, const std::string& detail) {
    const char* event = nullptr;
    if (status == "AVAILABLE")
        event = "UPDATE_AVAILABLE";
    else if (status == "STARTED")
        event = "UPDATE_STARTED";
    else if (status == "SUCCESS")
        event = "UPDATE_SUCCESS";
    else if (status == "ERROR" || status == "FAILED")
        event = "UPDATE_ERROR";
    if (!event) return;
    for (CPlayerInstance* inst : m_instances) inst->GetJournal().Add(event, detail);
}

bool CApplication::SetUpdateSettings(const JSONValue& settings) {
    JSONValue s = settings;
    if (!s.IsObject() || !m_mainConfigs) return false;
    std::vector<std::pair<std::string, JSONValue>> values;
    for (const char* name : {"auto_install", "install_time"})
        if (s.GetObject().HasMember(name)) values.emplace_back(name, s[name]);
    if (values.empty() || m_mainConfigs->SetValues("update", values)) return true;
    m_logger.Log(LL_ERROR) << "Update settings not stored";
    return false;
}

JSONValue CApplication::GetUpdateSettings() {
    JSONValue result = MakeJSONObject();
    result["auto_install"] =
        m_mainConfigs ? m_mainConfigs->GetValue("update", "auto_install", JSONValue(true)) : JSONValue(true);
    result["install_time"] =
        m_mainConfigs ? m_mainConfigs->GetValue("update", "install_time", JSONValue("04:00")) : JSONValue("04:00");
    return result;
}

bool CApplication::OpenVideoProcess(int pid) {
    if (m_videoProcess.IsOpen()) return false;
    if (pid == 0) {
        m_logger.Log(LL_INFO) << "Starting video process...";
        Pause();
        m_videoAnnounced = true;
        m_videoAnnouncedAt = Now();
        m_videoAnnounceTimer.Schedule(kVideoAnnounceTimeoutMs + 1);
        return true;
    }
    std::string program = m_videoProgramPath.empty() ? GetModulePath() : m_videoProgramPath;
    int error = 0;
    if (!m_videoProcess.Open(pid, program, "video", &error)) {
        m_logger.Log(LL_ERROR) << "Can't open video process, ID: " << static_cast<int32_t>(pid);
        // Only a pause that an announcement made is undone; a stray id changes nothing.
        if (m_videoAnnounced) {
            m_videoAnnounced = false;
            Resume();
        }
        return false;
    }
    if (!m_videoAnnounced) Pause();
    m_videoAnnounced = false;
    m_videoAnnounceTimer.Cancel();
    m_logger.Log(LL_INFO) << "Video process started, ID: " << static_cast<int32_t>(pid);
    // While it runs the control server stays shut (the video process owns the screen's sound
    // and the clients would only see a paused player).
    if (m_controlServer && m_controlServer->IsListening()) m_controlServer->Shutdown();
    WatchVideoProcess();
    return true;
}

void CApplication::CheckVideoAnnouncement() {
    if (!m_videoAnnounced) return;
    const uint64_t now = Now();
    if (now - m_videoAnnouncedAt <= kVideoAnnounceTimeoutMs) {
        m_videoAnnounceTimer.Schedule(static_cast<int64_t>(m_videoAnnouncedAt + kVideoAnnounceTimeoutMs + 1 - now));
        return;
    }
    // The announced process never named itself: playback must not stay paused for good.
    m_logger.Log(LL_WARNING) << "Video process was announced but not started; resuming";
    m_videoAnnounced = false;
    Resume();
}

bool CApplication::CheckVideoProcess() {
    if (!m_videoProcess.IsOpen()) return false;
    if (!m_videoProcess.WaitForExit(0)) return true;
    // A process that is not our child has no readable exit code: none is made up for it.
    int code = m_videoProcess.GetExitCode();
    if (code < 0)
        m_logger.Log(LL_INFO) << "Video process is finished";
    else
        m_logger.Log(LL_INFO) << "Video process is finished, code: " << static_cast<int32_t>(code);
    // Out of the loop before the descriptor closes: its number may be reused at once.
    m_videoExit.reset();
    m_videoProcess.Close();
    Resume();
    return false;
}

std::string CApplication::GetVersionText() { return GetFileVersionString(); }

JSONValue CApplication::GetInstanceListJson(const std::string& markedId) {
    return GetInstancesJson(FindInstance(markedId));
}

std::string CApplication::GetCurrentInstanceId() { return m_currentInstanceId; }

IControlInstance* CApplication::GetControlInstance(const std::string& id) { return FindInstance(id); }

int CApplication::DeleteInstance(const std::string& id, std::string& replacementId) {
    if (!FindInstance(id)) return 0;
    CPlayerInstance* next = RemoveInstance(id);
    if (!next) return -1;
    replacementId = next->GetId();
    return 1;
}

std::string CApplication::GetHardwareHash() { return ::GetHardwareHash(); }
