#pragma once
// The installer: turns an offer from the update check into an installed and verified version,
// or rolls it back. A state machine on the status of the current row of updater.db: download,
// MD5 check, permission, backup, hand-over to the player, the package run, verification,
// rollback. Every status change is stored before it is acted on.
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

#include "CFileHashWorker.h"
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
class IAsyncRequest;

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

    static constexpr int64_t kDownloadSpacingMs = 600000;
    static constexpr int64_t kInstallTimeoutMs = 300000;
    static constexpr int64_t kNotifierGraceMs = 90000;
    static constexpr int64_t kDownloadTimeoutMs = 3600000;
    // Faster than most shops' lines (about 67 Mbit/s), slow enough that one pass of the loop
    // takes in well under a megabyte of a package.
    static constexpr int64_t kDownloadMaxBytesPerSecond = 8 * 1048576;
    // A transfer slower than this for that long has stalled: it is ended and the next check
    // starts the download again.
    static constexpr int64_t kDownloadLowSpeedBytesPerSecond = 1024;
    static constexpr int64_t kDownloadLowSpeedSeconds = 60;
    // Nothing we ship comes near this; a server that streams more is stopped here.
    static constexpr int64_t kMaxPackageBytes = int64_t(1) << 30;
    // How long a stop waits for the package check that is still reading.
    static constexpr int kHashStopWaitMs = 2000;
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
    void SetSession(CHttpSession* session) { m_session = session; }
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
    void SetDownloadLowSpeedSeconds(int64_t seconds) { m_lowSpeedSeconds = seconds; }
    void SetMaxPackageBytes(int64_t bytes) { m_maxPackageBytes = bytes; }
    void SetTerminateGrace(int ms) { m_terminateGraceMs = ms; }
    // The MD5 check of a downloaded package, run on the worker (default: the file's MD5).
    void SetPackageHashFunction(CFileHashWorker::HashFunction hash) { m_packageHash = std::move(hash); }

private:
    void runStep();
    bool setStatus(int status);
    void reloadRecord();
    void stepDownload();
    // Arms the timer of the next download attempt when one waits for its spacing.
    void armDownloadRetry();
    // Stops a download: its request, its file, its size check.
    void dropDownload();
    static void OnDownloadDone(IAsyncRequest* request, void* updater);
    // Stops a package whose server sends more than a package may hold.
    void checkDownloadSize();
    void finishDownload();
    void pollPackageHash();
    void finishPackageHash(const std::string& md5);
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
    CHttpSession* m_session = nullptr;
    std::function<int64_t()> m_now;

    // What wakes the state machine.
    CDeferEvent m_stepEvent;
    CTimerEvent m_downloadTimer;  // the next download attempt after a failed one
    CTimerEvent m_sizeTimer;      // the soonest the package could pass its size limit
    CTimerEvent m_installTimer;   // the package's time-out
    CTimerEvent m_retryTimer;     // a status write, or the end of a package group, to try again
    CTimerEvent m_notifierTimer;  // the end of the notifier's grace after a rollback
    CSocketEvent m_packageEvent;  // the running package's process descriptor
    CSocketEvent m_hashEvent;     // the MD5 worker's descriptor
    bool m_inStep = false;
    bool m_stepAgain = false;
    bool m_installRequested = false;

    UpdateRecord m_record;
    IAsyncRequest* m_download = nullptr;
    bool m_downloadEnded = false;  // its request has completed; the next step takes it up
    int64_t m_downloadRecordId = 0;
    std::string m_downloadTemp;
    bool m_downloadStarted = false;  // since this process started
    // The MD5 check of m_downloadTemp after its transfer; the download is in progress until the
    // step that takes its result.
    CFileHashWorker m_packageHasher;
    CFileHashWorker::HashFunction m_packageHash;
    int64_t m_lastDownloadStart = 0;
    CInstallerProcess m_process;
    CTreeCopier m_treeCopier;
    int64_t m_installStart = 0;
    bool m_endingPackage = false;
    // The failure of the current installNow may pass (disk space, say): the version may be
    // tried again when it is offered again.
    bool m_failureRetryable = false;
    bool m_groupStillAliveLogged = false;
    int64_t m_installTimeoutMs = kInstallTimeoutMs;
    int64_t m_lowSpeedSeconds = kDownloadLowSpeedSeconds;
    int64_t m_maxPackageBytes = kMaxPackageBytes;
    int m_terminateGraceMs = CInstallerProcess::kTerminateGraceMs;
    std::string m_lastReady;
    bool m_waitingInstalled = false;
    int64_t m_notifierKillAt = -1;
    // The rest of a step whose status change is pending in m_store.
    std::function<void()> m_afterPendingStored;
};
