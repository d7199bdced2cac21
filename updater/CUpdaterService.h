#pragma once
// The updater's global state and its life: the log, cfg.ini, the data folders, updater.db, the
// HTTP session, the connection to the player, and the events that drive them.
//
// Everything runs on one CEventLoop, and each part wakes only for its own work: the player
// connection's socket, the HTTP transfers' sockets and timers, the connection keeper's timer,
// the update check's timer and its request's completion, the opening of the install window,
// the verification's limit, and the installer's own events (CUpdater). An idle updater sleeps
// until the next connection retry or update check; a running package costs its process
// descriptor and its time-out. A set wall clock sets the install window's timer again at once.
// The service's stop request, and a console run's stop signal, end the wait at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CControlConnection.h"
#include "CUpdateSettings.h"
#include "CUpdater.h"
#include "CUpdatesDB.h"
#include "IControlConnectionListener.h"
#include "http/CHttpDriver.h"
#include "log/CLogFile.h"
#include "log/CLogger.h"
#include "platform/event/CDeferEvent.h"
#include "platform/event/CEventLoop.h"
#include "platform/event/CTimerEvent.h"
#include "util/CIniFile.h"

class CClockChangeEvent;
class CHttpSession;
class IAsyncRequest;

class CUpdaterService : public IControlConnectionListener {
public:
    static const char* const kServiceName;
    static constexpr int kDefaultPort = 27982;
    static constexpr int64_t kKeepConnectionIntervalMs = 10000;
    // The longest single wait; the loop still wakes at the first ready descriptor or deadline.
    static constexpr int64_t kMaxWaitMs = 10000;
    static constexpr int64_t kUpdateCheckIntervalMs = 600000;
    // How long the player gets to confirm STOP_FOR_UPDATE before the package runs anyway.
    static constexpr int64_t kStopForUpdateWaitMs = 10000;
    // How long an installed update waits for the player to come back.
    static constexpr int64_t kVerifyLimitMs = 90000;
    // While the player is back but the notifier still runs, how often the verification looks
    // again (the notifier closes within a few seconds of seeing the player).
    static constexpr int64_t kNotifierRecheckMs = 1000;
    static constexpr int64_t kInstallWindowSeconds = 60;
    static const char* const kPlayerServiceName;

    CUpdaterService();
    ~CUpdaterService() override;
    CUpdaterService(const CUpdaterService&) = delete;
    CUpdaterService& operator=(const CUpdaterService&) = delete;

    CLogger* GetLogger() { return &m_logger; }

    // The service's start: cfg.ini, folders, updater.db, HTTP session. False leaves nothing for
    // the loop to run on; the caller must end the service.
    bool Start();
    // One wait of the loop and what it dispatches; always true (the service ends by its stop
    // event).
    bool LoopStep();
    // One wait of at most `maxMs` (negative: until the nearest deadline) and its dispatch; true
    // when the player's connection was reported (other wake-ups: a transfer, a timer, a waker).
    bool WaitForWork(int64_t maxMs = kMaxWaitMs);
    // A console run: its stop signals end the current or next wait, not just raise the stop flag.
    void WakeOnStopSignal() { m_loop.WakeOnStopSignal(); }
    // The service's stop.
    void Stop();
    // The installer's report that an update is (or is no longer) ready: remembered, sent to the
    // player now when it can be (with the AVAILABLE status report), and UPDATE_READY alone again
    // after every reconnection. A ready package waits for the install window's next opening.
    void OnUpdateReady(bool ready, const std::string& version);
    // Any thread: ends the current or next wait at once.
    void Wake() { m_loop.Wake(); }

    // The installation folder for a module folder: one ending in the component "updater" stands
    // for the folder above it; any other folder is itself.
    static std::string InstallDirectoryFor(const std::string& moduleDirectory);

    const std::string& GetInstallDirectory() const { return m_installDirectory; }
    const std::string& GetDataRoot() const { return m_dataRoot; }
    const std::string& GetListenAddress() const { return m_listenAddress; }
    int GetListenPort() const { return m_listenPort; }
    const CUpdateSettings& GetSettings() const { return m_settings; }
    CUpdatesDB& GetUpdatesDB() { return m_updatesDb; }
    CControlConnection& GetConnection() { return m_connection; }
    // The content server session (null before a successful start and after the stop).
    CHttpSession* GetHttpSession() { return m_session.get(); }
    bool IsConnected() const { return m_connected; }
    const std::string& GetPlayerVersion() const { return m_playerVersion; }
    // The connection keeper's timer callback, public so that tests with their own clock can run
    // it: keeps the connection when its interval has passed (by the service's clock).
    void KeepConnection();
    // By the service's clock, ms until the keeper is due; -1 while it is not set.
    int64_t MillisecondsToKeeper() const;
    CEventLoop& GetEventLoop() { return m_loop; }
    // The kernel reports that the system clock was set: the install window's timer is set again
    // by the new wall clock (the clock-change event's handler; tests with their own wall clock
    // call it as the kernel would).
    void OnSystemClockChanged();

    // Seams for tests and benchmarks: the module folder (default: the executable's) and the
    // monotonic clock (default: the loop's).
    void SetModuleDirectory(const std::string& directory) { m_moduleDirectory = directory; }
    void SetClock(std::function<int64_t()> monotonicMs) { m_now = std::move(monotonicMs); }
    // Unix seconds, for the install-time window.
    void SetWallClock(std::function<int64_t()> unixSeconds) { m_wallNow = std::move(unixSeconds); }

    CUpdater& GetInstaller() { return m_updater; }
    bool IsPlaying() const { return m_playing; }
    bool IsStoppedForUpdate() const { return m_stoppedForUpdate; }
    bool IsInitialised() const { return m_initialised; }

    // The installer's callbacks.
    bool MayInstallNow();
    bool StopPlayerForUpdate();
    int VerifyInstalledUpdate(bool firstCall);
    void OnUpdateStatusChanged(int status, const std::string& version);
    // The update check: false only when no current version is known yet.
    bool CheckForUpdate();
    // A "checkupdate" reply; true when it carried a usable offer.
    bool ParseCheckUpdateResponse(const std::string& body);

    // IControlConnectionListener
    void OnControlConnected() override;
    void OnControlMessage(const std::string& text) override;
    void OnControlDisconnected() override;
    void OnControlConnectFailed() override;

private:
    // Sets the keeper's timer: due at the interval after its last run, unless the connection
    // is up and known (then only its end sets it again).
    void ScheduleKeeper();
    void KeepControlConnection(int64_t now);
    // UPDATE_READY with the remembered flag and version; `announce` adds the AVAILABLE report
    // (for a new ready package, not for the resend after a reconnection).
    void SendUpdateReady(bool announce);
    // The update check's step: takes up a finished check, starts one when it is due, and sets
    // the timer of the next. Held back while the installer waits for the player's hand-over.
    void StepCheck();
    void UpdateCheckTimer(int64_t now);
    static void OnCheckDone(IAsyncRequest* request, void* service);
    void FinishCheck();
    void ReleaseCheckRequest();
    // Sets the timer of the install window's next opening while a package waits for permission
    // (cancels it otherwise); with `pokeIfOpen`, a window that is open now has the installer
    // ask at once. The window is a time of the wall clock and its timer runs by the monotonic
    // clock, so a timer set before the wall clock was set would fire at the wrong moment, maybe
    // after the window has closed: it is set again as soon as the clock is set (see
    // OnSystemClockChanged), besides every update check, SET_PARAMS and a package becoming ready.
    void ArmInstallWindow(bool pokeIfOpen);
    // The next start of the install window after `now` (Unix seconds), and whether it is open at
    // `now`; false when local time cannot be worked out.
    bool NextInstallWindow(int64_t now, int64_t* nextStart, bool* open) const;
    bool SendReportUpdateStatus(const std::string& status, const std::string& version);
    // Sends the kept status report when a player is there to take it and no earlier report
    // awaits its answer, followed by a request whose answer shows that the player has read it.
    void SendPendingReport();

    CLogger m_logger;
    CLogFile m_logFile;
    bool m_logFileAttached = false;
    bool m_wsaStarted = false;
    std::function<int64_t()> m_now;
    CEventLoop m_loop{kMaxWaitMs};
    CHttpDriver m_httpDriver{m_loop};
    // The update check's step, at the end of a dispatch.
    CDeferEvent m_checkEvent;
    CTimerEvent m_checkTimer;
    CTimerEvent m_keeperTimer;
    // The install window's next opening, while a package waits for permission.
    CTimerEvent m_windowTimer;
    // The news that the wall clock was set, from the service's start to its stop.
    std::unique_ptr<CClockChangeEvent> m_clockChange;
    // The verification's limit, or its next look at the notifier.
    CTimerEvent m_verifyTimer;
    // Inside the hand-over's wait for the player the installer is in the middle of its step: a
    // check that would bring a new offer is held back and taken up after it.
    bool m_inHandoverWait = false;
    bool m_checkHeldBack = false;

    std::string m_moduleDirectory;
    std::string m_installDirectory;
    std::string m_dataRoot;
    std::string m_logsDirectory, m_backupDirectory, m_updatesDirectory, m_databasePath;
    CIniFile m_ini;
    std::string m_baseUri, m_loginUri = "/login", m_hostName;
    std::string m_listenAddress = "127.0.0.1";
    int m_listenPort = kDefaultPort;

    CUpdatesDB m_updatesDb;
    std::unique_ptr<CHttpSession> m_session;
    CControlConnection m_connection;
    CUpdater m_updater;
    IAsyncRequest* m_checkRequest = nullptr;
    bool m_checkEnded = false;  // its request has completed; the check's step takes it up
    std::function<int64_t()> m_wallNow;
    bool m_started = false;

    // What the player told us; cleared when the connection ends.
    bool m_connected = false;
    bool m_initialised = false;
    bool m_playing = false;
    bool m_stoppedForUpdate = false;
    std::string m_playerVersion;
    CUpdateSettings m_settings;
    // The last status report (STARTED, SUCCESS, ERROR, FAILED) until a player is known to have
    // read it: sent when the player is there, again after every reconnection, and dropped once
    // the player answers the GET_CONFIGS "update" sent right behind it (it handles its
    // messages in order). A newer report replaces it. One report at a time awaits its answer on
    // a connection, so an answer always belongs to the report it follows; a newer report goes
    // out once that answer is in.
    std::string m_pendingStatus, m_pendingStatusVersion;
    bool m_reportInFlight = false;  // on the current connection, answer awaited
    std::string m_inFlightStatus, m_inFlightVersion;
    // The last UPDATE_READY, sent again after a reconnection.
    bool m_updateReady = false;
    std::string m_updateReadyVersion;

    // Runs on the first pass.
    int64_t m_lastKeepConnection = -1000000;
    int64_t m_lastCheck = -1000000;
    bool m_checkWaitsForVersion = false;
    int64_t m_verifyStart = 0;
};
