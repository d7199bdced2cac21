/*
 * Process-wide helpers: a stop flag that SIGTERM, SIGINT and SIGHUP set, with an optional
 * descriptor the handler writes to so that a waiting loop wakes. The file also relaunches this
 * program through an elevation tool, ignores SIGPIPE at socket start-up, and returns the
 * command-line words after the program name.
 */
#include "platform/process/PlatformProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>

#include "platform/fs/PlatformPaths.h"

extern char** environ;

namespace {
// Shared between the signal handler and normal code, hence atomics.
std::atomic<bool> g_stopRequested{false};
std::atomic<int> g_stopWakeFd{-1};

void OnStopSignal(int) {
    g_stopRequested.store(true);
    // write() is async-signal-safe; errno is the interrupted code's and stays as it was.
    int fd = g_stopWakeFd.load();
    if (fd >= 0) {
        int saved = errno;
        uint64_t one = 1;
        (void)!write(fd, &one, sizeof(one));
        errno = saved;
    }
}

bool IsExecutable(const char* path) { return access(path, X_OK) == 0; }
}  // namespace

void InstallStopSignalHandlers() {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

bool IsStopRequested() { return g_stopRequested.load(); }
void ResetStopRequest() { g_stopRequested.store(false); }
// A negative descriptor turns the handler's write off.
void SetStopSignalWakeDescriptor(int fd) { g_stopWakeFd.store(fd); }

bool IsUserAdmin() { return geteuid() == 0; }

int RelaunchElevated(const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    // A non-empty environment setting wins over pkexec and sudo; sudo gets -n so it fails instead
    // of asking for a password.
    const char* elevator = std::getenv("TARNHOLT_ELEVATOR");
    if (elevator && *elevator) {
        argv.push_back(elevator);
    } else if (IsExecutable("/usr/bin/pkexec")) {
        argv.push_back("/usr/bin/pkexec");
    } else if (IsExecutable("/usr/bin/sudo")) {
        argv.push_back("/usr/bin/sudo");
        argv.push_back("-n");
    } else {
        // ENOENT when no tool is found; otherwise the posix_spawn result, 0 once the child
        // started, which is never waited for.
        return ENOENT;
    }
    argv.push_back(GetModulePath());
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(&a[0]);
    raw.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    // The child starts with no blocked signals and default dispositions, so the ignored SIGPIPE
    // does not carry over.
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, raw[0], nullptr, &attr, raw.data(), environ);
    posix_spawnattr_destroy(&attr);
    return rc;
}

int WsaStartup() {
    // A send on a closed connection then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

void WsaCleanup() {}

std::vector<std::string> GetArgumentWords(int argc, char** argv) {
    std::vector<std::string> words;
    // argv[0] is left out; a null entry becomes an empty word.
    for (int i = 1; i < argc; ++i) words.push_back(argv[i] ? argv[i] : "");
    return words;
}
