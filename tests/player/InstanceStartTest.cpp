// A player instance's start-up against the fake HTTPS content server (test CA, verification
// on): the account login is a request the loop completes, nothing else is asked of the server
// before its reply, and the background volume is first set once the stored days are known.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "../common/FakeClock.h"
#include "../common/FakeContentServer.h"
#include "../support/SqliteCli.h"
#include "../support/TestProcess.h"
#include "account/CPlayerAccount.h"
#include "app/CApplication.h"
#include "db/CConfigsDB.h"
#include "instance/CPlayerInstance.h"
#include "platform/system/PlatformTime.h"
#include "playback/CSoundDevice.h"
#include "sound/AudioSystem.h"
#include "sound/CAudioOutput.h"
#include "sync/CScheduleSync.h"

namespace {

const char* const kToken = "0123456789abcdefghijklmnopqrstuvwxyzABCDEF";

std::vector<std::string> Split(const std::string& trace) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= trace.size() && !trace.empty()) {
        size_t comma = trace.find(',', start);
        out.push_back(trace.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

class InstanceStart : public ::testing::Test {
protected:
    void SetUp() override {
        dir = MakeTempDir("istart");
        testutil::Capture("mkdir -p '" + dir + "/inst'");
    }
    void TearDown() override {
        if (inst) {
            inst->Stop();
            delete inst;
        }
        testutil::Capture("rm -rf '" + dir + "'");
    }
    std::string dir;
    CIniFile ini;
    CApplication app{false};
    CPlayerInstance* inst = nullptr;
};

TEST_F(InstanceStart, LoginIsAnsweredBeforeAnythingElseIsAsked) {
    testutil::FakeContentServer server(
        std::string(R"({"accounts":[{"login":"demo","password":"pw","identity":"loc-9",)") + R"("token":")" + kToken +
        R"(","name":"Hall","group":"North","project":"Cafe"}]})");
    server.AddRule(R"({"endpoint":"/login","delay_ms":1500,"times":1})");
    // A login and its password kept in plain: the instance logs in and then asks for a token.
    RunSqlite(dir + "/inst/configs.db",
              "CREATE TABLE configs(`group` TEXT, name TEXT, value TEXT, UNIQUE(`group`, name));"
              "INSERT INTO configs VALUES('account','login','demo'),('account','password','pw'),"
              "('time','timezone','UTC');");
    WriteWholeFile(dir + "/cfg.ini", "[CFG]\nhostname=" + server.Host() + "\nbase_uri=/api/\n");
    ini.Load(dir + "/cfg.ini");
    inst = new CPlayerInstance("1", &app, true, dir + "/inst", ini);
    // Construction sent the login and did not wait for it.
    EXPECT_TRUE(inst->GetAccount().IsLoginRunning());
    EXPECT_FALSE(inst->GetScheduleSync()->IsStarted());

    // While the login waits for its reply, the loop asks nothing else of the server.
    ASSERT_TRUE(testutil::PumpUntil(app.GetHttpDriver(), [&] { return server.Trace() == "/login"; }));
    const uint64_t waits = app.GetEventLoop().GetWaitCount();
    testutil::PumpUntil(app.GetHttpDriver(), [&] {
        return !inst->GetAccount().IsLoginRunning() || app.GetEventLoop().GetWaitCount() > waits + 30;
    });
    ASSERT_TRUE(inst->GetAccount().IsLoginRunning()) << "the login was answered too early for this test";
    EXPECT_EQ(server.Trace(), "/login");

    // Its reply gives the title; then the token, the server's time and the rest follow.
    ASSERT_TRUE(testutil::PumpUntil(app.GetHttpDriver(), [&] {
        return inst->GetScheduleSync()->IsStarted() && inst->GetAccount().GetAuthIdentity() == "loc-9";
    }));
    EXPECT_EQ(inst->GetDisplayName(), "Cafe > North > Hall");
    std::vector<std::string> trace = Split(server.Trace());
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace[0], "/login");
    for (const char* later : {"get_auth_token", "gettime"})
        EXPECT_NE(std::find(trace.begin() + 1, trace.end(), later), trace.end()) << later << " in " << server.Trace();
    EXPECT_EQ(inst->GetAccount().GetAuthState(), "OK");
}

TEST_F(InstanceStart, ServerThatNeverAnswersLeavesTheInstanceTicking) {
    // A listener that takes connections and never says a word (not even TLS).
    testutil::FakeContentServer server;
    server.AddRule(R"({"endpoint":"*","hang":true})");
    RunSqlite(dir + "/inst/configs.db",
              "CREATE TABLE configs(`group` TEXT, name TEXT, value TEXT, UNIQUE(`group`, name));"
              "INSERT INTO configs VALUES('auth','identity','loc-7'),('auth','token','" +
                  std::string(kToken) + "');");
    WriteWholeFile(dir + "/cfg.ini", "[CFG]\nhostname=" + server.Host() + "\nbase_uri=/api/\n");
    ini.Load(dir + "/cfg.ini");
    inst = new CPlayerInstance("1", &app, true, dir + "/inst", ini);
    // The first step sends the start-up "gettime"; the stored days wait for its answer, which
    // is given up after its own short time-out, not the usual two minutes.
    app.GetEventLoop().RunOnce(0);
    EXPECT_FALSE(inst->GetScheduleSync()->IsStarted());
    EXPECT_TRUE(inst->GetScheduleSync()->HasRunningRequest());
    // The generous deadline still ends well before the usual two minutes.
    ASSERT_TRUE(testutil::PumpUntil(app.GetHttpDriver(), [&] { return inst->GetScheduleSync()->IsStarted(); }));
    EXPECT_NE(ReadLogs(dir + "/inst/logs", "player_").find("[ERROR] gettime: "), std::string::npos);
}

// The sound device's pass: no background volume before it is known, then the one for now
// (taken at once), then always a minute ahead (the slide takes that long).
// Never ends, gives silence.
struct SilentSource : IPcmSource {
    bool IsFinished() override { return false; }
    int32_t Read(uint8_t* buffer, int32_t len) override {
        std::fill(buffer, buffer + len, 0);
        return len;
    }
    void Stop() override {}
};

// A sound device on SDL's disk driver, stepped with made-up times.
class SoundDevice : public ::testing::Test {
protected:
    void SetUp() override {
        dir = MakeTempDir("sound");
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", (dir + "/out.raw").c_str(), 1);
        QuitAudio();
        ASSERT_TRUE(InitAudio(nullptr, "SDL Disk"));
        ASSERT_TRUE(configs.Open(false, dir + "/configs.db"));
    }
    void TearDown() override {
        configs.Close();
        QuitAudio();
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
        testutil::Capture("rm -rf '" + dir + "'");
    }

    std::string dir;
    CLogger logger;
    CConfigsDB configs{&logger};
    std::vector<int64_t> asked;
    std::function<int(int64_t)> volumeAt = [this](int64_t at) {
        asked.push_back(at);
        return 40;
    };
    const uint64_t now = GetMonotonicMs() + 100000;
    const int64_t server = 1797120000000;
};

TEST_F(SoundDevice, BackgroundVolumeWaitsUntilKnownThenStartsAtNow) {
    CSoundDevice sound(configs, logger, [] {});
    ASSERT_TRUE(sound.Setup());
    sound.Tick(now, server, {});
    EXPECT_TRUE(asked.empty());
    sound.Tick(now + CSoundDevice::kVolumePassMs + 1, server + 501, volumeAt);
    sound.Tick(now + CSoundDevice::kVolumePassMs + 2, server + 502, volumeAt);  // not due yet
    sound.Tick(now + 2 * CSoundDevice::kVolumePassMs + 2, server + 1002, volumeAt);
    EXPECT_EQ(asked, (std::vector<int64_t>{server + 501, server + 1002 + CSoundDevice::kVolumeLeadMs}));
    sound.Close();
}

// Closed for silence, the device asks no timer for its volume pass; a pass that runs anyway
// (the loop woke for something else) works out where the passes would have got to: it asks
// the aim a minute ahead and the aim a slide's time before that, and so does the first pass
// once a sound has opened the device again; then the passes come every 500 ms, a minute
// ahead, as before.
TEST_F(SoundDevice, InStandbyTheVolumePassWaitsForAWake) {
    CSoundDevice sound(configs, logger, [] {});
    ASSERT_TRUE(sound.Setup());
    sound.Tick(now, server, volumeAt);
    EXPECT_GE(sound.PassDueIn(now), 0);
    const uint64_t quiet = now + CSoundDevice::kStandbyAfterMs + 1;
    sound.Tick(now + 501, server + 501, volumeAt);  // silence noted
    sound.Tick(quiet + 501, server + 30000, volumeAt);
    ASSERT_TRUE(sound.GetOutput()->IsInStandby());
    EXPECT_EQ(sound.PassDueIn(quiet + 501), -1) << "a closed device woke the loop for its volume";
    const int64_t lead = CSoundDevice::kVolumeLeadMs, slide = CAudioOutput::kVolumeSlideMs;
    asked.clear();
    sound.Tick(quiet + 600000, server + 600000, volumeAt);
    EXPECT_EQ(asked, (std::vector<int64_t>{server + 600000 + lead, server + 600000 + lead - slide}));

    sound.GetOutput()->Queue(0, std::make_shared<SilentSource>(), 1.0f);
    ASSERT_FALSE(sound.GetOutput()->IsInStandby());
    EXPECT_EQ(sound.PassDueIn(quiet + 600000), static_cast<int64_t>(CSoundDevice::kVolumePassMs) + 1);
    asked.clear();
    sound.Tick(quiet + 600501, server + 600501, volumeAt);
    EXPECT_EQ(asked, (std::vector<int64_t>{server + 600501 + lead, server + 600501 + lead - slide}));
    asked.clear();
    sound.Tick(quiet + 601002, server + 601002, volumeAt);
    EXPECT_EQ(asked, std::vector<int64_t>{server + 601002 + lead});
    sound.Close();
}

size_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// Never ends; every sample is 10000, so what the device writes is the background gain x 10000.
struct SteadySource : IPcmSource {
    bool IsFinished() override { return false; }
    int32_t Read(uint8_t* buffer, int32_t len) override {
        auto* samples = reinterpret_cast<int16_t*>(buffer);
        std::fill(samples, samples + len / 2, int16_t(10000));
        return len;
    }
    void Stop() override {}
};

// After a quiet stretch the hourly background volume starts where the passes (a minute ahead,
// each change a slide of two minutes) would have brought it by the time a sound opens the
// device, and slides on from there. Hour 9 and hour 10 at the levels each case names; the
// device goes to sleep at 9:30 and a sound opens it at the time named; the level heard then and
// a minute later, read from what SDL's disk driver wrote (the test clock stands still while
// the device writes a few buffers).
TEST_F(SoundDevice, AfterAQuietStretchTheVolumeStartsWhereThePassesWouldHaveBroughtIt) {
    const int64_t nine = 9 * 3600000;  // ms into the day
    struct Case {
        const char* what;
        int hour9, hour10;
        int64_t opensAt;  // ms into the day
        double atOpen, minuteLater;
    } cases[] = {
        {"ten seconds before ten, going down", 100, 30, nine + 3590000, 1 - 0.7 * 50 / 120, 1 - 0.7 * 110 / 120},
        {"at ten, going down", 100, 30, nine + 3600000, 0.65, 0.30},
        {"half past ten", 100, 30, nine + 5400000, 0.30, 0.30},
        // The passes would have aimed at hour 10 from 9:59:00 on (the first of them 20 ms
        // later, at their pace of 501 ms here): from 1.0 down for 49.98 s by 9:59:50.
        {"before the passes met the change", 100, 30, nine + 3530000, 1.0, 1 - 0.7 * 49.98 / 120},
        {"ninety seconds after ten, going up", 20, 80, nine + 3630000, 0.2 + 0.6 * 90 / 120, 0.80},
    };
    setenv("SDL_DISKAUDIODELAY", "5", 1);  // the device writes its buffers quickly
    configs.SetValue(JSONValue(1024), "audio_device", "num_saples");
    const int64_t day = server - server % 86400000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeClock clock(1000000, day + nine + 1800000);  // 9:30
        auto moveTo = [&](int64_t intoDay) { clock.Advance(day + intoDay - clock.SystemMs()); };
        auto hourly = [&](int64_t at) {
            const int64_t hour = (at - day) / 3600000;
            return hour == 9 ? c.hour9 : hour == 10 ? c.hour10 : 100;
        };
        CSoundDevice sound(configs, logger, [] {});
        ASSERT_TRUE(sound.Setup());
        CAudioOutput* out = sound.GetOutput();
        // A device that runs calls back by the test clock's time, or it is taken for a dead one.
        auto calledBack = [&] {
            ASSERT_TRUE(WaitFor([&] { return out->GetCallbackTime() >= static_cast<uint64_t>(clock.MonotonicMs()); }));
        };
        auto pass = [&] { sound.Tick(clock.MonotonicMs(), clock.SystemMs(), hourly); };
        const std::string capture = dir + "/out.raw";
        // The last frame written once a few more buffers are in. The clock stands still, so the
        // level is the same in every buffer mixed since the last change: two readings in a row
        // that agree are it (a buffer mixed before the change may still reach the file late).
        auto lastFrame = [&] {
            const size_t buffer = 1024 * 4, start = FileSize(capture);
            EXPECT_TRUE(WaitFor([&] { return FileSize(capture) >= start + 4 * buffer; }));
            const std::string raw = ReadWholeFile(capture);
            int16_t left = 0;
            if (raw.size() >= 4) memcpy(&left, raw.data() + (raw.size() / 4 - 1) * 4, 2);
            return left / 10000.0;
        };
        auto level = [&] {
            double previous = lastFrame(), now = lastFrame();
            for (int i = 0; i < 10 && now != previous; ++i) previous = now, now = lastFrame();
            return now;
        };

        pass();
        calledBack();
        clock.Advance(CSoundDevice::kStandbyAfterMs + 1);
        calledBack();
        pass();
        ASSERT_TRUE(out->IsInStandby());

        moveTo(c.opensAt);
        pass();  // the step that queues the sound runs the pass first
        out->Queue(0, std::make_shared<SteadySource>(), 1.0f);
        ASSERT_FALSE(out->IsInStandby());
        EXPECT_NEAR(level(), c.atOpen, 0.003) << "when the device opened";
        for (int i = 1; i < 120; ++i) {
            clock.Advance(501);
            if (i % 30 == 0) calledBack();
            pass();
        }
        moveTo(c.opensAt + 60000);
        pass();
        EXPECT_NEAR(level(), c.minuteLater, 0.003) << "a minute later";
        sound.Close();
    }
    unsetenv("SDL_DISKAUDIODELAY");
}

}  // namespace
