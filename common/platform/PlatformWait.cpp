/*
 * Turns SWaitItem requests into one ppoll call and marks the items it found ready.
 * PrepareStopSignalWait must run first, so that the stop signals stay blocked outside that call.
 */
#include "PlatformWait.h"

#include <poll.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "PlatformProcess.h"

namespace {
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}
}  // namespace

void PrepareStopSignalWait() {
    InstallStopSignalHandlers();
    sigset_t set = StopSignals();
    // This blocks the signals in the calling thread's mask, which threads created afterwards
    // inherit.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForDescriptors(std::vector<SWaitItem>& items, int64_t timeoutMs, bool stopSignalsWake) {
    std::vector<pollfd> fds;
    fds.reserve(items.size());
    for (SWaitItem& item : items) {
        item.ready = false;
        short events = 0;
        if (item.wantRead) events |= POLLIN | POLLRDHUP;
        if (item.wantWrite) events |= POLLOUT;
        fds.push_back(pollfd{item.fd, events, 0});
    }
    if (timeoutMs < 0) timeoutMs = 0;
    timespec timeout{static_cast<time_t>(timeoutMs / 1000), static_cast<long>(timeoutMs % 1000) * 1000000L};
    sigset_t mask;
    // Starts from the current mask and unblocks the stop signals only for the ppoll call, which
    // swaps the masks atomically.
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    if (stopSignalsWake) {
        sigdelset(&mask, SIGTERM);
        sigdelset(&mask, SIGINT);
        sigdelset(&mask, SIGHUP);
    }
    int rc = ppoll(fds.data(), fds.size(), &timeout, &mask);
    // Failures other than EINTR return 0, the same as a time-out.
    if (rc < 0) return errno == EINTR ? -1 : 0;
    int ready = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd >= 0 && fds[i].revents != 0) {
            items[i].ready = true;
            ++ready;
        }
    }
    return ready;
}
