/*
 * Emulates a service manager with files under <data>/services/<name>: config holds the settings,
 * status the last reported state, pid the launched process's identity, lock serialises managers,
 * and alive is held locked by the running service for its whole life. Manager calls take the
 * record lock, read these files and launch the service through a double fork that hands it the
 * alive lock on descriptor 3. In the service, ScRunDispatcher checks that inherited lock, blocks
 * the control signals and runs a thread that turns them, and detected suspends, into handler
 * calls. ScSetServiceStatus writes the service's reports back to status.
 */
#include "platform/service/PlatformService.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fs/PlatformFiles.h"
#include "platform/fs/PlatformPaths.h"
#include "platform/service/PlatformRecordFile.h"
#include "platform/system/PlatformTime.h"

namespace {
// The descriptor number the alive lock sits on in the launched service; ScRunDispatcher runs only
// when the lock variable names this same number.
const int kServiceLockFd = 3;
const char kServiceEnv[] = "TARNHOLT_SERVICE";
const char kServiceLockEnv[] = "TARNHOLT_SERVICE_LOCK";
// Only these variables of the installing shell reach the service.
const char* const kSavedEnvironment[] = {"PROGRAMDATA",       "LANG",           "SDL_AUDIODRIVER",
                                         "SDL_DISKAUDIOFILE", "CURL_CA_BUNDLE", "SSL_CERT_FILE"};

std::string ServicesDir() { return JoinPath(GetServiceDataDirectory(), "services"); }
std::string ServiceDir(const std::string& name) { return JoinPath(ServicesDir(), name); }
std::string ServiceFile(const std::string& name, const char* file) { return JoinPath(ServiceDir(name), file); }

// Field 22 of /proc/<pid>/stat: the start time in clock ticks since boot; 0 when the process
// is gone. A zombie counts as gone.
uint64_t ProcessStartTime(pid_t pid) {
    std::string text;
    if (pid <= 0 || !ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", text)) return 0;
    // The command name in parentheses may itself hold spaces or ")", so the last ")" is taken and
    // fields start two characters later, after ") ".
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) return 0;
    std::vector<std::string> fields;
    size_t pos = paren + 2;
    while (pos < text.size()) {
        size_t end = text.find(' ', pos);
        if (end == std::string::npos) end = text.size();
        fields.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    // fields[0] is field 3 (state).
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return 0;
    // fields[19] is field 22, the start time, since fields[0] is field 3.
    return std::strtoull(fields[19].c_str(), nullptr, 10);
}

// Identifies the current boot, so a pid record written before a reboot never matches; trailing
// newlines and blanks are trimmed.
std::string BootId() {
    std::string text;
    ReadWholeFile("/proc/sys/kernel/random/boot_id", text);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The running service holds an exclusive lock on "alive" for its whole life. Judging by the
// lock rather than by a pid means a pid reused by another program never looks like ours.
bool IsServiceAlive(const std::string& name) {
    int fd = open(ServiceFile(name, "alive").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool alive = false;
    // A shared, non-blocking try: EWOULDBLOCK means another process holds the exclusive lock, so
    // the service runs; any other failure counts as not alive, and a successful try is released at
    // once.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0)
        alive = errno == EWOULDBLOCK;
    else
        flock(fd, LOCK_UN);
    close(fd);
    return alive;
}

// Serialises create, start, stop and delete of one service between processes.
class CRecordLock {
public:
    // Blocks until the exclusive lock is held, retrying on EINTR; if the file cannot be opened the
    // object holds nothing. Closing the descriptor in the destructor releases the lock.
    explicit CRecordLock(const std::string& name) {
        m_fd = open(ServiceFile(name, "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (m_fd >= 0)
            while (flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~CRecordLock() {
        if (m_fd >= 0) close(m_fd);
    }
    CRecordLock(const CRecordLock&) = delete;
    CRecordLock& operator=(const CRecordLock&) = delete;

private:
    int m_fd = -1;
};

// The name is checked first, so a bad name gives 123 rather than does-not-exist; a missing or
// unreadable config reads as no such service.
uint32_t ReadConfig(const std::string& name, TFields& config) {
    if (!IsSafeName(name)) return kErrorInvalidName;
    if (!ReadFields(ServiceFile(name, "config"), config)) return ERROR_SERVICE_DOES_NOT_EXIST;
    return 0;
}

SServiceStatus StatusFromFields(const TFields& f) {
    SServiceStatus s;
    s.serviceType = static_cast<uint32_t>(FieldNumber(f, "type"));
    s.currentState = static_cast<uint32_t>(FieldNumber(f, "state"));
    s.controlsAccepted = static_cast<uint32_t>(FieldNumber(f, "controls"));
    s.win32ExitCode = static_cast<uint32_t>(FieldNumber(f, "exit"));
    s.serviceSpecificExitCode = static_cast<uint32_t>(FieldNumber(f, "specific"));
    s.checkPoint = static_cast<uint32_t>(FieldNumber(f, "checkpoint"));
    s.waitHint = static_cast<uint32_t>(FieldNumber(f, "waithint"));
    // Missing fields read as 0, so an empty status gives an own-process service; a state below
    // STOPPED or above RUNNING also reads as STOPPED.
    if (s.serviceType == 0) s.serviceType = SERVICE_WIN32_OWN_PROCESS;
    if (s.currentState < SERVICE_STOPPED || s.currentState > SERVICE_RUNNING) s.currentState = SERVICE_STOPPED;
    return s;
}

// "by" tells who wrote the report, "manager" or "service", and pid the writer's process;
// ScStartService waits for a report by the service carrying its child's pid.
bool WriteStatus(const std::string& name, const SServiceStatus& s, const char* by, pid_t pid) {
    TFields f;
    f["type"] = std::to_string(s.serviceType);
    f["state"] = std::to_string(s.currentState);
    f["controls"] = std::to_string(s.controlsAccepted);
    f["exit"] = std::to_string(s.win32ExitCode);
    f["specific"] = std::to_string(s.serviceSpecificExitCode);
    f["checkpoint"] = std::to_string(s.checkPoint);
    f["waithint"] = std::to_string(s.waitHint);
    f["by"] = by;
    f["pid"] = std::to_string(pid);
    return WriteFileAtomic(ServiceFile(name, "status"), FormatFields(f), 0644);
}

// The state a manager sees: the last report while the process lives, else STOPPED.
SServiceStatus CurrentStatus(const std::string& name, bool& alive) {
    TFields f;
    SServiceStatus s;
    if (ReadFields(ServiceFile(name, "status"), f)) s = StatusFromFields(f);
    alive = IsServiceAlive(name);
    if (alive) {
        // Reported STOPPED but still there: it is finishing; a new copy must not start yet.
        if (s.currentState == SERVICE_STOPPED) s.currentState = SERVICE_STOP_PENDING;
    } else if (s.currentState != SERVICE_STOPPED) {
        // Died without reporting STOPPED (killed, crashed, or never launched by us).
        SServiceStatus dead;
        dead.currentState = SERVICE_STOPPED;
        dead.win32ExitCode = ERROR_PROCESS_ABORTED;
        s = dead;
    }
    return s;
}

bool WriteConfig(const std::string& name, const TFields& config) {
    return WriteFileAtomic(ServiceFile(name, "config"), FormatFields(config), 0644);
}

// The pid recorded at launch, when it still names the same process (same start time, same
// boot); 0 otherwise.
pid_t RecordedPid(const std::string& name) {
    TFields f;
    if (!ReadFields(ServiceFile(name, "pid"), f)) return 0;
    // A pid of 0 or 1, a missing start time or a record from another boot never counts.
    pid_t pid = static_cast<pid_t>(FieldNumber(f, "pid"));
    uint64_t start = FieldNumber(f, "starttime");
    if (pid <= 1 || start == 0 || FieldText(f, "boot") != BootId()) return 0;
    if (ProcessStartTime(pid) != start) return 0;
    return pid;
}

// Sends the signal through a pidfd and checks the identity again after opening it, so a pid
// freed and reused between the check and the signal cannot be hit.
bool SignalRecordedProcess(const std::string& name, int sig) {
    pid_t pid = RecordedPid(name);
    if (pid == 0) return false;
    TFields f;
    // Read again for the start time that RecordedPid compared, so it can be checked once more
    // after the pidfd is open.
    ReadFields(ServiceFile(name, "pid"), f);
    uint64_t start = FieldNumber(f, "starttime");
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        // An open pidfd stays bound to its process even if the pid is reused, so a start-time
        // match after opening proves the signal reaches the recorded process.
        bool ok = ProcessStartTime(pid) == start && syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
        close(pidfd);
        return ok;
    }
    // Only a kernel without pidfd support falls back to kill; any other open failure, such as the
    // process having ended, sends nothing.
    if (errno != ENOSYS) return false;
#endif
    return ProcessStartTime(pid) == start && kill(pid, sig) == 0;
}

uint32_t RemoveRecord(const std::string& name) {
    return DeleteDirectoryTree(ServiceDir(name)) ? 0 : kErrorAccessDenied;
}

// Running side state (one service per process).
std::mutex g_statusLock;
// Name of the service this process runs, set by ScRunDispatcher before the control thread starts;
// ScRegisterHandler and ScSetServiceStatus check against it, and the latter refuses while it is
// empty.
std::string g_runName;
// Atomics because the service's thread stores them in ScRegisterHandler while the control thread
// loads them in Deliver; the context is stored before the handler, so a newly seen handler is not
// paired with an older context.
std::atomic<ServiceHandlerFunction> g_handler{nullptr};
std::atomic<void*> g_handlerContext{nullptr};
// Set when serviceMain returns; the control thread checks it after every wake.
std::atomic<bool> g_dispatcherQuit{false};

// The signals the control thread takes with sigtimedwait; they are blocked before that thread
// starts, so threads created later inherit the mask and none runs its default action.
sigset_t ServiceSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    return set;
}

// Runs on the control thread; with no handler registered the control is dropped.
void Deliver(uint32_t control, uint32_t eventType) {
    ServiceHandlerFunction handler = g_handler.load();
    if (handler) handler(control, eventType, nullptr, g_handlerContext.load());
}

// Nothing here announces a suspend, so the control thread looks once a second at how long the
// machine has slept: a jump means it was suspended in between, and the service gets the pair of
// power events it would have got from a power manager. The signals stay for a sleep hook.
constexpr int64_t kSuspendLookMs = 1000;
// More than 2000 ms of added sleep between two looks counts as a suspend: readings of 500 then
// 4000 give a jump of 3500 and one suspend and resume pair.
constexpr int64_t kSuspendJumpMs = 2000;

// Waits for a service signal only until the next look, so the sleep check runs about once a second
// even while signals keep arriving.
void ControlThread() {
    sigset_t set = ServiceSignals();
    int64_t lastSuspended = GetSuspendedMs();
    auto nextLook = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSuspendLookMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(nextLook - std::chrono::steady_clock::now());
        if (left.count() < 0) left = std::chrono::nanoseconds(0);
        struct timespec wait;
        wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
        wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
        // Returns the signal number, or -1 when the wait ran out or was interrupted.
        int sig = sigtimedwait(&set, nullptr, &wait);
        // ScRunDispatcher sets the flag before sending SIGHUP to this thread, so the wait ends at
        // once and the thread returns without delivering that signal.
        if (g_dispatcherQuit.load()) return;
        if (std::chrono::steady_clock::now() >= nextLook) {
            nextLook = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSuspendLookMs);
            int64_t suspended = GetSuspendedMs();
            bool slept = suspended - lastSuspended > kSuspendJumpMs;
            lastSuspended = suspended;
            if (slept) {
                Deliver(SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND);
                Deliver(SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND);
            }
        }
        if (sig < 0) continue;  // the look's deadline, or an interruption
        uint32_t control = 0, eventType = 0;
        // SIGTERM, which ScControlService sends for STOP, becomes STOP; SIGINT becomes SHUTDOWN;
        // the user signals become the two power events; and SIGHUP, sent for INTERROGATE, becomes
        // INTERROGATE.
        switch (sig) {
            case SIGTERM:
                control = SERVICE_CONTROL_STOP;
                break;
            case SIGINT:
                control = SERVICE_CONTROL_SHUTDOWN;
                break;
            case SIGUSR1:
                control = SERVICE_CONTROL_POWEREVENT;
                eventType = PBT_APMSUSPEND;
                break;
            case SIGUSR2:
                control = SERVICE_CONTROL_POWEREVENT;
                eventType = PBT_APMRESUMESUSPEND;
                break;
            default:
                control = SERVICE_CONTROL_INTERROGATE;
                break;
        }
        Deliver(control, eventType);
    }
}
}  // namespace

// Every folder and file in this code derives from this path below the common application data
// path.
std::string GetServiceDataDirectory() { return JoinPath(GetCommonAppDataPath(), "Tarnholt/Merrowdeck"); }

// Opening for changes needs root; read-only opening succeeds for anyone.
uint32_t ScOpenManager(bool forChanges) { return forChanges && geteuid() != 0 ? kErrorAccessDenied : 0; }

uint32_t ScOpenService(const std::string& name) {
    TFields config;
    return ReadConfig(name, config);
}

uint32_t ScCreateService(const std::string& name, const std::string& displayName, const std::string& binaryPath) {
    if (geteuid() != 0) return kErrorAccessDenied;
    if (!IsSafeName(name)) return kErrorInvalidName;
    if (!CreateDirectoryTree(ServicesDir())) return ErrnoToWin32(errno);
    // EEXIST is accepted, so a folder left by an earlier attempt is reused; the config file, not
    // the folder, decides whether the service exists.
    if (mkdir(ServiceDir(name).c_str(), 0755) != 0 && errno != EEXIST) return ErrnoToWin32(errno);
    // The folder must exist first, because CRecordLock creates its lock file inside it.
    CRecordLock lock(name);
    TFields config;
    if (ReadFields(ServiceFile(name, "config"), config))
        return FieldNumber(config, "deleted") ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
    config["name"] = name;
    config["display"] = displayName;
    config["type"] = std::to_string(SERVICE_WIN32_OWN_PROCESS);
    config["start"] = std::to_string(SERVICE_AUTO_START);
    config["error"] = std::to_string(SERVICE_ERROR_NORMAL);
    config["binary"] = binaryPath;
    config["account"] = "root";
    config["deleted"] = "0";
    // Only variables set in the caller's environment are recorded, as env.<NAME>; ScStartService
    // builds the service's whole environment from these fields.
    for (const char* var : kSavedEnvironment) {
        const char* value = std::getenv(var);
        if (value) config[std::string("env.") + var] = value;
    }
    SServiceStatus stopped;
    // Status is written before config, so once ReadConfig finds the service a status file already
    // exists.
    if (!WriteStatus(name, stopped, "manager", 0) || !WriteConfig(name, config)) return ErrnoToWin32(errno);
    return 0;
}

uint32_t ScDeleteService(const std::string& name) {
    if (geteuid() != 0) return kErrorAccessDenied;
    TFields config;
    if (uint32_t rc = ReadConfig(name, config)) return rc;
    if (FieldNumber(config, "deleted")) return ERROR_SERVICE_MARKED_FOR_DELETE;
    {
        CRecordLock lock(name);
        // A live service only gets the deleted mark, and ScQueryServiceStatus removes the record
        // after it has ended; a stopped one is removed at once after the lock is released.
        if (IsServiceAlive(name)) {
            config["deleted"] = "1";
            return WriteConfig(name, config) ? 0 : ErrnoToWin32(errno);
        }
    }
    return RemoveRecord(name);
}

uint32_t ScStartService(const std::string& name) {
    if (geteuid() != 0) return kErrorAccessDenied;
    TFields config;
    if (uint32_t rc = ReadConfig(name, config)) return rc;
    if (FieldNumber(config, "deleted")) return ERROR_SERVICE_MARKED_FOR_DELETE;

    pid_t child = 0;
    {
        CRecordLock lock(name);
        // Checked under the record lock, so two managers cannot both launch; the service's own
        // alive lock then keeps this true for its lifetime.
        if (IsServiceAlive(name)) return ERROR_SERVICE_ALREADY_RUNNING;

        // Everything the child needs is prepared here: after fork only async-signal-safe calls.
        std::string binary = FieldText(config, "binary");
        std::string alivePath = ServiceFile(name, "alive");
        std::vector<std::string> envText;
        for (const auto& f : config)
            if (f.first.compare(0, 4, "env.") == 0) envText.push_back(f.first.substr(4) + "=" + f.second);
        // The usual search path of a system daemon, unless one was recorded.
        if (!config.count("env.PATH"))
            envText.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
        envText.push_back(std::string(kServiceEnv) + "=" + name);
        // These two variables tell the service its name and its lock descriptor; ScRunDispatcher
        // checks them and then removes them.
        envText.push_back(std::string(kServiceLockEnv) + "=" + std::to_string(kServiceLockFd));
        std::vector<char*> envp;
        for (auto& e : envText) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        std::string modeSwitch = "--mode", modeName = "service";
        // The service is started as "<binary> --mode service".
        char* argv[] = {&binary[0], &modeSwitch[0], &modeName[0], nullptr};

        // Written before the launch: once the service runs, only it writes this file.
        SServiceStatus pending;
        pending.currentState = SERVICE_START_PENDING;
        if (!WriteStatus(name, pending, "manager", 0)) return ErrnoToWin32(errno);

        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return ErrnoToWin32(errno);
        // Double fork: the middle process starts a new session, forks the daemon and exits, so the
        // daemon is reparented and the manager reaps only the middle.
        pid_t middle = fork();
        if (middle < 0) {
            close(pipeFds[0]);
            close(pipeFds[1]);
            return ErrnoToWin32(errno);
        }
        if (middle == 0) {
            setsid();
            pid_t daemon = fork();
            if (daemon != 0) _exit(daemon < 0 ? 1 : 0);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction dfl;
            std::memset(&dfl, 0, sizeof(dfl));
            dfl.sa_handler = SIG_DFL;
            for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
            // The daemon takes the alive lock before sending its pid, so once the manager has the
            // pid, IsServiceAlive already sees the service; if locking fails it exits and the
            // manager reads end of file.
            int aliveFd = open(alivePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (aliveFd < 0 || flock(aliveFd, LOCK_EX) != 0) _exit(127);
            pid_t self = getpid();
            if (write(pipeFds[1], &self, sizeof(self)) != static_cast<ssize_t>(sizeof(self))) _exit(127);
            int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
            if (devNull < 0) _exit(127);
            dup2(devNull, 0);
            dup2(devNull, 1);
            dup2(devNull, 2);
            // The dup shares the same open file and so the same lock; descriptor 3 is then made
            // inheritable and every higher descriptor closed, leaving only standard streams on
            // /dev/null and the lock.
            if (aliveFd != kServiceLockFd) dup2(aliveFd, kServiceLockFd);
            fcntl(kServiceLockFd, F_SETFD, 0);
            syscall(SYS_close_range, kServiceLockFd + 1, ~0U, 0);
            if (chdir("/") != 0) _exit(127);
            // The pid was already sent, so an exec failure reaches the manager only as the alive
            // lock going away without a service report.
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        close(pipeFds[1]);
        int wstatus = 0;
        while (waitpid(middle, &wstatus, 0) < 0 && errno == EINTR) {
        }
        ssize_t n;
        do {
            n = read(pipeFds[0], &child, sizeof(child));
        } while (n < 0 && errno == EINTR);
        close(pipeFds[0]);
        // A short read means the daemon ended before sending its pid, for instance when it could
        // not take the alive lock.
        if (n != static_cast<ssize_t>(sizeof(child)) || child <= 0) return ERROR_SERVICE_REQUEST_TIMEOUT;

        TFields pidFields;
        pidFields["pid"] = std::to_string(child);
        // The start time and boot id pin this pid to this process for RecordedPid and
        // SignalRecordedProcess.
        pidFields["starttime"] = std::to_string(ProcessStartTime(child));
        pidFields["boot"] = BootId();
        WriteFileAtomic(ServiceFile(name, "pid"), FormatFields(pidFields), 0644);
    }

    // Wait for the service's first own report, as the Windows manager waits for the
    // dispatcher to connect.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(30000);
    // Polls every 20 ms for up to 30 s, about 1500 looks, outside the record lock so other
    // managers are not held for the wait.
    while (std::chrono::steady_clock::now() < deadline) {
        TFields f;
        // The pid must match as well, so a report from an earlier run of the same service is not
        // taken for this one.
        if (ReadFields(ServiceFile(name, "status"), f) && FieldText(f, "by") == "service" &&
            FieldNumber(f, "pid") == static_cast<uint64_t>(child))
            return 0;
        if (!IsServiceAlive(name)) {
            // Reported and exited already (a failed start), or never got as far as reporting.
            if (ReadFields(ServiceFile(name, "status"), f) && FieldText(f, "by") == "service") return 0;
            return ERROR_SERVICE_REQUEST_TIMEOUT;
        }
        usleep(20000);
    }
    return ERROR_SERVICE_REQUEST_TIMEOUT;
}

uint32_t ScControlService(const std::string& name, uint32_t control, SServiceStatus* status) {
    if (geteuid() != 0) return kErrorAccessDenied;
    TFields config;
    if (uint32_t rc = ReadConfig(name, config)) return rc;
    // Status and liveness are judged under the lock, so a concurrent start or delete cannot change
    // them midway.
    CRecordLock lock(name);
    bool alive = false;
    SServiceStatus current = CurrentStatus(name, alive);
    if (status) *status = current;
    if (!alive) return ERROR_SERVICE_NOT_ACTIVE;
    int sig = 0;
    if (control == SERVICE_CONTROL_STOP) {
        // A report without the controls field reads as accepting nothing, so STOP is refused until
        // the service has reported that it accepts it.
        if (!(current.controlsAccepted & SERVICE_ACCEPT_STOP)) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
        sig = SIGTERM;
    } else if (control == SERVICE_CONTROL_INTERROGATE) {
        sig = SIGHUP;
    } else {
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    // The lock says our service lives; the pid must still name it, or nothing is sent.
    if (!SignalRecordedProcess(name, sig)) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    return 0;
}

uint32_t ScQueryServiceStatus(const std::string& name, SServiceStatus* status) {
    TFields config;
    if (uint32_t rc = ReadConfig(name, config)) return rc;
    bool alive = false;
    SServiceStatus s = CurrentStatus(name, alive);
    if (status) *status = s;
    // A service marked deleted is removed here, by root, once a query finds it stopped; liveness
    // is checked again under the lock before removing.
    if (!alive && FieldNumber(config, "deleted") && geteuid() == 0) {
        CRecordLock lock(name);
        if (!IsServiceAlive(name)) RemoveRecord(name);
    }
    return 0;
}

// Load order group, dependencies and tag are not recorded, so they read as empty and zero.
uint32_t ScQueryServiceConfig(const std::string& name, SServiceConfig* out) {
    TFields config;
    if (uint32_t rc = ReadConfig(name, config)) return rc;
    if (out) {
        out->displayName = FieldText(config, "display");
        out->serviceType = static_cast<uint32_t>(FieldNumber(config, "type"));
        out->startType = static_cast<uint32_t>(FieldNumber(config, "start"));
        out->errorControl = static_cast<uint32_t>(FieldNumber(config, "error"));
        out->binaryPath = FieldText(config, "binary");
        out->account = FieldText(config, "account");
        out->loadOrderGroup.clear();
        out->dependencies.clear();
        out->tagId = 0;
    }
    return 0;
}

// pthread_sigmask changes only the calling thread's mask; threads started afterwards inherit it,
// which is why ScRunDispatcher calls this before starting the control thread.
void BlockServiceSignals() {
    sigset_t set = ServiceSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

uint32_t ScRunDispatcher(const std::string& name, ServiceMainFunction serviceMain) {
    const char* launchedAs = std::getenv(kServiceEnv);
    const char* lockText = std::getenv(kServiceLockEnv);
    // Outside a manager launch, when the variables are missing or name another service or
    // descriptor, the dispatcher refuses.
    if (!launchedAs || name != launchedAs || !lockText || std::atoi(lockText) != kServiceLockFd)
        return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    // The lock must end with this process: children such as the video process must not keep it.
    if (fcntl(kServiceLockFd, F_SETFD, FD_CLOEXEC) != 0 || flock(kServiceLockFd, LOCK_EX | LOCK_NB) != 0)
        return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    // Removed so programs started by the service do not inherit them.
    unsetenv(kServiceEnv);
    unsetenv(kServiceLockEnv);

    BlockServiceSignals();
    g_runName = name;
    g_dispatcherQuit.store(false);
    std::thread control(ControlThread);
    // serviceMain runs on this thread; when it returns, the control thread is stopped and joined
    // before the handler is cleared.
    serviceMain();
    g_dispatcherQuit.store(true);
    // SIGHUP is blocked in the control thread too, so this only ends its sigtimedwait, and the
    // quit flag set first makes it return.
    pthread_kill(control.native_handle(), SIGHUP);
    control.join();
    g_handler.store(nullptr);
    return 0;
}

uint32_t ScRegisterHandler(const std::string& name, ServiceHandlerFunction handler, void* context) {
    // The name must be the one ScRunDispatcher runs.
    if (name != g_runName) return ERROR_SERVICE_DOES_NOT_EXIST;
    g_handlerContext.store(context);
    g_handler.store(handler);
    return 0;
}

uint32_t ScSetServiceStatus(const SServiceStatus& status) {
    // The mutex orders reports from several threads, so the later call's report is the one left;
    // each is marked by the service with this pid, which ScStartService waits for.
    std::lock_guard<std::mutex> guard(g_statusLock);
    if (g_runName.empty()) return 6;  // ERROR_INVALID_HANDLE
    return WriteStatus(g_runName, status, "service", getpid()) ? 0 : ErrnoToWin32(errno);
}
