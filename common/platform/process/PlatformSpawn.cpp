#include "platform/process/PlatformSpawn.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

extern char** environ;

namespace {
// Waits up to `timeoutMs` for the child to end; true when it did (or cannot be watched, in
// which case the caller's waitpid blocks as before).
bool WaitForChild(pid_t pid, int timeoutMs) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int rc;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        struct pollfd p {};
        p.fd = fd;
        p.events = POLLIN;
        rc = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (rc >= 0 || errno != EINTR) break;
    }
    close(fd);
    return rc != 0;
}
}  // namespace

int SpawnAndWait(const std::vector<std::string>& argv, int timeoutMs, bool* timedOut) {
    if (timedOut) *timedOut = false;
    if (argv.empty()) return -1;
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with no blocked signals and default handlers, whatever the service set.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, raw[0], nullptr, &attr, raw.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return -1;
    if (timeoutMs >= 0 && !WaitForChild(pid, timeoutMs)) {
        kill(pid, SIGKILL);
        if (timedOut) *timedOut = true;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int SpawnDetached(const std::vector<std::string>& argv, int* error) {
    if (error) *error = 0;
    if (argv.empty()) {
        if (error) *error = EINVAL;
        return 0;
    }
    // Everything the children need is built here: after fork only async-signal-safe calls.
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        if (error) *error = errno;
        return 0;
    }
    // A middle process starts the program and ends at once, so the program is re-parented to
    // the system's reaper. The pipe carries the program's pid from the middle and, only when
    // exec fails, the errno from the program's side; a successful exec closes it silently.
    pid_t middle = fork();
    if (middle < 0) {
        int e = errno;
        close(fds[0]);
        close(fds[1]);
        if (error) *error = e;
        return 0;
    }
    if (middle == 0) {
        setsid();
        pid_t child = fork();
        if (child == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction dfl;
            std::memset(&dfl, 0, sizeof dfl);
            dfl.sa_handler = SIG_DFL;
            for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
            // The program keeps only standard input, output and error.
            constexpr unsigned kCloseRangeCloexec = 1U << 2;
            syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec);
            execv(raw[0], raw.data());
            int e = errno;
            ssize_t w = write(fds[1], &e, sizeof e);
            (void)w;
            _exit(127);
        }
        int32_t sent = child > 0 ? child : 0;
        ssize_t w = write(fds[1], &sent, sizeof sent);
        (void)w;
        _exit(child > 0 ? 0 : 1);
    }
    close(fds[1]);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    int32_t pid = 0;
    int32_t execError = 0;
    ssize_t n;
    do {
        n = read(fds[0], &pid, sizeof pid);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof pid)) pid = 0;
    if (pid > 0) {
        // Returns at the program's exec (end of file) or with the reason exec failed.
        do {
            n = read(fds[0], &execError, sizeof execError);
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(sizeof execError)) pid = 0;
    }
    close(fds[0]);
    if (pid <= 0) {
        if (error) *error = execError ? execError : ECHILD;
        return 0;
    }
    return pid;
}
