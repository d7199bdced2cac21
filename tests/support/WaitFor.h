#pragma once
// Waiting in tests. A test waits for the condition it needs, never for a fixed time: the
// deadline only ends a test that hangs, it never decides a pass, so it is generous enough for
// any load the machine may carry.
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

constexpr std::chrono::milliseconds kTestDeadline{60000};

// Checks `pred` until it holds or the deadline passes; returns its last value. The checks start
// a millisecond apart and back off to 20 ms, so a quick condition is seen quickly and a slow one
// costs little.
template <class Pred>
bool WaitFor(Pred&& pred, std::chrono::milliseconds deadline = kTestDeadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::chrono::microseconds pause{1000};
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return static_cast<bool>(pred());
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 3 / 2, std::chrono::milliseconds(20));
    }
}

// Reaps a child process. Returns true with its wait status once it has ended; false when it is
// still running at the deadline (the caller decides whether to kill it).
inline bool WaitForExit(pid_t pid, int* status = nullptr, std::chrono::milliseconds deadline = kTestDeadline) {
    int st = 0;
    bool ended = WaitFor([&] { return waitpid(pid, &st, WNOHANG) == pid; }, deadline);
    if (ended && status) *status = st;
    return ended;
}

// Ends a child for good: SIGKILL, then reaps it.
inline void KillAndReap(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}
