/*
 * Fills buffers from getrandom in a loop until every byte has arrived, switching to a /dev/urandom
 * read loop only when the kernel lacks that call. The vector form wraps the buffer form and
 * signals failure by coming back empty.
 */
#include "platform/system/PlatformRandom.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Kernels without getrandom(2) still have /dev/urandom.
bool ReadUrandom(uint8_t* p, size_t n) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (n > 0) {
        ssize_t got = read(fd, p, n);
        // An interrupted read retries; end of file (0 bytes) counts as failure rather than looping
        // forever.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            close(fd);
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    close(fd);
    return true;
}

}  // namespace

bool RandomBytes(void* buffer, size_t n) {
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (n > 0) {
        // Large requests may come back short, and a signal may interrupt the call.
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // The fallback starts at the current position, so bytes already filled stay and only
            // the rest come from the device.
            if (errno == ENOSYS) return ReadUrandom(p, n);
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

std::vector<uint8_t> RandomBytes(size_t n) {
    std::vector<uint8_t> bytes(n);
    if (n > 0 && !RandomBytes(bytes.data(), n)) bytes.clear();
    return bytes;
}
