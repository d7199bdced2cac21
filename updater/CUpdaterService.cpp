#include "CUpdaterService.h"

#include <cstdio>

#include "CHttpSession.h"
#include "CMD5.h"
#include "JSONObject.h"
#include "PlatformMachine.h"
#include "PlatformPaths.h"
#include "PlatformProcess.h"
#include "PlatformTime.h"
#include "PlatformVersion.h"

const char* const CUpdaterService::kServiceName = "Tarnholt Merrowdeck Updater";

namespace {
const char* const kCompany = "Tarnholt";
const char* const kAppName = "Merrowdeck";
const char* const kLogPattern = "logs\\updater_%Y-%m.log";
const int kLogFiles = 100;
const char* const kSeparator = "\n\t--------------------------------\n";
// Salt of the "Hardware-hash" header; the player signs its requests with the same value.
const char* const kHardwareSalt = "rTbnoqsKaWzHe-u";

int64_t MonotonicNow() { return static_cast<int64_t>(GetMonotonicMs()); }
}  // namespace

CUpdaterService::CUpdaterService()
    : m_now(MonotonicNow), m_updatesDb(&m_logger), m_connection(&m_logger, this), m_settings(&m_logger) {
    // cfg.ini is not read yet: the log always lies under the built-in company and appname.
    std::string root = JoinPath(JoinPath(GetCommonAppDataPath(), kCompany), kAppName);
    CreateDirectoryTree(JoinPath(root, "logs"));
    if (m_logFile.Open(JoinPath(root, ToNativeSeparators(kLogPattern)), kLogFiles))
        m_logFileAttached = m_logger.AddRecorder(&m_logFile);
    // The updater has no log-level setting: every level is written.
    m_logger.SetLevel("DEBUG");
    if (WsaStartup() != 0) {
        std::printf("WSA startup failed: %s\n", "unknown");
        m_logger.Log(LL_FATAL) << "Can't start windows socket";
    } else {
        m_wsaStarted = true;
    }
}

CUpdaterService::~CUpdaterService() {
    m_connection.Close();
    m_session.reset();
    m_updatesDb.closeDb();
    if (m_wsaStarted) WsaCleanup();
    if (m_logFileAttached) m_logger.RemoveRecorder(&m_logFile);
    m_logFile.Close();
}

std::string CUpdaterService::InstallDirectoryFor(const std::string& moduleDirectory) {
    std::string dir = moduleDirectory;
    while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    if (BaseName(dir) == "updater" && dir.size() > std::string("updater").size()) {
        std::string parent = DirName(dir);
        if (parent.empty() || parent.back() != '/') parent += '/';
        return parent;
    }
    if (moduleDirectory.empty() || moduleDirectory.back() == '/' || moduleDirectory.back() == '\\')
        return moduleDirectory;
    return moduleDirectory + "/";
}

bool CUpdaterService::Start() {
    m_logger.Log(LL_INFO) << "Starting of Merrowdeck Updater service...";
    m_logger.Log(LL_INFO) << "Updater version " << GetFileVersionString();
    m_installDirectory = InstallDirectoryFor(m_moduleDirectory.empty() ? GetModuleDirectory() : m_moduleDirectory);
    bool iniRead = m_ini.Load(JoinPath(m_installDirectory, "cfg.ini"));
    if (!iniRead) {
        m_logger.Log(LL_FATAL) << "Can't read ini-file of configurations";
        return false;
    }
    for (int line : m_ini.GetDiscardedLines())
        m_logger.Log(LL_WARNING) << "cfg.ini: line " << line << " is too long and was ignored";

    std::string company = m_ini.GetString("CFG", "company", kCompany);
    std::string appName = m_ini.GetString("CFG", "appname", kAppName);
    m_dataRoot = JoinPath(JoinPath(GetCommonAppDataPath(), company), appName);
    m_logsDirectory = JoinPath(m_dataRoot, "logs");
    m_backupDirectory = JoinPath(m_dataRoot, "backup");
    m_updatesDirectory = JoinPath(m_dataRoot, "updates");
    m_databasePath = JoinPath(m_dataRoot, "updater.db");
    for (const std::string* dir : {&m_logsDirectory, &m_backupDirectory, &m_updatesDirectory}) {
        if (!CreateDirectoryTree(*dir)) m_logger.Log(LL_ERROR) << "Can't create directory " << *dir;
    }

    if (!m_updatesDb.openDb(m_databasePath)) {
        m_logger.Log(LL_FATAL) << "Can't initialize updater database.";
        return false;
    }
    // The update run attaches its installer here, on the open database.

    m_baseUri = m_ini.GetString("CFG", "base_uri", "");
    m_loginUri = m_ini.GetString("CFG", "login_uri", "/login");
    m_hostName = m_ini.GetString("CFG", "hostname", "");
    m_listenAddress = m_ini.GetString("CFG", "listen", "127.0.0.1");
    m_listenPort = m_ini.GetInt(kDefaultPort, "CFG", "port");

    m_session.reset(new CHttpSession());
    // Update packages are run as root: the server must prove who it is, always.
    m_session->SetBaseURL("https://" + m_hostName + m_baseUri, true, true);
    std::string machineId = GetMachineId();
    m_session->SetHeader("Hardware-hash", machineId.empty() ? std::string() : MD5Hex(kHardwareSalt + machineId));

    m_started = true;
    m_logger.Log(LL_INFO) << "\t\tUpdater service started." << kSeparator;
    return true;
}

bool CUpdaterService::LoopStep() {
    RunPass();
    WaitForWork(false);
    return true;
}

void CUpdaterService::RunPass() {
    if (!m_started) return;
    CHttpSession::PumpAll();
    if (m_connectionEvents || m_connection.NeedsPoll()) {
        m_connectionEvents = false;
        m_connection.Poll();
    }
    KeepControlConnection(m_now());
    // The update run (check timer, check reply, installer step) follows here.
}

int64_t CUpdaterService::MillisecondsToNextDeadline() {
    int64_t wait = kMaxWaitMs;
    // The keeper has something to do only while the player is not (yet) seen connected.
    if (m_connection.GetState() != CControlConnection::STATE_CONNECTED || !m_connected) {
        int64_t due = m_lastKeepConnection + kKeepConnectionIntervalMs - m_now();
        if (due < wait) wait = due;
    }
    if (m_session && m_session->GetActiveRequestCount() > 0 && kTransferPumpMs < wait) wait = kTransferPumpMs;
    return wait < 0 ? 0 : wait;
}

void CUpdaterService::WaitForWork(bool stopSignalsWake, int64_t maxMs) {
    std::vector<SWaitItem> items;
    SWaitItem wake;
    wake.fd = m_wake.GetDescriptor();
    wake.wantRead = true;
    items.push_back(wake);
    m_connection.AddWaitItems(items);
    int64_t timeout = m_started ? MillisecondsToNextDeadline() : kMaxWaitMs;
    if (timeout > maxMs) timeout = maxMs;
    if (WaitForDescriptors(items, timeout, stopSignalsWake) <= 0) return;
    if (items[0].ready) m_wake.Reset();
    for (size_t i = 1; i < items.size(); ++i)
        if (items[i].ready) m_connectionEvents = true;
}

void CUpdaterService::Stop() {
    m_connection.Close();
    m_session.reset();
    m_logger.Log(LL_INFO) << "Application stopped ";
}

void CUpdaterService::KeepControlConnection(int64_t now) {
    if (now - m_lastKeepConnection < kKeepConnectionIntervalMs) return;
    m_lastKeepConnection = now;
    switch (m_connection.GetState()) {
        case CControlConnection::STATE_CONNECTING:
            break;
        case CControlConnection::STATE_CONNECTED:
            if (!m_connected) {
                m_connected = true;
                if (m_updateReady) SendUpdateReady();
            }
            break;
        case CControlConnection::STATE_ERROR:
            if (m_connection.HasSocket()) break;
            // A failed attempt whose socket is closed is tried again.
            [[fallthrough]];
        case CControlConnection::STATE_NONE:
            m_connection.Connect(m_listenAddress, m_listenPort);
            break;
    }
}

void CUpdaterService::OnUpdateReady(bool ready, const std::string& version) {
    m_updateReady = ready;
    m_updateReadyVersion = version;
    SendUpdateReady();
}

void CUpdaterService::SendUpdateReady() {
    if (!m_initialised) return;
    JSONValue message = MakeJSONObject();
    message["cmd"] = JSONValue("UPDATE_READY");
    message["ready"] = JSONValue(m_updateReady);
    message["version"] = JSONValue(m_updateReadyVersion);
    m_connection.Send(SerializeJSON(message));
}

void CUpdaterService::OnControlConnected() {}

void CUpdaterService::OnControlMessage(const std::string& text) {
    JSONValue message;
    if (!ParseJSONChecked(text, message) || !message.IsObject()) {
        m_logger.Log(LL_WARNING) << "Control message is not a JSON object; ignored";
        return;
    }
    std::string cmd = message["cmd"].AsString();
    if (cmd == "INIT") {
        m_playerVersion = message["version"].AsString();
        m_connection.Send("{\"client\":\"updater\",\"cmd\":\"INIT\"}");
        m_connection.Send("{\"cmd\":\"GET_CONFIGS\",\"group\":\"all\"}");
        m_initialised = m_connection.GetState() == CControlConnection::STATE_CONNECTED;
    } else if (cmd == "SET_PARAMS") {
        m_settings.ApplyParams(message["params"]);
    }
    // Other commands belong to the update run and are ignored until it handles them.
}

void CUpdaterService::OnControlDisconnected() {
    m_connected = false;
    m_initialised = false;
    m_playerVersion.clear();
}
