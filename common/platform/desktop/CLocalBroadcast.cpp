/*
 * Implements CLocalBroadcast over Unix datagram sockets named in the runtime folder. Listen binds
 * this process's socket and Receive drains it. Broadcast lists the folder's `.sock` files, sends
 * to each through SendTo, and unlinks those that SendTo reports as stale. Every socket is
 * non-blocking, so neither side waits on the other beyond the one short poll in SendTo.
 */
#include "platform/desktop/CLocalBroadcast.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/desktop/PlatformRuntime.h"

namespace {
const char kSuffix[] = ".sock";

bool MakeAddress(const std::string& path, sockaddr_un* addr) {
    // sun_path needs room for the terminating nul that memset leaves, so a path of exactly its
    // size is refused.
    if (path.size() >= sizeof(addr->sun_path)) return false;
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    memcpy(addr->sun_path, path.data(), path.size());
    return true;
}

bool EndsWith(const std::string& text, const std::string& tail) {
    // The text must be strictly longer than the tail, so an entry named just ".sock" is not taken.
    return text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Delivered means the receiver took the message. Stale means nobody is bound to the file
// (ECONNREFUSED). Skipped covers anything else, and the file is then left alone.
enum class SendResult { Delivered, Stale, Skipped };

SendResult SendTo(const std::string& path, const std::string& name) {
    sockaddr_un addr;
    if (!MakeAddress(path, &addr)) return SendResult::Skipped;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return SendResult::Skipped;
    SendResult result = SendResult::Skipped;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (errno == ECONNREFUSED) result = SendResult::Stale;
    } else {
        // At most two sends are made. A full queue (EAGAIN) on the first gets one poll of up to
        // kSendTimeoutMs; a full queue on the second leaves the result Skipped.
        for (int attempt = 0; attempt < 2; ++attempt) {
            ssize_t n = send(fd, name.data(), name.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) {
                result = SendResult::Delivered;
                break;
            }
            if (errno == ECONNREFUSED) {
                result = SendResult::Stale;
                break;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) break;
            // The receiver's queue is full (a stopped or hung program): give it one short
            // chance, then move on to the others.
            if (attempt == 0) {
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, CLocalBroadcast::kSendTimeoutMs) <= 0) break;
            }
        }
    }
    close(fd);
    return result;
}
}  // namespace

CLocalBroadcast::~CLocalBroadcast() { Close(); }

void CLocalBroadcast::Close() {
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
        // Only a socket that this object bound is unlinked.
        unlink(m_path.c_str());
    }
    m_path.clear();
}

bool CLocalBroadcast::Listen(const std::string& program, int* error) {
    int dummy = 0;
    if (!error) error = &dummy;
    *error = 0;
    Close();
    // A '/' would place the socket outside the runtime folder.
    if (program.empty() || program.find('/') != std::string::npos) {
        *error = EINVAL;
        return false;
    }
    std::string dir = GetRuntimeDirectory(error);
    if (dir.empty()) return false;
    // For program "viewer" and pid 1234 this is <dir>viewer-1234.sock; dir already ends in '/'.
    std::string path = dir + program + "-" + std::to_string(static_cast<long>(getpid())) + kSuffix;
    sockaddr_un addr;
    if (!MakeAddress(path, &addr)) {
        *error = ENAMETOOLONG;
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    // A file of this name belongs to an earlier process that had our pid and died.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        *error = errno;
        close(fd);
        return false;
    }
    m_fd = fd;
    m_path = path;
    return true;
}

std::vector<std::string> CLocalBroadcast::Receive() {
    std::vector<std::string> messages;
    if (m_fd < 0) return messages;
    char buffer[kMaxMessage];
    for (;;) {
        // Each recv takes one whole datagram, and one longer than kMaxMessage is cut to that size.
        // The loop ends on EAGAIN or on any error other than EINTR.
        ssize_t n = recv(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        messages.emplace_back(buffer, static_cast<size_t>(n));
    }
    return messages;
}

int CLocalBroadcast::Broadcast(const std::string& name, int* error) {
    int dummy = 0;
    if (!error) error = &dummy;
    *error = 0;
    std::string dir = GetRuntimeDirectory(error);
    if (dir.empty()) return -1;
    DIR* d = opendir(dir.c_str());
    if (!d) {
        *error = errno;
        return -1;
    }
    std::vector<std::string> names;
    // The names are gathered first and the directory is closed before any send, so unlinking stale
    // files does not disturb readdir.
    while (dirent* e = readdir(d)) {
        std::string entry = e->d_name;
        if (EndsWith(entry, kSuffix)) names.push_back(entry);
    }
    closedir(d);
    int delivered = 0;
    for (const std::string& entry : names) {
        std::string path = dir + entry;
        struct stat before;
        // lstat does not follow links, so messages go only to real socket files.
        if (lstat(path.c_str(), &before) != 0 || !S_ISSOCK(before.st_mode)) continue;
        switch (SendTo(path, name)) {
            case SendResult::Delivered:
                ++delivered;
                break;
            case SendResult::Stale: {
                // Remove it only if it is still the same file: a new listener may have just
                // replaced it under the same name.
                struct stat now;
                if (lstat(path.c_str(), &now) == 0 && now.st_ino == before.st_ino && now.st_dev == before.st_dev)
                    unlink(path.c_str());
                break;
            }
            case SendResult::Skipped:
                break;
        }
    }
    return delivered;
}
