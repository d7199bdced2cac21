// A player instance wakes when its own work is due, and for nothing else: it runs on an
// application's loop in loop time (tests/support/LoopTime.h), where every wait for a timer
// costs nothing and is counted. Work that has no timer of its own shows as loop time that ran
// on to some unrelated timer, or as work that never happens.
#include "LoopInstanceTestSupport.h"

namespace {

class InstanceWake : public LoopInstanceTest {};

// The day comes late, when the sound device has long gone to sleep and nothing else would
// wake the instance: the server names it only at the second check, two minutes in, and its
// reply is slow. Once the reply is in, the day and its files (21 blocks, most of them with a
// file stored already) are stored without waiting for any timer, and the advertisement due
// 75 s after the check starts on time.
TEST_F(InstanceWake, ADayAnsweredLateIsStoredAtOnceAndItsAdvertisementStartsOnTime) {
    const int64_t checkAt = CScheduleSync::kCheckIntervalMs;
    const int64_t adAt = checkAt + 75000;
    testutil::FakeContentServer server(Scenario(adAt, 20));
    server.AddRule(R"({"endpoint":"check_schedule","json":{"result":"OK","id_list":[],"hash_list":[]},"times":1})");
    server.AddRule(R"({"endpoint":"get_schedule","delay_ms":1000,"serve":true,"times":1})");
    Start(server);
    // The request for the day is out, and its answer takes a while.
    ASSERT_TRUE(time->RunUntil([&] { return Day() && Day()->IsDownloadWaiting(); }, checkAt + 10000)) << Log();
    EXPECT_GE(time->Elapsed(), checkAt);
    EXPECT_TRUE(inst->GetAudioOutput()->IsInStandby()) << "the sound device was still awake";
    const int64_t warpBeforeReply = time->Warp();
    ASSERT_TRUE(time->RunUntil([&] { return DayStored(); }, adAt)) << Log();
    EXPECT_EQ(time->Warp(), warpBeforeReply) << "the day waited for a timer after its reply came";

    ASSERT_TRUE(time->RunUntil([&] { return StartedBlockAt(adAt) != nullptr; }, adAt + 500)) << Log();
    EXPECT_EQ(StartedBlockAt(adAt)->GetItemStart(), kNoonMs + adAt);
}

// A failed download of the day is tried again 20 s later, not when something else wakes the
// service.
TEST_F(InstanceWake, AFailedDayDownloadIsRetriedTwentySecondsLater) {
    testutil::FakeContentServer server(Scenario(600000, 0));
    server.AddRule(R"({"endpoint":"get_schedule","status":500,"times":1})");
    Start(server);
    ASSERT_TRUE(time->RunUntil([&] { return DayStored(); }, 120000)) << Log();
    // The log's times are the instance's own clock (loop time).
    const std::string log = Log();
    const std::string line = "[INFO] Start download of schedule day-1";
    const size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    const size_t second = log.find(line, first + 1);
    ASSERT_NE(second, std::string::npos) << log;
    auto millisecondsOf = [&](size_t at) {
        const size_t lineStart = log.rfind('\n', at) + 1;  // "YYYY-MM-DD HH:MM:SS.mmm [INFO] ..."
        const std::string stamp = log.substr(lineStart + 11, 12);
        return ((std::stoll(stamp.substr(0, 2)) * 60 + std::stoll(stamp.substr(3, 2))) * 60 +
                std::stoll(stamp.substr(6, 2))) *
                   1000 +
               std::stoll(stamp.substr(9, 3));
    };
    const int64_t gap = millisecondsOf(second) - millisecondsOf(first);
    EXPECT_GE(gap, 20000) << log;
    EXPECT_LT(gap, 22000) << log;
}

// A file block due long after the sound device went to sleep starts on time: its own due time
// wakes the instance, and the device opens for it.
TEST_F(InstanceWake, AFileBlockDueWhileTheDeviceSleepsStartsOnTime) {
    testutil::FakeContentServer server(Scenario(120000, 0));
    Start(server);
    ASSERT_TRUE(time->RunUntil([&] { return DayStored(); }, 30000)) << Log();
    ASSERT_TRUE(time->RunUntil([&] { return inst->GetAudioOutput()->IsInStandby(); }, 100000)) << Log();
    ASSERT_TRUE(time->RunUntil([&] { return StartedBlockAt(120000) != nullptr; }, 120000 + 500)) << Log();
    EXPECT_EQ(StartedBlockAt(120000)->GetItemStart(), kNoonMs + 120000);
    EXPECT_TRUE(inst->GetAudioOutput()->IsDeviceOpen()) << "the device stayed asleep for the block";
}

// The wall clock is set an hour on while the instance is idle: told so, it asks the server's
// time at once, not at its next timer, and a block that is now due starts.
TEST_F(InstanceWake, ASetSystemClockIsTakenUpAtOnce) {
    testutil::FakeContentServer server(Scenario(3600000 + 30000, 0));
    Start(server);
    ASSERT_TRUE(time->RunUntil([&] { return DayStored(); }, 30000)) << Log();
    time->RunTo(time->Elapsed() + 5000);
    const auto gettimes = [&] { return Requests(server, "gettime"); };
    const size_t before = gettimes();
    time->StepSystem(3600000);
    inst->OnSystemClockChanged();  // what the application's clock-change event does
    const int64_t warp = time->Warp();
    ASSERT_TRUE(time->RunUntil([&] { return gettimes() > before; }, time->Elapsed() + 60000)) << Log();
    EXPECT_EQ(time->Warp(), warp) << "the time was asked for only at a later timer";
    EXPECT_NE(Log().find("[INFO] Time change detected"), std::string::npos);
    // The block 30 s past the new hour is taken up by the clock as it stands now.
    ASSERT_TRUE(time->RunUntil([&] { return StartedBlockAt(3600000 + 30000) != nullptr; }, time->Elapsed() + 40000))
        << Log();
}

// A stored file that no longer decodes (its bytes damaged on disk) is refused when its block
// starts and fetched again within seconds, not at the next check two minutes on.
TEST_F(InstanceWake, ADamagedMediaFileIsFetchedAgainWithinSeconds) {
    const int64_t blockAt = 30000;
    testutil::FakeContentServer server(Scenario(blockAt, 1, "tone.wav"));
    Start(server);
    ASSERT_TRUE(time->RunUntil([&] { return DayStored(); }, 20000)) << Log();
    const std::string stored = dir + "/inst/media/tone.wav";
    ASSERT_TRUE(FileExists(stored));
    WriteWholeFile(stored, std::string(ReadWholeFile(stored).size(), 'x'));
    const auto fetches = [&] { return Requests(server, "/tone.wav"); };
    const size_t before = fetches();
    ASSERT_TRUE(time->RunUntil([&] { return fetches() > before; }, blockAt + CScheduleSync::kCheckIntervalMs)) << Log();
    EXPECT_LT(time->Elapsed(), blockAt + 5000) << "the file was fetched again only at a later check";
    EXPECT_NE(Log().find("[INFO] Reload file: tone.wav"), std::string::npos) << Log();
}

}  // namespace
