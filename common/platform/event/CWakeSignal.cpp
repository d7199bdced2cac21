#include "platform/event/CWakeSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

CWakeSignal::CWakeSignal() : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

CWakeSignal::~CWakeSignal() {
    if (m_fd >= 0) close(m_fd);
}

void CWakeSignal::Signal() const {
    uint64_t one = 1;
    // A full counter (never in practice) still leaves the descriptor readable: nothing is lost.
    if (m_fd >= 0) (void)!write(m_fd, &one, sizeof(one));
}

void CWakeSignal::Clear() const {
    uint64_t value = 0;
    if (m_fd >= 0) (void)!read(m_fd, &value, sizeof(value));
}
