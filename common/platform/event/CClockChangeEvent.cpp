#include "platform/event/CClockChangeEvent.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/event/CSocketEvent.h"

CClockChangeEvent::CClockChangeEvent(CEventLoop& loop, std::function<void()> changed)
    : m_fd(timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC)), m_changed(std::move(changed)) {
    if (m_fd < 0) return;
    if (!Arm()) {
        close(m_fd);
        m_fd = -1;
        return;
    }
    m_event = std::make_unique<CSocketEvent>(
        loop, [this](unsigned) { OnReadable(); }, m_fd);
    // Whatever else the same wait found would otherwise act on the old clock's reading.
    m_event->SetFirst();
    m_event->ScheduleRead();
}

CClockChangeEvent::~CClockChangeEvent() {
    // Off the loop before the descriptor closes: its number may be reused at once.
    m_event.reset();
    if (m_fd >= 0) close(m_fd);
}

bool CClockChangeEvent::Arm() {
    // Far beyond any date the program meets: it never expires, it is only ever cancelled.
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(INT32_MAX);
    return timerfd_settime(m_fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) == 0;
}

void CClockChangeEvent::OnReadable() {
    uint64_t expirations = 0;
    const ssize_t n = read(m_fd, &expirations, sizeof expirations);
    if (n < 0 && errno == EAGAIN) return;
    // Cancelled by a change of the clock (ECANCELED); armed again for the next one.
    const bool changed = n < 0 && errno == ECANCELED;
    Arm();
    if (changed && m_changed) m_changed();
}
