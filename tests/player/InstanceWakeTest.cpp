// A player instance wakes when its own work is due, and for nothing else: it runs on an
// application's loop in loop time (tests/support/LoopTime.h), where every wait for a timer
// costs nothing and is counted. Work that has no timer of its own shows as loop time that ran
// on to some unrelated timer, or as work that never happens.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../common/FakeContentServer.h"
#include "../support/LoopTime.h"
#include "../support/SqliteCli.h"
#include "../support/TestProcess.h"
#include "AudioSystem.h"
#include "CAudioOutput.h"
#include "app/CApplication.h"
#include "content/CSchedule.h"
#include "content/CScheduleBlock.h"
#include "instance/CPlayerInstance.h"
#include "playback/CBlockEngine.h"
#include "sync/CScheduleSync.h"

namespace {

const char* const kToken = "0123456789abcdefghijklmnopqrstuvwxyzABCDEF";
// A fixed day: 2030-03-04 00:00 UTC; the instance starts at noon.
constexpr int64_t kDay = 1898812800;
constexpr int64_t kNoonMs = (kDay + 12 * 3600) * 1000;

std::string ClockText(int64_t msIntoDay) {
    char text[16];
    const int64_t s = msIntoDay / 1000;
    snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
             static_cast<int>(s % 60));
    return text;
}

class InstanceWake : public ::testing::Test {
protected:
    void SetUp() override {
        dir = MakeTempDir("iwake");
        testutil::Capture("mkdir -p '" + dir + "/inst'");
        // Tones of a second (the background) and of ten (the advertisement).
        for (const char* name : {"tone", "ad"}) {
            const std::string seconds = std::string(name) == "ad" ? "10" : "1";
            ASSERT_EQ(system(("ffmpeg -loglevel error -y -f lavfi -i 'sine=frequency=880:duration=" + seconds +
                              "' -ac 2 '" + dir + "/" + name + ".wav'")
                                 .c_str()),
                      0);
        }
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", (dir + "/out.raw").c_str(), 1);
        QuitAudio();
        ASSERT_TRUE(InitAudio(app.GetLogger(), "SDL XAudio2"));
    }
    void TearDown() override {
        if (inst) {
            inst->Stop();
            delete inst;
        }
        time.reset();
        QuitAudio();
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
        testutil::Capture("rm -rf '" + dir + "'");
    }

    // A day of file blocks: the advertisement `adAtMs` after noon, then `more` single tones a
    // minute apart; the server's clock is left to the instance (no correction).
    std::string Scenario(int64_t adAtMs, int more) {
        const int64_t noonIntoDay = 12 * 3600 * 1000;
        std::string blocks = R"({"start_time":")" + ClockText(noonIntoDay + adAtMs) +
                             R"(","files":[{"name":"ad.wav","title":"Ad","hash":"ha","duration":10000,"type":"ad"}]})";
        for (int i = 1; i <= more; ++i)
            blocks += R"(,{"start_time":")" + ClockText(noonIntoDay + adAtMs + i * 60000) +
                      R"(","files":[{"name":"tone.wav","title":"Tone","hash":"ht","duration":1000,"type":"jingle"}]})";
        return std::string(R"({"accounts":[{"identity":"loc-1","token":")") + kToken + R"("}],)" +
               R"("media":{"ad.wav":{"path":")" + dir + R"(/ad.wav"},"tone.wav":{"path":")" + dir +
               R"(/tone.wav"}},"schedules":{"day-1":{"date":)" + std::to_string(kDay) +
               R"(,"random":"","schedule":[],"blocks":[)" + blocks + "]}}}";
    }

    void Start(testutil::FakeContentServer& server) {
        // The clock stays the instance's own: "gettime" names the zone and no time.
        server.AddRule(R"({"endpoint":"gettime","json":{"unix_time":0,"offset":0,"timezone":"UTC"}})");
        RunSqlite(dir + "/inst/configs.db",
                  "CREATE TABLE configs(`group` TEXT, name TEXT, value TEXT, UNIQUE(`group`, name));"
                  "INSERT INTO configs VALUES('auth','identity','loc-1'),('auth','token','" +
                      std::string(kToken) + "'),('time','timezone','UTC');");
        WriteWholeFile(dir + "/cfg.ini", "[CFG]\nhostname=" + server.Host() + "\nbase_uri=/api/\n");
        ini.Load(dir + "/cfg.ini");
        time = std::make_unique<CLoopTime>(app.GetEventLoop(), &app.GetHttpDriver(), kNoonMs);
        inst = new CPlayerInstance("1", &app, true, dir + "/inst", ini);
    }

    CSchedule* Day() {
        for (const auto& schedule : inst->GetScheduleSync()->GetSchedules())
            if (schedule->GetId() == "day-1") return schedule.get();
        return nullptr;
    }
    bool DayStored() { return Day() && Day()->IsComplete(); }
    // The file block that plays at noon + `atMs`, once the engine has started it.
    const CScheduleBlock* StartedBlockAt(int64_t atMs) {
        for (const auto& block : inst->GetBlockEngine()->GetFileQueue())
            if (block->GetStartTime() == kNoonMs + atMs && block->IsStarted()) return block.get();
        return nullptr;
    }
    std::string Log() { return ReadLogs(dir + "/inst/logs", "player_"); }

    std::string dir;
    CIniFile ini;
    CApplication app{false};
    std::unique_ptr<CLoopTime> time;
    CPlayerInstance* inst = nullptr;
};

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
    const auto gettimes = [&] {
        size_t n = 0;
        rapidjson::Document all = server.Requests();
        for (const auto& r : all.GetArray()) n += std::string(r["endpoint"].GetString()) == "gettime";
        return n;
    };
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

}  // namespace
