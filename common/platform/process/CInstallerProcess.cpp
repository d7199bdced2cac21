#include "platform/process/CInstallerProcess.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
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
// Up to `size` bytes from the start of a file; false when it cannot be read.
bool ReadHead(const std::string& path, char* buffer, size_t size, size_t* got) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t total = 0;
    while (total < size) {
        ssize_t n = read(fd, buffer + total, size - total);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    close(fd);
    *got = total;
    return true;
}

// The identification and machine of an ELF header, as this machine's own program has them.
struct SElfKind {
    unsigned char elfClass = 0;
    unsigned char data = 0;
    uint16_t machine = 0;
};

bool ReadElfKind(const char* head, size_t size, SElfKind* kind, std::string* why) {
    if (size < EI_NIDENT || std::memcmp(head, ELFMAG, SELFMAG) != 0) {
        *why = "no ELF header";
        return false;
    }
    kind->elfClass = static_cast<unsigned char>(head[EI_CLASS]);
    kind->data = static_cast<unsigned char>(head[EI_DATA]);
    if (static_cast<unsigned char>(head[EI_VERSION]) != EV_CURRENT ||
        (kind->elfClass != ELFCLASS32 && kind->elfClass != ELFCLASS64) ||
        (kind->data != ELFDATA2LSB && kind->data != ELFDATA2MSB)) {
        *why = "damaged ELF identification";
        return false;
    }
    // e_type and e_machine follow the identification in both classes.
    if (size < EI_NIDENT + 4) {
        *why = "cut-off ELF header";
        return false;
    }
    size_t headerSize = kind->elfClass == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
    if (size < headerSize) {
        *why = "cut-off ELF header";
        return false;
    }
    auto half = [&](size_t at) {
        unsigned char lo = static_cast<unsigned char>(head[at]), hi = static_cast<unsigned char>(head[at + 1]);
        return static_cast<uint16_t>(kind->data == ELFDATA2LSB ? lo | (hi << 8) : hi | (lo << 8));
    };
    uint16_t type = half(EI_NIDENT);
    kind->machine = half(EI_NIDENT + 2);
    if (type != ET_EXEC && type != ET_DYN) {
        *why = "ELF file is not an executable";
        return false;
    }
    return true;
}

const SElfKind* OwnElfKind() {
    static SElfKind kind;
    static bool known = [] {
        char head[sizeof(Elf64_Ehdr)];
        size_t got = 0;
        std::string why;
        return ReadHead("/proc/self/exe", head, sizeof head, &got) && ReadElfKind(head, got, &kind, &why);
    }();
    return known ? &kind : nullptr;
}
}  // namespace

bool CInstallerProcess::IsRunnableFile(const std::string& path, std::string* why) {
    std::string reason;
    auto fail = [&](const std::string& text) {
        if (why != nullptr) *why = text;
        return false;
    };
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return fail(std::string("cannot be read: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    if (st.st_size == 0) return fail("empty file");
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0 || access(path.c_str(), X_OK) != 0)
        return fail("no execute permission");
    char head[512];
    size_t got = 0;
    if (!ReadHead(path, head, sizeof head, &got)) return fail(std::string("cannot be read: ") + std::strerror(errno));
    if (got >= 2 && head[0] == '#' && head[1] == '!') {
        // The kernel takes the interpreter from the first line: blanks, then the path up to
        // the next blank or the line's end.
        size_t at = 2;
        while (at < got && (head[at] == ' ' || head[at] == '\t')) ++at;
        size_t end = at;
        while (end < got && head[end] != ' ' && head[end] != '\t' && head[end] != '\n') ++end;
        if (end == got && got == sizeof head) return fail("script header too long");
        std::string interpreter(head + at, end - at);
        if (interpreter.empty()) return fail("script header names no interpreter");
        struct stat ist;
        if (stat(interpreter.c_str(), &ist) != 0 || !S_ISREG(ist.st_mode) || access(interpreter.c_str(), X_OK) != 0)
            return fail("script interpreter cannot run: " + interpreter);
        return true;
    }
    SElfKind kind;
    if (!ReadElfKind(head, got, &kind, &reason))
        return fail(reason == "no ELF header" ? "neither a program nor a script" : reason);
    const SElfKind* own = OwnElfKind();
    if (own != nullptr && (kind.elfClass != own->elfClass || kind.data != own->data || kind.machine != own->machine))
        return fail("ELF program for another machine");
    return true;
}

// A package still running is left alone: one that updates the updater stops this very process
// on purpose, and restart recovery decides about the run from the stored status.
CInstallerProcess::~CInstallerProcess() { CloseWaitDescriptor(); }

void CInstallerProcess::CloseWaitDescriptor() {
    if (m_waitFd >= 0) close(m_waitFd);
    m_waitFd = -1;
}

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
    // Taken before anything could reap the child, so it is the package's and nobody else's (the
    // kernel makes it close-on-exec).
    m_waitFd = OpenPidFd(pid);
    return true;
}

CInstallerProcess::EState CInstallerProcess::Poll() {
    if (m_adopted) {
        // Not our child: no exit status to read, only whether anything of the group is left.
        if (m_state == RUNNING && !GroupAlive()) m_state = FAILED;
        return m_state;
    }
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
// The fields of /proc/<pid>/stat after the command name (which may hold anything, so the text
// after its last ')' is returned). False when the process does not exist.
bool ReadStatTail(int pid, std::string* tail) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (f == nullptr) return false;
    char buffer[1024];
    size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    buffer[n] = '\0';
    const char* close = std::strrchr(buffer, ')');
    if (close == nullptr) return false;
    *tail = close + 1;
    return true;
}

// Field 22 of the stat line, the start time: the 20th after the command name.
bool ReadStartTicks(int pid, uint64_t* ticks) {
    std::string tail;
    if (!ReadStatTail(pid, &tail)) return false;
    const char* p = tail.c_str();
    for (int field = 0; field < 19; ++field) {
        while (*p == ' ') ++p;
        while (*p != ' ' && *p != '\0') ++p;
    }
    char* end = nullptr;
    unsigned long long value = std::strtoull(p, &end, 10);
    if (end == p) return false;
    *ticks = value;
    return true;
}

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
    if (m_adopted) {
        // Its leader may be gone already: the whole group gets the grace.
        WaitGroupGone(graceMs);
    } else if (!m_reaped) {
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
    if (m_adopted) {
        if (m_state == RUNNING && !GroupAlive()) m_state = FAILED;
    } else if (!m_reaped) {
        int status = 0;
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_reaped = true;
        if (m_state == RUNNING) m_state = FAILED;
    }
}

uint64_t CInstallerProcess::GetStartTicks() const {
    uint64_t ticks = 0;
    if (m_pid <= 0 || !ReadStartTicks(m_pid, &ticks)) return 0;
    return ticks;
}

bool CInstallerProcess::Adopt(int group, uint64_t startTicks) {
    if (m_pid > 0 || group <= 1 || startTicks == 0) return false;
    // Never our own group: ending it would end this very program.
    if (group == getpgrp()) return false;
    uint64_t leaderTicks = 0;
    // A leader with another start time is another process that got the id after ours ended;
    // the id cannot have been given away while our group still had members.
    if (ReadStartTicks(group, &leaderTicks) && leaderTicks != startTicks) return false;
    if (GroupMembers(group).empty()) return false;
    m_pid = group;
    m_reaped = true;
    m_exitCode = -1;
    m_state = RUNNING;
    m_adopted = true;
    return true;
}

int64_t CInstallerProcess::MsSinceStart(uint64_t startTicks) {
    FILE* f = std::fopen("/proc/uptime", "re");
    if (f == nullptr) return -1;
    double uptime = 0;
    int read = std::fscanf(f, "%lf", &uptime);
    std::fclose(f);
    long hz = sysconf(_SC_CLK_TCK);
    if (read != 1 || hz <= 0) return -1;
    int64_t ms = static_cast<int64_t>(uptime * 1000.0) - static_cast<int64_t>(startTicks * 1000 / hz);
    return ms < 0 ? 0 : ms;
}

void CInstallerProcess::Reset() {
    CloseWaitDescriptor();
    m_pid = 0;
    m_adopted = false;
    m_reaped = false;
    m_exitCode = -1;
    m_state = NOT_STARTED;
}
