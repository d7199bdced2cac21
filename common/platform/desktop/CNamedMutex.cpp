/*
 * Implements CNamedMutex with flock on `<runtime>/<name>.lock`. Create opens the file and tries
 * the lock once. When waitMs allows, it hands the open descriptor to WaitForLock, which retries
 * after each inotify event on the file until the deadline.
 */
#include "platform/desktop/CNamedMutex.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/desktop/PlatformRuntime.h"

CNamedMutex::~CNamedMutex() { Close(); }

void CNamedMutex::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

namespace {
int TryLock(int fd) {
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    // Returns 0 when locked, else the errno; EWOULDBLOCK means another descriptor holds the lock.
    return rc == 0 ? 0 : errno;
}
}  // namespace

bool CNamedMutex::WaitForLock(int fd, int waitMs) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Without inotify there is no wait, and Create then reports AlreadyExists.
    if (watch < 0) return false;
    bool locked = false;
    // Every holder opened the file for writing, so letting go of it (close or death) is a
    // close-after-write event. Other openers only cause a harmless extra try.
    if (inotify_add_watch(watch, m_path.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_DELETE_SELF) >= 0) {
        for (;;) {
            // Checked after the watch exists, so a release just before it is not missed.
            int e = TryLock(fd);
            if (e == 0) {
                locked = true;
                break;
            }
            if (e != EWOULDBLOCK) break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{watch, POLLIN, 0};
            // duration_cast truncates, so one more millisecond keeps the last wake from landing
            // short of the deadline.
            int n = poll(&p, 1, static_cast<int>(left) + 1);
            if (n < 0 && errno != EINTR) break;
            char events[4096];
            // Drains every queued event so that the next poll blocks until a new one. The loop
            // then tries the lock again, whatever woke it.
            while (read(watch, events, sizeof(events)) > 0) {
            }
        }
    }
    ::close(watch);
    return locked;
}

CNamedMutex::Result CNamedMutex::Create(const std::string& name, int* error, int waitMs) {
    int dummy = 0;
    if (!error) error = &dummy;
    *error = 0;
    Close();
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        *error = EINVAL;
        return Result::Failed;
    }
    std::string dir = GetRuntimeDirectory(error);
    if (dir.empty()) return Result::Failed;
    m_path = dir + name + ".lock";
    // O_NOFOLLOW makes open fail on a link at the lock path, and mode 0600 keeps the file the
    // user's own.
    int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *error = errno;
        return Result::Failed;
    }
    int e = TryLock(fd);
    if (e == EWOULDBLOCK && waitMs > 0 && WaitForLock(fd, waitMs)) e = 0;
    if (e != 0) {
        ::close(fd);
        // m_path keeps the tried path even when no lock is taken.
        if (e == EWOULDBLOCK) return Result::AlreadyExists;
        *error = e;
        return Result::Failed;
    }
    m_fd = fd;
    return Result::Created;
}
