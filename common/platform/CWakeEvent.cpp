#include "CWakeEvent.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

CWakeEvent::CWakeEvent() : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

CWakeEvent::~CWakeEvent() {
    if (m_fd >= 0) close(m_fd);
}

void CWakeEvent::Set() {
    if (m_fd < 0) return;
    uint64_t one = 1;
    // A full counter (never reached in practice) is still readable, so a failed write loses nothing.
    ssize_t n = write(m_fd, &one, sizeof one);
    (void)n;
}

void CWakeEvent::Reset() {
    if (m_fd < 0) return;
    uint64_t value = 0;
    ssize_t n = read(m_fd, &value, sizeof value);
    (void)n;
}
