/*
 * Tests the time helpers: the time-of-day, minute-second, date and h:m:s parsers, the string
 * helpers, the monotonic reading that never decreases, and the server time offset with its dead
 * band, plausibility window and correction for steps of the system clock. Each test builds a
 * FakeClock that supplies the monotonic and system times the code reads. The server time offset is
 * process-wide state, so each test that changes it sets it back to zero before it ends. The step
 * test's cases run in order on one clock and depend on what earlier cases left behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "FakeClock.h"
#include "time/Clock.h"
#include "time/TimeParse.h"
#include "util/StringUtils.h"

// Time-of-day reads fields as hours:minutes:seconds:ms and min-sec as minutes:seconds:ms, so
// "1:30" is 1.5 h in one and 90 s in the other. A lone number counts as milliseconds in
// time-of-day but as minutes in min-sec. An unreadable field counts as zero ("1:x:5" gives 1 h 0
// min 5 s), each field clamps to 2147483647, and a minus sign applies only to the first field:
// "-1:30" is -3600000 + 1800000 ms.
TEST(Clock, TimeOfDayAndMinSecParseTable) {
    struct Case {
        const char* text;
        int64_t timeOfDay;
        int64_t minSec;
    } cases[] = {
        {"1:02:03:004", 3723004, 62003},  // min-sec reads "1:02:03" as 1 min 2 s 3 ms
        {"1:30", 5400000, 90000},
        {"90", 90, 90 * 60000},
        {"", 0, 0},
        {"abc", 0, 0},
        {"2:3", 2 * 3600000 + 3 * 60000, 123000},
        {"x:5", 5 * 60000, 5000},
        {"1:x:5", 3600000 + 5000, 60000 + 5},
        {"24:00", 86400000, 24 * 60000},
        {"999999:00", int64_t(999999) * 3600000, int64_t(999999) * 60000},  // no 32-bit overflow
        {"99999999999:0", int64_t(2147483647) * 3600000, int64_t(2147483647) * 60000},
        {" 7:5", 7 * 3600000 + 5 * 60000, 7 * 60000 + 5000},
        {"-1:30", -3600000 + 30 * 60000, -60000 + 30000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseTimeOfDayMs(c.text), c.timeOfDay) << c.text;
        EXPECT_EQ(ParseMinSecMs(c.text), c.minSec) << c.text;
    }
}

// ParseDate stores tm_year as year - 1900 and tm_mon as month - 1. Fewer than two parts leave the
// year, month and day at zero, giving -1900, -1 and 0. Oversized parts clamp to 2147483647, so a
// month of 99999999999 becomes 2147483646.
TEST(Clock, DateAndHmsParseTable) {
    struct Case {
        const char* text;
        int year, mon, mday;
    } cases[] = {
        {"2024-3-5", 124, 2, 5},
        {"2024-03-05", 124, 2, 5},
        {"2024-3", 124, 2, 0},
        {"2024", -1900, -1, 0},
        {"", -1900, -1, 0},
        {"garbage-text-here", -1900, -1, 0},
        {"-2147483648-1-1", -1900, 2147483646, 1},  // the leading "-" separates an empty year
        {"2147483647-99999999999-1", 2147483647 - 1900, 2147483646, 1},
    };
    for (const auto& c : cases) {
        struct tm t;
        // A nonsense hour checks that ParseDate clears the fields it does not parse.
        t.tm_hour = 99;
        ParseDate(c.text, t);
        EXPECT_EQ(t.tm_year, c.year) << c.text;
        EXPECT_EQ(t.tm_mon, c.mon) << c.text;
        EXPECT_EQ(t.tm_mday, c.mday) << c.text;
        EXPECT_EQ(t.tm_hour, 0) << "other fields are cleared";
    }
    struct tm t = {};
    // A preset second shows that a two-part h:m leaves tm_sec untouched.
    t.tm_sec = 42;
    EXPECT_FALSE(ParseHms("1234", t));
    EXPECT_TRUE(ParseHms("12:34", t));
    EXPECT_EQ(t.tm_hour, 12);
    EXPECT_EQ(t.tm_min, 34);
    EXPECT_EQ(t.tm_sec, 42) << "two parts leave the seconds alone";
    EXPECT_TRUE(ParseHms("1:2:3", t));
    EXPECT_EQ(t.tm_sec, 3);
}

TEST(Clock, TextHelpers) {
    std::vector<std::string> p;
    // SplitString returns the part count and refills p. A trailing delimiter adds an empty last
    // part, and an empty input gives no parts at all.
    EXPECT_EQ(SplitString("a,b,", ",", p), 3u);
    EXPECT_EQ(p, (std::vector<std::string>{"a", "b", ""}));
    EXPECT_EQ(SplitString("", ",", p), 0u);
    EXPECT_TRUE(p.empty());
    // "----" holds two "--" delimiters, which produce the single empty part between "b" and "c".
    EXPECT_EQ(SplitString("a--b----c", "--", p), 4u);
    EXPECT_EQ(p, (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_EQ(SplitString("abc", "", p), 1u) << "an empty delimiter must not loop";
    EXPECT_EQ(p[0], "abc");

    std::string head = "untouched";
    // SplitFirst splits at the first separator: it returns the rest and stores the head. With no
    // separator it returns the whole text and leaves the head as it was. A null head pointer is
    // accepted.
    EXPECT_EQ(SplitFirst('=', "key=a=b", &head), "a=b");
    EXPECT_EQ(head, "key");
    head = "untouched";
    EXPECT_EQ(SplitFirst('=', "novalue", &head), "novalue");
    EXPECT_EQ(head, "untouched");
    EXPECT_EQ(SplitFirst(':', "a:b", nullptr), "b");

    // Only ASCII blanks are trimmed and only ASCII letters are lowered, so the UTF-8 bytes of é
    // and É pass through unchanged.
    EXPECT_EQ(TrimSpaces(" \t\r\n x y \v\f"), "x y");
    EXPECT_EQ(TrimSpaces("   "), "");
    EXPECT_EQ(TrimSpaces("\xC3\xA9 "), "\xC3\xA9") << "bytes above 127 are not blanks";
    EXPECT_EQ(ToLowerCopy("HeLLo \xC3\x89"), "hello \xC3\x89");
}

TEST(Clock, MonotonicNeverGoesBack) {
    FakeClock clock(5000);
    // The reading holds at the highest value it has seen. A source stepped back to 4000 still
    // reads 5000 until the source passes it.
    EXPECT_EQ(MonotonicMsLocked(), 5000);
    clock.SetMonotonic(4000);
    EXPECT_EQ(MonotonicMsLocked(), 5000);
    clock.SetMonotonic(6000);
    EXPECT_EQ(MonotonicMsLocked(), 6000);
    EXPECT_EQ(GetPerformanceTimeMs(), 6000);
}

// The audio thread reads the locked variant while the main thread reads the plain one;
// a third moves the source back and forth. Neither reader ever sees time go backwards,
// and ThreadSanitizer sees no race on the remembered value.
TEST(ClockTsan, LockedAndPlainReadersOnTwoThreads) {
    FakeClock clock(1000);
    std::atomic<bool> stop{false};
    std::atomic<int> backwards{0};
    auto reader = [&](bool locked) {
        int64_t last = 0;
        for (int i = 0; i < 200000; ++i) {
            int64_t now = locked ? MonotonicMsLocked() : MonotonicMs();
            if (now < last) ++backwards;
            last = now;
        }
    };
    std::thread mover([&] {
        // Every value of t divisible by 7 sends the source 500 ms back, so readers keep meeting
        // sources that went backwards.
        for (int64_t t = 1000; !stop.load(); t += 3) clock.SetMonotonic(t % 7 == 0 ? t - 500 : t);
    });
    std::thread audio(reader, true);
    reader(false);
    audio.join();
    // The stop flag is set only after both readers finish, so the source keeps moving for every
    // read.
    stop = true;
    mover.join();
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_GE(MonotonicMs(), 1000);
}

// ApplyServerTime(roundTrip, serverMs) proposes an offset of serverMs + roundTrip/2 minus the
// system time. It refuses a change of at most 2000 ms from the current offset and returns false.
TEST(Clock, ServerTimeIgnoresSmallCorrections) {
    const int64_t base = 1700000000000;
    FakeClock clock(0, base);
    SetServerTimeOffsetMs(0);
    EXPECT_FALSE(ApplyServerTime(0, base + 2000)) << "exactly 2000 ms keeps the old offset";
    EXPECT_EQ(GetServerTimeOffsetMs(), 0);
    EXPECT_FALSE(ApplyServerTime(0, base - 2000));
    EXPECT_TRUE(ApplyServerTime(0, base + 2001));
    EXPECT_EQ(GetServerTimeOffsetMs(), 2001);
    EXPECT_EQ(ServerNowMs(), base + 2001);
    // Half the round trip is added: 301/2 = 150.
    EXPECT_FALSE(ApplyServerTime(301, base + 2001 - 150 + 2000));
    // The proposed offset is -5000 + 150 = -4850, far from 2001, so it is applied.
    EXPECT_TRUE(ApplyServerTime(301, base - 5000));
    EXPECT_EQ(GetServerTimeOffsetMs(), 150 - 5000);
    EXPECT_EQ(NowUtcSeconds(), 1700000000) << "the plain system clock has no offset";
    SetServerTimeOffsetMs(0);
}

// A server time is accepted only in [kEarliestServerTimeSec, kLatestServerTimeSec) seconds.
// Extreme times and negative or INT64_MAX round trips are refused, and a refused case leaves the
// offset at 1234.
TEST(Clock, ServerTimesOutsideThePlausibleRangeAreRefused) {
    FakeClock clock(0, 1700000000000);
    SetServerTimeOffsetMs(1234);
    struct Case {
        int64_t roundTrip;
        int64_t serverMs;
        bool applied;
    } cases[] = {
        {0, kEarliestServerTimeSec * 1000 - 1, false},
        {0, kEarliestServerTimeSec * 1000, true},
        {0, kLatestServerTimeSec * 1000 - 1, true},
        {0, kLatestServerTimeSec * 1000, false},
        {0, INT64_MIN, false},  // a large negative time no longer overflows the offset
        {0, INT64_MAX, false},
        {-1, 1700000100000, false},
        {INT64_MAX, 1700000100000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serverMs);
        // The offset is reset on each pass, so an applied case does not shift the next one.
        SetServerTimeOffsetMs(1234);
        EXPECT_EQ(ApplyServerTime(c.roundTrip, c.serverMs), c.applied);
        if (!c.applied) {
            EXPECT_EQ(GetServerTimeOffsetMs(), 1234);
        }
    }
    // IsPlausibleServerTime takes seconds, not milliseconds.
    EXPECT_TRUE(IsPlausibleServerTime(1797120000));
    EXPECT_FALSE(IsPlausibleServerTime(0));
    SetServerTimeOffsetMs(0);
}

// A set system clock: the correction takes the step the other way, so the server-corrected clock
// runs on as the monotonic clock does; a suspend, or a step the server's answer has already taken
// up, moves nothing; steps within the grain of the reading are none, and add up until one is not.
TEST(Clock, ASetSystemClockLeavesTheServerClockRunningOn) {
    FakeClock clock(1000, 1700000000000);
    SetServerTimeOffsetMs(7000);
    // Where the server-corrected clock should stand: it runs on through a suspend too.
    const int64_t start = ServerNowMs();
    // The server-corrected clock should advance by the elapsed monotonic time plus any suspended
    // time since the start.
    auto truth = [&] { return start + (MonotonicMs() - 1000) + clock.SuspendedMs(); };
    struct Case {
        const char* what;
        std::function<void()> act;
        int64_t step;      // what TakeSystemClockStep reports
        int64_t offTruth;  // where the server-corrected clock stands after it
    } cases[] = {
        {"five minutes on", [&] { clock.StepSystem(300000); }, 300000, 0},
        {"an hour back", [&] { clock.StepSystem(-3600000); }, -3600000, 0},
        {"an hour back, then on again", [&] { clock.StepSystem(-3600000), clock.StepSystem(3600000); }, 0, 0},
        {"within the grain", [&] { clock.StepSystem(kClockStepGrainMs); }, 0, kClockStepGrainMs},
        {"the grain's step and one more", [&] { clock.StepSystem(1); }, kClockStepGrainMs + 1, 0},
        {"a suspend of ten minutes", [&] { clock.Suspend(600000); }, 0, 0},
        {"a step the server's answer took up first",
         [&] {
             clock.StepSystem(-7200000);
             EXPECT_TRUE(ApplyServerTime(0, ServerNowMs() + 7200000));
         },
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Advancing 1500 ms before each case makes every case start from a new reading.
        clock.Advance(1500);
        const int64_t offset = GetServerTimeOffsetMs();
        c.act();
        // This is any offset change made by ApplyServerTime inside the case. The offset check then
        // expects the reported step to be subtracted on top of it.
        const int64_t taken = GetServerTimeOffsetMs() - offset;  // by the server's answer
        // The grain case reports 0 and leaves the clock ahead by kClockStepGrainMs. The next
        // case's 1 ms step adds to that pending step and is reported as kClockStepGrainMs + 1.
        EXPECT_EQ(TakeSystemClockStep(), c.step);
        EXPECT_EQ(GetServerTimeOffsetMs(), offset + taken - c.step);
        EXPECT_EQ(ServerNowMs(), truth() + c.offTruth);
        // The server-corrected time is always the system time plus the offset.
        EXPECT_EQ(ServerNowMs() - GetServerTimeOffsetMs(), SystemNowMs());
        EXPECT_EQ(TakeSystemClockStep(), 0) << "the step was taken once";
    }
    SetServerTimeOffsetMs(0);
}

TEST(Clock, LocalTimeOfTheSystemClock) {
    // The fake system time is 1709640000 s plus 123 ms.
    FakeClock clock(0, int64_t(1709640000) * 1000 + 123);  // 2024-03-05 12:00:00 UTC
    struct tm got = {};
    int ms = -1;
    ASSERT_TRUE(GetLocalTimeNow(got, &ms));
    time_t secs = 1709640000;
    struct tm want;
    localtime_r(&secs, &want);
    EXPECT_EQ(ms, 123);
    EXPECT_EQ(got.tm_year, want.tm_year);
    EXPECT_EQ(got.tm_yday, want.tm_yday);
    EXPECT_EQ(got.tm_hour, want.tm_hour);
    // LocalTimeToUnixLocked turns the broken-down local time back into the same Unix second.
    EXPECT_EQ(LocalTimeToUnixLocked(got), 1709640000);
    // A clock before 1970 still gives a millisecond in 0..999.
    clock.SetSystem(-1);
    ASSERT_TRUE(GetLocalTimeNow(got, &ms));
    EXPECT_EQ(ms, 999);
}
