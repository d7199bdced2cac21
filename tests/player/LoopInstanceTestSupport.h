#pragma once
// A player instance on an application's loop in loop time (tests/support/LoopTime.h), against
// the fake content server, its sound on SDL's disk driver: one day of file blocks at fixed times
// after noon of a fixed day. Every wait for a timer costs nothing; transfers and decoders take
// real time.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "../common/FakeContentServer.h"
#include "../support/LoopTime.h"
#include "../support/SqliteCli.h"
#include "../support/TestProcess.h"
#include "app/CApplication.h"
#include "content/CSchedule.h"
#include "content/CScheduleBlock.h"
#include "instance/CPlayerInstance.h"
#include "playback/CBlockEngine.h"
#include "sound/AudioSystem.h"
#include "sound/CAudioOutput.h"
#include "sync/CScheduleSync.h"
#include "time/Clock.h"

class LoopInstanceTest : public ::testing::Test {
protected:
    static constexpr const char* kToken = "0123456789abcdefghijklmnopqrstuvwxyzABCDEF";
    // A fixed day: 2030-03-04 00:00 UTC; the instance starts at noon.
    static constexpr int64_t kDay = 1898812800;
    static constexpr int64_t kNoonMs = (kDay + 12 * 3600) * 1000;

    static std::string ClockText(int64_t msIntoDay) {
        char text[16];
        const int64_t s = msIntoDay / 1000;
        snprintf(text, sizeof text, "%02d:%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                 static_cast<int>(s % 60));
        return text;
    }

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
        StopInstance();
        time.reset();
        // A set clock moves the process's server-time correction: the next test starts at none.
        SetServerTimeOffsetMs(0);
        QuitAudio();
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
        unsetenv("SDL_DISKAUDIODELAY");
        testutil::Capture("rm -rf '" + dir + "'");
    }

    // A day of file blocks: `first` (the 10 s advertisement unless named otherwise) `firstAtMs`
    // after noon, then `more` single tones a minute apart; the server's clock is left to the
    // instance (no correction).
    std::string Scenario(int64_t firstAtMs, int more, const std::string& first = "ad.wav") {
        const int64_t noonIntoDay = 12 * 3600 * 1000;
        const bool ad = first == "ad.wav";
        std::string blocks = R"({"start_time":")" + ClockText(noonIntoDay + firstAtMs) + R"(","files":[{"name":")" +
                             first + R"(","title":")" + (ad ? "Ad" : "Tone") + R"(","hash":")" + (ad ? "ha" : "ht") +
                             R"(","duration":)" + (ad ? "10000" : "1000") + R"(,"type":")" + (ad ? "ad" : "jingle") +
                             R"("}]})";
        for (int i = 1; i <= more; ++i)
            blocks += R"(,{"start_time":")" + ClockText(noonIntoDay + firstAtMs + i * 60000) +
                      R"(","files":[{"name":"tone.wav","title":"Tone","hash":"ht","duration":1000,"type":"jingle"}]})";
        return std::string(R"({"accounts":[{"identity":"loc-1","token":")") + kToken + R"("}],)" +
               R"("media":{"ad.wav":{"path":")" + dir + R"(/ad.wav"},"tone.wav":{"path":")" + dir +
               R"(/tone.wav"}},"schedules":{"day-1":{"date":)" + std::to_string(kDay) +
               R"(,"random":"","schedule":[],"blocks":[)" + blocks + "]}}}";
    }

    // With `serverClock` the content server's "gettime" tells the time by loop time (see
    // FollowLoopTime), whatever the instance's system clock does; without, it names the zone and
    // no time, and the clock stays the instance's own.
    void Start(testutil::FakeContentServer& server, bool serverClock = false) {
        if (serverClock)
            FollowLoopTime(server);
        else
            server.AddRule(R"({"endpoint":"gettime","json":{"unix_time":0,"offset":0,"timezone":"UTC"}})");
        RunSqlite(dir + "/inst/configs.db",
                  "CREATE TABLE configs(`group` TEXT, name TEXT, value TEXT, UNIQUE(`group`, name));"
                  "INSERT INTO configs VALUES('auth','identity','loc-1'),('auth','token','" +
                      std::string(kToken) + "'),('time','timezone','UTC');");
        WriteWholeFile(dir + "/cfg.ini", "[CFG]\nhostname=" + server.Host() + "\nbase_uri=/api/\n");
        ini.Load(dir + "/cfg.ini");
        // Loop time runs on across the instances of one test.
        if (!time) time = std::make_unique<CLoopTime>(app.GetEventLoop(), &app.GetHttpDriver(), kNoonMs);
        inst = new CPlayerInstance("1", &app, true, dir + "/inst", ini);
    }
    // The server's clock runs from noon by its own real time, plus what loop time has skipped
    // (written to a file it reads): it tells the time as loop time does. Set as loop time starts.
    void FollowLoopTime(testutil::FakeContentServer& server) {
        m_skipFile = dir + "/skipped";
        m_skipped = -1;
        WriteWholeFile(m_skipFile, "0");
        server.Control("/control/clock", R"({"running_from":)" + std::to_string(kNoonMs / 1000) + R"(,"skip_file":")" +
                                             m_skipFile + R"(","timezone":"UTC"})");
    }
    // Tells the server how far loop time has jumped so far (call between dispatches).
    void TellServerTheSkip() {
        if (!time || time->Warp() == m_skipped) return;
        m_skipped = time->Warp();
        WriteWholeFile(m_skipFile + ".new", std::to_string(m_skipped));
        rename((m_skipFile + ".new").c_str(), m_skipFile.c_str());
    }
    // The instance goes, as at a service stop; Restart makes a new one on the same folders.
    void StopInstance() {
        if (!inst) return;
        inst->Stop();
        delete inst;
        inst = nullptr;
    }
    void Restart() {
        StopInstance();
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
    // How many requests the server has had for `endpoint` ("gettime", "/tone.wav").
    static size_t Requests(testutil::FakeContentServer& server, const std::string& endpoint) {
        size_t n = 0;
        rapidjson::Document all = server.Requests();
        for (const auto& r : all.GetArray()) n += endpoint == r["endpoint"].GetString();
        return n;
    }

    std::string dir;
    CIniFile ini;
    CApplication app{false};
    std::unique_ptr<CLoopTime> time;
    CPlayerInstance* inst = nullptr;
    std::string m_skipFile;
    int64_t m_skipped = -1;
};
