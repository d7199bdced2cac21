#include "platform/process/CProcessHandle.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

bool HasArgument(int pid, const std::string& arg) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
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
        (!requiredArgument.empty() && !HasArgument(pid, requiredArgument))) {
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
