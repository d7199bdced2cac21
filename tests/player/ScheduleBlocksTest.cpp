// Blocks played against the real mixer: the SDL "disk" driver captures what the
// device would have played, and tones of known frequency tell which item sounds when.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../support/TestProcess.h"
#include "AudioSystem.h"
#include "CAudioOutput.h"
#include "CEventLoop.h"
#include "CFileDecoder.h"
#include "CScheduleBlock.h"
#include "Clock.h"
#include "PlatformTime.h"
#include "ScheduleTestSupport.h"

namespace {

const int kRate = 44100;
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
    long AddRef() override { return 1; }
    long Release() override { return 1; }
    void AddJournalEvent(const std::string& event, const std::string&) override {
        if (event == "FILE_PLAYBACK_FAILED") ++playbackFailures;
    }
    void SetVideoContent(bool) override {}

    CLogger* GetLogger() override { return &logger; }
    CStorageDB* GetStorage() override { return nullptr; }
    CHttpSession* GetSession() override { return nullptr; }
    int32_t GetTimeZoneOffset() override { return 0; }
    std::string GetMediaDirectory() override { return mediaDir; }
    CFileDecoder* CreateDecoder() override {
        ++decodersCreated;
        if (!decodersWork) return nullptr;
        CFileDecoder* decoder = new CFileDecoder(this);
        if (waker) decoder->SetEventHandler(waker);
        return decoder;
    }
    IItemStartListener* GetItemStartListener() override { return this; }
    IFileReloader* GetFileReloader() override { return this; }
    size_t OnItemStarted(const CMediaItem& item, CFileDecoder*, int64_t localStart, int64_t serverStart,
                         uint32_t blockSequenceId) override {
        started.push_back({item.fileName, localStart, serverStart, blockSequenceId});
        return started.size();
    }
    void ReloadFile(const CMediaItem& item) override { ++reloads[item.fileName]; }

    CLogger logger;
    std::string mediaDir;
    bool decodersWork = true;
    int decodersCreated = 0;
    std::vector<Started> started;
    std::map<std::string, int> reloads;
    std::atomic<int> playbackFailures{0};
    std::function<void()> waker;
};

// Releases its block when the test body ends, also when an ASSERT leaves early: the
// block's decoders must be gone before the host they log to.
struct BlockRef {
    CScheduleBlock* block;
    ~BlockRef() { block->Release(); }
    CScheduleBlock* operator->() const { return block; }
    operator CScheduleBlock*() const { return block; }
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

// Position (ms) of the first loud sample at or after fromMs, -1 when none.
int64_t FirstSound(const std::vector<int16_t>& pcm, int64_t fromMs, int threshold = 1000) {
    for (size_t i = static_cast<size_t>(std::max<int64_t>(fromMs, 0) * kRate / 1000); 2 * i < pcm.size(); ++i)
        if (std::abs(pcm[2 * i]) > threshold) return static_cast<int64_t>(i) * 1000 / kRate;
    return -1;
}

// The capture starts when the device opens. The disk driver paces itself with
// sleeps and falls a little behind the clock, so wall-clock offsets from the open
// are scaled to capture positions by the ratio measured over the whole run.
class ScheduleBlocks : public ::testing::Test {
protected:
    void SetUp() override {
        dir = MakeTempDir("schedule-blocks");
        host.mediaDir = dir + "/";
        capturePath = dir + "/capture.raw";
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", capturePath.c_str(), 1);
        unsetenv("SDL_DISKAUDIODELAY");  // the device paces itself by its buffer length
        QuitAudio();  // SDL's own choice follows SDL_AUDIODRIVER only when it starts afresh
    }
    void TearDown() override {
        while (CFileDecoder::ReapReleasedDecoders() != 0) Sleep(1);
        std::system(("rm -rf '" + dir + "'").c_str());
    }

    // Opens the device and runs the blocks (file blocks first, as the block
    // queue does) until `forMs` after the device opened. Returns the capture.
    std::vector<int16_t> Run(const std::vector<CScheduleBlock*>& blocks, int64_t forMs,
                             std::vector<int64_t>* doneAt = nullptr) {
        std::vector<int16_t> pcm;
        std::vector<bool> done(blocks.size(), false);
        if (doneAt) doneAt->assign(blocks.size(), -1);
        {
            EXPECT_TRUE(InitAudio(&host.logger, ""));
            CAudioOutput output(&host.logger);
            output.SetOverlayExclusive();
            openMs = ServerNowMs();
            EXPECT_TRUE(output.Start());
            for (int64_t now = ServerNowMs(); now < openMs + forMs; now = ServerNowMs()) {
                for (size_t i = 0; i < blocks.size(); ++i) {
                    if (done[i]) continue;
                    done[i] = blocks[i]->Update(&output, now);
                    if (done[i] && doneAt) (*doneAt)[i] = now - openMs;
                }
                CFileDecoder::ReapReleasedDecoders();
                Sleep(2);
            }
            runMs = ServerNowMs() - openMs;
        }
        std::string raw = ReadWholeFile(capturePath);
        pcm.resize(raw.size() / 2);
        memcpy(pcm.data(), raw.data(), pcm.size() * 2);
        scale = runMs > 0 ? (pcm.size() / 2) * 1000.0 / kRate / runMs : 1.0;
        return pcm;
    }

    // As Run, but the way the service runs blocks: the first block not done is updated, then the
    // loop sleeps until that block's next due time or news from a decoder or the output.
    // `passes` counts the passes.
    std::vector<int16_t> RunOnLoop(const std::vector<CScheduleBlock*>& blocks, int64_t forMs, int* passes) {
        std::vector<int16_t> pcm;
        size_t next = 0;
        *passes = 0;
        {
            CEventLoop loop;
            host.waker = loop.GetWaker();
            EXPECT_TRUE(InitAudio(&host.logger, ""));
            CAudioOutput output(&host.logger);
            output.SetSourceEndedHandler(loop.GetWaker());
            output.SetOverlayExclusive();
            // The disk driver's pace wanders from the wall clock by tens of ms, and the mixer
            // places a start by the time of the callback that writes it: a source on a channel
            // of its own notes each callback's time and stream position.
            clock.output = &output;
            clock.marks.clear();
            clock.frames = 0;
            output.Play(2, &clock, 0, 1.0f);
            openMs = ServerNowMs();
            EXPECT_TRUE(output.Start());
            for (int64_t now = ServerNowMs(); now < openMs + forMs; now = ServerNowMs()) {
                ++*passes;
                while (next < blocks.size() && blocks[next]->Update(&output, now)) ++next;
                CFileDecoder::ReapReleasedDecoders();
                int64_t due = next < blocks.size() ? blocks[next]->MsUntilDue(ServerNowMs()) : -1;
                int64_t left = openMs + forMs - ServerNowMs();
                loop.Wait(due < 0 ? std::min<int64_t>(left, CEventLoop::kMaxWaitMs) : std::min(due, left), {});
            }
            runMs = ServerNowMs() - openMs;
            host.waker = nullptr;
            output.Pause();
            output.ClearChannels();
            callbackMonotonicOffset = static_cast<int64_t>(GetSystemMediaClock()->MonotonicMs()) - ServerNowMs();
        }
        std::string raw = ReadWholeFile(capturePath);
        pcm.resize(raw.size() / 2);
        memcpy(pcm.data(), raw.data(), pcm.size() * 2);
        scale = runMs > 0 ? (pcm.size() / 2) * 1000.0 / kRate / runMs : 1.0;
        return pcm;
    }

    // Stream position (ms) where the mixer puts a start at server time `serverMs`: inside the
    // callback whose buffer covers it, or at the head of the next one when it fell in a gap.
    int64_t StreamOfStart(int64_t serverMs) const {
        const int64_t t = serverMs + callbackMonotonicOffset;
        for (size_t k = 0; k + 1 < clock.marks.size(); ++k) {
            const int64_t c = static_cast<int64_t>(clock.marks[k].first);
            const int64_t f = clock.marks[k].second, span = clock.marks[k + 1].second - f;
            if (t < c) return f * 1000 / kRate;
            if (t < c + span * 1000 / kRate) return f * 1000 / kRate + (t - c);
        }
        return -1;
    }

    // A source that notes the time and stream position of each callback. Channels write into
    // the mix in place, so it leaves the buffer as the channels below made it.
    struct CallbackClock : IDataReader {
        long AddRef() override { return 1; }
        long Release() override { return 1; }
        bool IsFinished() override { return false; }
        void Stop() override {}
        int32_t Read(uint8_t* buffer, int32_t len) override {
            uint64_t t = output->GetCallbackTime();
            if (marks.empty() || marks.back().first != t) marks.emplace_back(t, frames);
            (void)buffer;
            frames += len / 4;
            return len;
        }
        CAudioOutput* output = nullptr;
        std::vector<std::pair<uint64_t, int64_t>> marks;
        int64_t frames = 0;
    };
    CallbackClock clock;

    // Capture position (ms) of a wall-clock offset from the device open.
    int64_t Cap(int64_t wallMs) const { return static_cast<int64_t>(wallMs * scale); }
    double Tone(const std::vector<int16_t>& pcm, double hz, int64_t fromWallMs, int64_t toWallMs) const {
        return ToneAmplitude(pcm, hz, Cap(fromWallMs), Cap(toWallMs));
    }

    std::string dir;
    std::string capturePath;
    FakeHost host;
    int64_t openMs = 0;
    int64_t runMs = 0;
    double scale = 1.0;
    int64_t callbackMonotonicOffset = 0;  // mixer clock minus server clock
};

TEST_F(ScheduleBlocks, PlaylistBlockCyclesThroughItsItems) {
    const double hz[] = {440, 660, 880};
    BlockRef block{new CScheduleBlock(&host, nullptr, "P")};
    for (int i = 0; i < 3; ++i) {
        Sox("-n -r 44100 -c 2 -b 16 '" + dir + "/" + std::to_string(i) + ".wav' synth 1 sine " +
            std::to_string(hz[i]) + " vol 0.5");
        block->AddItem(Item(std::to_string(i) + ".wav", 1000));
    }
    const int64_t startIn = 600;
    block->SetTimes(ServerNowMs() + startIn, 0, 60000);
    const int64_t planned = block->GetStartTime();
    std::vector<int16_t> pcm = Run({block}, startIn + 5600);
    const int64_t start = planned - openMs;  // where the block should begin in the capture

    // Within one device buffer of the planned start, nothing before it.
    EXPECT_NEAR(FirstSound(pcm, 0), Cap(start), 110);
    for (int k = 0; k < 5; ++k) {
        const int64_t from = start + k * 1000 + 200, to = start + k * 1000 + 800;
        for (int i = 0; i < 3; ++i) {
            const double a = Tone(pcm, hz[i], from, to);
            if (i == k % 3)
                EXPECT_NEAR(a, kAmplitude, kAmplitude * 0.1) << "item " << i << " in second " << k;
            else
                EXPECT_LT(a, kAmplitude * 0.05) << "item " << i << " in second " << k;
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
    const int64_t base = ServerNowMs();
    BlockRef background{new CScheduleBlock(&host, nullptr, "P")};
    background->AddItem(Item("bg.wav", 12000));
    background->SetTimes(base, 300, 60000);
    BlockRef jingles{new CScheduleBlock(&host, nullptr)};
    jingles->AddItem(Item("x.wav", 500));
    jingles->AddItem(Item("y.wav", 500));
    jingles->SetTimes(base, 4300, 0);
    std::vector<int64_t> doneAt;
    std::vector<int16_t> pcm = Run({jingles, background}, 9000, &doneAt);
    const int64_t t = base - openMs;  // block offsets are from `base`

    EXPECT_GE(doneAt[0], 0) << "the file block is done after its last file";
    EXPECT_LT(doneAt[0], 6000);
    EXPECT_EQ(doneAt[1], -1) << "the background plays on";

    struct Case {
        int64_t from, to;
        double hz;
        double gain;  // expected share of the full tone
        const char* what;
    } cases[] = {
        {500, 1200, 440, 1.0, "background before the fade"},
        {2700, 2900, 440, 0.5, "background half way through its 3000 ms fade-out"},
        {4350, 4750, 1500, 1.0, "x on the overlay"},
        {4350, 4750, 440, 0.0, "background silent under x"},
        {4850, 5250, 2000, 1.0, "y after x"},
        {4850, 5250, 440, 0.0, "background silent under y"},
        {6700, 6900, 440, 0.5, "background half way back in"},
        {8400, 8600, 440, 1.0, "background back in full"},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(Tone(pcm, c.hz, t + c.from, t + c.to), c.gain * kAmplitude, kAmplitude * 0.12)
            << c.what;
    ASSERT_EQ(host.started.size(), 3u);
    EXPECT_EQ(host.started[1].fileName, "x.wav");
    EXPECT_EQ(host.started[2].fileName, "y.wav");
    EXPECT_EQ(host.started[2].sequenceId, jingles->GetSequenceId());
}

// A day of file blocks, one every 1100 ms, run by a loop that sleeps until the next block is due:
// every block still sounds at its time, and the loop wakes only for due work and for news.
TEST_F(ScheduleBlocks, BlockStartsStayOnTimeWhenTheLoopSleepsUntilDue) {
    Sox("-n -r 44100 -c 2 -b 16 '" + dir + "/x.wav' synth 0.3 sine 1500 vol 0.5");
    const int kBlocks = 24;
    const int64_t kFirstMs = 1500, kSpacingMs = 1100;
    const int64_t base = ServerNowMs();
    std::vector<CScheduleBlock*> blocks;
    for (int i = 0; i < kBlocks; ++i) {
        auto* block = new CScheduleBlock(&host, nullptr);
        block->AddItem(Item("x.wav", 300));
        block->SetTimes(base, static_cast<int32_t>(kFirstMs + i * kSpacingMs), 0);
        blocks.push_back(block);
    }
    const int64_t runFor = kFirstMs + kBlocks * kSpacingMs + 500;
    int passes = 0;
    std::vector<int16_t> pcm = RunOnLoop(blocks, runFor, &passes);
    
    // The device writes silence before the first callback (it opens paused), so the capture is
    // ahead of the stream by a constant: the first onset ties the two together.
    std::vector<int64_t> errors;
    int64_t lead = 0;
    for (int i = 0; i < kBlocks; ++i) {
        const int64_t stream = StreamOfStart(base + kFirstMs + i * kSpacingMs);
        ASSERT_GE(stream, 0) << "block " << i;
        const int64_t onset = FirstSound(pcm, stream + lead - 300);
        ASSERT_GE(onset, 0) << "block " << i << " never sounded";
        if (i == 0) lead = onset - stream;
        errors.push_back(std::abs(onset - stream - lead));
    }
    std::sort(errors.begin(), errors.end());
    // With 24 starts the 99th percentile is the worst one.
    const int64_t p99 = errors[static_cast<size_t>(std::ceil(0.99 * errors.size())) - 1];
    std::printf("block start error: median %lld ms, p99 %lld ms over %d starts; %d passes in %lld ms\n",
                static_cast<long long>(errors[errors.size() / 2]), static_cast<long long>(p99), kBlocks, passes,
                static_cast<long long>(runMs));
    EXPECT_LE(p99, 10);
    // Each block needs a handful of passes (pre-roll, its start, the decoder's news, its end);
    // a polling loop would make thousands.
    EXPECT_LT(passes, kBlocks * 12);
    for (CScheduleBlock* block : blocks) block->Release();
}

TEST_F(ScheduleBlocks, LatePlaylistStartsInsideTheDueFileWithAFadeIn) {
    // The first file changes from 300 Hz to 900 Hz at 119 s; 10 minutes into the
    // block (two 4-minute items) it is due at 120 s.
    Sox("-n -r 8000 -c 2 '" + dir + "/low.wav' synth 119 sine 300 vol 0.5");
    Sox("-n -r 8000 -c 2 '" + dir + "/high.wav' synth 10 sine 900 vol 0.5");
    Sox("'" + dir + "/low.wav' '" + dir + "/high.wav' '" + dir + "/long.flac'");
    BlockRef block{new CScheduleBlock(&host, nullptr, "P")};
    block->AddItem(Item("long.flac", 240000));
    block->AddItem(Item("other.flac", 240000));
    const int64_t now = ServerNowMs();
    block->SetTimes(now - 600000, 0, 3600000);
    std::vector<int16_t> pcm = Run({block}, 4300);

    ASSERT_EQ(host.started.size(), 1u);
    EXPECT_EQ(host.started[0].fileName, "long.flac");
    const int64_t began = FirstSound(pcm, 0, 20);
    ASSERT_GE(began, 0);
    EXPECT_LT(began, 150) << "starts at once";
    EXPECT_LT(ToneAmplitude(pcm, 300, began, began + 3000), kAmplitude * 0.05) << "not from the file's start";
    struct Case {
        int64_t from, to;
        double gain;
    } cases[] = {
        {0, 400, 0.07},     // about 200 ms into the 3000 ms fade-in
        {1300, 1700, 0.5},
        {3200, 3600, 1.0},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(ToneAmplitude(pcm, 900, began + c.from, began + c.to), c.gain * kAmplitude, kAmplitude * 0.1)
            << c.from;
}

TEST_F(ScheduleBlocks, PlaylistBlockFadesOutAtItsEnd) {
    Sox("-n -r 44100 -c 2 -b 16 '" + dir + "/bg.wav' synth 12 sine 440 vol 0.5");
    auto* block = new CScheduleBlock(&host, nullptr, "P");
    block->AddItem(Item("bg.wav", 12000));
    const int64_t base = ServerNowMs();
    block->SetTimes(base, 300, 4800);
    std::vector<int64_t> doneAt;
    std::vector<int16_t> pcm = Run({block}, 6000, &doneAt);
    const int64_t t = base - openMs;
    EXPECT_NEAR(doneAt[0], t + 800, 100) << "it leaves its queue 4000 ms before its end";
    struct Case {
        int64_t from, to;
        double gain;
    } cases[] = {{400, 1700, 1.0}, {3200, 3400, 0.5}, {4900, 5600, 0.0}};
    for (const Case& c : cases)
        EXPECT_NEAR(Tone(pcm, 440, t + c.from, t + c.to), c.gain * kAmplitude, kAmplitude * 0.12) << c.from;
    block->Release();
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
        {true, 4001, 0, false, nullptr},      // too early to prepare
        {false, 4001, 9000, false, nullptr},
        {true, -1000, 0, true, "Block skipped, time: "},  // its file ended before now
        {false, -9000, 3999, true, "Playlist skipped, time: "},
        {true, 0, 0, true, nullptr},          // no items: done at once
    };
    for (const Case& c : cases) {
        CScheduleBlock* block = c.file ? new CScheduleBlock(&host, nullptr) : new CScheduleBlock(&host, nullptr, "P");
        if (c.start != 0 || !c.file) block->AddItem(Item("a.wav", 500));
        block->SetTimes(now, c.start, c.end);
        EXPECT_EQ(block->Update(&output, now), c.done) << c.start;
        EXPECT_FALSE(block->IsStarted()) << c.start;
        if (c.log) {
            EXPECT_TRUE(capture.Has("WARNING", c.log)) << capture.All();
        }
        block->Release();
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
        auto* block = new CScheduleBlock(&host, nullptr, "P");
        block->AddItem(Item("missing-a.mp3", 60000));
        block->AddItem(Item("missing-b.mp3", 60000));
        const int64_t start = ServerNowMs();
        block->SetTimes(start, 0, 3600000);
        // 10 s of block time in 5 ms ticks; the decoder threads get real time to fail.
        for (int64_t now = start; now < start + 10000; now += 5) {
            EXPECT_FALSE(block->Update(&output, now));
            if (c.decodersWork) Sleep(1);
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
        block->Release();
        output.ClearChannels();
        // Decoders keep their owner until they are deleted.
        while (CFileDecoder::ReapReleasedDecoders() != 0) Sleep(1);
    }
}

// A playlist item that cannot be played holds the playlist for 2000 ms; then the playlist
// goes on with the item due at that time, so what plays keeps to the timetable.
TEST_F(ScheduleBlocks, PlaylistGoesOnWithTheItemDueAfterAnUnplayableOne) {
    FakeHost host;
    host.decodersWork = false;
    LogCapture capture(host.logger);
    CAudioOutput output(&host.logger);
    BlockRef block{new CScheduleBlock(&host, nullptr, "P")};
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

// The block on the service thread against the mixer's audio thread and the
// decoder threads (run under ThreadSanitizer by the Tsan selection).
class ScheduleBlocksTsan : public ScheduleBlocks {};

TEST_F(ScheduleBlocksTsan, PlaylistRunsWithMixerAndDecoderThreads) {
    BlockRef block{new CScheduleBlock(&host, nullptr, "P")};
    for (int i = 0; i < 3; ++i) {
        Sox("-n -r 22050 -c 2 -b 16 '" + dir + "/" + std::to_string(i) + ".wav' synth 0.3 sine " +
            std::to_string(500 + 500 * i) + " vol 0.5");
        block->AddItem(Item(std::to_string(i) + ".wav", 300));
    }
    block->SetTimes(ServerNowMs() + 300, 0, 60000);
    std::vector<int16_t> pcm = Run({block}, 2300);
    EXPECT_GE(host.started.size(), 5u);
    const int64_t began = FirstSound(pcm, 0);
    ASSERT_GE(began, 0);
    EXPECT_NEAR(ToneAmplitude(pcm, 1000, began + 350, began + 550), kAmplitude, kAmplitude * 0.15);
}

}  // namespace
