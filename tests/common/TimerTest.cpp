/*
 * Tests of CTimerManager driven by a FakeClock: each test moves the clock by hand and calls Tick,
 * and one shared callback logs which timer fired and at what time. Through its Tag, the callback
 * can release another timer, release its own timer or create a new one while the manager is
 * walking its list. That pins down the firing order and which changes take effect within the same
 * Tick. Timers come from CreateTimer and go back through Release, and GetTimerCount shows how many
 * the manager still holds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeClock.h"
#include "time/CTimerManager.h"

namespace {
// Shared by every Tag of a test, so one vector records all firings in order, each with the fake
// clock's time at that moment.
struct Log {
    FakeClock* clock;
    std::vector<std::pair<std::string, int64_t>> fires;
};

// Per-timer callback data; the fields after `name` are optional actions that OnFire performs in
// the middle of a Tick.
struct Tag {
    Log* log;
    std::string name;
    ITimer* other = nullptr;  // released from inside the callback when set
    bool releaseSelf = false;
    CTimerManager* createIn = nullptr;  // creates a timer from inside the callback
    ITimer* created = nullptr;
};

// Logs first, then acts; releasing its own timer comes last so the timer is not touched after
// Release.
int OnFire(ITimer* timer, void* data) {
    auto* tag = static_cast<Tag*>(data);
    tag->log->fires.emplace_back(tag->name, tag->log->clock->MonotonicMs());
    if (tag->other) {
        tag->other->Release();
        tag->other = nullptr;
    }
    // `created` guards creation to once per Tag; the new timer gets the same Tag, so its firings
    // are logged under the same name.
    if (tag->createIn && !tag->created) {
        tag->createIn->CreateTimer(&tag->created, OnFire, data);
        tag->created->SetInterval(0);
        tag->created->Start(0);
    }
    if (tag->releaseSelf) {
        tag->releaseSelf = false;
        timer->Release();
    }
    return 0;
}

std::vector<std::string> Names(const Log& log) {
    std::vector<std::string> n;
    for (auto& f : log.fires) n.push_back(f.first);
    return n;
}
}  // namespace

TEST(Timer, CountedRepeatsThenInactive) {
    FakeClock clock(0);
    CTimerManager mgr;
    // Repeat count against expected firings over 12 s at a 1000 ms interval: 3 gives 3, -2 gives
    // 2, 1 gives 1, and 0 gives one firing per second, 12 in all.
    struct {
        int count;
        size_t expectedFires;
    } cases[] = {{3, 3}, {-2, 2}, {0, 12}, {1, 1}};
    for (auto c : cases) {
        Log log{&clock, {}};
        Tag tag{&log, "t"};
        ITimer* t = nullptr;
        ASSERT_TRUE(mgr.CreateTimer(&t, OnFire, &tag));
        ASSERT_NE(t, nullptr);
        EXPECT_FALSE(t->IsActive()) << "created inactive";
        t->SetInterval(1000);
        int64_t start = clock.MonotonicMs();
        t->Start(c.count);
        for (int step = 0; step < 120; ++step) {  // 12 s in 100 ms steps
            clock.Advance(100);
            mgr.Tick();
        }
        ASSERT_EQ(log.fires.size(), c.expectedFires) << "count " << c.count;
        // The 100 ms steps land exactly on each due time, so firing i happens at start + 1000 * (i
        // + 1) with no drift.
        for (size_t i = 0; i < log.fires.size(); ++i) EXPECT_EQ(log.fires[i].second - start, int64_t(1000 * (i + 1)));
        // Only the unlimited timer (count 0) is still active after its counted runs would have
        // ended.
        EXPECT_EQ(t->IsActive(), c.count == 0);
        t->Release();
    }
    EXPECT_EQ(mgr.GetTimerCount(), 0u);
    // A null out-pointer makes CreateTimer fail.
    EXPECT_FALSE(mgr.CreateTimer(nullptr, OnFire, nullptr));
}

TEST(Timer, LateTimerFiresOnceAndIsRescheduledFromTheFiring) {
    FakeClock clock(0);
    CTimerManager mgr;
    Log log{&clock, {}};
    Tag tag{&log, "t"};
    ITimer* t = nullptr;
    mgr.CreateTimer(&t, OnFire, &tag);
    t->SetInterval(1000);
    t->Start(0);
    // Due at 1000 but ticked at 5500: it fires once, not once per missed interval, and the next
    // due time is 5500 + 1000 = 6500. That is why 999 ms later nothing fires and 1 ms more does.
    clock.Advance(5500);
    mgr.Tick();
    mgr.Tick();
    EXPECT_EQ(log.fires.size(), 1u) << "no burst after a stall";
    clock.Advance(999);
    mgr.Tick();
    EXPECT_EQ(log.fires.size(), 1u);
    clock.Advance(1);
    mgr.Tick();
    EXPECT_EQ(log.fires.size(), 2u);
    t->Stop();
    EXPECT_FALSE(t->IsActive());
    clock.Advance(5000);
    mgr.Tick();
    EXPECT_EQ(log.fires.size(), 2u);
    t->Release();
}

TEST(Timer, NewestFirstAndReleasesInsideCallbacks) {
    FakeClock clock(0);
    CTimerManager mgr;
    Log log{&clock, {}};
    Tag a{&log, "a"}, b{&log, "b"}, c{&log, "c"}, d{&log, "d"};
    ITimer *ta, *tb, *tc, *td;
    for (auto [t, tag] : {std::pair<ITimer**, Tag*>{&ta, &a}, {&tb, &b}, {&tc, &c}, {&td, &d}}) {
        mgr.CreateTimer(t, OnFire, tag);
        (*t)->SetInterval(10);
        (*t)->Start(0);
    }
    // List order is d, c, b, a. d releases b (further down), c releases itself,
    // and d creates a timer that must wait for the next Tick.
    d.other = tb;
    d.createIn = &mgr;
    c.releaseSelf = true;
    clock.Advance(10);
    mgr.Tick();
    EXPECT_EQ(Names(log), (std::vector<std::string>{"d", "c", "a"}));
    // b was released before its turn so it never fired; c fired, then released itself; the timer d
    // created waits for the next Tick.
    EXPECT_EQ(mgr.GetTimerCount(), 3u) << "d, a and the new timer remain";
    log.fires.clear();
    clock.Advance(10);
    mgr.Tick();
    // The new timer sits at the head of the list and shares d's Tag, so it logs as "d" before d
    // itself; d's Tag already holds `created`, so no third timer appears.
    EXPECT_EQ(Names(log), (std::vector<std::string>{"d", "d", "a"})) << "the new timer (head) then d, a";
    d.created->Release();
    td->Release();
    ta->Release();
    EXPECT_EQ(mgr.GetTimerCount(), 0u);
}

TEST(Timer, ManagerDestroyedWhileTimerHeld) {
    FakeClock clock(0);
    ITimer* t = nullptr;
    {
        CTimerManager mgr;
        // A null callback is accepted at creation; no Tick runs here, so it is never called.
        mgr.CreateTimer(&t, nullptr, nullptr);
        t->SetInterval(5);
        t->Start(2);
    }
    // The orphan stays usable until its holder lets it go; ASan reports any misuse.
    EXPECT_TRUE(t->IsActive());
    EXPECT_EQ(t->GetInterval(), 5);
    t->Stop();
    t->Release();
}
