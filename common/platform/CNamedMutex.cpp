/*
 * Opens or creates the lock file and tries an exclusive flock without waiting; the open descriptor
 * is the held lock until Close.
 */
#include "CNamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "PlatformRuntime.h"

CNamedMutex::~CNamedMutex() { Close(); }

void CNamedMutex::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

CNamedMutex::Result CNamedMutex::Create(const std::string& name, int* error) {
    int dummy = 0;
    if (!error) error = &dummy;
    *error = 0;
    Close();
    // A slash, "." or ".." would reach outside the runtime folder or name a folder.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        *error = EINVAL;
        return Result::Failed;
    }
    std::string dir = GetRuntimeDirectory(error);
    if (dir.empty()) return Result::Failed;
    m_path = dir + name + ".lock";
    int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = errno;
        return Result::Failed;
    }
    int rc;
    // A signal that interrupts flock leads to a retry, not a failure.
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int e = errno;
        ::close(fd);
        // Another holder is an expected outcome, so *error stays 0.
        if (e == EWOULDBLOCK) return Result::AlreadyExists;
        *error = e;
        return Result::Failed;
    }
    m_fd = fd;
    return Result::Created;
}
