#pragma once
// The installer: turns an offer from the update check into an installed and verified version,
// or rolls it back. A state machine on the status of the current row of updater.db, advanced by
// one `step` per loop pass: download, MD5 check, permission, backup, hand-over to the player,
// the package run, verification, rollback. Every status change is stored before it is acted on.
#include <cstdint>
#include <functional>
#include <string>

#include "CFileHashWorker.h"
#include "CInstallerProcess.h"
#include "CTreeCopier.h"
#include "CUpdateStatusStore.h"
#include "UpdateOffer.h"
#include "UpdateRecord.h"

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
    static const char* const kNotifierName;

    CUpdater(CLogger* logger, CUpdatesDB& db);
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
    void step();
    // A checked offer; false when it is ignored (not newer) or could not be stored.
    bool addUpdateInfo(const std::string& url, const std::string& hash, const std::string& version,
                       const std::string& type);
    void installNow();
    // The greater of the player's reported version and the newest installed update.
    std::string getCurrentVersion(const std::string& playerVersion);
    // Stops a running package (group and all) and drops a running download.
    void close();

    const UpdateRecord& GetRecord() const { return m_record; }
    // True while a pass has work even without any event: package running, verification,
    // rollback, notifier grace, download in progress (the transfer or its MD5 check).
    bool NeedsFrequentSteps() const;
    // The same without what announces itself: the transfer (its sockets and timers belong to
    // the HTTP session) and, with a waker set, the MD5 check (it wakes the loop when done).
    bool NeedsTimedSteps() const;
    // Called from the MD5 check's worker when it has finished; any thread.
    void SetWaker(std::function<void()> waker) { m_waker = std::move(waker); }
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

    // Seams for tests.
    void SetClock(std::function<int64_t()> monotonicMs) { m_now = std::move(monotonicMs); }
    void SetInstallTimeout(int64_t ms) { m_installTimeoutMs = ms; }
    void SetDownloadLowSpeedSeconds(int64_t seconds) { m_lowSpeedSeconds = seconds; }
    void SetTerminateGrace(int ms) { m_terminateGraceMs = ms; }
    // The MD5 check of a downloaded package, run on the worker (default: the file's MD5).
    void SetPackageHashFunction(CFileHashWorker::HashFunction hash) { m_packageHash = std::move(hash); }

private:
    bool setStatus(int status);
    void reloadRecord();
    void stepDownload();
    void finishDownload();
    void pollPackageHash();
    void finishPackageHash(const std::string& md5);
    void stepInstalled();
    void stepStarted();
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
    std::function<void()> m_waker;

    UpdateRecord m_record;
    IAsyncRequest* m_download = nullptr;
    int64_t m_downloadRecordId = 0;
    std::string m_downloadTemp;
    bool m_downloadStarted = false;  // since this process started
    // The MD5 check of m_downloadTemp after its transfer; the download is in progress until the
    // pass that sees it done.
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
    int m_terminateGraceMs = CInstallerProcess::kTerminateGraceMs;
    std::string m_lastReady;
    bool m_waitingInstalled = false;
    int64_t m_notifierKillAt = -1;
    // The rest of a step whose status change is pending in m_store.
    std::function<void()> m_afterPendingStored;
};
