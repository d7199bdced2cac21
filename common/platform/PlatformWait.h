#pragma once
// One bounded wait of a polled loop: until a descriptor is ready, the time-out passes, or (in a
// console run) a stop signal arrives. A loop that calls this never wakes only to look around.
#include <cstdint>
#include <vector>

struct SWaitItem {
    int fd = -1;             // negative entries are skipped
    bool wantRead = false;   // input, the peer's close, or an error
    bool wantWrite = false;  // writable (a connect that finished, successfully or not)
    bool ready = false;      // out: something of the above happened
};

// Blocks the console stop signals (SIGTERM, SIGINT, SIGHUP) after installing the flag-raising
// handlers of InstallStopSignalHandlers, so that they are taken only inside WaitForDescriptors
// with stopSignalsWake set: a stop that arrives between IsStopRequested and the wait is not lost.
void PrepareStopSignalWait();

// Waits at most `timeoutMs` (0: just look; negative counts as 0). Returns the number of ready
// items, 0 on time-out, -1 when interrupted by a signal (the caller re-checks its flags).
// With stopSignalsWake the signals blocked by PrepareStopSignalWait are let in for the wait.
int WaitForDescriptors(std::vector<SWaitItem>& items, int64_t timeoutMs, bool stopSignalsWake);
