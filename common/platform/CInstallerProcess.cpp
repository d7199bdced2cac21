#include "CInstallerProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {
// A descriptor that becomes readable when the child ends; -1 when the kernel has none.
int OpenPidFd(int pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}
}  // namespace

// A package still running is left alone: one that updates the updater stops this very process
// on purpose, and restart recovery decides about the run from the stored status.
CInstallerProcess::~CInstallerProcess() = default;

bool CInstallerProcess::Start(const std::vector<std::string>& argv, int* error) {
    if (error != nullptr) *error = 0;
    if (argv.empty() || m_pid > 0) {
        if (error != nullptr) *error = EINVAL;
        return false;
    }
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Its own group: the installer and whatever it starts are ended together.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, raw[0], &actions, &attr, raw.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        if (error != nullptr) *error = rc;
        return false;
    }
    m_pid = pid;
    m_reaped = false;
    m_exitCode = -1;
    m_state = RUNNING;
    return true;
}

CInstallerProcess::EState CInstallerProcess::Poll() {
    if (m_pid <= 0 || m_reaped) return m_state;
    int status = 0;
    pid_t rc;
    do {
        rc = waitpid(m_pid, &status, WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0) return m_state = RUNNING;
    m_reaped = true;
    if (rc == m_pid && WIFEXITED(status)) {
        m_exitCode = WEXITSTATUS(status);
        return m_state = EXITED;
    }
    return m_state = FAILED;
}

namespace {
// The live members of process group `group` (those that have ended and wait to be reaped do
// nothing any more and are left out).
std::vector<int> GroupMembers(int group) {
    std::vector<int> members;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return members;
    while (struct dirent* e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        FILE* f = std::fopen((std::string("/proc/") + e->d_name + "/stat").c_str(), "re");
        if (f == nullptr) continue;
        char buffer[1024];
        size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
        std::fclose(f);
        buffer[n] = '\0';
        // "pid (comm) state ppid pgrp ...": the name may hold anything, so read after its last ')'.
        const char* close = std::strrchr(buffer, ')');
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (close == nullptr || std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
        if (pgrp == group && state != 'Z' && state != 'X') members.push_back(std::atoi(e->d_name));
    }
    closedir(proc);
    return members;
}
}  // namespace

bool CInstallerProcess::GroupAlive() const {
    if (m_pid <= 0) return false;
    if (kill(-m_pid, 0) != 0 && errno != EPERM) return false;
    return !GroupMembers(m_pid).empty();
}

void CInstallerProcess::WaitGroupGone(int timeoutMs) const {
    // Each member's descriptor becomes readable when it ends; a signalled process needs a moment.
    std::vector<pollfd> fds;
    for (int pid : GroupMembers(m_pid)) {
        int fd = OpenPidFd(pid);
        if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
    }
    size_t open = fds.size();
    while (open > 0) {
        int rc = poll(fds.data(), fds.size(), timeoutMs);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        for (pollfd& p : fds) {
            if (p.fd >= 0 && p.revents != 0) {
                close(p.fd);
                p.fd = -1;  // poll skips negative descriptors
                --open;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
}

void CInstallerProcess::Terminate(int graceMs) {
    if (m_pid <= 0) return;
    kill(-m_pid, SIGTERM);
    if (!m_reaped) {
        int fd = OpenPidFd(m_pid);
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            while (poll(&p, 1, graceMs) < 0 && errno == EINTR) {
            }
            close(fd);
        }
    }
    // Whatever is left of the group, the leader included, goes now.
    kill(-m_pid, SIGKILL);
    WaitGroupGone(kKillWaitMs);
    if (!m_reaped) {
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_reaped = true;
        if (m_state == RUNNING) m_state = FAILED;
    }
}

void CInstallerProcess::Reset() {
    m_pid = 0;
    m_reaped = false;
    m_exitCode = -1;
    m_state = NOT_STARTED;
}
