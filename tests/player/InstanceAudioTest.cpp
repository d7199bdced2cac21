// A player instance's sound output: opened on SDL's disk driver from its settings, reset at
// most every 20 s while it does not play, and its master volume clamped.
#include <SDL.h>
#include <gtest/gtest.h>

#include <fstream>

#include "../support/LoopTime.h"
#include "../support/TestProcess.h"
#include "../support/WaitFor.h"
#include "app/CApplication.h"
#include "decode/CFileDecoder.h"
#include "instance/CPlayerInstance.h"
#include "platform/system/PlatformTime.h"
#include "playback/CSoundDevice.h"
#include "sound/AudioSystem.h"
#include "sound/CAudioOutput.h"

namespace {

const char* const kToken = "0123456789abcdefghijklmnopqrstuvwxyzABCDEF";
constexpr int64_t kStartMs = 1898856000000;  // 2030-03-04 12:00 UTC

class InstanceAudio : public ::testing::Test {
protected:
    void SetUp() override {
        dir = MakeTempDir("iaudio");
        (void)system(("mkdir -p '" + dir + "/inst' && sqlite3 '" + dir +
                      "/inst/configs.db' \"CREATE TABLE configs(\\`group\\` TEXT, name TEXT, value TEXT, "
                      "UNIQUE(\\`group\\`, name)); INSERT INTO configs VALUES('auth','identity','loc'),"
                      "('auth','token','" +
                      kToken +
                      "'),('audio_device','sample_rate','22050'),"
                      "('audio_device','num_saples','1024');\"")
                         .c_str());
        WriteWholeFile(dir + "/cfg.ini", "[CFG]\nhostname=127.0.0.1:9\nbase_uri=/api/\n");
        ini.Load(dir + "/cfg.ini");
    }
    void TearDown() override {
        QuitAudio();
        unsetenv("SDL_AUDIODRIVER");
        (void)system(("rm -rf '" + dir + "'").c_str());
    }
    std::string Log() { return ReadLogs(dir + "/inst/logs", "player_"); }
    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }
    std::string dir;
    CIniFile ini;
    CApplication app{false};
};

TEST_F(InstanceAudio, OpensTheDeviceFromItsSettingsAndClampsTheVolume) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", (dir + "/out.raw").c_str(), 1);
    QuitAudio();  // SDL's own choice follows SDL_AUDIODRIVER only when it starts afresh
    ASSERT_TRUE(InitAudio(app.GetLogger(), "SDL XAudio2"));
    CPlayerInstance* inst = new CPlayerInstance("1", &app, true, dir + "/inst", ini);
    ASSERT_NE(inst->GetAudioOutput(), nullptr);
    EXPECT_TRUE(inst->GetAudioOutput()->IsDeviceOpen());
    EXPECT_EQ(inst->GetAudioOutput()->GetFrequency(), 22050);
    EXPECT_EQ(inst->GetAudioOutput()->GetSamplesPerBuffer(), 1024);

    for (auto c : {std::make_pair(1.5f, 1.0), std::make_pair(-0.2f, 0.0), std::make_pair(0.25f, 0.25)}) {
        EXPECT_TRUE(inst->SetVolume(c.first));
        EXPECT_DOUBLE_EQ(inst->GetState()["volume"].AsDouble(), c.second);
    }
    EXPECT_FALSE(inst->GetState()["mute"].AsBool());
    inst->Stop();
    delete inst;
}

TEST_F(InstanceAudio, DeadOutputIsResetAtMostEveryTwentySeconds) {
    setenv("SDL_AUDIODRIVER", "nosuchdriver", 1);
    InitAudio(app.GetLogger(), "SDL XAudio2");
    CLoopTime time(app.GetEventLoop(), &app.GetHttpDriver(), kStartMs);
    CPlayerInstance* inst = new CPlayerInstance("1", &app, true, dir + "/inst", ini);
    // The first pass resets at once, the next one only 20 s later: the passes come every
    // 500 ms meanwhile. Loop time also runs on with the real time a pass takes, so each reset
    // is placed between the last loop time the log did not show it yet and the first it did.
    auto resets = [&] { return Count(Log(), "[WARNING] Audio isn't playing, reset."); };
    struct Span {
        int64_t before, after;
    };
    auto runToReset = [&](size_t n, Span& at) {
        at.before = time.Elapsed();
        const bool seen = time.RunUntil(
            [&] {
                if (resets() >= n) return true;
                at.before = time.Elapsed();
                return false;
            },
            at.before + 3 * static_cast<int64_t>(CSoundDevice::kResetIntervalMs));
        at.after = time.Elapsed();
        return seen;
    };
    Span first{}, second{};
    ASSERT_TRUE(runToReset(1, first)) << Log();
    EXPECT_EQ(resets(), 1u);
    ASSERT_TRUE(runToReset(2, second)) << Log();
    EXPECT_EQ(resets(), 2u);
    EXPECT_GT(second.after - first.before, static_cast<int64_t>(CSoundDevice::kResetIntervalMs))
        << "the second reset came too early";
    inst->Stop();
    delete inst;
}

// Nothing to play for 30 s: the device closes until something is queued, and the device check
// does not take that for a dead output.
TEST_F(InstanceAudio, AnIdleDeviceClosesAfterThirtySecondsWithoutAReset) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", (dir + "/out.raw").c_str(), 1);
    QuitAudio();
    ASSERT_TRUE(InitAudio(app.GetLogger(), "SDL XAudio2"));
    CLoopTime time(app.GetEventLoop(), &app.GetHttpDriver(), kStartMs);
    CPlayerInstance* inst = new CPlayerInstance("1", &app, true, dir + "/inst", ini);
    CAudioOutput* out = inst->GetAudioOutput();
    ASSERT_NE(out, nullptr);
    EXPECT_FALSE(time.RunUntil([&] { return !out->IsDeviceOpen(); }, 29500)) << "closed early";
    time.RunTo(90000);
    EXPECT_TRUE(out->IsInStandby());
    EXPECT_FALSE(out->IsDeviceOpen());
    EXPECT_EQ(Count(Log(), "Audio isn't playing, reset."), 0u) << Log();
    EXPECT_EQ(Count(Log(), "Reset audio device"), 0u) << Log();
    inst->Stop();
    delete inst;
}

// Paused, or without a login, an instance plays nothing, yet its device wrote silence for good.
// It closes after the same 30 s, the loop is told when that is due, the device check takes the
// standby for no fault, and the next sound (a test play, after the resume) opens it again.
TEST_F(InstanceAudio, APausedOrLoggedOutInstanceClosesItsDeviceAfterThirtySeconds) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    QuitAudio();
    ASSERT_TRUE(InitAudio(app.GetLogger(), "SDL XAudio2"));
    struct Case {
        const char* name;
        bool loggedIn;
    };
    for (const Case& c : {Case{"paused", true}, Case{"logged-out", false}}) {
        SCOPED_TRACE(c.name);
        const std::string data = dir + "/" + c.name;
        const std::string capture = dir + "/" + c.name + ".raw";
        setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
        std::string cmd = "mkdir -p '" + data + "/media' && cp '" + dir + "/inst/configs.db' '" + data + "/' && ";
        if (!c.loggedIn)
            cmd += "sqlite3 '" + data + "/configs.db' \"DELETE FROM configs WHERE \\`group\\`='auth'\" && ";
        cmd += "ffmpeg -loglevel error -y -f lavfi -i 'sine=frequency=440:duration=1:sample_rate=22050' -ac 2 '" +
               data + "/media/tone.wav'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        CLoopTime time(app.GetEventLoop(), &app.GetHttpDriver(), kStartMs);
        CPlayerInstance* inst = new CPlayerInstance("1", &app, true, data, ini);
        cmd = "sqlite3 '" + data +
              "/storage.db' \"insert into media(file_name, title, hash, duration, "
              "encryption_key) values('tone.wav', 'Tone', 'h', 1000, '')\"";
        ASSERT_EQ(system(cmd.c_str()), 0);
        CAudioOutput* out = inst->GetAudioOutput();
        ASSERT_NE(out, nullptr);
        ASSERT_TRUE(out->IsDeviceOpen());
        if (c.loggedIn) inst->Pause();
        // A running device has called back since the last jump of loop time.
        time.SetSettle([&] {
            return !out->IsDeviceOpen() || out->IsPaused() ||
                   static_cast<int64_t>(out->GetCallbackTime()) >= time.MonotonicMs() - 1000;
        });

        // The silence starts at once; the instance's own timer closes the device 30 s later,
        // by the loop's clock (nothing else would wake it then).
        EXPECT_FALSE(time.RunUntil([&] { return !out->IsDeviceOpen(); }, 29900)) << "closed early";
        ASSERT_TRUE(time.RunUntil([&] { return !out->IsDeviceOpen(); }, 31000)) << "never closed";
        EXPECT_GE(time.Elapsed(), 30000);
        EXPECT_TRUE(out->IsInStandby());
        time.RunTo(time.Elapsed() + 100);
        EXPECT_FALSE(inst->IsPlaybackStepPending()) << "the loop still wakes for a closed device";

        if (c.loggedIn) {
            inst->Resume();
            EXPECT_FALSE(out->IsDeviceOpen()) << "opened with nothing to play";
        }
        time.RunTo(90000);
        EXPECT_TRUE(out->IsInStandby());
        ASSERT_TRUE(inst->TestPlay("tone.wav", true, 100, 1, 0));
        EXPECT_TRUE(out->IsDeviceOpen()) << "the test play found the device closed";
        // The reopened device writes a new capture: the tone reaches it.
        EXPECT_TRUE(WaitFor([&] {
            std::ifstream in(capture, std::ios::binary);
            int16_t sample = 0;
            while (in.read(reinterpret_cast<char*>(&sample), sizeof sample))
                if (sample != 0) return true;
            return false;
        })) << "nothing was heard after the standby";
        inst->StopTestPlay();
        const std::string log = Log() + ReadLogs(data + "/logs", "player_");
        EXPECT_EQ(Count(log, "Audio isn't playing, reset."), 0u) << log;
        EXPECT_EQ(Count(log, "Reset audio device"), 0u) << log;
        inst->Stop();
        EXPECT_EQ(CFileDecoder::LiveDecoderCount(), 0u);
        delete inst;
    }
}

}  // namespace
