// The main loop's one wait: time-outs, wakers from other threads and signals, and descriptors.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/WaitFor.h"
#include "platform/event/CClockChangeEvent.h"
#include "platform/event/CDeferEvent.h"
#include "platform/event/CEventLoop.h"
#include "platform/event/CInjectEvent.h"
#include "platform/event/CSocketEvent.h"
#include "platform/event/CTimerEvent.h"
#include "platform/process/PlatformProcess.h"
#include "platform/system/PlatformTime.h"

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
        EXPECT_FALSE(loop.Wait(c.timeoutMs)) << c.timeoutMs;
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
        EXPECT_TRUE(loop.Wait(kTestDeadline.count()));
        other.join();
        // A wake-up before the wait is not lost, and several make one.
        loop.Wake();
        loop.Wake();
        EXPECT_TRUE(loop.Wait(5000));
        EXPECT_FALSE(loop.Wait(0));
    }
    waker();  // the loop is gone: reaches nobody, harms nothing
}

TEST(EventLoop, AnOwnerMayLetItSleepLongerThanTheDefault) {
    // The updater declares all of its deadlines and sleeps up to its own cap.
    CEventLoop loop(1300);
    uint64_t begin = GetMonotonicMs();
    EXPECT_FALSE(loop.Wait(60000));
    uint64_t took = GetMonotonicMs() - begin;
    EXPECT_GE(took, 1299u);
    EXPECT_LT(took, 30000u) << "its own cap was not applied";
}

TEST(EventLoop, StopSignalEndsTheWait) {
    CEventLoop loop(kTestDeadline.count());
    InstallStopSignalHandlers();
    loop.WakeOnStopSignal();
    std::thread other([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        kill(getpid(), SIGHUP);
    });
    EXPECT_TRUE(loop.Wait(kTestDeadline.count())) << "only the signal can end this wait";
    other.join();
    EXPECT_TRUE(IsStopRequested());
    ResetStopRequest();
}

// ---- the dispatching loop ----------------------------------------------------------------------

// Dispatches until `pred` holds; the deadline only ends a hung test.
template <class Pred>
void RunUntil(CEventLoop& loop, Pred pred, const std::string& what) {
    const auto end = std::chrono::steady_clock::now() + kTestDeadline;
    while (!pred()) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "never happened: " << what;
        loop.RunOnce(1000);
    }
}

TEST(EventLoopDispatch, TimersFireInDeadlineOrderAndNeverEarly) {
    CEventLoop loop;
    std::string order;
    uint64_t begin = GetMonotonicMs();
    uint64_t firedAt[3] = {};
    CTimerEvent late(loop, [&] {
        order += 'c';
        firedAt[2] = GetMonotonicMs();
    });
    CTimerEvent early(loop, [&] {
        order += 'a';
        firedAt[0] = GetMonotonicMs();
    });
    CTimerEvent middle(loop, [&] {
        order += 'b';
        firedAt[1] = GetMonotonicMs();
    });
    CTimerEvent cancelled(loop, [&] { order += 'x'; });
    late.Schedule(60);
    early.Schedule(5000);
    early.Schedule(20);  // moved earlier: one entry, the new deadline
    middle.Schedule(40);
    cancelled.Schedule(30);
    cancelled.Cancel();
    EXPECT_EQ(loop.GetTimerCount(), 3u);
    RunUntil(
        loop, [&] { return order.size() == 3; }, "three timers");
    EXPECT_EQ(order, "abc");
    const uint64_t atLeast[3] = {20, 40, 60};
    for (int i = 0; i < 3; ++i) EXPECT_GE(firedAt[i] - begin, atLeast[i]) << i;
    EXPECT_FALSE(early.IsPending());
    EXPECT_EQ(loop.GetTimerCount(), 0u);
    // Nothing registered and no timer: only a time-out given to RunOnce ends the wait.
    EXPECT_FALSE(loop.RunOnce(10));
}

// The wait and the timers are worked out by one clock: the pass whose wait reached a deadline
// fires the timer, and never waits no time for a timer it then leaves for later.
TEST(EventLoopDispatch, ATimerFiresInThePassWhoseWaitReachedItsDeadline) {
    CEventLoop loop;
    for (int64_t ms : {1, 7, 15}) {
        bool fired = false;
        CTimerEvent timer(loop, [&] { fired = true; });
        timer.Schedule(ms);
        EXPECT_TRUE(loop.RunOnce(-1)) << ms;
        EXPECT_TRUE(fired) << ms;
    }
}

// A loop driven in loop time: its timers are set and fired by the clock it was given, and a
// pass before the deadline dispatches nothing however often it runs.
static uint64_t g_loopTime = 1000;
static uint64_t LoopTime() { return g_loopTime; }

TEST(EventLoopDispatch, TimersFollowTheClockTheLoopWasGiven) {
    CEventLoop loop;
    loop.SetClock(&LoopTime);
    g_loopTime = 1000;
    std::vector<uint64_t> firedAt;
    CTimerEvent timer(loop, [&] { firedAt.push_back(g_loopTime); });
    timer.Schedule(30000);
    uint64_t deadline = 0;
    ASSERT_TRUE(loop.GetNextDeadline(deadline));
    EXPECT_EQ(deadline, 31000u);
    g_loopTime = 30999;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(loop.RunOnce(0));
    EXPECT_TRUE(firedAt.empty());
    g_loopTime = 31000;
    EXPECT_TRUE(loop.RunOnce(0));
    EXPECT_EQ(firedAt, std::vector<uint64_t>{31000});
    EXPECT_FALSE(loop.GetNextDeadline(deadline));
}

TEST(EventLoopDispatch, ATimerThatReschedulesItselfRepeatsWithoutSpinning) {
    CEventLoop loop;
    int fired = 0;
    CTimerEvent* self = nullptr;
    CTimerEvent tick(loop, [&] {
        if (++fired < 5) self->Schedule(10);
    });
    self = &tick;
    tick.Schedule(10);
    uint64_t begin = GetMonotonicMs();
    uint64_t waitsBefore = loop.GetWaitCount();
    RunUntil(
        loop, [&] { return fired == 5; }, "five ticks");
    EXPECT_GE(GetMonotonicMs() - begin, 50u);
    // One wait per tick (a busy machine may end a wait early by an interruption, never often).
    EXPECT_LE(loop.GetWaitCount() - waitsBefore, 10u);
}

TEST(EventLoopDispatch, SocketEventIsRegisteredOnceAndDispatchedUntilCancelled) {
    CEventLoop loop;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string got;
    unsigned lastFlags = 0;
    CSocketEvent reader(
        loop,
        [&](unsigned flags) {
            lastFlags = flags;
            char buf[16];
            ssize_t n = read(fds[0], buf, sizeof(buf));
            if (n > 0) got.append(buf, static_cast<size_t>(n));
        },
        fds[0]);
    ASSERT_TRUE(reader.Schedule(CSocketEvent::kRead));
    uint64_t changes = loop.GetRegistrationChanges();
    reader.Schedule(CSocketEvent::kRead);  // unchanged interest: no system call
    EXPECT_EQ(loop.GetRegistrationChanges(), changes);
    for (const char* piece : {"one", "two"}) {
        ASSERT_EQ(write(fds[1], piece, 3), 3);
        RunUntil(
            loop, [&] { return got.size() % 3 == 0 && got.find(piece) != std::string::npos; }, piece);
    }
    EXPECT_EQ(got, "onetwo");
    EXPECT_TRUE(lastFlags & CSocketEvent::kRead);
    EXPECT_EQ(loop.GetRegistrationChanges(), changes) << "steady waits registered the descriptor again";
    // Cancelled: unread input no longer dispatches.
    reader.Cancel();
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    got.clear();
    EXPECT_FALSE(loop.RunOnce(20));
    EXPECT_TRUE(got.empty());
    // The writer closes: the reader sees the hang-up with its read.
    reader.Schedule(CSocketEvent::kRead);
    close(fds[1]);
    RunUntil(
        loop, [&] { return (lastFlags & CSocketEvent::kHangup) != 0; }, "hang-up");
    reader.Cancel();
    close(fds[0]);
}

TEST(EventLoopDispatch, ACallbackMayDestroyAnEventThatIsReadyInTheSameDispatch) {
    CEventLoop loop;
    int a[2], b[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);
    int dispatched = 0;
    std::unique_ptr<CSocketEvent> first, second;
    // Whichever runs first destroys the other: the other must not run (ASan reports a use).
    first = std::make_unique<CSocketEvent>(
        loop,
        [&](unsigned) {
            ++dispatched;
            second.reset();
        },
        a[0]);
    second = std::make_unique<CSocketEvent>(
        loop,
        [&](unsigned) {
            ++dispatched;
            first.reset();
        },
        b[0]);
    first->ScheduleRead();
    second->ScheduleRead();
    ASSERT_EQ(write(a[1], "x", 1), 1);
    ASSERT_EQ(write(b[1], "x", 1), 1);
    RunUntil(
        loop, [&] { return dispatched > 0; }, "one dispatch");
    EXPECT_EQ(dispatched, 1);
    EXPECT_NE(first == nullptr, second == nullptr);
    first.reset();
    second.reset();
    for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

// An event marked first runs ahead of the others the same wait found ready, however late its
// descriptor became ready (the news of a set clock must come before what would read the clock).
TEST(EventLoopDispatch, AnEventMarkedFirstRunsAheadOfTheOthersOfItsWait) {
    CEventLoop loop;
    int fds[4][2];
    std::string order;
    std::vector<std::unique_ptr<CSocketEvent>> events;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(pipe(fds[i]), 0);
        const char name = i == 3 ? 'F' : static_cast<char>('a' + i);
        events.push_back(std::make_unique<CSocketEvent>(
            loop,
            [&order, &fds, i, name](unsigned) {
                char c;
                ASSERT_EQ(read(fds[i][0], &c, 1), 1);
                order += name;
            },
            fds[i][0]));
        events.back()->ScheduleRead();
    }
    events[3]->SetFirst();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(write(fds[i][1], "x", 1), 1);
    RunUntil(
        loop, [&] { return order.size() == 4; }, "all four");
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], 'F') << order;
    events.clear();
    for (auto& fd : fds) close(fd[0]), close(fd[1]);
}

TEST(EventLoopDispatch, DeferredCallsRunAfterTheDispatchThatScheduledThem) {
    CEventLoop loop;
    std::string order;
    int deferredRuns = 0;
    CDeferEvent later(loop, [&] {
        order += 'd';
        ++deferredRuns;
    });
    CTimerEvent now(loop, [&] {
        order += 't';
        later.Schedule();
        later.Schedule();  // one run
        order += 'T';
    });
    now.Schedule(0);
    EXPECT_TRUE(loop.RunOnce(5000));
    EXPECT_EQ(order, "tTd");
    EXPECT_EQ(deferredRuns, 1);
    // A deferred call scheduled outside a dispatch makes the next wait return at once.
    later.Schedule();
    uint64_t waits = loop.GetWaitCount();
    EXPECT_TRUE(loop.RunOnce(kTestDeadline.count()));
    EXPECT_EQ(loop.GetWaitCount(), waits + 1);
    EXPECT_EQ(deferredRuns, 2);
    // Cancelled before the dispatch: it does not run.
    later.Schedule();
    later.Cancel();
    EXPECT_FALSE(loop.RunOnce(10));
    EXPECT_EQ(deferredRuns, 2);
}

// A deferred call that defers another has it run in the same dispatch, not after a wait of no
// time; one that keeps deferring itself still lets a ready descriptor through at the next wait.
TEST(EventLoopDispatch, DeferredFromADeferredCallRunsInTheSameDispatchWithoutStarvingSockets) {
    CEventLoop loop;
    std::string order;
    CDeferEvent second(loop, [&] { order += '2'; });
    CDeferEvent first(loop, [&] {
        order += '1';
        second.Schedule();
    });
    CTimerEvent start(loop, [&] { first.Schedule(); });
    start.Schedule(1);
    const uint64_t deferredWaits = loop.GetDeferredWaitCount();
    RunUntil(
        loop, [&] { return order == "12"; }, "both deferred calls");
    EXPECT_EQ(loop.GetDeferredWaitCount(), deferredWaits);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    bool read = false;
    CSocketEvent reader(
        loop, [&](unsigned) { read = true; }, fds[0]);
    reader.ScheduleRead();
    int spins = 0;
    CDeferEvent forever(loop, [&] {
        ++spins;
        if (!read) forever.Schedule();
    });
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    forever.Schedule();
    RunUntil(
        loop, [&] { return read; }, "the descriptor's turn");
    EXPECT_LE(spins, 20) << "the deferred call ran on and on before the descriptor got its turn";
    reader.Cancel();
    close(fds[0]);
    close(fds[1]);
}

TEST(EventLoopDispatch, ANestedDispatchKeepsTheOuterBatchSafe) {
    // A deferred call that dispatches the loop again (as a wait for a peer's answer does) and,
    // in there, destroys a deferred event of the outer batch: that one must not run (ASan reports
    // a use after free otherwise).
    CEventLoop loop;
    int laterRuns = 0, nestedRuns = 0;
    auto later = std::make_unique<CDeferEvent>(loop, [&] { ++laterRuns; });
    CDeferEvent nested(loop, [&] {
        ++nestedRuns;
        later.reset();
    });
    CDeferEvent first(loop, [&] {
        nested.Schedule();
        loop.RunOnce(0);
    });
    first.Schedule();
    later->Schedule();
    EXPECT_TRUE(loop.RunOnce(0));
    EXPECT_EQ(nestedRuns, 1);
    EXPECT_EQ(laterRuns, 0);
    EXPECT_EQ(later, nullptr);
}

TEST(EventLoopDispatch, InjectedCallsRunOnTheLoopThreadAndBreakEndsRun) {
    CEventLoop loop;
    std::thread::id ranOn;
    std::atomic<int> runs{0};
    CInjectEvent inject(loop, [&] {
        ranOn = std::this_thread::get_id();
        if (++runs == 3) loop.Break();
    });
    std::thread other([&] {
        for (int i = 0; i < 3; ++i) {
            inject.Schedule();
            // The next one only after the loop ran this one (several pending make one run).
            EXPECT_TRUE(WaitFor([&] { return runs.load() > i; }));
        }
    });
    loop.Run();  // returns only through the Break of the third run
    other.join();
    EXPECT_EQ(runs.load(), 3);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(EventLoopDispatch, StopSignalEndsRun) {
    CEventLoop loop;
    InstallStopSignalHandlers();
    loop.WakeOnStopSignal();
    std::thread other([] { kill(getpid(), SIGHUP); });
    loop.Run();  // no timer, no descriptor: only the signal ends it
    other.join();
    EXPECT_TRUE(IsStopRequested());
    ResetStopRequest();
}

}  // namespace

// The clock-change event: nothing while the wall clock runs on, a report once it is set. The
// test sets it to its own reading, which moves it by microseconds (it needs the right to set
// the clock; without it only the quiet half is checked).
TEST(ClockChangeEvent, ReportsASetClockAndNothingElse) {
    CEventLoop loop;
    int changes = 0;
    CClockChangeEvent event(loop, [&] { ++changes; });
    ASSERT_TRUE(event.IsValid());
    for (int i = 0; i < 3; ++i) loop.RunOnce(10);
    EXPECT_EQ(changes, 0);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (clock_settime(CLOCK_REALTIME, &now) != 0) GTEST_SKIP() << "no right to set the clock here";
    RunUntil(
        loop, [&] { return changes > 0; }, "the change reported");
    EXPECT_EQ(changes, 1);
    // Armed again: a second change is reported too.
    clock_gettime(CLOCK_REALTIME, &now);
    ASSERT_EQ(clock_settime(CLOCK_REALTIME, &now), 0);
    RunUntil(
        loop, [&] { return changes > 1; }, "the second change reported");
    EXPECT_EQ(changes, 2);
}
