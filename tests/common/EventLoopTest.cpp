// The main loop's one wait: time-outs, wakers from other threads and signals, and descriptors.
#include "CEventLoop.h"
#include "PlatformProcess.h"
#include "PlatformTime.h"
#include "../support/WaitFor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <unistd.h>

namespace {

// How close a wait comes to its time-out is a speed figure: bench_event_loop. Here a wait never
// ends early, and the cap is told from no cap by a minute against a second.
TEST(EventLoop, TimeOutIsKeptAndCappedAtOneSecond) {
    CEventLoop loop;
    ASSERT_TRUE(loop.IsValid());
    struct Case {
        int64_t timeoutMs;
        uint64_t atLeastMs;
    } cases[] = {{0, 0}, {30, 29}, {60000, 999}, {-1, 0}};
    for (const Case& c : cases) {
        uint64_t begin = GetMonotonicMs();
        EXPECT_FALSE(loop.Wait(c.timeoutMs, {})) << c.timeoutMs;
        uint64_t took = GetMonotonicMs() - begin;
        EXPECT_GE(took, c.atLeastMs) << c.timeoutMs;
        if (c.timeoutMs == 60000) {
            EXPECT_LT(took, 30000u) << "the one-second cap was not applied";
        }
    }
}

TEST(EventLoop, WakerFromAnotherThreadEndsTheWaitAndOutlivesTheLoop) {
    std::function<void()> waker;
    {
        // Uncapped, so only the waker can end the first wait (a time-out would return false).
        CEventLoop loop(kTestDeadline.count());
        waker = loop.GetWaker();
        std::thread other([&waker] {
            // The wake comes while the loop is waiting.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            waker();
        });
        EXPECT_TRUE(loop.Wait(kTestDeadline.count(), {}));
        other.join();
        // A wake-up before the wait is not lost, and several make one.
        loop.Wake();
        loop.Wake();
        EXPECT_TRUE(loop.Wait(5000, {}));
        EXPECT_FALSE(loop.Wait(0, {}));
    }
    waker();  // the loop is gone: reaches nobody, harms nothing
}

TEST(EventLoop, ReadyDescriptorEndsTheWaitUntilItIsNoLongerServed) {
    CEventLoop loop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_FALSE(loop.Wait(10, {fds[0]}));
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_TRUE(loop.Wait(5000, {fds[0]}));
    EXPECT_TRUE(loop.Wait(5000, {fds[0]})) << "level-triggered: unread input is reported again";
    // No longer in the list: the still-readable pipe must not end waits any more.
    EXPECT_FALSE(loop.Wait(0, {}));
    uint64_t begin = GetMonotonicMs();
    EXPECT_FALSE(loop.Wait(30, {}));
    EXPECT_GE(GetMonotonicMs() - begin, 29u);
    // Closed, and its number reused by a new pipe: the new one is watched.
    close(fds[0]);
    close(fds[1]);
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_FALSE(loop.Wait(10, {fds[0], -1}));
    ASSERT_EQ(write(fds[1], "y", 1), 1);
    EXPECT_TRUE(loop.Wait(5000, {fds[0], -1}));
    close(fds[0]);
    close(fds[1]);
}

TEST(EventLoop, AnOwnerMayLetItSleepLongerThanTheDefault) {
    // The updater declares all of its deadlines and sleeps up to its own cap.
    CEventLoop loop(1300);
    uint64_t begin = GetMonotonicMs();
    EXPECT_FALSE(loop.Wait(60000, {}));
    uint64_t took = GetMonotonicMs() - begin;
    EXPECT_GE(took, 1299u);
    EXPECT_LT(took, 30000u) << "its own cap was not applied";
}

TEST(EventLoop, WatchesReportWhichDescriptorIsReadyForWhat) {
    CEventLoop loop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A pipe's write end is writable and never readable: what ends the wait is the interest.
    struct Step {
        const char* name;
        bool read, write, wake;
        bool woken, ready;
    } steps[] = {
        {"input only", true, false, false, false, false},
        {"output added", true, true, false, true, true},
        {"output again: level-triggered", false, true, false, true, true},
        {"output dropped again", true, false, false, false, false},
        {"no interest at all", false, false, false, false, false},
        {"a waker, nothing ready", true, false, true, true, false},
        {"a waker and a ready descriptor", false, true, true, true, true},
    };
    for (const Step& s : steps) {
        std::vector<CEventLoop::SWatch> watches(2);
        watches[0].fd = -1;
        watches[1].fd = fds[1];
        watches[1].read = s.read;
        watches[1].write = s.write;
        watches[1].ready = !s.ready;  // overwritten by every wait
        if (s.wake) loop.Wake();
        EXPECT_EQ(loop.Wait(s.woken ? 5000 : 20, watches), s.woken) << s.name;
        EXPECT_EQ(watches[1].ready, s.ready) << s.name;
        EXPECT_FALSE(watches[0].ready) << s.name;
    }
    close(fds[0]);
    close(fds[1]);
}

TEST(EventLoop, StopSignalEndsTheWait) {
    CEventLoop loop(kTestDeadline.count());
    InstallStopSignalHandlers();
    loop.WakeOnStopSignal();
    std::thread other([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(getpid(), SIGHUP);
    });
    EXPECT_TRUE(loop.Wait(kTestDeadline.count(), {})) << "only the signal can end this wait";
    other.join();
    EXPECT_TRUE(IsStopRequested());
    ResetStopRequest();
}

}  // namespace
