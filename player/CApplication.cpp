/*
 * Runs the service core. The constructor attaches a rotating log file under the common application
 * data folder. Start then reads cfg.ini, opens main_cfg.db, starts the socket layer and the
 * control server, and makes sure at least one player instance exists. Tick is then called
 * repeatedly: it polls the control server, retries a failed listen at growing intervals and ticks
 * every instance. Pause, Resume and Stop pass to each instance and to the control server. The
 * destructor drops the control server and configs before cleaning up the socket layer, and drops
 * the instance references near the end.
 */
#include "CApplication.h"

#include "CConfigsDB.h"
#include "CControlServer.h"
#include "CPlayerInstance.h"
#include "PlatformPaths.h"
#include "PlatformProcess.h"
#include "PlatformSocket.h"
#include "PlatformTime.h"
#include "PlatformVersion.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

CApplication* g_pApplication = nullptr;

namespace {
const char* const kCompany = "Tarnholt";
const char* const kAppName = "Merrowdeck";
const char* const kSeparator = "\n\t--------------------------------\n";
// Bounds of the listen retry interval in milliseconds. Tick doubles the interval after each failed
// restart and caps it, so the waits run 2000, 4000, 8000, 16000, 32000 and then 60000, since 64000
// is above the cap.
const uint32_t kInitialRetry = 2000;
const uint32_t kMaxRetry = 60000;
}  // namespace

CApplication::CApplication(bool videoFlag) : m_videoFlag(videoFlag), m_clock(GetMonotonicMs) {
    std::string logDir = JoinPath(JoinPath(GetCommonAppDataPath(), kCompany), kAppName);
    std::string pattern =
        JoinPath(logDir, m_videoFlag ? "logs/main_video_%Y-%m-%d.log" : "logs/main_%Y-%m-%d.log");
    // The recorder is attached only if the file opened. m_logFileAttached lets the destructor
    // detach exactly what was attached.
    if (m_logFile.Open(pattern, 30)) m_logFileAttached = m_logger.AddRecorder(&m_logFile);
}

CApplication::~CApplication() {
    // The control server was given the logger, so it goes before anything else is torn down. The
    // socket cleanup runs only after a WsaStartup that succeeded.
    m_controlServer.reset();
    m_mainConfigs.reset();
    if (m_wsaStarted) WsaCleanup();
    if (m_logFileAttached) m_logger.RemoveRecorder(&m_logFile);
    // The instances were stopped by Stop; only our references are dropped here.
    ReleaseInstances();
    m_logFile.Close();
}

void CApplication::ReleaseInstances() {
    // Each held pointer carries one reference. An instance deletes itself when its count reaches
    // zero, so the list is cleared right after and no stale pointer stays.
    for (CPlayerInstance* inst : m_instances) inst->Release();
    m_instances.clear();
}

uint64_t CApplication::Now() const { return m_clock(); }

bool CApplication::Start(bool serviceFlag) {
    srand(static_cast<unsigned>(time(nullptr)));
    // A path set through SetConfigPath wins over cfg.ini beside the program. The load result is
    // acted on only after the log level and the data folder are set up, so the failure itself
    // still gets logged.
    bool iniRead = m_ini.Load(m_configPath.empty() ? GetModuleDirectory() + "cfg.ini" : m_configPath);
    for (int line : m_ini.GetDiscardedLines())
        m_logger.Log(LL_WARNING) << "cfg.ini: line " << line << " is too long and was ignored";
    m_logger.SetLevel(m_ini.GetString("CFG", "log_level", "INFO"));
    m_serviceFlag = serviceFlag;

    std::string company = m_ini.GetString("CFG", "company", kCompany);
    std::string appName = m_ini.GetString("CFG", "appname", kAppName);
    // The company and application names may be overridden in cfg.ini, so this data folder can
    // differ from the log folder built in the constructor, which always uses the built-in names.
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
    (void)m_mainConfigs->GetText("time", "correction", "0");

    if (WsaStartup() != 0) {
        printf("WSA startup failed: %s\n", "unknown");
        m_logger.Log(LL_FATAL) << "Can't start windows socket";
        return false;
    }
    // Recorded so that the destructor cleans up only a socket layer that actually started.
    m_wsaStarted = true;
    // 1000 control clients, the HTTP sockets and the open media and database files.
    uint64_t fileLimit = RaiseOpenFileLimit(4096);
    if (fileLimit < 4096) m_logger.Log(LL_WARNING) << "Open file limit is only " << fileLimit;

    try {
        // Anything thrown by the control server's constructor ends Start with a failure instead of
        // escaping to the caller.
        m_controlServer.reset(new CControlServer(this, &m_logger));
    } catch (...) {
        m_logger.Log(LL_FATAL) << "Can't create instance of control server";
        return false;
    }
    // A failed listen is retried by Tick; counting it as the last attempt makes the
    // first retry come one interval later rather than on the very next pass.
    if (!m_controlServer->Start(m_listenAddress, m_listenPort)) m_lastListenAttempt = Now();

    // With no instance yet, a default one with the id "1" is created and keeps its data in the "1"
    // folder under the data directory. The first instance in the list becomes the control server's
    // current one.
    if (m_instances.empty()) m_instances.push_back(new CPlayerInstance("1", JoinPath(m_dataDirectory, "1")));
    m_controlServer->SetCurrentInstanceId(m_instances.front()->GetId());

    m_logger.Log(LL_INFO) << kSeparator << "\t\tMerrowdeck service started.";
    return true;
}

bool CApplication::Tick() {
    // Poll returning false is handled as a lost listen. A restart is tried only once more than the
    // current interval has passed since the last attempt. Success resets the interval to 2000;
    // failure doubles it up to the cap.
    if (m_controlServer && !m_controlServer->Poll()) {
        uint64_t now = Now();
        if (now - m_lastListenAttempt > m_listenRetryInterval) {
            m_lastListenAttempt = now;
            if (m_controlServer->Restart()) {
                m_listenRetryInterval = kInitialRetry;
            } else {
                m_listenRetryInterval = m_listenRetryInterval * 2 > kMaxRetry ? kMaxRetry : m_listenRetryInterval * 2;
            }
        }
    }
    // Read again after a possible restart. All instances share this one timestamp in a pass.
    uint64_t now = Now();
    int active = 0;
    for (CPlayerInstance* inst : m_instances)
        if (inst->Tick(now)) ++active;
    Sleep(1);
    // The caller's loop goes on while at least one instance reports itself active.
    return active > 0;
}

void CApplication::Pause() {
    m_logger.Log(LL_INFO) << "PAUSE APPLICATION";
    for (CPlayerInstance* inst : m_instances) inst->Pause();
    WaitPendingJobs();
}

void CApplication::Resume() {
    for (CPlayerInstance* inst : m_instances) inst->Resume();
    // The control server is restarted after the instances resume, so clients reconnecting find
    // them running again.
    if (m_controlServer) m_controlServer->Restart();
}

void CApplication::Stop() {
    for (CPlayerInstance* inst : m_instances) inst->Stop();
    // Instances stop first. Their references stay held until the destructor releases them.
    if (m_controlServer) m_controlServer->Shutdown();
    WaitPendingJobs();
    m_logger.Log(LL_INFO) << "Application stopped " << 0;
}

void CApplication::WaitPendingJobs() {}

void CApplication::SaveTimeCorrection(int64_t correctionMs) {
    m_logger.Log(LL_INFO) << "Save time correction: " << correctionMs;
    // Written only when main_cfg.db was opened; before a successful Start the value is logged and
    // dropped.
    if (m_mainConfigs) m_mainConfigs->SetText(std::to_string(correctionMs), "time", "correction");
}

std::string CApplication::GetVersionText() { return GetFileVersionString(); }

// Each instance's id serves as both "id" and "name". Only the instance matching markedId carries
// "is_current"; if none matches, no entry has the key.
JSONValue CApplication::GetInstancesJson(const std::string& markedId) {
    JSONArray list;
    list.Create();
    for (CPlayerInstance* inst : m_instances) {
        JSONObject item;
        item.Create();
        item["id"] = JSONValue(inst->GetId());
        item["name"] = JSONValue(inst->GetId());
        item["data_path"] = JSONValue(inst->GetDataPath());
        if (inst->GetId() == markedId) item["is_current"] = JSONValue(true);
        list.PushBack(JSONValue(item));
    }
    return JSONValue(list);
}
