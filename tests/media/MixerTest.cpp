// The mixer driven directly, sample-exact, with a fake clock: 44100 Hz stereo,
// buffers of 4410 frames (100 ms) and the clock moved 100 ms per buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "MediaTestSupport.h"
#include "sound/CAudioOutput.h"

namespace {
// Sample rate of the rig; frame counts in the cases convert to time with it, so 22050 frames are
// 500 ms.
const int kRate = 44100;
// One mix call fills 4410 frames, the 100 ms the rig's clock moves per buffer, so buffer b covers
// frames b*4410 up to (b+1)*4410.
const int kBufferFrames = 4410;

// Everything the rig has mixed, kept as one interleaved run so that a frame can be checked by its
// position since the first buffer.
struct Mixed {
    std::vector<int16_t> samples;  // interleaved
    int channels = 2;
    int16_t At(size_t frame, int ch) const { return samples[frame * channels + ch]; }
    // Turns the left and right samples of an output frame back into the source frame index that a
    // ramp reader wrote; the cases read an index of 0 past a ramp's end as silence.
    int64_t Index(size_t frame) const { return CTestReader::FrameIndex(At(frame, 0), At(frame, 1)); }
    // Integer division by the channel count, so a 6-channel mix of 2 buffers gives 8820 frames.
    size_t Frames() const { return samples.size() / channels; }
};

// A mixer driven by hand: the output reads the fake clock, and each Run appends its buffers to
// mixed, so time and frame positions stay in step for the whole case.
struct MixerRig {
    CFakeClock clock;
    CAudioOutput out{nullptr, &clock};
    Mixed mixed;

    // The channel count is read back after Configure because the mode decides it, e.g. 6 for the
    // 5.1 modes and 2 for the mono ones in the mode table.
    explicit MixerRig(int mode = CM_STEREO) {
        AudioDeviceSettings s;
        s.channelsMode = mode;
        s.sampleRate = kRate;
        s.samplesPerBuffer = kBufferFrames;
        out.Configure(s);
        mixed.channels = out.GetChannels();
    }
    // Mixes `buffers` buffers; `before` runs ahead of each one with its number.
    void Run(int buffers, const std::function<void(int)>& before = nullptr) {
        // One buffer with an int16 sample for every output channel of every frame, reused for each
        // mix.
        std::vector<int16_t> buf(static_cast<size_t>(kBufferFrames) * mixed.channels);
        for (int b = 0; b < buffers; ++b) {
            if (before) before(b);
            // Mix takes its length in bytes, 2 per int16 sample, so a stereo buffer is 4410*2*2 =
            // 17640 bytes.
            out.Mix(reinterpret_cast<uint8_t*>(buf.data()), static_cast<int>(buf.size() * 2));
            mixed.samples.insert(mixed.samples.end(), buf.begin(), buf.end());
            // The clock moves only after the buffer is mixed, so within one Run the callback and
            // the mix of buffer b both see the starting time plus 100*b ms.
            clock.ms += 100;
        }
    }
};

// One row of the channel-mode table: the mode to configure, the channel count it must give and the
// frame expected in each channel.
struct ModeCase {
    int mode;
    int channels;
    std::vector<int16_t> frame;  // the expected output frame for an input of (1000, 3000)
};

// A named case run on a fresh rig; the name becomes the test's name through the instantiation
// below.
struct MixerCase {
    const char* name;
    std::function<void(MixerRig&)> run;
};

// Checks that frames from up to to hold consecutive source frames starting at firstIndex, so a
// gap, a repeat or a late start all show.
void ExpectRamp(const Mixed& m, size_t from, size_t to, int64_t firstIndex, const char* what) {
    for (size_t f = from; f < to; ++f) {
        if (m.Index(f) != firstIndex + static_cast<int64_t>(f - from)) {
            ADD_FAILURE() << what << ": frame " << f << " holds source frame " << m.Index(f) << ", expected "
                          << firstIndex + static_cast<int64_t>(f - from);
            // Only the first wrong frame is reported, since after one slip every later frame would
            // be off as well.
            return;
        }
    }
}

// Silenced output still pulls every source at normal speed.
void ExpectSilentButConsumed(MixerRig& r, const std::function<void()>& silence) {
    // The test keeps its reference so that produced can be read after the run; it is released at
    // the end.
    CTestReader* c = CTestReader::Ramp(-1);
    r.out.Queue(0, c, 1.0f);
    silence();
    r.Run(5);
    for (int16_t s : r.mixed.samples) ASSERT_EQ(s, 0);
    // Five buffers of 4410 frames, 22050 frames in all.
    EXPECT_EQ(c->produced.load(), 5 * kBufferFrames);
    c->Release();
}

const MixerCase kCases[] = {
    {"QueuedItemsPlayBackToBack",
     [](MixerRig& r) {
         // Two 10000-frame ramps on one channel; six buffers give 26460 frames, enough for both
         // and some silence.
         CTestReader* a = CTestReader::Ramp(10000);
         CTestReader* b = CTestReader::Ramp(10000);
         r.out.Queue(0, a, 1.0f);
         r.out.Queue(0, b, 1.0f);
         // The output holds its own references, so the test's can go right after queueing.
         a->Release();
         b->Release();
         r.Run(6);
         ExpectRamp(r.mixed, 0, 10000, 0, "first item");
         // The second item starts at its own frame 0 exactly at frame 10000, with no gap or
         // overlap.
         ExpectRamp(r.mixed, 10000, 20000, 0, "second item");
         EXPECT_EQ(r.mixed.Index(20000), 0) << "silence after both";
         EXPECT_TRUE(r.out.IsChannelEmpty(0));
     }},
    {"DelayedPlayStartsAtExactFrame",
     [](MixerRig& r) {
         CTestReader* a = CTestReader::Ramp(-1);
         // 500 ms is 22050 frames at 44100 Hz, the first frame of the sixth buffer.
         r.out.Play(0, a, 500, 1.0f);
         a->Release();
         r.Run(8);
         for (size_t f = 0; f < 22050; ++f) ASSERT_EQ(r.mixed.Index(f), 0) << "frame " << f << " before the start";
         ExpectRamp(r.mixed, 22050, r.mixed.Frames(), 0, "delayed item");
     }},
    {"TimedItemCutsThePlayingItemAtItsStart",
     [](MixerRig& r) {
         // The test keeps its reference to a until the end so that its stop flag and reference
         // count can be read.
         CTestReader* a = CTestReader::Ramp(-1);
         r.out.Queue(0, a, 1.0f);
         CTestReader* b = CTestReader::Ramp(-1);
         // 250 ms is frame 11025, so the playing item is cut half way through the third buffer.
         r.out.Play(0, b, 250, 1.0f);
         b->Release();
         r.Run(6);
         ExpectRamp(r.mixed, 0, 11025, 0, "playing item");
         ExpectRamp(r.mixed, 11025, r.mixed.Frames(), 0, "timed item");
         EXPECT_TRUE(a->stopped.load());
         EXPECT_EQ(a->refs.load(), 2) << "the audio thread gives nothing up";
         // The cut item's reference is given up here, on the calling thread, not inside Mix.
         r.out.DropEndedSources();
         EXPECT_EQ(a->refs.load(), 1) << "the cut item was released by the main loop";
         a->Release();
     }},
    {"EarlierPlayDropsLaterItems",
     [](MixerRig& r) {
         CTestReader* late = CTestReader::Ramp(-1);
         CTestReader* early = CTestReader::Ramp(-1);
         r.out.Play(0, late, 1000, 1.0f);
         // Playing at 500 ms removes the item timed for 1000 ms at once, before any mixing, which
         // is why its count is back to 1.
         r.out.Play(0, early, 500, 1.0f);
         early->Release();
         EXPECT_EQ(late->refs.load(), 1) << "the later item was released";
         r.Run(15);
         EXPECT_EQ(late->produced.load(), 0);
         // The early item starts at frame 22050 and runs to the end of the 15 buffers.
         ExpectRamp(r.mixed, 22050, r.mixed.Frames(), 0, "earlier item");
         late->Release();
     }},
    {"ExclusiveChannelReplaysOverwrittenPartInOrder",
     [](MixerRig& r) {
         // With an exclusive overlay, sound on channel 1 holds the background back instead of
         // mixing over it.
         r.out.SetOverlayExclusive();
         CTestReader* music = CTestReader::Ramp(-1);
         r.out.Queue(0, music, 1.0f);
         music->Release();
         // The first background volume applies at once, as BackgroundVolumeSlides shows, so no
         // slide alters the ramp.
         r.out.SetBackgroundVolume(1.0f);
         CTestReader* jingle = CTestReader::Constant(3 * kBufferFrames, 7777, 7777);
         r.Run(10, [&](int b) {
             // Played just before buffer 2 with no delay, the three-buffer jingle fills frames
             // 8820 up to 22050.
             if (b == 2) {
                 r.out.Play(1, jingle, 0, 1.0f);
                 jingle->Release();
             }
         });
         ExpectRamp(r.mixed, 0, 8820, 0, "music before the jingle");
         for (size_t f = 8820; f < 22050; ++f) ASSERT_EQ(r.mixed.At(f, 0), 7777) << "jingle at frame " << f;
         // The music resumes with what it had produced for the overwritten buffer, then fresh frames.
         ExpectRamp(r.mixed, 22050, r.mixed.Frames(), 8820, "music after the jingle");
     }},
    {"ReplayedPartGetsTheChannelGainOnce",
     [](MixerRig& r) {
         r.out.SetOverlayExclusive();
         CTestReader* music = CTestReader::Constant(-1, 10000, 10000);
         r.out.Queue(0, music, 1.0f);
         music->Release();
         r.out.SetBackgroundVolume(0.5f);
         CTestReader* jingle = CTestReader::Constant(kBufferFrames, 7777, 7777);
         r.Run(4, [&](int b) {
             if (b == 1) {
                 r.out.Play(1, jingle, 0, 1.0f);
                 jingle->Release();
             }
         });
         // Music at 10000 with channel gain 0.5 gives 5000 in every music buffer; the gain applied
         // twice to held-back frames would give 2500.
         EXPECT_EQ(r.mixed.At(100, 0), 5000);
         EXPECT_EQ(r.mixed.At(kBufferFrames + 100, 0), 7777);
         EXPECT_EQ(r.mixed.At(2 * kBufferFrames + 100, 0), 5000) << "replayed frames";
         EXPECT_EQ(r.mixed.At(3 * kBufferFrames + 100, 0), 5000) << "fresh frames";
     }},
    {"ReplayedPartGetsTheItemVolumeOnce",
     [](MixerRig& r) {
         r.out.SetOverlayExclusive();
         CTestReader* music = CTestReader::Constant(-1, 10000, 10000);
         // Item volume 0.5 and channel gain 1 this time, so only the item volume could be applied
         // twice.
         r.out.Queue(0, music, 0.5f);
         music->Release();
         r.out.SetBackgroundVolume(1.0f);
         CTestReader* jingle = CTestReader::Constant(kBufferFrames, 7777, 7777);
         r.Run(4, [&](int b) {
             if (b == 1) {
                 r.out.Play(1, jingle, 0, 1.0f);
                 jingle->Release();
             }
         });
         // Mean power in dB over a span of left samples; halving a level lowers it by 20*log10(2),
         // about 6.02 dB, so a 0.2 dB tolerance tells one application of 0.5 from two.
         auto level = [&](size_t from, size_t frames) {
             double sum = 0;
             for (size_t f = from; f < from + frames; ++f)
                 sum += static_cast<double>(r.mixed.At(f, 0)) * r.mixed.At(f, 0);
             return 10.0 * std::log10(sum / static_cast<double>(frames));
         };
         ASSERT_EQ(r.mixed.At(kBufferFrames + 100, 0), 7777) << "the jingle sounds";
         // The 100 ms replayed right after the jingle sound as the music did before it.
         EXPECT_NEAR(level(2 * kBufferFrames, kBufferFrames), level(0, kBufferFrames), 0.2);
         EXPECT_NEAR(level(3 * kBufferFrames, kBufferFrames), level(0, kBufferFrames), 0.2) << "fresh frames";
     }},
    {"FadeOutEndsAtZeroAndStays",
     [](MixerRig& r) {
         // Left at 10000 and right at -10000, so the fade must scale both signs alike.
         CTestReader* c = CTestReader::Constant(-1, 10000, -10000);
         r.out.Queue(0, c, 1.0f);
         c->Release();
         // A 3000 ms fade spans 132300 frames; 50 buffers, 5 s, show it reaching zero and staying
         // there.
         r.out.FadeOutBackground(3000, 0);
         r.Run(50);
         // Half way through, at 1.5 s or frame 66150, a linear fade is at half gain.
         EXPECT_NEAR(r.mixed.At(kRate * 3 / 2, 0), 5000, 2);
         EXPECT_NEAR(r.mixed.At(kRate * 3 / 2, 1), -5000, 2);
         for (size_t f = 3 * kRate; f < r.mixed.Frames(); ++f)
             ASSERT_EQ(r.mixed.At(f, 0), 0) << "frame " << f << " after the fade-out";
     }},
    {"FadeInDuringFadeOutSharesTheSpan",
     [](MixerRig& r) {
         CTestReader* c = CTestReader::Constant(-1, 10000, 10000);
         r.out.Queue(0, c, 1.0f);
         c->Release();
         r.out.FadeOutBackground(3000, 0);
         // The whole 3000 ms remain because the clock has not moved since the fade began.
         EXPECT_EQ(r.out.FadeOutRemainingMs(0), 3000);
         r.out.FadeInBackground(2000, 1000);
         // Out over 1.8 s, then in over 1.2 s, meeting at silence.
         EXPECT_EQ(r.out.FadeOutRemainingMs(0), 1800);
         r.Run(40);
         // 0.9 s is half the fade-out, 1.8 s is silence, 2.4 s is half the 1.2 s fade-in, and from
         // 3 s the level is full up to frame 176399, the last of the 40 buffers.
         EXPECT_NEAR(r.mixed.At(kRate * 9 / 10, 0), 5000, 2);
         EXPECT_NEAR(r.mixed.At(kRate * 18 / 10, 0), 0, 2);
         EXPECT_NEAR(r.mixed.At(kRate * 24 / 10, 0), 5000, 2);
         EXPECT_EQ(r.mixed.At(kRate * 3, 0), 10000);
         EXPECT_EQ(r.mixed.At(kRate * 4 - 1, 0), 10000);
         EXPECT_EQ(r.out.FadeOutRemainingMs(0), 0);
     }},
    {"BackgroundVolumeSlides",
     [](MixerRig& r) {
         CTestReader* c = CTestReader::Constant(-1, 10000, 10000);
         r.out.Queue(0, c, 1.0f);
         c->Release();
         r.out.SetBackgroundVolume(0.5f);
         r.Run(1);
         EXPECT_EQ(r.mixed.At(0, 0), 5000) << "the first volume applies at once";
         // The expected levels fit a slide of 120 s from 0.5 to 1.0: after 60 s, 5000 + 5000 *
         // 60/120 = 7500.
         r.out.SetBackgroundVolume(1.0f);
         // The set happened at clock 100, so the next mix runs at 60100, exactly 60 s later.
         r.clock.ms += 60000;
         r.Run(1);
         EXPECT_EQ(r.mixed.At(kBufferFrames, 0), 7500) << "halfway after 60 s";
         // Run left the clock at 60200, so the next mix runs at 120100, 120 s after the set.
         r.clock.ms += 60000 - 100;
         r.Run(1);
         EXPECT_EQ(r.mixed.At(2 * kBufferFrames, 0), 10000) << "target after 120 s";
     }},
    {"BackgroundSlideTakenUpPartWay",
     [](MixerRig& r) {
         CTestReader* c = CTestReader::Constant(-1, 10000, 10000);
         r.out.Queue(0, c, 1.0f);
         c->Release();
         r.out.SetBackgroundVolume(0.5f);
         // A slide from 1.0 to 0.3 that began 60 s ago: halfway, and on from there.
         r.out.SetBackgroundSlide(1.0f, 0.3f, 60000);
         r.Run(1);
         EXPECT_NEAR(r.mixed.At(0, 0), 6500, 1) << "where the slide has got to";
         r.clock.ms += 30000 - 100;  // each buffer moves the clock by 100 ms
         r.Run(1);
         // The clock is now at 30000, 90 s into the slide: 1.0 - 0.7 * 0.75 = 0.475, so 4750.
         EXPECT_NEAR(r.mixed.At(kBufferFrames, 0), 4750, 1) << "sliding on";
         r.clock.ms += 30000 - 100;
         // The clock is at 60000, 120 s in, where the slide reaches 0.3.
         r.Run(1);
         EXPECT_EQ(r.mixed.At(2 * kBufferFrames, 0), 3000) << "settled once the slide's time is past";
         // 200 s is past the slide's 120 s, so it settles at its target, 0.6 or 6000.
         r.out.SetBackgroundSlide(0.2f, 0.6f, 200000);
         r.Run(1);
         EXPECT_EQ(r.mixed.At(3 * kBufferFrames, 0), 6000) << "a slide long over is settled";
     }},
    {"BackgroundVolumeSetWithoutSlideAppliesAtOnce",
     [](MixerRig& r) {
         CTestReader* c = CTestReader::Constant(-1, 10000, 10000);
         r.out.Queue(0, c, 1.0f);
         c->Release();
         // The first set applies at once; the second starts a slide toward 0.25.
         r.out.SetBackgroundVolume(1.0f);
         r.out.SetBackgroundVolume(0.25f);  // sliding from here on
         r.clock.ms += 60000;
         // Passing false sets 0.5 outright and replaces the slide, 60 s into it.
         r.out.SetBackgroundVolume(0.5f, false);
         r.Run(1);
         EXPECT_EQ(r.mixed.At(0, 0), 5000) << "no slide from where the earlier one had got to";
         r.clock.ms += 60000;
         r.Run(1);
         EXPECT_EQ(r.mixed.At(kBufferFrames, 0), 5000) << "and none afterwards";
     }},
    {"MuteStillConsumes", [](MixerRig& r) { ExpectSilentButConsumed(r, [&] { r.out.SetMute(true); }); }},
    {"MasterVolumeZeroStillConsumes",
     [](MixerRig& r) { ExpectSilentButConsumed(r, [&] { r.out.SetMasterVolume(0.0f); }); }},
    {"NonExclusiveChannelOverwritesWithoutPausing",
     [](MixerRig& r) {
         CTestReader* music = CTestReader::Ramp(-1);
         r.out.Queue(0, music, 1.0f);
         music->Release();
         CTestReader* test = CTestReader::Constant(kBufferFrames, 7777, 7777);
         // No overlay is made exclusive here; the 100 ms delay puts the tone over the second
         // buffer, frames 4410 up to 8820.
         r.out.Play(2, test, 100, 1.0f);
         test->Release();
         r.Run(4);
         ExpectRamp(r.mixed, 0, 4410, 0, "music before");
         for (size_t f = 4410; f < 8820; ++f) ASSERT_EQ(r.mixed.At(f, 0), 7777) << "frame " << f;
         // The music went on unheard underneath.
         ExpectRamp(r.mixed, 8820, r.mixed.Frames(), 8820, "music after");
     }},
    {"ItemVolumeAndMasterVolumeMultiply",
     [](MixerRig& r) {
         CTestReader* c = CTestReader::Constant(-1, 10000, -8000);
         // 10000 * 0.5 * 0.5 = 2500 on the left and -8000 * 0.25 = -2000 on the right.
         r.out.Queue(0, c, 0.5f);
         c->Release();
         r.out.SetMasterVolume(0.5f);
         r.Run(1);
         EXPECT_EQ(r.mixed.At(100, 0), 2500);
         EXPECT_EQ(r.mixed.At(100, 1), -2000);
     }},
    {"StarvingSourceLeavesSilenceAndResumes",
     [](MixerRig& r) {
         CTestReader* c = CTestReader::Ramp(-1);
         r.out.Queue(0, c, 1.0f);
         r.Run(1);
         // The flag is set between calls, so the second buffer is mixed while the source gives
         // nothing.
         c->starving = true;
         r.Run(1);
         c->starving = false;
         r.Run(1);
         c->Release();
         ExpectRamp(r.mixed, 0, 4410, 0, "before");
         // That buffer is silence, and the third takes the ramp up at 4410 where it stopped, with
         // no frames skipped.
         for (size_t f = 4410; f < 8820; ++f) ASSERT_EQ(r.mixed.Index(f), 0);
         ExpectRamp(r.mixed, 8820, 13230, 4410, "after");
     }},
};

// gtest prints parameters through these overloads, so failures name the case or the mode instead
// of showing raw bytes.
void PrintTo(const MixerCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const ModeCase& c, std::ostream* os) { *os << "mode " << c.mode; }

class MixerTable : public ::testing::TestWithParam<MixerCase> {};

// Each case builds its own rig, so no queued item or volume carries over from another.
TEST_P(MixerTable, Case) {
    MixerRig rig;
    GetParam().run(rig);
}

// Each test is named after its case, e.g. Mixer/MixerTable.Case/FadeOutEndsAtZeroAndStays.
INSTANTIATE_TEST_SUITE_P(Mixer, MixerTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MixerCase>& info) { return std::string(info.param.name); });

class MixerModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(MixerModes, PlacesStereoFrames) {
    MixerRig rig(GetParam().mode);
    ASSERT_EQ(rig.out.GetChannels(), GetParam().channels);
    // Left and right differ, so a swap or a mixdown shows in the output.
    CTestReader* c = CTestReader::Constant(-1, 1000, 3000);
    rig.out.Queue(0, c, 1.0f);
    c->Release();
    rig.Run(2);
    // The first frame, one inside the first buffer and 8819, the last of the second buffer.
    for (size_t f : {size_t(0), size_t(777), size_t(2 * kBufferFrames - 1)})
        for (int ch = 0; ch < GetParam().channels; ++ch)
            EXPECT_EQ(rig.mixed.At(f, ch), GetParam().frame[ch]) << "frame " << f << " channel " << ch;
}

INSTANTIATE_TEST_SUITE_P(Mixer, MixerModes,
                         ::testing::Values(ModeCase{CM_STEREO, 2, {1000, 3000}}, ModeCase{CM_MONO_LEFT, 2, {2000, 0}},
                                           ModeCase{CM_MONO_RIGHT, 2, {0, 2000}},
                                           ModeCase{CM_STEREO_FRONT_5_1, 6, {1000, 3000, 0, 0, 0, 0}},
                                           ModeCase{CM_STEREO_BACK_5_1, 6, {0, 0, 0, 0, 1000, 3000}},
                                           ModeCase{CM_STEREO_CENTER_SW_5_1, 6, {0, 0, 1000, 3000, 0, 0}}));

TEST(Mixer, FadeInAfterOverlayStartsWhenTheOverlayEnds) {
    MixerRig r;
    r.out.SetOverlayExclusive();
    CTestReader* music = CTestReader::Constant(-1, 10000, 10000);
    r.out.Queue(0, music, 1.0f);
    music->Release();
    CTestReader* jingle = CTestReader::Constant(2 * kBufferFrames, 5000, 5000);
    // With no delay the jingle takes the first two buffers, frames 0 up to 8820.
    r.out.Play(1, jingle, 0, 1.0f);
    jingle->Release();
    // Asked for before any mixing; the fade-in waits for the overlay to end instead of starting
    // now.
    r.out.FadeInAfterOverlay();
    r.Run(40);
    for (size_t f = 0; f < 2 * kBufferFrames; ++f) ASSERT_EQ(r.mixed.At(f, 0), 5000) << "jingle at " << f;
    // The music comes back from silence over 3000 ms.
    size_t back = 2 * kBufferFrames;
    // Just after the jingle the music is near silence, 1.5 s later it is at half of 10000, and 10
    // frames past 3 s it is at full.
    EXPECT_LT(r.mixed.At(back + 10, 0), 100);
    EXPECT_NEAR(r.mixed.At(back + kRate * 3 / 2, 0), 5000, 3);
    EXPECT_EQ(r.mixed.At(back + kRate * 3 + 10, 0), 10000);
}

// The overlay ends half way through a buffer: its last frames keep their level, and the fade-in
// of the music starts right after them.
TEST(Mixer, OverlayEndingInsideABufferKeepsItsLastFrames) {
    MixerRig r;
    r.out.SetOverlayExclusive();
    CTestReader* music = CTestReader::Constant(-1, 10000, 10000);
    r.out.Queue(0, music, 1.0f);
    music->Release();
    // 4410 + 2205 = 6615 frames, the middle of the second buffer.
    const size_t end = kBufferFrames + kBufferFrames / 2;
    CTestReader* jingle = CTestReader::Constant(static_cast<int64_t>(end), 5000, 5000);
    r.out.Play(1, jingle, 0, 1.0f);
    jingle->Release();
    r.out.FadeInAfterOverlay();
    r.Run(40);
    for (size_t f = 0; f < end; ++f) ASSERT_EQ(r.mixed.At(f, 0), 5000) << "jingle at " << f;
    // The frame right after the jingle is the fade's first, so it is close to 0.
    EXPECT_LT(r.mixed.At(end, 0), 10);
    EXPECT_NEAR(r.mixed.At(end + kRate * 3 / 2, 0), 5000, 3);
    EXPECT_EQ(r.mixed.At(end + kRate * 3 + 10, 0), 10000);
}

TEST(Mixer, ClearChannelsReleasesEveryReader) {
    MixerRig r;
    CTestReader* a = CTestReader::Ramp(-1);
    CTestReader* b = CTestReader::Ramp(-1);
    r.out.Queue(0, a, 1.0f);
    r.out.Play(3, b, 200, 1.0f);
    // The output holds one reference beside the test's.
    EXPECT_EQ(a->refs.load(), 2);
    // Clearing gives up the output's references at once on the calling thread, with no mix in
    // between.
    r.out.ClearChannels();
    EXPECT_EQ(a->refs.load(), 1);
    EXPECT_EQ(b->refs.load(), 1);
    EXPECT_TRUE(a->stopped.load() && b->stopped.load()) << "each is told to stop";
    a->Release();
    b->Release();
}

TEST(Mixer, StopAfterEndsItemAtItsTime) {
    MixerRig r;
    CTestReader* a = CTestReader::Ramp(-1);
    r.out.Queue(0, a, 1.0f);
    // 250 ms is frame 11025, half way through the third of five buffers.
    r.out.StopAfter(0, a, 250);
    r.Run(5);
    EXPECT_TRUE(a->stopped.load());
    EXPECT_EQ(a->refs.load(), 2) << "ended on the audio thread, held for the main loop";
    // Asking whether the channel is empty also gives up the ended item's reference, as the count
    // after it shows.
    EXPECT_TRUE(r.out.IsChannelEmpty(0));
    EXPECT_EQ(a->refs.load(), 1) << "released by the main loop's next call";
    a->Release();
}

// Decoded files on the exclusive overlay, the mixer pulled on the fake clock: the jingle alone
// sounds from its frame for its whole length, then the music goes on where it was paused, fading
// in from silence over 3000 ms. Every frame is checked against the files' own samples.
TEST(MixerFiles, OverlayPausesBackgroundThenFadesItIn) {
    // The files are made as 44100 Hz stereo 16-bit, matching the decoders opened below, so output
    // can be compared with their raw samples.
    CTempDir dir;
    const std::string music = dir.File("music.wav"), jingle = dir.File("jingle.wav");
    ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + music + "' synth 6 sine 440 vol 0.5"), 0);
    // 27399 frames: it ends inside a buffer, and inside a millisecond.
    ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + jingle + "' synth 0.6212925 sine 1000 vol 0.5"), 0);
    // Raw copies give the exact interleaved samples without any WAV header.
    ASSERT_EQ(Shell("sox '" + music + "' -t raw '" + dir.File("music.raw") + "'"), 0);
    ASSERT_EQ(Shell("sox '" + jingle + "' -t raw '" + dir.File("jingle.raw") + "'"), 0);
    const std::vector<int16_t> m = ToSamples(ReadAll(dir.File("music.raw")));
    const std::vector<int16_t> j = ToSamples(ReadAll(dir.File("jingle.raw")));
    ASSERT_EQ(j.size(), 2u * 27399);

    CSteppedMixer mix;
    mix.output.SetOverlayExclusive();
    auto open = [&mix](const std::string& path) {
        // Decoders read the stepped mixer's clock, so they run on the same time as the mix.
        auto d = std::make_shared<CFileDecoder>(nullptr, &mix.clock);
        mix.Track(d);
        EXPECT_TRUE(d->Open(kStereoChannelMask, EPcmFormat::S16, kRate, 0, path, ""));
        return d;
    };
    const int64_t t0 = mix.ServerNowMs();
    mix.output.Queue(0, open(music), 1.0f);
    // Mixes up to 700 ms of music alone.
    ASSERT_TRUE(mix.RunUntil(t0 + 700));
    // 50 ms into the next buffer, so the jingle starts inside it.
    mix.output.Play(1, open(jingle), 50, 1.0f);
    // Asked for before the jingle starts, so the music fades back in once the jingle ends.
    mix.output.FadeInAfterOverlay();
    ASSERT_TRUE(mix.RunUntil(t0 + 5000));
    EXPECT_TRUE(mix.output.IsOverlayEmpty());
    // The zero decoder count after Clear shows it dropped every reference the mixer held.
    mix.Clear();
    EXPECT_EQ(CFileDecoder::LiveDecoderCount(), 0u);

    // cut is the jingle's first frame; back is cut plus its 27399 frames, the first frame of
    // resumed music.
    const size_t cut = static_cast<size_t>(mix.FrameOf(t0 + 750)), back = cut + j.size() / 2;
    // The fade is 3 s, 132300 frames; 50 buffers give 220500 frames.
    const size_t fade = 3 * kRate, frames = mix.Frames();
    ASSERT_EQ(frames, 50u * kBufferFrames);
    ASSERT_LT(back + fade, frames) << "the fade-in is over inside the mix";
    const std::vector<int16_t>& out = mix.pcm;
    // Only left samples are compared; before the jingle the output is the music file frame for
    // frame.
    for (size_t f = 0; f < cut; ++f) ASSERT_EQ(out[2 * f], m[2 * f]) << "music alone, frame " << f;
    // The fade-in's start is placed to the millisecond: it may begin up to 1 ms before the
    // jingle's last frame, which it softens then.
    const size_t ms = kRate / 1000 + 1;
    for (size_t f = cut; f < back - ms; ++f) ASSERT_EQ(out[2 * f], j[2 * (f - cut)]) << "the jingle alone, frame " << f;
    // In that last millisecond the output may only be softer than the jingle, never louder.
    for (size_t f = back - ms; f < back; ++f) ASSERT_LE(std::abs(out[2 * f]), std::abs(j[2 * (f - cut)])) << f;
    // After the jingle the music goes on from the frame it was paused at, its gain rising
    // linearly from 0 to 1.
    for (size_t f = back; f < frames; ++f) {
        // The music resumes at frame cut of its file, the one it had reached when the jingle took
        // over.
        const double source = m[2 * (f - back + cut)];
        const double gain = std::min(1.0, static_cast<double>(f - back) / fade);
        // The tolerance of 0.1% of the sample plus 2 allows for rounding, e.g. a source of 16000
        // at gain 0.5 may come out as 8000 give or take 18.
        ASSERT_NEAR(out[2 * f], source * gain, std::abs(source) * 0.001 + 2) << "music back, frame " << f;
    }
}
}  // namespace
