// The audio output on SDL's disk driver: what the device really receives is
// captured to a file and measured.
#include "AudioSystem.h"
#include "CAudioOutput.h"
#include "CFileDecoder.h"
#include "MediaTestSupport.h"
#include "PlatformTime.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {
class AudioOutputDisk : public ::testing::Test {
protected:
    void SetUp() override {
        capture = dir.File("capture.raw");
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
        QuitAudio();  // SDL's own choice follows SDL_AUDIODRIVER only when it starts afresh
        logger.AddRecorder(&recorder);
    }
    CTempDir dir;
    std::string capture;
    CMemoryRecorder recorder;
    CLogger logger;
};

CFileDecoder* OpenTone(const std::string& path, int rate) {
    CFileDecoder* d = new CFileDecoder(nullptr);
    if (!d->Open(kStereoChannelMask, EPcmFormat::S16, rate, 0, path, "")) {
        d->Release();
        return nullptr;
    }
    return d;
}

uint64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Waits until the device has written `bytes` to the capture file.
bool WaitForCapture(const std::string& path, double bytes) {
    uint64_t begin = GetMonotonicMs();
    while (FileSize(path) < bytes) {
        if (GetMonotonicMs() - begin > 20000) return false;
        Sleep(5);
    }
    return true;
}

void ReapAll() {
    uint64_t begin = GetMonotonicMs();
    while (CFileDecoder::ReapReleasedDecoders() != 0 && GetMonotonicMs() - begin < 5000) Sleep(1);
}

TEST_F(AudioOutputDisk, InitListsOnlyKnownDriversAndOpensTheDisk) {
    ASSERT_TRUE(InitAudio(&logger, "SDL XAudio2")) << recorder.Text();
    EXPECT_EQ(GetCurrentAudioDriver(), "disk");
    EXPECT_NE(recorder.Text().find("Audio subsystem initialized, current audio driver: disk"), std::string::npos);
    std::vector<std::string> drivers;
    ASSERT_TRUE(ListAudioDrivers(drivers));
    EXPECT_NE(std::find(drivers.begin(), drivers.end(), "SDL Disk"), drivers.end());
    for (const std::string& d : drivers) EXPECT_EQ(d.rfind("SDL ", 0), 0u) << d;
    // Asking again for the current driver by its display name switches nothing.
    EXPECT_TRUE(InitAudio(&logger, "SDL Disk"));
    EXPECT_EQ(GetCurrentAudioDriver(), "disk");

    CAudioOutput out(&logger);
    EXPECT_FALSE(out.IsPlaying());
    ASSERT_TRUE(out.Start());
    Sleep(100);
    EXPECT_TRUE(out.IsPlaying());
    out.Pause();
    EXPECT_FALSE(out.IsPlaying());
    out.Resume();
    Sleep(100);
    EXPECT_TRUE(out.IsPlaying());
    out.CloseDevice();
    EXPECT_FALSE(out.IsDeviceOpen());
}

// A driver that cannot start (no sound server here) leaves none current: SDL's own
// choice, which follows SDL_AUDIODRIVER, is brought back.
TEST_F(AudioOutputDisk, FailedDriverSwitchFallsBackToTheDefault) {
    ASSERT_TRUE(InitAudio(&logger, ""));
    bool ok = InitAudio(&logger, "SDL PipeWire");
    if (GetCurrentAudioDriver() == "pipewire") GTEST_SKIP() << "a sound server runs on this machine";
    EXPECT_TRUE(ok);
    EXPECT_EQ(GetCurrentAudioDriver(), "disk");
    EXPECT_NE(recorder.Text().find("[INFO] SDL_AudioInit(pipewire): -1"), std::string::npos) << recorder.Text();
    size_t error = recorder.Text().find("[ERROR] SDL_AudioInit");
    ASSERT_NE(error, std::string::npos);
    EXPECT_NE(recorder.Text()[error + 21], '\r') << "SDL's reason follows";
    std::vector<std::string> devices{"stale"};
    EXPECT_TRUE(ListAudioDevices(devices));
    EXPECT_EQ(std::find(devices.begin(), devices.end(), "stale"), devices.end());
    CAudioOutput out(&logger);
    EXPECT_TRUE(out.Start());
}

TEST_F(AudioOutputDisk, UnknownDriverFailsWithLog) {
    setenv("SDL_AUDIODRIVER", "nosuch", 1);
    EXPECT_FALSE(InitAudio(&logger, ""));
    EXPECT_NE(recorder.Text().find("[FATAL] Could not initialize SDL - "), std::string::npos) << recorder.Text();
    CAudioOutput out(&logger);
    EXPECT_FALSE(out.Start());
}

// Back 5.1: the device is opened with six channels and the stereo source lands on
// samples 4 and 5 of every frame.
TEST_F(AudioOutputDisk, ChannelsModeReachesTheDevice) {
    ASSERT_TRUE(InitAudio(&logger, ""));
    {
        CAudioOutput out(&logger);
        AudioDeviceSettings s;
        s.channelsMode = CM_STEREO_BACK_5_1;
        s.sampleRate = 48000;
        s.samplesPerBuffer = 1024;
        out.Configure(s);
        CTestReader* c = CTestReader::Constant(48000 / 2, 1000, -3000);
        out.Queue(0, c, 1.0f);
        c->Release();
        ASSERT_TRUE(out.Start());
        uint64_t begin = GetMonotonicMs();
        while (!out.IsChannelEmpty(0) && GetMonotonicMs() - begin < 5000) Sleep(5);
        Sleep(50);
    }
    std::vector<int16_t> pcm = ToSamples(ReadAll(capture));
    ASSERT_EQ(pcm.size() % 6, 0u);
    size_t placed = 0;
    for (size_t f = 0; f < pcm.size() / 6; ++f) {
        const int16_t* s = &pcm[f * 6];
        if (s[4] == 0 && s[5] == 0) continue;
        ASSERT_EQ(s[4], 1000);
        ASSERT_EQ(s[5], -3000);
        ASSERT_TRUE(s[0] == 0 && s[1] == 0 && s[2] == 0 && s[3] == 0) << "frame " << f;
        ++placed;
    }
    EXPECT_EQ(placed, 24000u);
}

// Threads of this process whose name starts with `prefix` (SDL names its device threads).
int ThreadsNamed(const std::string& prefix) {
    int n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) ++n;
    }
    return n;
}

// Nothing queued: the device closes and its thread goes; the next sound opens it again and is
// heard whole, and the device never counts as failed meanwhile.
TEST_F(AudioOutputDisk, StandbyClosesAnIdleDeviceAndTheNextSoundOpensIt) {
    ASSERT_TRUE(InitAudio(&logger, ""));
    CAudioOutput out(&logger);
    AudioDeviceSettings s;
    s.samplesPerBuffer = 1024;
    out.Configure(s);
    const int othersBefore = ThreadsNamed("SDLAudio");
    ASSERT_TRUE(out.Start());
    // The device thread names itself once it runs.
    uint64_t begin = GetMonotonicMs();
    while (ThreadsNamed("SDLAudio") != othersBefore + 1 && GetMonotonicMs() - begin < 5000) Sleep(5);
    ASSERT_EQ(ThreadsNamed("SDLAudio"), othersBefore + 1);

    // A source with nothing to give yet still counts as queued.
    CTestReader* first = CTestReader::Constant(44100 / 10, 500, 500);
    first->starving = true;
    out.Queue(0, first, 1.0f);
    EXPECT_FALSE(out.Standby()) << "closed while a source was queued";
    EXPECT_TRUE(out.IsDeviceOpen());
    first->starving = false;
    first->Release();
    begin = GetMonotonicMs();
    while (!out.IsChannelEmpty(0) && GetMonotonicMs() - begin < 5000) Sleep(5);
    out.Pause();
    EXPECT_FALSE(out.Standby()) << "a paused output is left as its owner paused it";
    out.Resume();

    ASSERT_TRUE(out.Standby());
    EXPECT_TRUE(out.IsInStandby());
    EXPECT_FALSE(out.IsDeviceOpen());
    EXPECT_TRUE(out.IsPlaying()) << "standby must not look like a dead device";
    begin = GetMonotonicMs();
    while (ThreadsNamed("SDLAudio") != othersBefore && GetMonotonicMs() - begin < 5000) Sleep(10);
    EXPECT_EQ(ThreadsNamed("SDLAudio"), othersBefore) << "the device thread still runs";

    // The disk driver starts a new capture file when the device opens again.
    CTestReader* second = CTestReader::Constant(44100 / 2, 1200, -1200);
    out.Play(0, second, 0, 1.0f);
    second->Release();
    EXPECT_FALSE(out.IsInStandby());
    ASSERT_TRUE(out.IsDeviceOpen());
    begin = GetMonotonicMs();
    while (!out.IsChannelEmpty(0) && GetMonotonicMs() - begin < 5000) Sleep(5);
    ASSERT_TRUE(WaitForCapture(capture, FileSize(capture) + 1024 * 4));
    out.CloseDevice();
    std::vector<int16_t> pcm = ToSamples(ReadAll(capture));
    size_t frames = 0;
    for (size_t f = 0; f + 1 < pcm.size(); f += 2) {
        if (pcm[f] == 0 && pcm[f + 1] == 0) continue;
        ASSERT_EQ(pcm[f], 1200) << "frame " << f / 2;
        ASSERT_EQ(pcm[f + 1], -1200) << "frame " << f / 2;
        ++frames;
    }
    EXPECT_EQ(frames, 44100u / 2) << "the sound after standby was cut";
}

// A jingle on exclusive channel 1 over the music of channel 0: the jingle alone is
// heard while it plays, then the music comes back from silence over 3000 ms.
TEST_F(AudioOutputDisk, OverlayPausesBackgroundThenFadesItIn) {
    std::string music = dir.File("music.wav"), jingle = dir.File("jingle.wav");
    ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + music + "' synth 6 sine 440 vol 0.5"), 0);
    ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + jingle + "' synth 0.6 sine 1000 vol 0.5"), 0);
    ASSERT_TRUE(InitAudio(&logger, ""));
    const int rate = 44100;
    {
        CAudioOutput out(&logger);
        AudioDeviceSettings s;
        s.samplesPerBuffer = 1024;
        out.Configure(s);
        out.SetOverlayExclusive();
        ASSERT_TRUE(out.OpenDevice());
        CFileDecoder* m = OpenTone(music, rate);
        CFileDecoder* j = OpenTone(jingle, rate);
        ASSERT_TRUE(m && j);
        Sleep(100);
        out.Queue(0, m, 1.0f);
        m->Release();
        uint64_t before = FileSize(capture);
        ASSERT_TRUE(out.Start());
        // The disk driver falls behind the clock on a busy machine: wait for written sound, not for time.
        ASSERT_TRUE(WaitForCapture(capture, before + 0.7 * rate * 4));
        out.Play(1, j, 0, 1.0f);
        out.FadeInAfterOverlay();
        j->Release();
        uint64_t begin = GetMonotonicMs();
        while (!out.IsOverlayEmpty() && GetMonotonicMs() - begin < 10000) Sleep(5);
        ASSERT_TRUE(WaitForCapture(capture, FileSize(capture) + 3.6 * rate * 4));
        out.Pause();
        out.ClearChannels();
    }
    ReapAll();
    std::vector<int16_t> pcm = ToSamples(ReadAll(capture));
    // 40 ms windows: the pitch says which source sounds, the level follows the fade.
    const size_t win = rate / 25;
    struct Window {
        double rms;
        double freq;
    };
    std::vector<Window> w;
    for (size_t f = 0; f + win <= pcm.size() / 2; f += win) {
        std::vector<int16_t> part(pcm.begin() + 2 * f, pcm.begin() + 2 * (f + win));
        ToneStats st = MeasureTone(part, rate, 0, 0);
        w.push_back({st.rms, st.seconds > 0.03 ? st.frequency : 0});
    }
    auto is = [](const Window& x, double hz) { return x.rms > 0.05 && std::abs(x.freq - hz) < hz * 0.1; };
    size_t firstMusic = 0, firstJingle = 0, lastJingle = 0;
    while (firstMusic < w.size() && !is(w[firstMusic], 440)) ++firstMusic;
    firstJingle = firstMusic;
    while (firstJingle < w.size() && !is(w[firstJingle], 1000)) ++firstJingle;
    ASSERT_LT(firstJingle, w.size()) << "the jingle was never heard";
    lastJingle = firstJingle;
    while (lastJingle + 1 < w.size() && is(w[lastJingle + 1], 1000)) ++lastJingle;
    EXPECT_NEAR((firstJingle - firstMusic) * 0.04, 0.7, 0.3) << "music alone first";
    EXPECT_NEAR((lastJingle - firstJingle + 1) * 0.04, 0.6, 0.1) << "the jingle alone for its length";
    for (size_t i = firstMusic + 1; i + 1 < firstJingle; ++i) EXPECT_NEAR(w[i].rms, 0.354, 0.02) << "window " << i;
    // After the jingle: 440 Hz again, rising from near silence to full level in 3 s.
    size_t after = lastJingle + 2;
    ASSERT_LT(after + 80, w.size());
    EXPECT_LT(w[after].rms, 0.05);
    EXPECT_NEAR(w[after + 37].rms, 0.354 / 2, 0.03) << "half way through the fade-in";
    EXPECT_NEAR(w[after + 78].rms, 0.354, 0.02) << "after the fade-in";
    for (size_t i = after + 5; i < after + 78; ++i) {
        EXPECT_NEAR(w[i].freq, 440, 44) << "window " << i;
        EXPECT_GE(w[i + 1].rms, w[i].rms - 0.005) << "window " << i;
    }
}
}  // namespace
