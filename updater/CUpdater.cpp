#include "CUpdater.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "CUpdatesDB.h"
#include "crypto/CMD5.h"
#include "log/CLogger.h"
#include "platform/event/CEventLoop.h"
#include "platform/fs/PlatformFiles.h"
#include "platform/fs/PlatformPaths.h"
#include "platform/process/PlatformKill.h"
#include "platform/system/PlatformTime.h"
#include "util/StringUtils.h"

namespace fs = std::filesystem;

const char* const CUpdater::kNotifierName = "Brevetta";

CUpdater::CUpdater(CEventLoop& loop, CLogger* logger, CUpdatesDB& db)
    : m_logger(logger),
      m_db(db),
      m_store(db, logger,
              [this](int status, const std::string& version) {
                  if (m_callbacks.statusChanged) m_callbacks.statusChanged(status, version);
              }),
      m_now([&loop] { return static_cast<int64_t>(loop.Now()); }),
      m_stepEvent(loop, [this] { step(); }),
      m_installTimer(loop, [this] { step(); }),
      m_retryTimer(loop, [this] { step(); }),
      m_notifierTimer(loop, [this] { step(); }),
      // A process descriptor stays readable once the package has ended: the step that reads the
      // outcome lets go of it.
      m_packageEvent(loop,
                     [this](unsigned) {
                         m_packageEvent.Cancel();
                         step();
                     }),
      m_download(
          loop, logger, db, [this] { return m_now(); }, [this] { step(); }),
      m_treeCopier(logger) {}

CUpdater::~CUpdater() { close(); }

void CUpdater::close() {
    m_stepEvent.Cancel();
    for (CTimerEvent* timer : {&m_installTimer, &m_retryTimer, &m_notifierTimer}) timer->Cancel();
    m_download.Close();
    // A package still running when the updater goes is left alone: restart recovery decides
    // about it. Only the handle is given up here.
    unwatchPackage();
    if (m_process.IsStarted() && m_process.Poll() != CInstallerProcess::RUNNING) m_process.Reset();
}

std::string CUpdater::PackagePath(const std::string& version) const { return m_download.PackagePath(version); }

std::string CUpdater::InstallerLogPath(const std::string& version) const {
    return JoinPath(m_paths.logs, "update_" + version + ".log");
}

std::string CUpdater::NotifierPath() const { return JoinPath(m_paths.installDir, kNotifierName); }

bool CUpdater::init(const SPaths& paths) {
    m_paths = paths;
    m_download.SetFolder(m_paths.updates);
    if (!m_db.isOpen()) return false;
    // Packages wait here, possibly for hours, before they run as root: nobody else may touch them.
    std::error_code ec;
    fs::create_directories(m_paths.updates, ec);
    fs::permissions(m_paths.updates, fs::perms::owner_all, ec);
    if (ec) m_logger->Log(LL_ERROR) << "Can't restrict the updates directory: " << m_paths.updates;

    if (!m_db.loadUpdate(m_record, UPDATE_STARTED | UPDATE_INSTALLED | UPDATE_ERROR)) return false;
    if (m_record.IsEmpty() && !m_db.loadUpdate(m_record, UPDATE_AVAILABLE | UPDATE_SUCCESS | UPDATE_FAILED))
        return false;
    if (m_record.status == UPDATE_STARTED) {
        // The updater went away while a package ran. A package that updates the updater itself
        // is expected to do exactly that; anything else did not finish under our eyes.
        int group = 0;
        uint64_t startTicks = 0;
        if (m_record.type == "updater" || m_record.type == "player_notifier") {
            setStatus(UPDATE_INSTALLED);
        } else if (m_db.loadProcess(m_record.id, &group, &startTicks) && m_process.Adopt(group, startTicks)) {
            // The package still runs and still writes into the installation: a restore now
            // would be overwritten behind our back. The first step ends it; the rollback follows.
            m_logger->Log(LL_ERROR) << "The updater restarted while the installation of version " << m_record.version
                                    << " ran; its process group " << group << " still runs";
        } else {
            m_logger->Log(LL_ERROR) << "The updater restarted while the installation of version " << m_record.version
                                    << " ran";
            setStatus(UPDATE_ERROR);
        }
        std::string package = PackagePath(m_record.version);
        if (FileExistsUtf8(package) && !DeleteFileUtf8(package))
            m_logger->Log(LL_ERROR) << "Can't remove installation file after install: " << package;
    }
    return true;
}

bool CUpdater::setStatus(int status) {
    m_logger->Log(LL_INFO) << "Set update status " << status << ", version = " << m_record.version;
    if (m_store.SetStatus(m_record, status)) return true;
    // The write is tried again before anything else may change.
    if (m_store.HasPending()) m_retryTimer.Schedule(kRetryMs);
    return false;
}

void CUpdater::reloadRecord() {
    UpdateRecord record;
    if (!m_db.loadUpdate(record, UPDATE_STARTED | UPDATE_INSTALLED | UPDATE_ERROR)) return;
    if (record.IsEmpty() && !m_db.loadUpdate(record, UPDATE_AVAILABLE | UPDATE_SUCCESS | UPDATE_FAILED)) return;
    m_record = record;
}

std::string CUpdater::FileMD5(const std::string& path) { return CFileHashWorker::FileMD5(path); }

std::string CUpdater::getCurrentVersion(const std::string& playerVersion) {
    UpdateRecord newest;
    std::string installed;
    if (m_db.loadUpdate(newest, UPDATE_SUCCESS) && !newest.IsEmpty()) installed = newest.version;
    if (playerVersion.empty()) return installed;
    if (installed.empty()) return playerVersion;
    return CompareVersions(playerVersion, installed) >= 0 ? playerVersion : installed;
}

bool CUpdater::addUpdateInfo(const std::string& url, const std::string& hash, const std::string& version,
                             const std::string& type) {
    UpdateRecord newest;
    if (!m_db.loadUpdate(newest, 63)) return false;
    if (!newest.IsEmpty() && CompareVersions(version, newest.version) < 1) {
        // A version that failed only for a passing reason is tried again when it is offered again.
        bool retry = newest.status == UPDATE_FAILED && CompareVersions(version, newest.version) == 0 &&
                     m_db.isRetryAllowed(newest.id);
        if (!retry) return false;
        m_logger->Log(LL_INFO) << "Version " << version << " is tried again";
    }
    if (m_db.insertUpdate(url, hash, version, type) == 0) return false;
    // The next step starts the download, or drops the one of the offer this one replaces.
    Poke();
    if (m_record.status == UPDATE_AVAILABLE && !m_record.filename.empty() && FileExistsUtf8(m_record.filename) &&
        !DeleteFileUtf8(m_record.filename))
        m_logger->Log(LL_ERROR) << "Can't remove installation file, after addUpdateInfo: " << m_record.filename;
    int s = m_record.status;
    if (m_record.IsEmpty() || s == UPDATE_AVAILABLE || s == UPDATE_SUCCESS || s == UPDATE_FAILED) {
        UpdateRecord current;
        if (m_db.loadUpdate(current, UPDATE_AVAILABLE) && !current.IsEmpty()) m_record = current;
    }
    return true;
}

bool CUpdater::HasWorkUnderWay() const {
    if (m_download.IsBusy() || m_notifierKillAt >= 0 || m_store.HasPending()) return true;
    int s = m_record.status;
    return s == UPDATE_STARTED || s == UPDATE_INSTALLED || s == UPDATE_ERROR;
}

bool CUpdater::IsWaitingForPermission() const {
    return m_record.status == UPDATE_AVAILABLE && !m_record.filename.empty();
}

void CUpdater::RequestInstall() {
    m_installRequested = true;
    Poke();
}

void CUpdater::step() {
    if (m_inStep) {
        // The hand-over dispatches the loop in the middle of a step: whatever called now is
        // looked at once that step is done.
        m_stepAgain = true;
        return;
    }
    m_inStep = true;
    const int64_t id = m_record.id;
    const int status = m_record.status;
    runStep();
    m_inStep = false;
    // A new status (or record) has work of its own at once (the rollback after ERROR, the first
    // look of the verification): it follows in this same dispatch.
    if (m_record.id != id || m_record.status != status) m_stepAgain = true;
    if (m_stepAgain) {
        m_stepAgain = false;
        m_stepEvent.Schedule();
    }
}

void CUpdater::runStep() {
    if (m_store.HasPending()) {
        if (!m_store.RetryPending(m_record)) {
            m_retryTimer.Schedule(kRetryMs);
            return;
        }
        // What the stored change was waiting for runs now, exactly once.
        std::function<void()> follow = std::move(m_afterPendingStored);
        m_afterPendingStored = nullptr;
        if (follow) follow();
    }
    m_download.Continue(m_record);
    if (m_installRequested) {
        m_installRequested = false;
        installNow();
    }
    std::string ready;
    switch (m_record.status) {
        case UPDATE_AVAILABLE:
            if (m_record.filename.empty()) m_download.Start(m_record);
            // A package that has just arrived is offered in the same pass.
            if (!m_record.filename.empty()) {
                ready = m_record.version;
                if (m_callbacks.updateReady && ready != m_lastReady) {
                    m_lastReady = ready;
                    m_callbacks.updateReady(true, ready);
                }
                if (!m_callbacks.mayInstallNow || m_callbacks.mayInstallNow()) installNow();
            }
            break;
        case UPDATE_STARTED:
            stepStarted();
            break;
        case UPDATE_INSTALLED:
            stepInstalled();
            break;
        case UPDATE_ERROR:
            rollback();
            break;
        default:
            break;
    }
    if (m_record.status != UPDATE_INSTALLED) m_waitingInstalled = false;
    if (m_record.status != UPDATE_AVAILABLE || m_record.filename.empty()) ready.clear();
    if (ready != m_lastReady) {
        // No longer ready (installing, failed, superseded): the player hears that too.
        m_lastReady = ready;
        if (m_callbacks.updateReady) m_callbacks.updateReady(!ready.empty(), ready);
    }
    if (m_notifierKillAt >= 0 && m_now() >= m_notifierKillAt) {
        m_notifierKillAt = -1;
        checkNotifier(true);
    }
    m_download.ArmRetry(m_record);
}

void CUpdater::installNow() {
    m_failureRetryable = false;
    if (startInstall()) return;
    // Marked before the status: once FAILED is stored, the next check may offer it again.
    if (m_failureRetryable && m_db.saveRetryAllowed(m_record.id))
        m_logger->Log(LL_INFO) << "Version " << m_record.version << " will be tried again at the next update check";
    setStatus(UPDATE_FAILED);
    removePackage("Can't remove installation file, after startInstall error: ");
    reloadRecord();
}

void CUpdater::removePackage(const char* failureText) {
    std::string package = m_record.filename.empty() ? PackagePath(m_record.version) : m_record.filename;
    if (FileExistsUtf8(package) && !DeleteFileUtf8(package)) m_logger->Log(LL_ERROR) << failureText << package;
}

void CUpdater::removeBackup(const std::string& path) {
    if (path.empty() || !FileExistsUtf8(path)) return;
    if (!DeleteDirectoryTree(path)) m_logger->Log(LL_ERROR) << "Can't remove backup directory: " << path;
}

bool CUpdater::startInstall() {
    if (m_record.status != UPDATE_AVAILABLE || m_record.filename.empty()) return true;
    if (!FileExistsUtf8(m_record.filename)) {
        m_record.filename.clear();
        m_db.saveFilename(m_record.id, "");
        return true;
    }
    // The package was checked when it arrived; it is checked again now, just before it runs as
    // root, and it must be a program.
    std::string md5 = FileMD5(m_record.filename);
    if (md5.empty() || md5 != ToLowerCopy(m_record.hash)) {
        m_logger->Log(LL_ERROR) << "Wrong hash " << md5 << " of file " << m_record.filename;
        return false;
    }
    std::error_code ec;
    fs::permissions(m_record.filename, fs::perms::owner_all, ec);
    // Known before anything is backed up or the player is asked to stop: a package that cannot
    // run would only send the operator's programs away for nothing.
    std::string why;
    if (ec || !CInstallerProcess::IsRunnableFile(m_record.filename, &why)) {
        m_logger->Log(LL_ERROR) << "Update package is not a runnable program (" << (ec ? ec.message() : why)
                                << "): " << m_record.filename;
        return false;
    }
    checkNotifier(true);
    removeBackup(m_record.backuppath);
    if (!createBackup()) {
        m_logger->Log(LL_ERROR) << "Can't create backup.";
        // A full disk or a folder in the way: nothing wrong with the update itself.
        m_failureRetryable = true;
        return false;
    }
    if (!runInstaller()) {
        removeBackup(m_record.backuppath);
        return false;
    }
    return true;
}

bool CUpdater::createBackup() {
    if (!IsDirectoryUtf8(m_paths.installDir)) {
        m_logger->Log(LL_ERROR) << "Target path don't exists: " << m_paths.installDir;
        return false;
    }
    std::string dir = JoinPath(m_paths.backupRoot, std::to_string(static_cast<long long>(std::time(nullptr))));
    // A folder of the same second belongs to an earlier attempt of this very run.
    if (FileExistsUtf8(dir)) DeleteDirectoryTree(dir);
    if (!CreateDirectoryTree(dir)) {
        m_logger->Log(LL_ERROR) << "Can't create backup directory: " << dir;
        return false;
    }
    if (!m_treeCopier.CopyTree(m_paths.installDir, dir, false)) {
        m_logger->Log(LL_ERROR) << "Can't copy backup.";
        removeBackup(dir);
        return false;
    }
    if (!m_db.saveBackupPath(m_record.id, dir)) {
        removeBackup(dir);
        m_logger->Log(LL_ERROR) << "Can't save backup path into database.";
        return false;
    }
    m_record.backuppath = dir;
    return true;
}

bool CUpdater::runInstaller() {
    std::vector<std::string> argv = {m_record.filename, "/VERYSILENT", "/NORESTART", "/SUPPRESSMSGBOXES",
                                     "/LOG=" + InstallerLogPath(m_record.version)};
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "\"" : " \"") + a + "\"";
    m_logger->Log(LL_INFO) << "Start update: " << line;
    if (m_callbacks.stopPlayerForUpdate) m_callbacks.stopPlayerForUpdate();
    int error = 0;
    if (!m_process.Start(argv, &error)) {
        m_logger->Log(LL_ERROR) << "Can't start updater process: " << line << ", LastError: " << error;
        // Out of processes or memory for the moment; a package that cannot run stays failed.
        m_failureRetryable = error == EAGAIN || error == ENOMEM;
        return false;
    }
    m_installStart = m_now();
    // Stored with the run: an updater restarted while the package runs must find it again.
    m_db.saveProcess(m_record.id, m_process.GetPid(), m_process.GetStartTicks());
    if (!setStatus(UPDATE_STARTED)) {
        // Not stored: a restart would not know the package ran. Stop it before it changes anything.
        m_process.Terminate();
        m_process.Reset();
        return false;
    }
    watchPackage();
    return true;
}

void CUpdater::watchPackage() {
    int fd = m_process.GetWaitDescriptor();
    if (fd >= 0) {
        if (m_packageEvent.GetFd() != fd) m_packageEvent.Open(fd);
        m_packageEvent.ScheduleRead();
    } else {
        // A kernel without process descriptors: the package is looked at now and then.
        m_retryTimer.Schedule(kRetryMs);
    }
    m_installTimer.Schedule(std::max<int64_t>(0, m_installStart + m_installTimeoutMs + 1 - m_now()));
}

void CUpdater::unwatchPackage() {
    // Off the loop before the process descriptor is closed.
    m_packageEvent.Release();
    m_installTimer.Cancel();
}

void CUpdater::stepStarted() {
    if (m_endingPackage) {
        endFailedRun();
        return;
    }
    if (m_process.IsAdopted()) {
        // Left running by the previous run of the updater: its outcome is unknown, so it is
        // ended and rolled back like any failed installation.
        m_logger->Log(LL_ERROR) << "Ending the package left running before the restart, file: " << m_record.filename;
        m_endingPackage = true;
        endFailedRun();
        return;
    }
    if (!m_process.IsStarted()) {
        // Nothing of ours runs (the status was loaded from the database): treat as lost.
        m_logger->Log(LL_ERROR) << "Can't define exit code, file: " << m_record.filename;
        setStatus(UPDATE_ERROR);
        removePackage("Can't remove installation file: ");
        return;
    }
    CInstallerProcess::EState state = m_process.Poll();
    bool timedOut = state == CInstallerProcess::RUNNING && m_now() - m_installStart > m_installTimeoutMs;
    if (state == CInstallerProcess::RUNNING && !timedOut) {
        watchPackage();
        return;
    }
    unwatchPackage();
    if (timedOut) {
        m_logger->Log(LL_ERROR) << "Installation timed out, file: " << m_record.filename;
    } else if (state == CInstallerProcess::EXITED && m_process.GetExitCode() == 0) {
        // Whatever the package left running in its group is not part of a finished installation.
        m_process.Terminate(0);
        m_process.Reset();
        if (setStatus(UPDATE_INSTALLED))
            removePackage("Can't remove installation file after install: ");
        else  // INSTALLED is written on a later pass; the package goes then
            m_afterPendingStored = [this] { removePackage("Can't remove installation file after install: "); };
        return;
    } else if (state == CInstallerProcess::EXITED) {
        m_logger->Log(LL_ERROR) << "Installation failed, exit code: " << m_process.GetExitCode();
    } else {
        m_logger->Log(LL_ERROR) << "Can't define exit code, file: " << m_record.filename;
    }
    m_endingPackage = true;
    endFailedRun();
}

void CUpdater::endFailedRun() {
    // Its children must not write on while the rollback restores the folder: the rollback
    // waits until nothing of the group is left.
    m_process.Terminate();
    if (m_process.GroupAlive()) {
        if (!m_groupStillAliveLogged)
            m_logger->Log(LL_ERROR) << "The package's process group " << m_process.GetPid()
                                    << " did not end; the rollback waits for it";
        m_groupStillAliveLogged = true;
        m_retryTimer.Schedule(kRetryMs);
        return;
    }
    m_endingPackage = false;
    m_groupStillAliveLogged = false;
    m_process.Reset();
    if (setStatus(UPDATE_ERROR)) removePackage("Can't remove installation file: ");
}

void CUpdater::stepInstalled() {
    bool first = !m_waitingInstalled;
    m_waitingInstalled = true;
    int result = m_callbacks.verify ? m_callbacks.verify(first) : VERIFY_OK;
    if (result == VERIFY_FAILED) {
        setStatus(UPDATE_ERROR);
    } else if (result == VERIFY_OK) {
        m_logger->Log(LL_INFO) << "Update verified, version = " << m_record.version;
        if (!setStatus(UPDATE_SUCCESS)) {
            // SUCCESS is written on a later pass; the clean-up waits for it.
            m_afterPendingStored = [this] { finishSuccess(); };
            return;
        }
        finishSuccess();
    }
}

void CUpdater::finishSuccess() {
    checkNotifier(true);
    removeBackup(m_record.backuppath);
    // An offer that came while this version was installed waits in its row: it goes ahead now.
    reloadRecord();
}

void CUpdater::rollback() {
    m_logger->Log(LL_INFO) << "Start rollback: version = " << m_record.version << ", backup = " << m_record.backuppath;
    bool restored = true;
    if (!m_record.backuppath.empty() && IsDirectoryUtf8(m_record.backuppath)) {
        if (m_callbacks.stopPlayerService) m_callbacks.stopPlayerService();
        if (!m_treeCopier.CopyTree(m_record.backuppath, m_paths.installDir, true)) {
            restored = false;
            m_logger->Log(LL_ERROR) << "Rollback finished with errors.";
        }
    }
    removePackage("Can't remove installation file: ");
    if (!setStatus(UPDATE_FAILED)) {
        // FAILED is written on a later pass, and the status no longer says ERROR by then: the
        // player service and the backup are seen to once it is stored.
        m_afterPendingStored = [this, restored] { finishRollback(restored); };
        return;
    }
    finishRollback(restored);
}

void CUpdater::finishRollback(bool restored) {
    // The player first: it brings the operator's programs back. The notifier gets its grace.
    if (m_callbacks.startPlayerService) m_callbacks.startPlayerService();
    if (!checkNotifier(false)) {
        m_notifierKillAt = m_now() + kNotifierGraceMs;
        m_notifierTimer.Schedule(kNotifierGraceMs);
    }
    if (restored) {
        removeBackup(m_record.backuppath);
    } else {
        // The backup may be the only good copy left.
        m_logger->Log(LL_ERROR) << "Backup kept after a failed rollback: " << m_record.backuppath;
    }
    reloadRecord();
}

bool CUpdater::checkNotifier(bool kill) {
    std::string path = NotifierPath();
    int running = CountProcessesByPath(path);
    if (running == 0) return true;
    if (!kill) return false;
    int killed = TerminateProcessesByPath(path);
    m_logger->Log(LL_INFO) << "Kill process: " << path << ", count: " << killed;
    return true;
}
