#pragma once
// The installer: turns an offer from the update check into an installed and verified version,
// or rolls it back. A state machine on the status of the current row of updater.db: download,
// MD5 check (both in CPackageDownload), permission, backup, hand-over to the player, the package
// run, verification, rollback. Every status change is stored before it is acted on.
//
// It runs on the updater's event loop and takes a `step` only when something it waits for has
// happened: the download's request completed, the MD5 worker's descriptor turned readable, the
// package's process descriptor turned readable, one of its own timers came due (the next
// download, the package's time-out, a status write to retry, the notifier's grace), or its owner
// pokes it because something the callbacks read has changed (the player's playback, the install
// window, the player coming back). Between those it costs the loop nothing.
#include <cstdint>
#include <functional>
#include <string>

#include "CPackageDownload.h"
#include "CTreeCopier.h"
#include "CUpdateStatusStore.h"
#include "UpdateOffer.h"
#include "UpdateRecord.h"
#include "platform/event/CDeferEvent.h"
#include "platform/event/CSocketEvent.h"
#include "platform/event/CTimerEvent.h"
#include "platform/process/CInstallerProcess.h"

class CEventLoop;
class CHttpSession;
class CLogger;
class CUpdatesDB;

class CUpdater {
public:
    struct SPaths {
        std::string logs;        // installer logs
        std::string backupRoot;  // one folder per installation, named by Unix seconds
        std::string updates;     // downloaded packages (mode 0700)
        std::string installDir;  // what is backed up, updated and restored
    };
    struct SCallbacks {
        std::function<bool()> stopPlayerForUpdate;
        std::function<bool()> stopPlayerService;
        std::function<bool()> startPlayerService;
        std::function<bool()> mayInstallNow;
        // (first call) -> 0 keep waiting, 1 failed, 2 verified.
        std::function<int(bool)> verify;
        std::function<void(bool, const std::string&)> updateReady;
        std::function<void(int, const std::string&)> statusChanged;
    };
    enum EVerify { VERIFY_WAIT = 0, VERIFY_FAILED = 1, VERIFY_OK = 2 };

    static constexpr int64_t kDownloadSpacingMs = CPackageDownload::kSpacingMs;
    static constexpr int64_t kInstallTimeoutMs = 300000;
    static constexpr int64_t kNotifierGraceMs = 90000;
    static constexpr int64_t kMaxPackageBytes = CPackageDownload::kMaxPackageBytes;
    // How soon a status write that failed, or a package group that outlived its ending, is
    // tried again.
    static constexpr int64_t kRetryMs = 1000;
    static const char* const kNotifierName;

    CUpdater(CEventLoop& loop, CLogger* logger, CUpdatesDB& db);
    ~CUpdater();
    CUpdater(const CUpdater&) = delete;
    CUpdater& operator=(const CUpdater&) = delete;

    // Takes the paths and chooses the current record (restart recovery). False when the
    // database is not open or cannot be read.
    bool init(const SPaths& paths);
    void SetCallbacks(SCallbacks callbacks) { m_callbacks = std::move(callbacks); }
    void SetSession(CHttpSession* session) { m_download.SetSession(session); }
    // Entries of this name are left alone by the backup and the rollback.
    void AddExclusion(const std::string& name) { m_treeCopier.AddExclusion(name); }
    // Takes the state machine as far as it goes now. Its own events call it; a call from inside
    // a step (the hand-over dispatches the loop) is taken up right after that step.
    void step();
    // Something a callback reads has changed: a step follows at the end of this dispatch.
    void Poke() { m_stepEvent.Schedule(); }
    // A checked offer; false when it is ignored (not newer) or could not be stored.
    bool addUpdateInfo(const std::string& url, const std::string& hash, const std::string& version,
                       const std::string& type);
    void installNow();
    // INSTALL_UPDATE: installNow in the next step, outside the caller's dispatch.
    void RequestInstall();
    // The greater of the player's reported version and the newest installed update.
    std::string getCurrentVersion(const std::string& playerVersion);
    // Stops a running package (group and all) and drops a running download.
    void close();

    const UpdateRecord& GetRecord() const { return m_record; }
    // True while something is under way: a download (the transfer or its MD5 check), a package
    // run, a verification, a rollback, the notifier's grace or a status write still to be stored.
    bool HasWorkUnderWay() const;
    // A downloaded and checked package waits for permission to run.
    bool IsWaitingForPermission() const;
    // Package file of a version, installer log of a version.
    std::string PackagePath(const std::string& version) const;
    std::string InstallerLogPath(const std::string& version) const;
    std::string NotifierPath() const;

    // The offer's version order and checks (UpdateOffer.h), for the update check.
    static int CompareVersions(const std::string& a, const std::string& b) { return ::CompareVersions(a, b); }
    static bool ValidateOffer(const std::string& url, const std::string& hash, const std::string& version,
                              std::string* why) {
        return ::ValidateOffer(url, hash, version, why);
    }
    // Lowercase hex MD5 of a file's contents; "" when it cannot be read.
    static std::string FileMD5(const std::string& path);
    // True when the notifier does not run; with `kill`, running copies are ended first.
    bool checkNotifier(bool kill);

    // Seams for tests. The clock defaults to the loop's.
    void SetClock(std::function<int64_t()> monotonicMs) { m_now = std::move(monotonicMs); }
    void SetInstallTimeout(int64_t ms) { m_installTimeoutMs = ms; }
    void SetDownloadLowSpeedSeconds(int64_t seconds) { m_download.SetLowSpeedSeconds(seconds); }
    void SetMaxPackageBytes(int64_t bytes) { m_download.SetMaxPackageBytes(bytes); }
    // The MD5 check of a downloaded package, run on the worker (default: the file's MD5).
    void SetPackageHashFunction(CFileHashWorker::HashFunction hash) { m_download.SetHashFunction(std::move(hash)); }

private:
    void runStep();
    bool setStatus(int status);
    void reloadRecord();
    void stepInstalled();
    void stepStarted();
    // The package's descriptor and time-out: what wakes the updater while the package runs.
    void watchPackage();
    void unwatchPackage();
    // Ends what is left of a failed package run, then sets ERROR; while the group lives on,
    // the status stays STARTED and the next pass tries again.
    void endFailedRun();
    void rollback();
    void finishRollback(bool restored);
    void finishSuccess();
    bool startInstall();
    bool createBackup();
    bool runInstaller();
    void removePackage(const char* failureText);
    void removeBackup(const std::string& path);

    CLogger* m_logger;
    CUpdatesDB& m_db;
    CUpdateStatusStore m_store;
    SPaths m_paths;
    SCallbacks m_callbacks;
    std::function<int64_t()> m_now;

    // What wakes the state machine.
    CDeferEvent m_stepEvent;
    CTimerEvent m_installTimer;   // the package's time-out
    CTimerEvent m_retryTimer;     // a status write, or the end of a package group, to try again
    CTimerEvent m_notifierTimer;  // the end of the notifier's grace after a rollback
    CSocketEvent m_packageEvent;  // the running package's process descriptor
    // The download of the current offer's package and its MD5 check; its transfer, its check's
    // descriptor and its retry timer call step() too.
    CPackageDownload m_download;
    bool m_inStep = false;
    bool m_stepAgain = false;
    bool m_installRequested = false;

    UpdateRecord m_record;
    CInstallerProcess m_process;
    CTreeCopier m_treeCopier;
    int64_t m_installStart = 0;
    bool m_endingPackage = false;
    // The failure of the current installNow may pass (disk space, say): the version may be
    // tried again when it is offered again.
    bool m_failureRetryable = false;
    bool m_groupStillAliveLogged = false;
    int64_t m_installTimeoutMs = kInstallTimeoutMs;
    std::string m_lastReady;
    bool m_waitingInstalled = false;
    int64_t m_notifierKillAt = -1;
    // The rest of a step whose status change is pending in m_store.
    std::function<void()> m_afterPendingStored;
};
