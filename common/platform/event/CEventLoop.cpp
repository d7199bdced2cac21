#include "platform/event/CEventLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/event/CDeferEvent.h"
#include "platform/event/CInjectEvent.h"
#include "platform/event/CSocketEvent.h"
#include "platform/event/CTimerEvent.h"
#include "platform/process/PlatformProcess.h"
#include "platform/system/PlatformTime.h"

namespace {
// What an epoll entry stands for: a CSocketEvent (an aligned pointer, low bits clear) or the
// wake descriptor.
constexpr uint64_t kWakeTag = 2;

unsigned ToSocketFlags(uint32_t events) {
    unsigned flags = 0;
    if (events & EPOLLIN) flags |= CSocketEvent::kRead;
    if (events & EPOLLOUT) flags |= CSocketEvent::kWrite;
    if (events & (EPOLLHUP | EPOLLRDHUP)) flags |= CSocketEvent::kHangup;
    if (events & EPOLLERR) flags |= CSocketEvent::kError;
    return flags;
}
}  // namespace

// The eventfd other threads write. Shared by the loop and every waker handed out, so a decoder
// thread that outlives the loop writes to a descriptor that is still its own.
class CEventLoop::CWakeDescriptor {
public:
    CWakeDescriptor() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~CWakeDescriptor() {
        if (fd >= 0) close(fd);
    }
    void Signal() const {
        uint64_t one = 1;
        // A full counter (never in practice) still leaves the descriptor readable: nothing is lost.
        if (fd >= 0) (void)!write(fd, &one, sizeof(one));
    }
    void Drain() const {
        uint64_t value = 0;
        if (fd >= 0) (void)!read(fd, &value, sizeof(value));
    }
    const int fd;
};

CEventLoop::CEventLoop(int64_t maxWaitMs)
    : m_maxWaitMs(maxWaitMs),
      m_clock(&GetMonotonicMs),
      m_epoll(epoll_create1(EPOLL_CLOEXEC)),
      m_wake(std::make_shared<CWakeDescriptor>()) {
    if (m_epoll >= 0 && m_wake->fd >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeTag;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake->fd, &ev);
    }
    // Room for the injected calls other threads schedule, so that scheduling does not allocate.
    m_injected.reserve(kInjectedReserve);
}

CEventLoop::~CEventLoop() {
    if (m_signalTarget) SetStopSignalWakeDescriptor(-1);
    if (m_epoll >= 0) close(m_epoll);
}

bool CEventLoop::IsValid() const { return m_epoll >= 0 && m_wake->fd >= 0; }

bool CEventLoop::GetNextDeadline(uint64_t& deadline) const {
    if (m_timers.empty()) return false;
    deadline = m_timers.begin()->first;
    return true;
}

void CEventLoop::Wake() { m_wake->Signal(); }

std::function<void()> CEventLoop::GetWaker() const {
    std::shared_ptr<CWakeDescriptor> wake = m_wake;
    return [wake] { wake->Signal(); };
}

void CEventLoop::WakeOnStopSignal() {
    m_signalTarget = true;
    SetStopSignalWakeDescriptor(m_wake->fd);
}

void CEventLoop::Break() {
    m_break = true;
    Wake();
}

void CEventLoop::Run() {
    while (!m_break.load()) {
        if (m_signalTarget && IsStopRequested()) break;
        RunOnce();
    }
}

// ---- registration ----------------------------------------------------------------------------

bool CEventLoop::SetSocketInterest(CSocketEvent* event, int fd, uint32_t oldEvents, uint32_t newEvents) {
    if (m_epoll < 0 || fd < 0) return false;
    epoll_event ev{};
    ev.events = newEvents;
    ev.data.ptr = event;
    ++m_registrationChanges;
    if (newEvents == 0) {
        ForgetReady(event);
        // A descriptor closed before it was cancelled has already left the set.
        return epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, &ev) == 0 || errno == EBADF || errno == ENOENT;
    }
    if (oldEvents == 0) {
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) == 0) return true;
        return errno == EEXIST && epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev) == 0;
    }
    if (epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev) == 0) return true;
    // Closed and reopened under the same number without a cancel: register it anew.
    return errno == ENOENT && epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void CEventLoop::ForgetReady(CSocketEvent* event) {
    for (auto& ready : m_ready)
        if (ready.first == event) ready.first = nullptr;
}

CEventLoop::TimerMap::iterator CEventLoop::AddTimer(uint64_t deadline, CTimerEvent* timer) {
    return m_timers.emplace(deadline, timer);
}

void CEventLoop::RemoveTimer(TimerMap::iterator position) { m_timers.erase(position); }

void CEventLoop::AddDeferred(CDeferEvent* event) { m_deferred.push_back(event); }

void CEventLoop::RemoveDeferred(CDeferEvent* event) {
    m_deferred.erase(std::remove(m_deferred.begin(), m_deferred.end(), event), m_deferred.end());
    for (std::vector<CDeferEvent*>* batch : m_deferBatches)
        std::replace(batch->begin(), batch->end(), event, static_cast<CDeferEvent*>(nullptr));
}

void CEventLoop::AddInjected(CInjectEvent* event) {
    // Called with m_injectMutex held by the scheduling thread.
    m_injected.push_back(event);
    m_injectPending.store(true, std::memory_order_release);
}

void CEventLoop::RemoveInjected(CInjectEvent* event) {
    // Called with m_injectMutex held, on the loop's thread.
    m_injected.erase(std::remove(m_injected.begin(), m_injected.end(), event), m_injected.end());
    if (m_injected.empty()) m_injectPending.store(false, std::memory_order_relaxed);
    for (std::vector<CInjectEvent*>* batch : m_injectBatches)
        std::replace(batch->begin(), batch->end(), event, static_cast<CInjectEvent*>(nullptr));
}

// ---- waiting and dispatching -----------------------------------------------------------------

// Inlined into both of its callers: a pass that finds nothing should cost the system call and
// little else.
inline __attribute__((always_inline)) int CEventLoop::WaitOnce(int64_t timeoutMs, bool& woken) {
    m_ready.clear();
    epoll_event events[32];
    int timeout = timeoutMs < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeoutMs, INT32_MAX));
    int n = epoll_wait(m_epoll, events, 32, timeout);
    ++m_waits;
    if (n < 0) {
        if (errno == EINTR) woken = true;
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) {
            m_wake->Drain();
            woken = true;
        } else {
            auto* event = static_cast<CSocketEvent*>(events[i].data.ptr);
            const uint32_t flags = events[i].events;
            if (event->m_first)
                m_ready.emplace(m_ready.begin(), event, flags);
            else
                m_ready.emplace_back(event, flags);
        }
    }
    return n;
}

bool CEventLoop::DispatchTimers() {
    if (m_timers.empty()) return false;
    // The wait was worked out by this same clock: a wait that reached its deadline finds the
    // timer due here, so no pass ever waits no time for a timer it then leaves for later.
    uint64_t now = m_clock();
    if (now < m_timers.begin()->first) return false;
    bool fired = false;
    while (!m_timers.empty() && m_timers.begin()->first <= now) {
        CTimerEvent* timer = m_timers.begin()->second;
        m_timers.erase(m_timers.begin());
        timer->m_pending = false;
        timer->Fire();
        fired = true;
    }
    return fired;
}

bool CEventLoop::DispatchInjected() {
    std::vector<CInjectEvent*> due;
    {
        // The flag is raised under the lock before the loop is woken: a schedule is never missed.
        if (!m_injectPending.load(std::memory_order_acquire)) return false;
        std::lock_guard<std::mutex> lock(m_injectMutex);
        m_injectPending.store(false, std::memory_order_relaxed);
        if (m_injected.empty()) return false;
        due.swap(m_injected);
        // The next schedules find room too: the allocating is done here.
        m_injected.reserve(due.capacity());
        for (CInjectEvent* event : due) event->m_pending = false;
    }
    // A callback may destroy a later event of this batch: it is blanked here then. A callback
    // that dispatches the loop again (a nested RunOnce) runs its own batch meanwhile.
    m_injectBatches.push_back(&due);
    for (size_t i = 0; i < due.size(); ++i) {
        if (CInjectEvent* event = due[i]) event->m_callback();
    }
    m_injectBatches.pop_back();
    return true;
}

bool CEventLoop::DispatchDeferred() {
    if (m_deferred.empty()) return false;
    std::vector<CDeferEvent*> due;
    due.swap(m_deferred);
    m_deferBatches.push_back(&due);
    for (size_t i = 0; i < due.size(); ++i) {
        CDeferEvent* event = due[i];
        if (!event) continue;
        event->m_pending = false;
        event->Fire();
    }
    m_deferBatches.pop_back();
    return true;
}

bool CEventLoop::Dispatch() {
    // Most passes of a quiet loop find nothing at all: say so without visiting each kind.
    if (m_ready.empty() && m_timers.empty() && m_deferred.empty() && !m_injectPending.load(std::memory_order_acquire))
        return false;
    bool dispatched = false;
    for (size_t i = 0; i < m_ready.size(); ++i) {
        CSocketEvent* event = m_ready[i].first;
        if (!event) continue;  // cancelled by an earlier callback of this dispatch
        unsigned wanted = event->m_scheduled | CSocketEvent::kHangup | CSocketEvent::kError;
        unsigned flags = ToSocketFlags(m_ready[i].second) & wanted;
        m_ready[i].first = nullptr;
        if (flags == 0) continue;
        event->Dispatch(flags);
        dispatched = true;
    }
    m_ready.clear();
    if (DispatchInjected()) dispatched = true;
    if (DispatchTimers()) dispatched = true;
    if (DispatchDeferred()) dispatched = true;
    // What a deferred call deferred in turn (a step that starts a request, whose "at once"
    // comes back as another deferred call) runs in this dispatch too, not after a wait of no
    // time; one that keeps deferring itself gets its next turn after the next wait, so the
    // descriptors are not starved.
    for (int round = 0; round < kDeferRounds && !m_deferred.empty(); ++round) {
        DispatchTimers();
        DispatchDeferred();
    }
    return dispatched;
}

bool CEventLoop::RunOnce(int64_t maxWaitMs) {
    if (m_epoll < 0) return false;
    int64_t timeout = -1;
    const bool injectPending = m_injectPending.load(std::memory_order_acquire);
    if (!m_deferred.empty() || injectPending) {
        timeout = 0;
        if (!m_deferred.empty()) ++m_deferredWaits;
    } else if (maxWaitMs == 0) {
        timeout = 0;  // no need to read the clock for the next timer
    } else if (!m_timers.empty()) {
        uint64_t now = m_clock();
        uint64_t due = m_timers.begin()->first;
        timeout = due > now ? static_cast<int64_t>(due - now) : 0;
    }
    if (maxWaitMs >= 0 && (timeout < 0 || timeout > maxWaitMs)) timeout = maxWaitMs;
    bool woken = false;
    WaitOnce(timeout, woken);
    return Dispatch() || woken;
}

// ---- the single-wait form ----------------------------------------------------------------------

bool CEventLoop::Wait(int64_t timeoutMs) {
    if (m_epoll < 0) return false;
    int64_t timeout = std::clamp<int64_t>(timeoutMs, 0, m_maxWaitMs);
    if (m_injectPending.load(std::memory_order_acquire)) timeout = 0;
    if (!m_deferred.empty()) {
        timeout = 0;
        ++m_deferredWaits;
    }
    if (!m_timers.empty()) {
        uint64_t now = m_clock();
        uint64_t due = m_timers.begin()->first;
        timeout = std::min<int64_t>(timeout, due > now ? static_cast<int64_t>(due - now) : 0);
    }
    bool woken = false;
    WaitOnce(timeout, woken);
    return Dispatch() || woken;
}
