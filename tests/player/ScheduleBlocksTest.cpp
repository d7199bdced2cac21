// Blocks played against the real mixer, which the test pulls buffer by buffer on a fake clock:
// tones of known frequency tell which item sounds when, exactly in samples. The threaded run
// on SDL's "disk" driver checks only what played and in which order.
#include <gtest/gtest.h>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../media/MediaTestSupport.h"
#include "../support/TestProcess.h"
#include "../support/WaitFor.h"
#include "ScheduleTestSupport.h"
#include "content/CScheduleBlock.h"
#include "content/CStorageDB.h"
#include "crypto/CFileEncryptor.h"
#include "decode/CFileDecoder.h"
#include "platform/event/CEventLoop.h"
#include "sound/AudioSystem.h"
#include "sound/CAudioOutput.h"
#include "time/Clock.h"
#include "video/CVideoWindow.h"

namespace {

const int kRate = 44100;
const int kBufferMs = 20;               // the mixer's buffer, about what a device asks for
const double kAmplitude = 0.5 * 32767;  // every tone is made at half scale

struct Started {
    std::string fileName;
    int64_t localStart;
    int64_t serverStart;
    uint32_t sequenceId;
};

class FakeHost : public IPlaybackContext, public IItemStartListener, public IFileReloader, public IDecoderEvents {
public:
    // IDecoderEvents: decoders report failures to the journal from their threads.
    void AddJournalEvent(const std::string& event, const std::string&) override {
        if (event == "FILE_PLAYBACK_FAILED") ++playbackFailures;
    }
    void SetVideoContent(bool) override {}

    CLogger* GetLogger() override { return &logger; }
    CStorageDB* GetStorage() override { return storage; }
    CHttpSession* GetSession() override { return nullptr; }
    int32_t GetTimeZoneOffset() override { return 0; }
    std::string GetMediaDirectory() override { return mediaDir; }
    std::shared_ptr<CFileDecoder> CreateDecoder() override {
        ++decodersCreated;
        if (!decodersWork) return nullptr;
        // Decoders read the clock the mixer runs on, and the mixer awaits them before each buffer.
        auto decoder = std::make_shared<CFileDecoder>(this, mixer ? &mixer->clock : nullptr);
        if (waker) decoder->SetEventHandler(waker);
        if (mixer) mixer->Track(decoder);
        made.push_back(decoder);
        if (window) decoder->EnableVideo();
        return decoder;
    }
    IItemStartListener* GetItemStartListener() override { return this; }
    IFileReloader* GetFileReloader() override { return this; }
    size_t OnItemStarted(const CMediaItem& item, const std::shared_ptr<CFileDecoder>&, int64_t localStart,
                         int64_t serverStart, uint32_t blockSequenceId) override {
        started.push_back({item.fileName, localStart, serverStart, blockSequenceId});
        return started.size();
    }
    void ReloadFile(const CMediaItem& item) override { ++reloads[item.fileName]; }
    CVideoWindow* GetVideoWindow() override { return window; }

    CLogger logger;
    std::string mediaDir;
    bool decodersWork = true;
    int decodersCreated = 0;
    // Every decoder made, while someone else holds it.
    std::vector<std::weak_ptr<CFileDecoder>> made;
    std::vector<Started> started;
    std::map<std::string, int> reloads;
    std::atomic<int> playbackFailures{0};
    std::function<void()> waker;
    CSteppedMixer* mixer = nullptr;
    CStorageDB* storage = nullptr;
    CVideoWindow* window = nullptr;
};

CMediaItem Item(const std::string& name, int32_t durationMs) {
    CMediaItem item;
    item.fileName = name;
    item.duration = durationMs;
    return item;
}

void Sox(const std::string& args) {
    const std::string command = "sox " + args + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The first frame at or after `from` louder than `threshold` (left channel), -1 when none.
int64_t FirstSoundFrame(const std::vector<int16_t>& pcm, int64_t from, int threshold = 1000) {
    for (size_t i = static_cast<size_t>(std::max<int64_t>(from, 0)); 2 * i < pcm.size(); ++i)
        if (std::abs(pcm[2 * i]) > threshold) return static_cast<int64_t>(i);
    return -1;
}

// A sine made by sox starts at phase 0: its first frame is silent, its second one is not.
constexpr int64_t kOnsetFrames = 1;

class ScheduleBlocks : public ::testing::Test {
protected:
    void SetUp() override {
        dir = MakeTempDir("schedule-blocks");
        host.mediaDir = dir + "/";
        host.mixer = &mix;
        mix.output.SetOverlayExclusive();
    }
    void TearDown() override {
        host.waker = nullptr;
        // The mixer's sources and the decoders must be gone before the host they log to.
        mix.Clear();
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    // Runs the blocks (file blocks first, as the block queue does) for `forMs` of mixed sound,
    // each updated before every buffer with that buffer's time. `doneAt` gets the ms of the mix
    // at which each block was done, -1 for one that was not.
    using Blocks = std::vector<std::shared_ptr<CScheduleBlock>>;

    void Run(const Blocks& blocks, int64_t forMs, std::vector<int64_t>* doneAt = nullptr) {
        std::vector<bool> done(blocks.size(), false);
        if (doneAt) doneAt->assign(blocks.size(), -1);
        ASSERT_TRUE(mix.RunUntil(mix.ServerNowMs() + forMs, [&](int64_t now) {
            for (size_t i = 0; i < blocks.size(); ++i) {
                if (done[i]) continue;
                done[i] = blocks[i]->Update(&mix.output, now);
                if (done[i] && doneAt) (*doneAt)[i] = mix.MsOf(now);
            }
        })) << "a decoder hung";
    }

    // As Run, but the way the service runs blocks: a pass updates the first block not done, then
    // the loop sleeps until that block's next due time or until news from a decoder or the
    // output. A buffer with neither is mixed without a pass. `passes` counts the passes.
    void RunOnLoop(const Blocks& blocks, int64_t forMs, int* passes) {
        size_t next = 0;
        int64_t wakeAt = 0;
        *passes = 0;
        host.waker = [this] { news = true; };
        mix.output.SetSourceEndedHandler([this] { news = true; });
        ASSERT_TRUE(mix.RunUntil(mix.ServerNowMs() + forMs, [&](int64_t now) {
            const bool woken = news.exchange(false);
            if (now < wakeAt && !woken) return;
            ++*passes;
            while (next < blocks.size() && blocks[next]->Update(&mix.output, now)) ++next;
            const int64_t due = next < blocks.size() ? blocks[next]->DueIn(now) : -1;
            wakeAt = now + (due < 0 ? CEventLoop::kMaxWaitMs : due);
        })) << "a decoder hung";
        host.waker = nullptr;
    }

    // Amplitude of a tone over [fromMs, toMs) of the mix.
    double Tone(double hz, int64_t fromMs, int64_t toMs) const { return ToneAmplitude(mix.pcm, hz, fromMs, toMs); }

    std::string dir;
    FakeHost host;
    CSteppedMixer mix{&host.logger, kRate, kBufferMs};
    std::atomic<bool> news{false};
};

TEST_F(ScheduleBlocks, PlaylistBlockCyclesThroughItsItems) {
    const double hz[] = {440, 660, 880};
    auto block = std::make_shared<CScheduleBlock>(&host, nullptr, "P");
    for (int i = 0; i < 3; ++i) {
        Sox("-n -r 44100 -c 2 -b 16 '" + dir + "/" + std::to_string(i) + ".wav' synth 1 sine " + std::to_string(hz[i]) +
            " vol 0.5");
        block->AddItem(Item(std::to_string(i) + ".wav", 1000));
    }
    const int64_t startIn = 650;  // inside a buffer, not at its head
    block->SetTimes(mix.ServerNowMs() + startIn, 0, 60000);
    const int64_t planned = block->GetStartTime();
    Run({block}, startIn + 5600);
    const int64_t start = mix.MsOf(planned);  // where the block begins in the mix

    // Nothing before the planned start, and the first item from its exact frame.
    EXPECT_EQ(FirstSoundFrame(mix.pcm, 0, 0), mix.FrameOf(planned) + kOnsetFrames);
    // Whole seconds: each holds a whole number of cycles of every tone, so a tone that does not
    // sound there measures as nothing and an item a few ms off its place would show.
    for (int k = 0; k < 5; ++k) {
        const int64_t from = start + k * 1000, to = from + 1000;
        for (int i = 0; i < 3; ++i) {
            const double a = Tone(hz[i], from, to);
            if (i == k % 3)
                EXPECT_NEAR(a, kAmplitude, kAmplitude * 0.02) << "item " << i << " in second " << k;
            else
                EXPECT_LT(a, kAmplitude * 0.01) << "item " << i << " in second " << k;
        }
    }
    ASSERT_GE(host.started.size(), 5u);
    for (size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(host.started[k].fileName, std::to_string(k % 3) + ".wav");
        EXPECT_EQ(host.started[k].sequenceId, block->GetSequenceId());
    }
    // Reported on the server clock in whole seconds, rounded.
    EXPECT_EQ(host.started[0].serverStart, planned / 1000 + (planned % 1000 > 500 ? 1 : 0));
    EXPECT_EQ(host.started[0].localStart, host.started[0].serverStart - GetServerTimeOffsetMs() / 1000);
}

TEST_F(ScheduleBlocks, FileBlockPlaysOverTheFadedBackground) {
    Sox("-n -r 44100 -c 2 -b 16 '" + dir + "/bg.wav' synth 12 sine 440 vol 0.5");
    Sox("-n -r 44100 -c 2 -b 16 '" + dir + "/x.wav' synth 0.5 sine 1500 vol 0.5");
    Sox("-n -r 44100 -c 2 -b 16 '" + dir + "/y.wav' synth 0.5 sine 2000 vol 0.5");
    const int64_t base = mix.ServerNowMs();
    auto background = std::make_shared<CScheduleBlock>(&host, nullptr, "P");
    background->AddItem(Item("bg.wav", 12000));
    background->SetTimes(base, 300, 60000);
    auto jingles = std::make_shared<CScheduleBlock>(&host, nullptr);
    jingles->AddItem(Item("x.wav", 500));
    jingles->AddItem(Item("y.wav", 500));
    jingles->SetTimes(base, 4300, 0);
    std::vector<int64_t> doneAt;
    Run({jingles, background}, 9000, &doneAt);

    EXPECT_GE(doneAt[0], 4300) << "the file block is done after its last file";
    EXPECT_LT(doneAt[0], 6000);
    EXPECT_EQ(doneAt[1], -1) << "the background plays on";

    EXPECT_EQ(FirstSoundFrame(mix.pcm, 0, 0), mix.FrameOf(base + 300) + kOnsetFrames) << "the background";
    EXPECT_EQ(FirstSoundFrame(mix.pcm, mix.FrameOf(base + 4290), 3000), mix.FrameOf(base + 4300) + kOnsetFrames)
        << "x starts on its frame, over a silent background";
    struct Case {
        int64_t from, to;  // ms from base
        double hz;
        double gain;  // expected share of the full tone
        const char* what;
    } cases[] = {
        {500, 1200, 440, 1.0, "background before the fade"},
        {2700, 2900, 440, 0.5, "background half way through its 3000 ms fade-out"},
        {4350, 4750, 1500, 1.0, "x on the overlay"},
        {4300, 4800, 440, 0.0, "background silent under x"},
        {4850, 5250, 2000, 1.0, "y after x"},
        {4800, 5300, 440, 0.0, "background silent under y"},
        {6700, 6900, 440, 0.5, "background half way back in"},
        {8400, 8600, 440, 1.0, "background back in full"},
    };
    for (const Case& c : cases) EXPECT_NEAR(Tone(c.hz, c.from, c.to), c.gain * kAmplitude, kAmplitude * 0.03) << c.what;
    ASSERT_EQ(host.started.size(), 3u);
    EXPECT_EQ(host.started[1].fileName, "x.wav");
    EXPECT_EQ(host.started[2].fileName, "y.wav");
    EXPECT_EQ(host.started[2].sequenceId, jingles->GetSequenceId());
}

// A day of file blocks, one every 1130 ms, run by a loop that sleeps until the next block is due:
// every block still sounds on its frame, and the loop wakes only for due work and for news.
TEST_F(ScheduleBlocks, BlockStartsStayOnTimeWhenTheLoopSleepsUntilDue) {
    Sox("-n -r 44100 -c 2 -b 16 '" + dir + "/x.wav' synth 0.3 sine 1500 vol 0.5");
    const int kBlocks = 24;
    const int64_t kFirstMs = 1550, kSpacingMs = 1130;  // starts fall anywhere inside a buffer
    const int64_t base = mix.ServerNowMs();
    Blocks blocks;
    for (int i = 0; i < kBlocks; ++i) {
        auto block = std::make_shared<CScheduleBlock>(&host, nullptr);
        block->AddItem(Item("x.wav", 300));
        block->SetTimes(base, static_cast<int32_t>(kFirstMs + i * kSpacingMs), 0);
        blocks.push_back(block);
    }
    int passes = 0;
    RunOnLoop(blocks, kFirstMs + kBlocks * kSpacingMs + 500, &passes);

    for (int i = 0; i < kBlocks; ++i) {
        const int64_t due = mix.FrameOf(base + kFirstMs + i * kSpacingMs);
        EXPECT_EQ(FirstSoundFrame(mix.pcm, due - kRate / 5), due + kOnsetFrames) << "block " << i;
        EXPECT_NEAR(Tone(1500, mix.MsOf(base + kFirstMs + i * kSpacingMs) + 20,
                         mix.MsOf(base + kFirstMs + i * kSpacingMs) + 280),
                    kAmplitude, kAmplitude * 0.03)
            << "block " << i;
    }
    // Each block needs a handful of passes (pre-roll, its start, the decoder's news, its end);
    // a polling loop would make one per buffer, over a thousand.
    EXPECT_LT(passes, kBlocks * 12);
}

TEST_F(ScheduleBlocks, LatePlaylistStartsInsideTheDueFileWithAFadeIn) {
    // The first file changes from 300 Hz to 900 Hz at 119 s; 10 minutes into the
    // block (two 4-minute items) it is due at 120 s.
    Sox("-n -r 8000 -c 2 '" + dir + "/low.wav' synth 119 sine 300 vol 0.5");
    Sox("-n -r 8000 -c 2 '" + dir + "/high.wav' synth 10 sine 900 vol 0.5");
    Sox("'" + dir + "/low.wav' '" + dir + "/high.wav' '" + dir + "/long.flac'");
    auto block = std::make_shared<CScheduleBlock>(&host, nullptr, "P");
    block->AddItem(Item("long.flac", 240000));
    block->AddItem(Item("other.flac", 240000));
    const int64_t now = mix.ServerNowMs();
    block->SetTimes(now - 600000, 0, 3600000);
    Run({block}, 4300);

    ASSERT_EQ(host.started.size(), 1u);
    EXPECT_EQ(host.started[0].fileName, "long.flac");
    // It starts at once, from its first frame, fading in from silence.
    EXPECT_GE(FirstSoundFrame(mix.pcm, 0, 0), 0);
    EXPECT_LT(FirstSoundFrame(mix.pcm, 0, 0), kRate / 100);
    EXPECT_LT(Tone(300, 0, 3000), kAmplitude * 0.01) << "not from the file's start";
    struct Case {
        int64_t from, to;
        double gain;  // the mean of the 3000 ms ramp over the window
    } cases[] = {
        {0, 400, 0.0667},
        {1300, 1700, 0.5},
        {3200, 3600, 1.0},
    };
    for (const Case& c : cases) EXPECT_NEAR(Tone(900, c.from, c.to), c.gain * kAmplitude, kAmplitude * 0.03) << c.from;
}

TEST_F(ScheduleBlocks, PlaylistBlockFadesOutAtItsEnd) {
    Sox("-n -r 44100 -c 2 -b 16 '" + dir + "/bg.wav' synth 12 sine 440 vol 0.5");
    auto block = std::make_shared<CScheduleBlock>(&host, nullptr, "P");
    block->AddItem(Item("bg.wav", 12000));
    const int64_t base = mix.ServerNowMs();
    block->SetTimes(base, 300, 4800);
    std::vector<int64_t> doneAt;
    Run({block}, 6000, &doneAt);
    // It leaves its queue at the first update less than 4000 ms before its end.
    EXPECT_GT(doneAt[0], 800);
    EXPECT_LE(doneAt[0], 800 + kBufferMs);
    struct Case {
        int64_t from, to;
        double gain;
    } cases[] = {{400, 1700, 1.0}, {3200, 3400, 0.5}, {4800, 5600, 0.0}};
    for (const Case& c : cases) EXPECT_NEAR(Tone(440, c.from, c.to), c.gain * kAmplitude, kAmplitude * 0.03) << c.from;
    // The fade ends at the block's end: the last audible frame is just before it.
    int64_t last = -1;
    for (size_t f = 0; f < mix.Frames(); ++f)
        if (std::abs(mix.pcm[2 * f]) > 50) last = static_cast<int64_t>(f);
    EXPECT_NEAR(static_cast<double>(last), static_cast<double>(mix.FrameOf(base + 4800)), kRate / 50.0);
}

TEST_F(ScheduleBlocks, BlocksWaitForTheirTimeOrAreSkippedWhenItHasPassed) {
    LogCapture capture(host.logger);
    CAudioOutput output(&host.logger);
    const int64_t now = ServerNowMs();
    struct Case {
        bool file;
        int32_t start, end;  // from now
        bool done;
        const char* log;
    } cases[] = {
        {true, 4001, 0, false, nullptr},  // too early to prepare
        {false, 4001, 9000, false, nullptr},
        {true, -1000, 0, true, "Block skipped, time: "},  // its file ended before now
        {false, -9000, 3999, true, "Playlist skipped, time: "},
        {true, 0, 0, true, nullptr},  // no items: done at once
    };
    for (const Case& c : cases) {
        auto block = c.file ? std::make_shared<CScheduleBlock>(&host, nullptr)
                            : std::make_shared<CScheduleBlock>(&host, nullptr, "P");
        if (c.start != 0 || !c.file) block->AddItem(Item("a.wav", 500));
        block->SetTimes(now, c.start, c.end);
        EXPECT_EQ(block->Update(&output, now), c.done) << c.start;
        EXPECT_FALSE(block->IsStarted()) << c.start;
        if (c.log) {
            EXPECT_TRUE(capture.Has("WARNING", c.log)) << capture.All();
        }
    }
    EXPECT_EQ(host.decodersCreated, 0);
}

// Files that cannot be played: the block moves on to the next item, opens at most
// one file per 2000 ms and asks once per file for it to be fetched again.
TEST_F(ScheduleBlocks, UnplayableFilesBackOffAndAreReloadedOnce) {
    struct Case {
        bool decodersWork;  // false: the decoder cannot even be made
        const char* what;
    } cases[] = {{true, "missing files"}, {false, "no decoder"}};
    for (const Case& c : cases) {
        FakeHost host;
        host.mediaDir = dir + "/";
        host.decodersWork = c.decodersWork;
        LogCapture capture(host.logger);
        CAudioOutput output(&host.logger);
        auto block = std::make_shared<CScheduleBlock>(&host, nullptr, "P");
        block->AddItem(Item("missing-a.mp3", 60000));
        block->AddItem(Item("missing-b.mp3", 60000));
        const int64_t start = ServerNowMs();
        block->SetTimes(start, 0, 3600000);
        // 10 s of block time in 5 ms ticks; before each tick the decoders have failed, as their
        // threads say, so no tick finds one still trying.
        auto decodersDone = [&host] {
            return std::all_of(host.made.begin(), host.made.end(), [](const std::weak_ptr<CFileDecoder>& w) {
                auto d = w.lock();
                return !d || d->IsIdle();
            });
        };
        for (int64_t now = start; now < start + 10000; now += 5) {
            ASSERT_TRUE(WaitFor(decodersDone)) << "a decoder hung";
            EXPECT_FALSE(block->Update(&output, now));
        }
        EXPECT_GE(host.decodersCreated, 3) << c.what << ": it keeps trying";
        EXPECT_LE(host.decodersCreated, 6) << c.what << ": at most one file per 2000 ms";
        // Each attempt is one FILE_PLAYBACK_FAILED: a handful, not one per tick.
        EXPECT_LE(host.playbackFailures.load(), 6) << c.what;
        if (c.decodersWork) {
            EXPECT_GE(host.playbackFailures.load(), 2) << c.what;
        }
        EXPECT_EQ(host.reloads["missing-a.mp3"], 1) << c.what;
        // A file that fails while it plays is followed by the next item; an item that cannot
        // even be started leaves the playlist to the item due, here missing-a for its minute.
        EXPECT_EQ(host.reloads["missing-b.mp3"], c.decodersWork ? 1 : 0) << c.what;
        EXPECT_TRUE(capture.Has("WARNING", "Can't play file missing-a.mp3")) << capture.All();
        block.reset();
        output.ClearChannels();
        EXPECT_EQ(CFileDecoder::LiveDecoderCount(), 0u) << "the block and the mixer were the only holders";
    }
}

// Scrambles a file with a key as the download stores it.
bool Scramble(const std::string& plain, const std::string& scrambled, const std::string& key) {
    std::string bytes = ReadWholeFile(plain);
    CFileEncryptor out;
    if (bytes.empty() || !out.OpenWrite(scrambled, key)) return false;
    return out.Write(bytes.data(), bytes.size()) == bytes.size() && out.Close();
}

size_t RssKb() {
    std::string status = ReadWholeFile("/proc/self/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : static_cast<size_t>(std::atol(status.c_str() + at + 6));
}

// Bytes the process has allocated and not freed. (Under AddressSanitizer freed blocks sit in its
// quarantine, so the resident size grows whatever the program does.)
size_t HeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// The stored file was fetched again, scrambled with a new key, while the playing block still
// holds the old one (the reload ran in the other process, or its key had not reached this
// block): the next try reads the file with the key its stored row names, and it plays.
TEST_F(ScheduleBlocks, FileFetchedAgainIsReadWithTheKeyOfItsStoredRow) {
    host.mixer = nullptr;  // this test pulls an output of its own and reaps its decoders itself
    Sox("-n -r 44100 -c 2 -b 16 '" + dir + "/tone.wav' synth 3 sine 440 vol 0.5");
    ASSERT_TRUE(Scramble(dir + "/tone.wav", dir + "/song.wav", "new-key-0123456789"));
    CStorageDB storage(&host.logger);
    ASSERT_TRUE(storage.Open(dir + "/storage.db"));
    ASSERT_TRUE(storage.SaveFile("song.wav", "h", "Song", 3000, "new-key-0123456789"));
    host.storage = &storage;
    LogCapture capture(host.logger);
    CAudioOutput output(&host.logger);
    AudioDeviceSettings settings;
    output.Configure(settings);
    auto block = std::make_shared<CScheduleBlock>(&host, nullptr, "P");
    CMediaItem item = Item("song.wav", 3000);
    item.key = "old-key-9876543210";
    block->AddItem(item);
    const int64_t start = ServerNowMs();
    block->SetTimes(start, 0, 3600000);
    EXPECT_FALSE(block->Update(&output, start));
    // The device's callback, by hand: the tone comes out, or the decoder fails.
    std::vector<uint8_t> buffer(441 * 4);
    bool sounded = false;
    ASSERT_TRUE(WaitFor([&] {
        output.Mix(buffer.data(), static_cast<int>(buffer.size()));
        for (size_t i = 0; i + 1 < buffer.size(); i += 2)
            sounded |= std::abs(static_cast<int16_t>(buffer[i] | buffer[i + 1] << 8)) > 1000;
        return sounded || host.playbackFailures.load() > 0;
    }));
    EXPECT_TRUE(sounded);
    EXPECT_EQ(host.playbackFailures.load(), 0) << capture.All();
    EXPECT_FALSE(capture.Has("ERROR", "Probe of file format failed")) << capture.All();
    EXPECT_EQ(block->Items()[0].key, "new-key-0123456789");
    block.reset();
    output.ClearChannels();
    EXPECT_EQ(CFileDecoder::LiveDecoderCount(), 0u);
}

// A file that stays bad, retried 100 times in a video window's layer: every failed decoder is
// released and deleted, so neither the decoders nor the memory grow.
TEST_F(ScheduleBlocks, FileThatStaysBadKeepsMemoryFlatOverAHundredRetries) {
    host.mixer = nullptr;  // this test pulls an output of its own and reaps its decoders itself
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=320x240:r=25 -f lavfi -i sine=440 "
                           "-t 2 -c:v libx264 -c:a aac '" +
                           dir + "/clip.mp4'")
                              .c_str()),
              0);
    // Scrambled with one key, listed with another: it never probes.
    ASSERT_TRUE(Scramble(dir + "/clip.mp4", dir + "/bad.mp4", "key-of-the-file-0000"));
    CStorageDB storage(&host.logger);
    ASSERT_TRUE(storage.Open(dir + "/storage.db"));
    ASSERT_TRUE(storage.SaveFile("bad.mp4", "h", "Bad", 2000, "key-of-the-row-1111"));
    host.storage = &storage;
    CVideoWindow window(nullptr, nullptr);
    host.window = &window;
    LogCapture capture(host.logger);
    CAudioOutput output(&host.logger);
    AudioDeviceSettings settings;
    output.Configure(settings);
    auto block = std::make_shared<CScheduleBlock>(&host, nullptr, "P");
    block->AddItem(Item("bad.mp4", 2000));
    const int64_t start = ServerNowMs();
    block->SetTimes(start, 0, 36000000);
    size_t rssBefore = 0, heapBefore = 0, mostDecoders = 0;
    int64_t now = start;
    const size_t baseline = CFileDecoder::LiveDecoderCount();
    for (int retry = 0; retry < 101; ++retry) {
        const int failures = host.playbackFailures.load();
        // Block time runs on until the next try has started and failed on its thread.
        ASSERT_TRUE(WaitFor([&] {
            now += 500;
            block->Update(&output, now);
            window.RenderTurn();
            uint8_t mix[1764];
            output.Mix(mix, sizeof(mix));
            // What the mixer and the render turn let go of is dropped here, as the service's tick does.
            output.DropEndedSources();
            window.DropEndedSources();
            return host.playbackFailures.load() > failures;
        })) << "retry "
            << retry;
        mostDecoders = std::max(mostDecoders, CFileDecoder::LiveDecoderCount() - baseline);
        if (retry == 0) {
            rssBefore = RssKb();
            heapBefore = HeapBytes();
        }
    }
    const size_t rssAfter = RssKb(), heapAfter = HeapBytes();
    std::printf("100 retries of a bad file: RSS %zu kB -> %zu kB, heap in use %zu kB -> %zu kB\n", rssBefore, rssAfter,
                heapBefore / 1024, heapAfter / 1024);
    EXPECT_TRUE(capture.Has("ERROR", "Probe of file format failed")) << capture.All();
    EXPECT_LE(mostDecoders, 3u) << "failed decoders pile up";
    // 100 decoders kept alive would hold 100 PCM rings of 264600 bytes: 26 MB.
    EXPECT_LT(heapAfter, heapBefore + 8 * 1024 * 1024);
    block.reset();
    output.ClearChannels();
    window.RenderTurn();
    window.DropEndedSources();
    EXPECT_EQ(CFileDecoder::LiveDecoderCount(), baseline);
}

// A playlist item that cannot be played holds the playlist for 2000 ms; then the playlist
// goes on with the item due at that time, so what plays keeps to the timetable.
TEST_F(ScheduleBlocks, PlaylistGoesOnWithTheItemDueAfterAnUnplayableOne) {
    FakeHost host;
    host.decodersWork = false;
    LogCapture capture(host.logger);
    CAudioOutput output(&host.logger);
    auto block = std::make_shared<CScheduleBlock>(&host, nullptr, "P");
    for (const char* name : {"a.wav", "b.wav", "c.wav"}) block->AddItem(Item(name, 1000));
    const int64_t start = ServerNowMs();
    block->SetTimes(start, 0, 3600000);
    for (int64_t now = start; now <= start + 6500; now += 5) EXPECT_FALSE(block->Update(&output, now));
    std::vector<std::string> tried;
    const std::string log = capture.All();
    const std::string mark = "Can't play file ";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
        tried.push_back(log.substr(at + mark.size(), log.find(',', at) - at - mark.size()));
    // Due at +0 s, +2 s, +4 s, +6 s: items 0, 2, 4 and 6 of the cycle.
    EXPECT_EQ(tried, (std::vector<std::string>{"a.wav", "c.wav", "b.wav", "a.wav"})) << log;
}

// The block on the service thread against the mixer on SDL's audio thread (the "disk" driver)
// and the decoder threads (run under ThreadSanitizer by the Tsan selection). The device keeps
// its own pace, so only what it played and in which order is checked.
class ScheduleBlocksTsan : public ScheduleBlocks {};

TEST_F(ScheduleBlocksTsan, PlaylistRunsWithMixerAndDecoderThreads) {
    const double hz[] = {500, 1000, 1500};
    auto block = std::make_shared<CScheduleBlock>(&host, nullptr, "P");
    for (int i = 0; i < 3; ++i) {
        Sox("-n -r 22050 -c 2 -b 16 '" + dir + "/" + std::to_string(i) + ".wav' synth 0.3 sine " +
            std::to_string(hz[i]) + " vol 0.5");
        block->AddItem(Item(std::to_string(i) + ".wav", 300));
    }
    host.mixer = nullptr;  // the device pulls the mixer here, at its own pace
    const std::string capture = dir + "/capture.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
    unsetenv("SDL_DISKAUDIODELAY");
    QuitAudio();  // SDL's own choice follows SDL_AUDIODRIVER only when it starts afresh
    ASSERT_TRUE(InitAudio(&host.logger, ""));
    std::atomic<int> ended{0};
    {
        CAudioOutput output(&host.logger);
        output.SetOverlayExclusive();
        output.SetSourceEndedHandler([&ended] { ++ended; });
        block->SetTimes(ServerNowMs() + 300, 0, 60000);
        ASSERT_TRUE(output.Start());
        // Until the mixer is done with six items: the device has written the first five whole.
        EXPECT_TRUE(WaitFor([&] {
            block->Update(&output, ServerNowMs());
            output.DropEndedSources();
            return ended.load() >= 6;
        }));
        output.Pause();
        output.ClearChannels();
    }
    const std::string raw = ReadWholeFile(capture);
    std::vector<int16_t> pcm(raw.size() / 2);
    memcpy(pcm.data(), raw.data(), pcm.size() * 2);
    // 20 ms windows (whole cycles of each tone) named by the tone that fills them; the order of
    // the items is the order of the names, a late item only leaves silence between them.
    std::vector<int> order;
    for (int64_t ms = 0; (ms + 20) * kRate / 1000 * 2 <= static_cast<int64_t>(pcm.size()); ms += 20) {
        for (int i = 0; i < 3; ++i) {
            if (ToneAmplitude(pcm, hz[i], ms, ms + 20) < kAmplitude * 0.9) continue;
            if (order.empty() || order.back() != i) order.push_back(i);
        }
    }
    ASSERT_GE(order.size(), 5u);
    EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 5), (std::vector<int>{0, 1, 2, 0, 1}));
    EXPECT_GE(host.started.size(), 6u);
}

}  // namespace
