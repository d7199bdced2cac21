#include "PlatformSpawn.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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
