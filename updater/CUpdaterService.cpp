#include "CUpdaterService.h"

#include <algorithm>
#include <cstdio>

#include "crypto/CMD5.h"
#include "http/CHttpSession.h"
#include "http/IAsyncRequest.h"
#include "http/UrlHelpers.h"
#include "json/CJSONFields.h"
#include "json/JSONObject.h"
#include "platform/event/CClockChangeEvent.h"
#include "platform/fs/PlatformPaths.h"
#include "platform/process/PlatformProcess.h"
#include "platform/system/PlatformMachine.h"
#include "platform/system/PlatformTime.h"
#include "platform/system/PlatformVersion.h"
#include "service/ServiceFramework.h"

const char* const CUpdaterService::kServiceName = "Tarnholt Merrowdeck Updater";
const char* const CUpdaterService::kPlayerServiceName = "Tarnholt Merrowdeck";

namespace {
const char* const kCompany = "Tarnholt";
const char* const kAppName = "Merrowdeck";
const char* const kLogPattern = "logs\\updater_%Y-%m.log";
const int kLogFiles = 100;
const char* const kSeparator = "\n\t--------------------------------\n";
// Salt of the "Hardware-hash" header; the player signs its requests with the same value.
const char* const kHardwareSalt = "rTbnoqsKaWzHe-u";

int64_t WallNow() { return GetSystemTimeMs() / 1000; }
const int64_t kCheckRequestTimeoutMs = 120000;
const char* const kReportAnswerRequest = "{\"cmd\":\"GET_CONFIGS\",\"group\":\"update\"}";
}  // namespace

CUpdaterService::CUpdaterService()
    : m_now([this] { return static_cast<int64_t>(m_loop.Now()); }),
      m_checkEvent(m_loop, [this] { StepCheck(); }),
      m_checkTimer(m_loop, [this] { StepCheck(); }),
      m_keeperTimer(m_loop, [this] { KeepConnection(); }),
      m_windowTimer(m_loop, [this] { ArmInstallWindow(true); }),
      m_verifyTimer(m_loop, [this] { m_updater.Poke(); }),
      m_updatesDb(&m_logger),
      m_connection(m_loop, &m_logger, this),
      m_updater(m_loop, &m_logger, m_updatesDb),
      m_wallNow(WallNow),
      m_settings(&m_logger) {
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
    ReleaseCheckRequest();
    m_updater.close();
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
    CUpdater::SPaths paths;
    paths.logs = m_logsDirectory;
    paths.backupRoot = m_backupDirectory;
    paths.updates = m_updatesDirectory;
    paths.installDir = m_installDirectory;
    if (!m_updater.init(paths)) {
        m_logger.Log(LL_FATAL) << "Can't initialize updater database.";
        return false;
    }
    CUpdater::SCallbacks callbacks;
    callbacks.stopPlayerForUpdate = [this] { return StopPlayerForUpdate(); };
    callbacks.stopPlayerService = [] { return StopServiceByName(kPlayerServiceName); };
    callbacks.startPlayerService = [] { return StartServiceByName(kPlayerServiceName); };
    callbacks.mayInstallNow = [this] { return MayInstallNow(); };
    callbacks.verify = [this](bool first) { return VerifyInstalledUpdate(first); };
    callbacks.updateReady = [this](bool ready, const std::string& version) { OnUpdateReady(ready, version); };
    callbacks.statusChanged = [this](int status, const std::string& version) {
        OnUpdateStatusChanged(status, version);
    };
    m_updater.SetCallbacks(std::move(callbacks));
    // The updater's own folder is replaced only by the updater's own packages.
    m_updater.AddExclusion("updater");
    // An operator (or a test) may shorten or lengthen the installer's time-out, in seconds.
    int installTimeout = m_ini.GetInt(0, "CFG", "install_timeout");
    if (installTimeout > 0 && installTimeout <= 86400) m_updater.SetInstallTimeout(int64_t(installTimeout) * 1000);
    // Likewise how long a package download may go on below the low-speed limit, in seconds.
    int stallTimeout = m_ini.GetInt(0, "CFG", "download_stall_timeout");
    if (stallTimeout > 0 && stallTimeout <= 3600) m_updater.SetDownloadLowSpeedSeconds(stallTimeout);

    m_baseUri = m_ini.GetString("CFG", "base_uri", "");
    m_loginUri = m_ini.GetString("CFG", "login_uri", "/login");
    m_hostName = m_ini.GetString("CFG", "hostname", "");
    m_listenAddress = m_ini.GetString("CFG", "listen", "127.0.0.1");
    m_listenPort = m_ini.GetInt(kDefaultPort, "CFG", "port");

    m_session.reset(new CHttpSession(&m_httpDriver));
    // Update packages are run as root: the server must prove who it is, always.
    m_session->SetBaseURL("https://" + m_hostName + m_baseUri, true, true);
    // The package URL comes from the server's reply: never let it point at a local file or at
    // a plain connection, not even through a redirect.
    m_session->SetHttpsOnly(true);
    m_session->SetMaxDownloadBytes(CUpdater::kMaxPackageBytes);
    m_updater.SetSession(m_session.get());
    std::string machineId = GetMachineId();
    m_session->SetHeader("Hardware-hash", machineId.empty() ? std::string() : MD5Hex(kHardwareSalt + machineId));

    m_started = true;
    m_clockChange = std::make_unique<CClockChangeEvent>(m_loop, [this] { OnSystemClockChanged(); });
    // The keeper and the check both run in the first dispatch, and the installer takes up
    // whatever the last run of the updater left (a package to verify, a rollback).
    ScheduleKeeper();
    m_checkEvent.Schedule();
    m_updater.Poke();
    m_logger.Log(LL_INFO) << "\t\tUpdater service started." << kSeparator;
    return true;
}

bool CUpdaterService::LoopStep() {
    m_loop.RunOnce();
    return true;
}

void CUpdaterService::StepCheck() {
    if (!m_started) return;
    if (m_inHandoverWait) {
        m_checkHeldBack = true;
        return;
    }
    if (m_checkEnded) FinishCheck();
    UpdateCheckTimer(m_now());
    // Without a version nothing can be asked: the player's INIT brings one and checks at once.
    if (m_checkWaitsForVersion)
        m_checkTimer.Cancel();
    else
        m_checkTimer.Schedule(std::max<int64_t>(0, m_lastCheck + kUpdateCheckIntervalMs - m_now()));
    ArmInstallWindow(true);
}

void CUpdaterService::ScheduleKeeper() {
    if (!m_started) return;
    if (m_connection.GetState() == CControlConnection::STATE_CONNECTED && m_connected) {
        m_keeperTimer.Cancel();
        return;
    }
    m_keeperTimer.Schedule(std::max<int64_t>(0, m_lastKeepConnection + kKeepConnectionIntervalMs - m_now()));
}

void CUpdaterService::KeepConnection() {
    KeepControlConnection(m_now());
    ScheduleKeeper();
}

int64_t CUpdaterService::MillisecondsToKeeper() const {
    if (!m_keeperTimer.IsPending()) return -1;
    return std::max<int64_t>(0, m_lastKeepConnection + kKeepConnectionIntervalMs - m_now());
}

bool CUpdaterService::WaitForWork(int64_t maxMs) {
    uint64_t before = m_connection.GetEventCount();
    m_loop.RunOnce(maxMs);
    return m_connection.GetEventCount() != before;
}

void CUpdaterService::Stop() {
    for (CTimerEvent* timer : {&m_keeperTimer, &m_checkTimer, &m_windowTimer, &m_verifyTimer}) timer->Cancel();
    m_checkEvent.Cancel();
    m_clockChange.reset();
    m_connection.Close();
    ReleaseCheckRequest();
    m_updater.close();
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
                // Only the flag goes again: the player has had the news of this package.
                if (m_updateReady) SendUpdateReady(false);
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
    SendUpdateReady(true);
    // The installer asks for permission in the step that reports a new package; from now on it
    // asks again when the window opens.
    ArmInstallWindow(false);
}

void CUpdaterService::SendUpdateReady(bool announce) {
    if (!m_initialised) return;
    JSONValue message = MakeJSONObject();
    message["cmd"] = JSONValue("UPDATE_READY");
    message["ready"] = JSONValue(m_updateReady);
    message["version"] = JSONValue(m_updateReadyVersion);
    m_connection.Send(SerializeJSON(message));
    if (announce && m_updateReady) SendReportUpdateStatus("AVAILABLE", m_updateReadyVersion);
}

bool CUpdaterService::SendReportUpdateStatus(const std::string& status, const std::string& version) {
    if (!m_initialised) return false;
    JSONValue message = MakeJSONObject();
    message["cmd"] = JSONValue("REPORT_UPDATE_STATUS");
    message["status"] = JSONValue(status);
    message["version"] = JSONValue(version);
    return m_connection.Send(SerializeJSON(message));
}

void CUpdaterService::OnUpdateStatusChanged(int status, const std::string& version) {
    const char* text = nullptr;
    switch (status) {
        case UPDATE_STARTED:
            text = "STARTED";
            break;
        case UPDATE_SUCCESS:
            text = "SUCCESS";
            break;
        case UPDATE_ERROR:
            text = "ERROR";
            break;
        case UPDATE_FAILED:
            text = "FAILED";
            break;
        default:
            return;
    }
    // The installer stops the player: an outcome often comes while no player listens, or as
    // the connection goes. It is kept until a player has read it.
    m_pendingStatus = text;
    m_pendingStatusVersion = version;
    SendPendingReport();
}

void CUpdaterService::SendPendingReport() {
    if (m_pendingStatus.empty() || m_reportInFlight || !m_initialised) return;
    if (!SendReportUpdateStatus(m_pendingStatus, m_pendingStatusVersion)) return;
    m_reportInFlight = m_connection.Send(kReportAnswerRequest);
    m_inFlightStatus = m_pendingStatus;
    m_inFlightVersion = m_pendingStatusVersion;
}

namespace {
// Unix seconds of the local midnight that begins the day `daysAhead` after the one of `now`;
// -1 when local time cannot be worked out.
int64_t LocalMidnight(int64_t now, int daysAhead) {
    struct tm local = {};
    if (!UnixToLocalTime(now, local)) return -1;
    local.tm_mday += daysAhead;
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    return LocalTimeToUnix(local);
}
}  // namespace

bool CUpdaterService::MayInstallNow() {
    if (!m_settings.GetAutoInstall()) return false;
    if (m_initialised && !m_playing) {
        m_logger.Log(LL_INFO) << "Allow update start: not playback.";
        return true;
    }
    int64_t now = m_wallNow();
    int64_t midnight = LocalMidnight(now, 0);
    if (midnight < 0) return false;
    int64_t seconds = now - midnight;
    int64_t start = m_settings.GetInstallTime();
    if (seconds >= start && seconds < start + kInstallWindowSeconds) {
        m_logger.Log(LL_INFO) << "Allow update start: install time.";
        return true;
    }
    return false;
}

bool CUpdaterService::NextInstallWindow(int64_t now, int64_t* nextStart, bool* open) const {
    int64_t midnight = LocalMidnight(now, 0);
    if (midnight < 0) return false;
    int64_t offset = m_settings.GetInstallTime();
    int64_t seconds = now - midnight;
    *open = seconds >= offset && seconds < offset + kInstallWindowSeconds;
    if (seconds < offset) {
        *nextStart = midnight + offset;
        return true;
    }
    int64_t tomorrow = LocalMidnight(now, 1);
    if (tomorrow <= midnight) return false;
    *nextStart = tomorrow + offset;
    return true;
}

void CUpdaterService::ArmInstallWindow(bool pokeIfOpen) {
    if (!m_started || !m_settings.GetAutoInstall() || !m_updater.IsWaitingForPermission()) {
        m_windowTimer.Cancel();
        return;
    }
    int64_t now = m_wallNow();
    int64_t nextStart = 0;
    bool open = false;
    if (!NextInstallWindow(now, &nextStart, &open)) {
        // Local time cannot be read just now: the next check tries again.
        m_windowTimer.Cancel();
        return;
    }
    if (open && pokeIfOpen) m_updater.Poke();
    // The wall clock gives whole seconds, never ahead of the instant, so the timer does not
    // fire before the window opens; should the loop's clock have run a little fast against the
    // wall clock, the timer finds the window still closed and is set again, a second later.
    m_windowTimer.Schedule(std::max<int64_t>(1, nextStart - now) * 1000);
}

void CUpdaterService::OnSystemClockChanged() {
    m_logger.Log(LL_INFO) << "Time change detected";
    ArmInstallWindow(true);
}

bool CUpdaterService::StopPlayerForUpdate() {
    if (!m_initialised || m_updater.GetRecord().type == "notifier") return true;
    m_stoppedForUpdate = false;
    JSONValue message = MakeJSONObject();
    message["cmd"] = JSONValue("STOP_FOR_UPDATE");
    message["start_notifier"] = JSONValue(true);
    message["notifier_file"] = JSONValue(m_updater.NotifierPath());
    if (!m_connection.Send(SerializeJSON(message))) return true;
    // Waits in the loop, up to the limit: the player answers in a moment, or it is gone, or the
    // package runs without its confirmation. The installer is in the middle of its step: what
    // would call it waits until this returns.
    int64_t deadline = m_now() + kStopForUpdateWaitMs;
    m_inHandoverWait = true;
    for (;;) {
        if (m_stoppedForUpdate || m_connection.GetState() != CControlConnection::STATE_CONNECTED) break;
        int64_t left = deadline - m_now();
        if (left <= 0) {
            m_logger.Log(LL_WARNING) << "The player did not confirm STOP_FOR_UPDATE";
            break;
        }
        m_loop.RunOnce(left);
    }
    m_inHandoverWait = false;
    if (m_checkHeldBack) {
        m_checkHeldBack = false;
        m_checkEvent.Schedule();
    }
    // A wake-up (the service's stop) that ended one of these waits is meant for the loop's
    // own wait: handed on, so the stop is not left waiting for the next timer.
    m_loop.Wake();
    return true;
}

int CUpdaterService::VerifyInstalledUpdate(bool firstCall) {
    int64_t now = m_now();
    if (firstCall) {
        m_verifyStart = now;
        // A player that is there already is looked at in the next dispatch; one that comes back
        // says so with its INIT; the limit has its own time.
        m_verifyTimer.Schedule(m_initialised ? 0 : kVerifyLimitMs + 1);
        return CUpdater::VERIFY_WAIT;
    }
    bool late = now - m_verifyStart > kVerifyLimitMs;
    int64_t next = m_verifyStart + kVerifyLimitMs + 1 - now;
    if (m_initialised) {
        const UpdateRecord& record = m_updater.GetRecord();
        // Reachable is not enough for a package that updates the player: the player must also
        // report the new version, or the server would never offer it again.
        // An older version may still be the connection from before the installation, or a
        // player that is restarting: it gets until the limit to come back with the new one.
        bool playerPackage = record.type != "updater" && record.type != "notifier";
        if (!playerPackage || CUpdater::CompareVersions(m_playerVersion, record.version) >= 0) {
            if (m_updater.checkNotifier(late)) {
                m_verifyTimer.Cancel();
                return CUpdater::VERIFY_OK;
            }
            // The notifier closes once it sees the player again; nothing announces that.
            next = std::min(next, kNotifierRecheckMs);
        } else if (late) {
            m_logger.Log(LL_ERROR) << "The player reports version " << m_playerVersion << " after installing "
                                   << record.version;
        }
    }
    if (late) {
        m_verifyTimer.Cancel();
        return CUpdater::VERIFY_FAILED;
    }
    m_verifyTimer.Schedule(next);
    return CUpdater::VERIFY_WAIT;
}

void CUpdaterService::UpdateCheckTimer(int64_t now) {
    // Without a version nothing can be asked; the player's INIT brings one, and the pass that
    // handles it checks at once instead of waking every second to look.
    bool versionArrived = m_checkWaitsForVersion && !m_playerVersion.empty();
    if (!versionArrived && now - m_lastCheck < kUpdateCheckIntervalMs) return;
    m_checkWaitsForVersion = !CheckForUpdate();
    m_lastCheck = m_checkWaitsForVersion ? now - kUpdateCheckIntervalMs + 1000 : now;
}

void CUpdaterService::ReleaseCheckRequest() {
    m_checkEnded = false;
    if (m_checkRequest == nullptr) return;
    m_checkRequest->SetUserCallback(nullptr, nullptr);
    m_checkRequest->Cancel();
    m_checkRequest->Release();
    m_checkRequest = nullptr;
}

bool CUpdaterService::CheckForUpdate() {
    std::string current = m_updater.getCurrentVersion(m_playerVersion);
    if (current.empty() || !m_session) return false;
    ReleaseCheckRequest();
    if (!m_session->CreateRequestRef(&m_checkRequest)) return true;
    m_logger.Log(LL_INFO) << "Start check update ";
    std::string body = "version=" + URLEncode(current) + "&updater_version=" + URLEncode(GetFileVersionString());
    m_checkRequest->SetTimeout(kCheckRequestTimeoutMs);
    // The reply is taken up when the request says it has ended.
    m_checkRequest->SetUserCallback(&CUpdaterService::OnCheckDone, this);
    if (!m_checkRequest->SetOutputString() || !m_checkRequest->Post("checkupdate", &body)) {
        m_logger.Log(LL_ERROR) << "Can't start the update check";
        ReleaseCheckRequest();
    }
    return true;
}

void CUpdaterService::OnCheckDone(IAsyncRequest* request, void* service) {
    CUpdaterService* self = static_cast<CUpdaterService*>(service);
    if (request != self->m_checkRequest) return;
    // Taken up after the session has finished with it, at the end of this dispatch.
    self->m_checkEnded = true;
    self->m_checkEvent.Schedule();
}

void CUpdaterService::FinishCheck() {
    if (m_checkRequest != nullptr) {
        if (m_checkRequest->Succeeded() && m_checkRequest->GetHttpCode() == 200) {
            ParseCheckUpdateResponse(m_checkRequest->GetBody());
        } else {
            m_logger.Log(LL_ERROR) << "Update check failed: " << m_checkRequest->GetErrorText() << " (HTTP "
                                   << m_checkRequest->GetHttpCode() << ")";
        }
    }
    ReleaseCheckRequest();
}

bool CUpdaterService::ParseCheckUpdateResponse(const std::string& body) {
    JSONValue reply;
    const CJSONFields fields(reply);
    // Every field in its text form; an object or an array where text is due is a wrong offer.
    std::string result, url, hash, version, type;
    if (!ParseJSONChecked(body, reply) || !fields.GetOptionalText("result", result) || result != "OK" ||
        !fields.GetOptionalText("URL", url) || !fields.GetOptionalText("hash", hash) ||
        !fields.GetOptionalText("version", version) || !fields.GetOptionalText("type", type)) {
        m_logger.Log(LL_ERROR) << "Wrong 'checkupdate' response";
        return false;
    }
    std::string why;
    // The version ends up in file names and on a command line, the URL in a download.
    if (!CUpdater::ValidateOffer(url, hash, version, &why)) {
        m_logger.Log(LL_ERROR) << "Wrong 'checkupdate' response: " << why;
        return false;
    }
    m_logger.Log(LL_INFO) << "New update available, version = " << version << ", type = " << type;
    return m_updater.addUpdateInfo(url, hash, version, type);
}

void CUpdaterService::OnControlConnected() { ScheduleKeeper(); }

void CUpdaterService::OnControlConnectFailed() { ScheduleKeeper(); }

void CUpdaterService::OnControlMessage(const std::string& text) {
    JSONValue message;
    if (!ParseJSONChecked(text, message) || !message.IsObject()) {
        m_logger.Log(LL_WARNING) << "Control message is not a JSON object; ignored";
        return;
    }
    std::string cmd = message["cmd"].AsString();
    if (cmd == "INIT") {
        m_playerVersion = message["version"].AsString();
        m_playing = true;
        m_connection.Send("{\"client\":\"updater\",\"cmd\":\"INIT\"}");
        m_connection.Send("{\"cmd\":\"GET_CONFIGS\",\"group\":\"all\"}");
        m_initialised = m_connection.GetState() == CControlConnection::STATE_CONNECTED;
        SendPendingReport();
        // A check that waited for a version can go now; an installed package may be verified.
        if (m_checkWaitsForVersion) m_checkEvent.Schedule();
        m_updater.Poke();
    } else if (cmd == "SET_CONFIGS") {
        // The answer to the request behind the report in flight: the player has read it. A
        // newer report that waited for that answer goes now.
        if (m_reportInFlight && message["group"].AsString() == "update") {
            m_reportInFlight = false;
            if (m_pendingStatus == m_inFlightStatus && m_pendingStatusVersion == m_inFlightVersion)
                m_pendingStatus.clear();
            SendPendingReport();
        }
    } else if (cmd == "SET_PARAMS") {
        // The window may have moved, or automatic installation been switched on or off.
        m_settings.ApplyParams(message["params"]);
        ArmInstallWindow(false);
        m_updater.Poke();
    } else if (cmd == "STOPPED_FOR_UPDATE") {
        m_stoppedForUpdate = true;
    } else if (cmd == "SET_PLAYBACK") {
        // A player that stops playing lets a waiting package run.
        m_playing = message["state"].AsBool();
        m_updater.Poke();
    } else if (cmd == "INSTALL_UPDATE") {
        // Taken up by the installer's next step, outside the connection's own callback: the
        // hand-over dispatches the loop again.
        m_updater.RequestInstall();
    }
    // Anything else: nothing here reads it.
}

void CUpdaterService::OnControlDisconnected() {
    // A report that went out on this connection without its answer goes out again on the next.
    m_reportInFlight = false;
    m_connected = false;
    m_initialised = false;
    m_playing = false;
    m_stoppedForUpdate = false;
    m_playerVersion.clear();
    ScheduleKeeper();
}
