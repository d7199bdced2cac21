// The audio output on SDL's disk driver: what the device really receives is captured to a
// file and checked for what played, never for when (the device keeps its own pace; the
// timing of sound is checked in samples by the mixer tests).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "../support/WaitFor.h"
#include "MediaTestSupport.h"
#include "decode/CFileDecoder.h"
#include "sound/AudioSystem.h"
#include "sound/CAudioOutput.h"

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
    // Starts `out` on the disk device with 1024-frame buffers, once its device thread runs;
    // *othersBefore: the device threads there were before.
    void StartOnDisk(CAudioOutput& out, int* othersBefore);
    // Once the last sound has been mixed: waits for the buffer after it, closes the device, and
    // counts the capture's frames of (left, right); every other frame must be silent.
    void CountCapturedFrames(CAudioOutput& out, int16_t left, int16_t right, size_t* frames);

    CTempDir dir;
    std::string capture;
    CMemoryRecorder recorder;
    CLogger logger;
};

uint64_t FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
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
    EXPECT_TRUE(out.IsPlaying());
    out.Pause();
    EXPECT_FALSE(out.IsPlaying());
    out.Resume();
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
        ASSERT_TRUE(WaitFor([&] { return out.IsChannelEmpty(0); }));
        // The device writes a buffer after the mixer filled it: wait for the one written after
        // the last sound.
        const uint64_t written = FileSize(capture);
        ASSERT_TRUE(WaitFor([&] { return FileSize(capture) >= written + 1024 * 12; }));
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

void AudioOutputDisk::StartOnDisk(CAudioOutput& out, int* othersBefore) {
    ASSERT_TRUE(InitAudio(&logger, ""));
    AudioDeviceSettings s;
    s.samplesPerBuffer = 1024;
    out.Configure(s);
    *othersBefore = ThreadsNamed("SDLAudio");
    ASSERT_TRUE(out.Start());
    // The device thread names itself once it runs.
    ASSERT_TRUE(WaitFor([&] { return ThreadsNamed("SDLAudio") == *othersBefore + 1; }));
}

void AudioOutputDisk::CountCapturedFrames(CAudioOutput& out, int16_t left, int16_t right, size_t* frames) {
    // The device writes a buffer after the mixer filled it: wait for the one after the last sound.
    const uint64_t written = FileSize(capture);
    ASSERT_TRUE(WaitFor([&] { return FileSize(capture) >= written + 1024 * 4 * 2; }));
    out.CloseDevice();
    std::vector<int16_t> pcm = ToSamples(ReadAll(capture));
    *frames = 0;
    for (size_t f = 0; f + 1 < pcm.size(); f += 2) {
        if (pcm[f] == 0 && pcm[f + 1] == 0) continue;
        ASSERT_EQ(pcm[f], left) << "frame " << f / 2;
        ASSERT_EQ(pcm[f + 1], right) << "frame " << f / 2;
        ++*frames;
    }
}

// Nothing queued: the device closes and its thread goes; the next sound opens it again and is
// heard whole, and the device never counts as failed meanwhile.
TEST_F(AudioOutputDisk, StandbyClosesAnIdleDeviceAndTheNextSoundOpensIt) {
    CAudioOutput out(&logger);
    int othersBefore = 0;
    ASSERT_NO_FATAL_FAILURE(StartOnDisk(out, &othersBefore));

    // A source with nothing to give yet still counts as queued.
    CTestReader* first = CTestReader::Constant(44100 / 10, 500, 500);
    first->starving = true;
    out.Queue(0, first, 1.0f);
    EXPECT_FALSE(out.Standby()) << "closed while a source was queued";
    EXPECT_TRUE(out.IsDeviceOpen());
    first->starving = false;
    first->Release();
    ASSERT_TRUE(WaitFor([&] { return out.IsChannelEmpty(0); }));

    ASSERT_TRUE(out.Standby());
    EXPECT_TRUE(out.IsInStandby());
    EXPECT_FALSE(out.IsDeviceOpen());
    EXPECT_TRUE(out.IsPlaying()) << "standby must not look like a dead device";
    EXPECT_TRUE(WaitFor([&] { return ThreadsNamed("SDLAudio") == othersBefore; })) << "the device thread still runs";

    // The disk driver starts a new capture file when the device opens again.
    CTestReader* second = CTestReader::Constant(44100 / 2, 1200, -1200);
    out.Play(0, second, 0, 1.0f);
    second->Release();
    EXPECT_FALSE(out.IsInStandby());
    ASSERT_TRUE(out.IsDeviceOpen());
    ASSERT_TRUE(WaitFor([&] { return out.IsChannelEmpty(0); }));
    size_t frames = 0;
    ASSERT_NO_FATAL_FAILURE(CountCapturedFrames(out, 1200, -1200, &frames));
    EXPECT_EQ(frames, 44100u / 2) << "the sound after standby was cut";
}

// A paused device writes silence for nobody: it closes too. Resuming leaves it closed until
// there is a sound; a sound queued while paused opens it, still paused, and plays whole on resume.
TEST_F(AudioOutputDisk, StandbyClosesAPausedDeviceAndItPlaysTheNextSoundOnResume) {
    CAudioOutput out(&logger);
    int othersBefore = 0;
    ASSERT_NO_FATAL_FAILURE(StartOnDisk(out, &othersBefore));

    out.Pause();
    ASSERT_TRUE(out.Standby()) << "a paused, silent device stays open";
    EXPECT_TRUE(out.IsInStandby());
    EXPECT_FALSE(out.IsDeviceOpen());
    EXPECT_TRUE(WaitFor([&] { return ThreadsNamed("SDLAudio") == othersBefore; })) << "the device thread still runs";
    out.Resume();
    EXPECT_TRUE(out.IsInStandby()) << "a resume with nothing to play opened the device";
    EXPECT_FALSE(out.IsDeviceOpen());
    EXPECT_TRUE(out.IsPlaying()) << "standby must not look like a dead device";

    out.Pause();
    CTestReader* sound = CTestReader::Constant(44100 / 2, 900, -900);
    out.Play(0, sound, 0, 1.0f);
    sound->Release();
    EXPECT_FALSE(out.IsInStandby());
    ASSERT_TRUE(out.IsDeviceOpen());
    EXPECT_TRUE(out.IsPaused());
    // The paused device writes silence meanwhile: several buffers of it, and the sound waits.
    ASSERT_TRUE(WaitFor([&] { return FileSize(capture) >= 1024 * 4 * 3; }));
    EXPECT_FALSE(out.IsChannelEmpty(0)) << "the sound was taken while paused";
    out.Resume();
    ASSERT_TRUE(WaitFor([&] { return out.IsChannelEmpty(0); }));
    size_t frames = 0;
    ASSERT_NO_FATAL_FAILURE(CountCapturedFrames(out, 900, -900, &frames));
    EXPECT_EQ(frames, 44100u / 2) << "the sound after the paused standby was cut";
}

// The owner drops a decoder while the device's thread is reading from it, and drops a counted
// source (as the live stream is held) the same way: the audio thread ends both but destroys
// neither; each goes, its decoder thread joined, on the main loop's next call.
TEST_F(AudioOutputDisk, SourcesDroppedWhileMixedAreDestroyedOnTheMainLoop) {
    std::string wav = dir.File("tone.wav");
    ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 0.3 sine 440 vol 0.5"), 0);
    ASSERT_TRUE(InitAudio(&logger, ""));
    CFakeOwner owner;  // outlives the decoder, as the player instance does
    CAudioOutput out(&logger);
    AudioDeviceSettings s;
    s.samplesPerBuffer = 512;
    out.Configure(s);
    std::atomic<int> ended{0};
    out.SetSourceEndedHandler([&ended] { ++ended; });
    ASSERT_TRUE(out.Start());

    const std::thread::id mainThread = std::this_thread::get_id();
    std::mutex lock;
    std::vector<std::thread::id> destroyedOn;
    auto decoder = std::shared_ptr<CFileDecoder>(new CFileDecoder(&owner), [&](CFileDecoder* d) {
        delete d;  // joins the decoding thread
        std::lock_guard<std::mutex> guard(lock);
        destroyedOn.push_back(std::this_thread::get_id());
    });
    ASSERT_TRUE(decoder->Open(kStereoChannelMask, EPcmFormat::S16, out.GetFrequency(), 0, wav, ""));
    CTestReader* counted = CTestReader::Constant(44100 / 5, 700, 700);
    out.Queue(0, decoder, 1.0f);
    out.Queue(1, counted, 1.0f);
    ASSERT_TRUE(WaitFor([&] { return decoder->GetPlayPositionMs() > 0; })) << "the device reads the decoder";
    decoder.reset();  // the mixer holds the only reference now
    ASSERT_TRUE(WaitFor([&] { return ended.load() == 2; })) << "both ended on the audio thread";
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_TRUE(destroyedOn.empty()) << "destroyed on the audio thread";
    }
    EXPECT_EQ(counted->refs.load(), 2) << "released on the audio thread";
    out.DropEndedSources();
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(destroyedOn.size(), 1u);
    EXPECT_EQ(destroyedOn[0], mainThread);
    EXPECT_EQ(counted->refs.load(), 1);
    counted->Release();
    out.CloseDevice();
}
}  // namespace
