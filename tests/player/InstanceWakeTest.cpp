// A player instance wakes when its own work is due, and for nothing else: it runs on an
// application's loop in loop time (tests/support/LoopTime.h), where every wait for a timer
// costs nothing and is counted. Work that has no timer of its own shows as loop time that ran
// on to some unrelated timer, or as work that never happens.
#include <map>
#include <vector>

#include "LoopInstanceTestSupport.h"
#include "decode/CFileDecoder.h"
#include "time/Clock.h"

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

// The wall clock is set an hour on while the instance is idle, against a server that names no
// time: told so, the application keeps the server-corrected clock where it was and the instance
// asks the server's time at once, not at its next timer. The advertisement due half a minute
// later starts at its time, not an hour early nor skipped.
TEST_F(InstanceWake, ASetSystemClockIsTakenUpAtOnce) {
    testutil::FakeContentServer server(Scenario(60000, 0));
    Start(server);
    ASSERT_TRUE(time->RunUntil([&] { return DayStored(); }, 30000)) << Log();
    time->RunTo(time->Elapsed() + 5000);
    const auto gettimes = [&] { return Requests(server, "gettime"); };
    const size_t before = gettimes();
    time->StepSystem(3600000);
    // What the kernel's news of the set clock does: the application takes the step, then tells
    // its instances (this one is the test's own).
    app.OnSystemClockChanged();
    inst->OnSystemClockChanged();
    const int64_t warp = time->Warp();
    ASSERT_TRUE(time->RunUntil([&] { return gettimes() > before; }, time->Elapsed() + 60000)) << Log();
    EXPECT_EQ(time->Warp(), warp) << "the time was asked for only at a later timer";
    EXPECT_NE(Log().find("[INFO] Time change detected"), std::string::npos);
    ASSERT_TRUE(time->RunUntil([&] { return StartedBlockAt(60000) != nullptr; }, 60000)) << Log();
    EXPECT_EQ(StartedBlockAt(60000)->GetItemStart(), kNoonMs + 60000);
    EXPECT_EQ(Log().find("skipped"), std::string::npos) << Log();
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

// The wall clock is set while a day of short blocks plays: a music playlist from noon to 12:20
// and a one-second jingle every 30 s. The content server's clock runs on undisturbed (by loop
// time). Told of the set clock as the kernel tells the application, the service keeps its
// server-corrected clock where it was: every jingle from the step on starts at its time and
// none is skipped, the music goes on without a break, and the server's answer confirms the
// clock instead of correcting it. One case of the table below each: steps on, back, and back
// and then on again.
struct ClockStep {
    int64_t at;  // ms after noon
    int64_t by;
};
struct ClockSetCase {
    const char* name;
    std::vector<ClockStep> steps;
};
constexpr int64_t kFirstStep = 70000;  // ms after noon
const ClockSetCase kClockSetCases[] = {
    {"FiveMinutesOn", {{kFirstStep, 300000}}},
    {"AnHourOn", {{kFirstStep, 3600000}}},
    {"AnHourBack", {{kFirstStep, -3600000}}},
    {"AnHourBackThenOnAgain", {{kFirstStep, -3600000}, {kFirstStep + 120000, 3600000}}},
};

void PrintTo(const ClockSetCase& c, std::ostream* os) { *os << c.name; }

class InstanceWakeClockSet : public InstanceWake, public ::testing::WithParamInterface<ClockSetCase> {};

TEST_P(InstanceWakeClockSet, ASystemClockSetWhilePlayingMovesNoBlock) {
    ASSERT_EQ(system(("ffmpeg -loglevel error -y -f lavfi -i 'sine=frequency=330:duration=60:sample_rate=22050' "
                      "-ac 2 '" +
                      dir + "/music.wav'")
                         .c_str()),
              0);
    // The device's thread must call back between two jumps of loop time, or it looks dead: it
    // writes its buffers as fast as it can, to nowhere.
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    setenv("SDL_DISKAUDIODELAY", "1", 1);
    QuitAudio();
    ASSERT_TRUE(InitAudio(app.GetLogger(), "SDL XAudio2"));
    constexpr int64_t kJingleEvery = 30000, kEnd = 460000;  // ms after noon
    std::string blocks;
    for (int64_t at = kJingleEvery; at <= kEnd; at += kJingleEvery)
        blocks += std::string(blocks.empty() ? "" : ",") + R"({"start_time":")" + ClockText(12 * 3600000 + at) +
                  R"(","files":[{"name":"tone.wav","title":"Jingle","hash":"ht","duration":1000,"type":"jingle"}]})";
    testutil::FakeContentServer server(
        std::string(R"({"accounts":[{"identity":"loc-1","token":")") + kToken + R"("}],)" +
        R"("media":{"tone.wav":{"path":")" + dir + R"(/tone.wav"},"music.wav":{"path":")" + dir +
        R"(/music.wav"}},"playlists":{"music":{"files":[{"name":"music.wav","title":"Music","hash":"hm",)" +
        R"("duration":60000,"type":"music"}]}},"schedules":{"day-1":{"date":)" + std::to_string(kDay) +
        R"(,"random":"","schedule":[{"playlist_id":"music","start_time":"12:00","stop_time":"12:20"}],)" +
        R"("blocks":[)" + blocks + "]}}}");
    Start(server, true);
    CAudioOutput* out = inst->GetAudioOutput();
    // Before loop time runs on: the device has called back since the last jump, and a jingle
    // that has begun has been decoded (its one second takes a decoder thread a moment, which
    // on a busy machine loop time could otherwise leave far behind, holding up the next one).
    time->SetSettle([&] {
        for (const auto& block : inst->GetBlockEngine()->GetFileQueue())
            if (block->IsStarted() && block->GetCurrentDecoder() && !block->GetCurrentDecoder()->IsIdle()) return false;
        return !out->IsDeviceOpen() || out->IsPaused() ||
               static_cast<int64_t>(out->GetCallbackTime()) >= time->MonotonicMs() - 1000;
    });
    // What is seen between two dispatches: when each jingle's block starts, where its item is
    // due by the true time (loop time from noon), and whether the music runs.
    std::map<int64_t, int64_t> due;  // block start (ms after noon) -> due by the true time
    const CScheduleBlock* music = nullptr;
    bool musicBroke = false;
    int64_t stepped = 0;  // how far the system clock has been set in all
    auto look = [&] {
        TellServerTheSkip();
        // The server-corrected clock is the true time (loop time from noon) plus this.
        const int64_t ahead = stepped + GetServerTimeOffsetMs();
        for (const auto& block : inst->GetBlockEngine()->GetFileQueue())
            if (block->IsStarted() && !due.count(block->GetStartTime() - kNoonMs))
                due[block->GetStartTime() - kNoonMs] = block->GetItemStart() - ahead - kNoonMs;
        const CScheduleBlock* playing = nullptr;
        for (const auto& block : inst->GetBlockEngine()->GetPlaylistQueue())
            if (block->GetPlaylistId() == "music" && block->IsStarted()) playing = block.get();
        if (music && playing != music) musicBroke = true;
        return false;
    };
    for (const ClockStep& step : GetParam().steps) {
        time->RunUntil(look, step.at);
        ASSERT_GE(time->Elapsed(), step.at);
        if (!music) {
            ASSERT_TRUE(DayStored()) << Log();
            for (const auto& block : inst->GetBlockEngine()->GetPlaylistQueue())
                if (block->GetPlaylistId() == "music" && block->IsStarted()) music = block.get();
            ASSERT_NE(music, nullptr) << "the music does not play yet";
        }
        time->StepSystem(step.by);
        stepped += step.by;
        // What the kernel's news of the set clock does: the application takes the step, then
        // tells its instances (this one is the test's own).
        app.OnSystemClockChanged();
        inst->OnSystemClockChanged();
    }
    time->RunUntil(look, kEnd);
    // Every jingle due after the first step, up to the last one that has surely started.
    for (int64_t at = kFirstStep - kFirstStep % kJingleEvery + kJingleEvery; at <= kEnd - 5000; at += kJingleEvery) {
        SCOPED_TRACE(ClockText(12 * 3600000 + at));
        ASSERT_TRUE(due.count(at)) << "never started\n" << Log();
        EXPECT_EQ(due[at], at);
    }
    EXPECT_FALSE(musicBroke) << Log();
    const std::string log = Log();
    EXPECT_EQ(log.find("skipped"), std::string::npos) << log;
    EXPECT_NE(log.find("Check time: "), std::string::npos);
    EXPECT_EQ(log.find("Update time correction"), std::string::npos) << "the server had to put it right\n" << log;
    EXPECT_EQ(GetServerTimeOffsetMs(), -stepped);
}

INSTANTIATE_TEST_SUITE_P(InstanceWake, InstanceWakeClockSet, ::testing::ValuesIn(kClockSetCases),
                         [](const ::testing::TestParamInfo<ClockSetCase>& info) { return info.param.name; });

}  // namespace
