// How promptly the main loop's one wait ends, against the plain system primitives:
//  event_loop_timeout_30ms: a 30 ms time-out of CEventLoop::Wait ÷ a 30 ms sleep_for;
//  event_loop_zero_wait: a Wait(0) that only collects what is ready ÷ a poll() of no descriptor;
//  event_loop_wake_latency: from a waker called on another thread to the end of the wait ÷ from
//    a condition variable's notify to the end of its wait;
//  event_loop_stop_signal_latency: from a stop signal to the end of the wait ÷ the same waker
//    reference.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "BenchRatio.h"
#include "platform/event/CEventLoop.h"
#include "platform/process/PlatformProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Best of `rounds` latencies from `fire` (run on another thread once the waiter is waiting)
// to the end of `wait`.
template <class Wait, class Fire>
double BestLatencyUs(int rounds, Wait wait, Fire fire) {
    double best = 1e30;
    for (int i = 0; i < rounds; ++i) {
        std::atomic<int64_t> firedAt{0};
        std::thread other([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let the waiter block
            firedAt = Clock::now().time_since_epoch().count();
            fire();
        });
        wait();
        auto ended = Clock::now();
        other.join();
        best = std::min(best, Us(ended - Clock::time_point(Clock::duration(firedAt.load()))));
    }
    return best;
}

}  // namespace

int main() {
    CEventLoop loop(60000);
    double ours = 0, reference = 0;

    benchratio::BestOf(
        15, [&] { loop.Wait(30); }, [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }, ours,
        reference);
    benchratio::Print("event_loop_timeout_30ms", ours / reference, ours * 1e3, reference * 1e3, "ms");

    const int zeroWaits = 20000;
    benchratio::BestOf(
        7,
        [&] {
            for (int i = 0; i < zeroWaits; ++i) loop.Wait(0);
        },
        [] {
            for (int i = 0; i < zeroWaits; ++i) poll(nullptr, 0, 0);
        },
        ours, reference);
    benchratio::Print("event_loop_zero_wait", ours / reference, ours / zeroWaits * 1e6, reference / zeroWaits * 1e6,
                      "us");

    auto waker = loop.GetWaker();
    double wakeUs = BestLatencyUs(
        200, [&] { loop.Wait(60000); }, [&] { waker(); });
    std::mutex m;
    std::condition_variable cv;
    bool flag = false;
    double cvUs = BestLatencyUs(
        200,
        [&] {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return flag; });
            flag = false;
        },
        [&] {
            {
                std::lock_guard<std::mutex> lock(m);
                flag = true;
            }
            cv.notify_one();
        });
    benchratio::Print("event_loop_wake_latency", wakeUs / cvUs, wakeUs, cvUs, "us");

    InstallStopSignalHandlers();
    loop.WakeOnStopSignal();
    double signalUs = BestLatencyUs(
        200,
        [&] {
            // Only the signal ends this wait; its wake is collected before the next round.
            while (!IsStopRequested()) loop.Wait(60000);
            ResetStopRequest();
            while (loop.Wait(0)) {
            }
        },
        [] { kill(getpid(), SIGHUP); });
    benchratio::Print("event_loop_stop_signal_latency", signalUs / cvUs, signalUs, cvUs, "us");
    return 0;
}
