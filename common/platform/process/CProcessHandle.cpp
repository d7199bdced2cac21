#include "platform/process/CProcessHandle.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <fstream>

namespace {
std::string ExecutableOf(int pid) {
    std::string buf(PATH_MAX, '\0');
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), &buf[0], buf.size());
    if (n <= 0) return std::string();
    buf.resize(static_cast<size_t>(n));
    static const std::string kDeleted = " (deleted)";
    if (buf.size() > kDeleted.size() && buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        buf.resize(buf.size() - kDeleted.size());
    return buf;
}

std::string ReadArguments(int pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Once a new program has taken a process over, its executable link names it and a parent that
// waited for the exec goes on, but its arguments are put in place a moment later: until then
// they read empty. A caller handed the id right after a spawn lands in that gap on a busy
// machine, so the exec gets up to a second to finish before the process is judged. The wait is
// on the process's own descriptor, which also ends it at once when the process ends.
constexpr std::chrono::milliseconds kExecGrace{1000};

std::string ArgumentsOnceInPlace(int pid, int pidfd) {
    std::string all = ReadArguments(pid);
    const auto end = std::chrono::steady_clock::now() + kExecGrace;
    while (all.empty() && std::chrono::steady_clock::now() < end) {
        struct pollfd ended {};
        ended.fd = pidfd;
        ended.events = POLLIN;
        if (poll(&ended, 1, 2) != 0) break;
        all = ReadArguments(pid);
    }
    return all;
}

bool HasArgument(int pid, int pidfd, const std::string& arg) {
    const std::string all = ArgumentsOnceInPlace(pid, pidfd);
    std::string joined;
    for (char c : all) joined += c == '\0' ? ' ' : c;
    return (" " + joined).find(" " + arg + " ") != std::string::npos;
}
}  // namespace

CProcessHandle::~CProcessHandle() { Close(); }

bool CProcessHandle::Open(int pid, const std::string& expectedExecutable, const std::string& requiredArgument,
                          int* error) {
    Close();
    if (pid <= 0) {
        if (error) *error = ESRCH;
        return false;
    }
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        if (error) *error = errno;
        return false;
    }
    // Checked after the pidfd exists, so the process we check is the one we hold.
    if ((!expectedExecutable.empty() && ExecutableOf(pid) != expectedExecutable) ||
        (!requiredArgument.empty() && !HasArgument(pid, fd, requiredArgument))) {
        close(fd);
        if (error) *error = EPERM;
        return false;
    }
    m_fd = fd;
    m_pid = pid;
    return true;
}

bool CProcessHandle::WaitForExit(int milliseconds) const {
    if (m_fd < 0) return true;
    struct pollfd p {};
    p.fd = m_fd;
    p.events = POLLIN;
    int rc;
    do {
        rc = poll(&p, 1, milliseconds);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

bool CProcessHandle::IsRunning() const { return m_fd >= 0 && !WaitForExit(0); }

int CProcessHandle::GetExitCode() const {
    if (m_fd < 0) return -1;
    siginfo_t info{};
    if (waitid(static_cast<idtype_t>(3 /* P_PIDFD */), static_cast<id_t>(m_fd), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid != 0)
        return info.si_code == CLD_EXITED ? info.si_status : -1;
    return -1;
}

bool CProcessHandle::Terminate() {
    if (m_fd < 0) return false;
    return syscall(SYS_pidfd_send_signal, m_fd, SIGKILL, nullptr, 0) == 0;
}

void CProcessHandle::Close() {
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_pid = 0;
}
