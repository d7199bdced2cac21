// The video decoder beside the audio clock: frames in order and on time, late frames never
// shown, the packet queue's limit, the service's audio-only decoding and damaged video.
// The audio clock is driven by reading the file decoder's PCM under a fake monotonic clock.
#include <gtest/gtest.h>

#include "../support/WaitFor.h"
#include "MediaTestSupport.h"
#include "decode/CFileDecoder.h"
#include "decode/CVideoDecoder.h"
#include "platform/system/PlatformTime.h"
#include "video/CVideoLayer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {
const uint32_t kBytesPer10Ms = 1764;  // 44100 Hz stereo 16-bit

// 64x48 at 25 fps whose red channel holds 8 x (frame number mod 32), with a 440 Hz tone.
std::string MakeCountingVideo(const CTempDir& dir, const std::string& name = "count.mp4",
                              const std::string& codecs = "-c:v mpeg4 -q:v 2 -c:a aac") {
    std::string path = dir.File(name);
    Shell(
        "ffmpeg -y -v error -f lavfi -i \"nullsrc=s=64x48:r=25,geq=r='mod(N\\,32)*8':g=0:b=0\" -f lavfi -i "
        "sine=440 -t 4 " +
        codecs + " '" + path + "'");
    return path;
}

// Frame number (mod 32) from the red level of the picture's centre.
int RedIndex(const uint8_t* pixels, int pitch, int width, int height) {
    int cw = (width + 1) / 2, ch = (height + 1) / 2;
    const uint8_t* v = pixels + pitch * height + cw * ch;
    double y = pixels[pitch * (height / 2) + width / 2];
    double cr = v[cw * (ch / 2) + cw / 2];
    double red = 1.164 * (y - 16) + 1.596 * (cr - 128);
    return static_cast<int>(std::lround(red / 8)) & 31;
}

struct Shown {
    bool got = false;
    int index = -1;
    int width = 0, height = 0, waitMs = 0;
};

// Plays a file decoder's audio by hand: each step reads PCM and moves the fake clock on,
// so the audio clock is exactly the milliseconds read.
class CAudioDriver {
public:
    CAudioDriver(CFileDecoder* decoder, CFakeClock& clock) : m_d(decoder), m_clock(clock) {}
    // Reads `ms` of audio at once; false when the file has no more. Like a device it takes what
    // the ring holds once the decoder waits for the picture to be taken, which only the clock
    // moves on.
    bool Step(int ms) {
        uint32_t bytes = kBytesPer10Ms * static_cast<uint32_t>(ms) / 10;
        CVideoDecoder* v = m_d->GetVideoDecoder();
        WaitFor([&] {
            return m_d->RingUsed() >= bytes || m_d->IsIdle() ||
                   (v && v->QueuedPackets() >= CVideoDecoder::kPacketLimit);
        });
        std::vector<uint8_t> buf(bytes);
        int32_t n = m_d->Read(buf.data(), static_cast<int32_t>(bytes));
        if (n <= 0) return false;
        samples.insert(samples.end(), buf.begin(), buf.begin() + n);
        m_clock.ms += static_cast<uint64_t>(n) / (kBytesPer10Ms / 10);
        clockMs += n / (kBytesPer10Ms / 10);
        return static_cast<uint32_t>(n) == bytes;
    }
    // Waits (in real time) until the video decoder has caught up with the clock.
    void WaitForFrames() {
        CVideoDecoder* v = m_d->GetVideoDecoder();
        WaitFor([&] { return !(v->ReadyFrames() == 0 && v->IsThreadRunning()); });
    }
    Shown Take() {
        Shown s;
        const uint8_t* pixels = nullptr;
        int pitch = 0;
        s.got = m_d->GetFrame(pixels, pitch, s.width, s.height, s.waitMs);
        if (s.got) s.index = RedIndex(pixels, pitch, s.width, s.height);
        return s;
    }

    int64_t clockMs = 0;
    std::vector<uint8_t> samples;

private:
    CFileDecoder* m_d;
    CFakeClock& m_clock;
};

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::shared_ptr<CFileDecoder> OpenVideo(const std::string& path, CFakeOwner& owner, CFakeClock& clock,
                                        bool video = true) {
    auto d = std::make_shared<CFileDecoder>(&owner, &clock);
    if (video) d->EnableVideo();
    EXPECT_TRUE(d->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, path, ""));
    return d;
}

// The test holds the last reference: dropping it stops and joins the decoder's threads.
void Dispose(std::shared_ptr<CFileDecoder>& decoder) { decoder.reset(); }

// Container, codecs, and how many frame intervals the muxer delays the first picture.
struct Timing {
    const char* name;
    const char* codecs;
    int delayFrames;
};

// Without it GoogleTest prints the struct's bytes, padding included.
void PrintTo(const Timing& t, std::ostream* os) { *os << t.name; }

class VideoDecoderTiming : public ::testing::TestWithParam<Timing> {};

// With B-frames in AVI a third of the frames carry no presentation time: they are placed
// by the codec's best-effort timestamp.
TEST_P(VideoDecoderTiming, FramesComeInOrderEachWhenTheAudioReachesIt) {
    CTempDir dir;
    std::string path = MakeCountingVideo(dir, GetParam().name, GetParam().codecs);
    CFakeClock clock;
    CFakeOwner owner;
    auto d = OpenVideo(path, owner, clock);
    CAudioDriver audio(d.get(), clock);
    int64_t lastDue = -1;
    int shown = 0;
    while (audio.clockMs < 3990 && audio.Step(10)) {
        audio.WaitForFrames();
        Shown s = audio.Take();
        // Frame k is due from 40k + 100 ms of audio on (the display offset): exactly one new
        // frame per 40 ms.
        const int64_t shownFrom = audio.clockMs - CVideoDecoder::kDisplayOffsetMs;
        int64_t due = shownFrom < 0 ? -1 : std::max<int64_t>(shownFrom / 40 - GetParam().delayFrames, -1);
        ASSERT_EQ(s.got, due != lastDue) << "at " << audio.clockMs << " ms";
        if (s.got) {
            EXPECT_EQ(s.index, due % 32) << "at " << audio.clockMs << " ms";
            EXPECT_EQ(s.width, 64);
            EXPECT_EQ(s.height, 48);
            EXPECT_GE(s.waitMs, 0);
            EXPECT_LE(s.waitMs, 40);
            ++shown;
        }
        lastDue = due;
    }
    // 100 frames; those in the last 100 ms would be due only after the sound's end.
    EXPECT_GE(shown, 95);
    EXPECT_TRUE(d->IsVideoStarted());
    EXPECT_TRUE(owner.video.load());
    EXPECT_EQ(d->GetVideoDecoder()->DroppedFrames(), 0u);
    // Software decoding; the only error allowed is a hardware device this machine lacks.
    std::string log = owner.recorder.Text();
    EXPECT_EQ(Count(log, "ERROR"), Count(log, "HW device.")) << log;
    Dispose(d);
}

INSTANTIATE_TEST_SUITE_P(VideoDecoder, VideoDecoderTiming,
                         ::testing::Values(Timing{"count.mp4", "-c:v mpeg4 -q:v 2 -c:a aac", 0},
                                           Timing{"bframes.avi", "-c:v mpeg4 -q:v 2 -bf 2 -c:a pcm_s16le", 1}),
                         [](const ::testing::TestParamInfo<Timing>& info) {
                             return std::string(info.param.name).substr(std::string(info.param.name).find('.') + 1);
                         });

// After the audio jumps ahead, only a frame less than 100 ms behind it may be shown.
class VideoDecoderJumps : public ::testing::TestWithParam<int> {};

TEST_P(VideoDecoderJumps, FramesBehindTheAudioAreNeverShown) {
    CTempDir dir;
    std::string path = MakeCountingVideo(dir);
    CFakeClock clock;
    CFakeOwner owner;
    auto d = OpenVideo(path, owner, clock);
    CAudioDriver audio(d.get(), clock);
    ASSERT_TRUE(audio.Step(10 + static_cast<int>(CVideoDecoder::kDisplayOffsetMs)));
    audio.WaitForFrames();
    ASSERT_TRUE(audio.Take().got);
    // Let the decoder fill its ready queue with the frames the jump will leave behind.
    WaitFor([&] { return d->GetVideoDecoder()->ReadyFrames() >= CVideoDecoder::kReadyLimit; });
    ASSERT_TRUE(audio.Step(GetParam()));
    // While the decoder catches up it may offer frames before the newest due one, but
    // never one 100 ms or more behind the audio, and never out of order.
    int64_t due = (audio.clockMs - CVideoDecoder::kDisplayOffsetMs) / 40;
    int last = -1, lastBehind = 32;
    const uint64_t begin = GetMonotonicMs();
    while (last != due % 32 && GetMonotonicMs() - begin < static_cast<uint64_t>(kTestDeadline.count())) {
        Shown s = audio.Take();
        if (!s.got) {
            Sleep(1);
            continue;
        }
        int behind = static_cast<int>((due - s.index + 32) % 32);
        int64_t shownAt = (due - behind) * 40 + CVideoDecoder::kDisplayOffsetMs;
        EXPECT_LE(shownAt, audio.clockMs);
        EXPECT_LT(audio.clockMs - shownAt, CVideoDecoder::kLateMs) << "frame " << s.index << " at " << audio.clockMs;
        // Later frames only; one superseded by a newer due frame may be passed over.
        EXPECT_LT(behind, lastBehind) << "frame " << s.index << " after " << last;
        lastBehind = behind;
        last = s.index;
    }
    EXPECT_EQ(last, due % 32);
    EXPECT_GT(d->GetVideoDecoder()->DroppedFrames(), 0u);
    // The audio stalls: however much time passes, the picture does not run ahead of it.
    clock.ms += 5000;
    audio.WaitForFrames();
    EXPECT_FALSE(audio.Take().got);
    Dispose(d);
}

INSTANTIATE_TEST_SUITE_P(VideoDecoder, VideoDecoderJumps, ::testing::Values(150, 250, 1000));

TEST(VideoDecoder, PacketQueueIsCutToNinetyWithOneWarning) {
    struct Case {
        int pushed;
        size_t queued;
        size_t warnings;
    };
    for (Case c : {Case{180, 180, 0}, Case{181, 90, 1}, Case{271, 180, 1}, Case{272, 90, 2}}) {
        CFakeClock clock;
        CFakeOwner owner;
        CVideoDecoder video(&owner.logger, &clock);
        for (int i = 0; i < c.pushed; ++i) {
            CAvPacket p;
            ASSERT_TRUE(p.Allocate());
            ASSERT_EQ(av_new_packet(p.Get(), 16), 0);
            p->pts = i;
            video.PushPacket(std::move(p));
        }
        EXPECT_EQ(video.QueuedPackets(), c.queued) << c.pushed;
        std::string log = owner.recorder.Text();
        size_t warnings = 0;
        for (size_t at = log.find("Video stream overflow."); at != std::string::npos;
             at = log.find("Video stream overflow.", at + 1))
            ++warnings;
        EXPECT_EQ(warnings, c.warnings) << c.pushed;
        EXPECT_NE(log.find("WARNING"), c.warnings ? std::string::npos : 0) << c.pushed;
    }
}

TEST(VideoDecoder, ServiceDecodesOnlyTheAudioButReportsTheVideo) {
    CTempDir dir;
    std::string path = MakeCountingVideo(dir);
    CFakeClock clock;
    CFakeOwner owner;
    auto d = OpenVideo(path, owner, clock, false);
    CAudioDriver audio(d.get(), clock);
    while (audio.Step(100)) {
    }
    EXPECT_TRUE(owner.video.load());
    EXPECT_EQ(d->GetVideoDecoder(), nullptr);
    EXPECT_TRUE(d->IsVideoFinished());
    EXPECT_FALSE(audio.Take().got);
    EXPECT_NEAR(audio.samples.size() / 176400.0, 4.0, 0.1);
    Dispose(d);
}

TEST(VideoDecoder, DamagedVideoIsLoggedAndTheSoundPlaysOn) {
    CTempDir dir;
    std::string clean = dir.File("clean.mkv");
    Shell(
        "ffmpeg -y -v error -f lavfi -i testsrc2=s=320x240:r=25 -f lavfi -i sine=440 -t 4 -c:v mpeg4 -q:v 2 "
        "-c:a pcm_s16le '" +
        clean + "'");
    std::vector<uint8_t> bytes = ReadAll(clean);
    ASSERT_GT(bytes.size(), 100000u);
    // Scribble over the middle of the file, where nearly every byte is picture data.
    uint32_t seed = 1;
    for (size_t i = bytes.size() / 4; i + 8 < bytes.size() * 3 / 4; i += 4000)
        for (int k = 0; k < 8; ++k) bytes[i + k] = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
    std::string damaged = dir.File("damaged.mkv");
    FILE* f = std::fopen(damaged.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);

    CFakeClock clock;
    CFakeOwner owner;
    auto d = OpenVideo(damaged, owner, clock);
    CAudioDriver audio(d.get(), clock);
    int shown = 0;
    while (audio.Step(20)) {
        audio.WaitForFrames();
        if (audio.Take().got) ++shown;
    }
    std::string log = owner.recorder.Text();
    EXPECT_NE(log.find("ERROR"), std::string::npos);
    EXPECT_TRUE(log.find("Corrupt video frame") != std::string::npos ||
                log.find("Video packet decoding failed") != std::string::npos)
        << log;
    EXPECT_FALSE(d->IsFailed());
    EXPECT_NEAR(audio.samples.size() / 176400.0, 4.0, 0.1);
    EXPECT_GT(shown, 50);
    Dispose(d);
}

// Times a file states are outside input. Each file: the counting video with one kind of
// absurd time. The sound always plays in full, the decoding thread sleeps while nothing is
// due, and the picture ends with the sound.
struct BadTime {
    const char* name;
    const char* args;
    bool framesShown;  // the times are absurd but consistent: the picture plays as usual
};

void PrintTo(const BadTime& t, std::ostream* os) { *os << t.name; }

class VideoDecoderBadTimes : public ::testing::TestWithParam<BadTime> {};

TEST_P(VideoDecoderBadTimes, AreClampedAndNeverSpinTheThread) {
    CTempDir dir;
    std::string path =
        MakeCountingVideo(dir, GetParam().name, std::string("-c:v mpeg4 -q:v 2 -c:a aac ") + GetParam().args);
    CFakeClock clock;
    CFakeOwner owner;
    auto d = OpenVideo(path, owner, clock);
    CAudioDriver audio(d.get(), clock);
    uint64_t begin = GetMonotonicMs();
    int shown = 0, last = -1, reads = 0;
    bool ordered = true;
    while (audio.Step(10)) {
        ++reads;
        if (GetParam().framesShown) audio.WaitForFrames();
        Shown s = audio.Take();
        if (!s.got) continue;
        ++shown;
        if (last >= 0 && s.index != (last + 1) % 32) ordered = false;
        last = s.index;
    }
    EXPECT_NEAR(audio.samples.size() / 176400.0, 4.0, 0.1);
    if (GetParam().framesShown) {
        EXPECT_GE(shown, 95) << d->GetVideoDecoder()->DecodedFrames() << " decoded, "
                             << d->GetVideoDecoder()->DroppedFrames() << " dropped";
        EXPECT_TRUE(ordered);
    } else {
        EXPECT_EQ(shown, 0);
    }
    // The sound has ended: once its last frame's display time and one frame duration have
    // passed, the picture has too.
    ASSERT_TRUE(d->IsFinished());
    clock.ms += CVideoDecoder::kDisplayOffsetMs + 40;
    EXPECT_TRUE(d->IsVideoFinished());
    // A thread that cannot sleep wakes up millions of times a second; one that sleeps wakes
    // for each audio read, each packet and at most every few hundred ms on its own.
    uint64_t elapsed = GetMonotonicMs() - begin;
    EXPECT_LT(d->GetVideoDecoder()->RoomWaits(), 2u * reads + 500u + elapsed / 10) << elapsed << " ms";
    Dispose(d);
}

INSTANTIATE_TEST_SUITE_P(VideoDecoder, VideoDecoderBadTimes,
                         ::testing::Values(
                             // Both streams start some 52000 years in: the audio's start time is about 2^56 ticks.
                             BadTime{"offset.mp4", "-output_ts_offset 1633959048707", true},
                             // Video times of 2^56 ticks, the audio at 0.
                             BadTime{"hugepts.mp4", "-bsf:v setts=ts=TS+72057594037927936", false},
                             // Every frame 9.3e12 ms ahead of the sound.
                             BadTime{"ahead.mp4", "-bsf:v setts=ts=TS+119040000000000", false}),
                         [](const ::testing::TestParamInfo<BadTime>& info) {
                             return std::string(info.param.name).substr(0, std::string(info.param.name).find('.'));
                         });

// What the render thread does with one layer: drop finished sources from the front, show the
// candidate's due frame. Returns the source whose frame was shown, or null.
IVideoSource* RenderLayer(CVideoLayer& layer) {
    std::vector<std::shared_ptr<IVideoSource>> ended;
    IVideoSource* candidate = layer.Candidate(ended);
    if (!candidate) return nullptr;
    const uint8_t* pixels = nullptr;
    int pitch = 0, width = 0, height = 0, waitMs = 0;
    return candidate->GetFrame(pixels, pitch, width, height, waitMs) ? candidate : nullptr;
}

// A playlist of A then B in video mode: A's sound ends before its picture does (shorter audio
// track, or a file cut off in the middle). The mixer goes on to B's sound at once; B's picture
// must follow within a second of media time, not wait for A's frames that will never be due.
struct ShortAudio {
    const char* name;
    const char* make;   // ffmpeg arguments after the inputs
    size_t cutPercent;  // the file is cut to this share of its bytes; 100 keeps it whole
};

void PrintTo(const ShortAudio& t, std::ostream* os) { *os << t.name; }

class VideoDecoderShortAudio : public ::testing::TestWithParam<ShortAudio> {};

TEST_P(VideoDecoderShortAudio, NextFilesPictureFollowsTheEndOfTheSound) {
    CTempDir dir;
    std::string a = dir.File(GetParam().name);
    ASSERT_EQ(Shell("ffmpeg -y -v error -f lavfi -i \"nullsrc=s=64x48:r=25,geq=r='mod(N\\,32)*8':g=0:b=0\" "
                    "-f lavfi -i sine=440:duration=4.5 " +
                    std::string(GetParam().make) + " '" + a + "'"),
              0);
    if (GetParam().cutPercent < 100) {
        std::vector<uint8_t> bytes = ReadAll(a);
        ASSERT_GT(bytes.size(), 10000u);
        bytes.resize(bytes.size() * GetParam().cutPercent / 100);
        FILE* f = std::fopen(a.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    std::string b = MakeCountingVideo(dir, "b.mp4");
    CFakeClock clock;
    CFakeOwner owner;
    auto da = OpenVideo(a, owner, clock);
    auto db = OpenVideo(b, owner, clock);
    CVideoLayer layer;
    layer.Add(da);
    layer.Add(db);
    CAudioDriver audioA(da.get(), clock), audioB(db.get(), clock);
    // A's sound to its end, the render turns beside it.
    int shownA = 0;
    while (audioA.Step(10)) {
        audioA.WaitForFrames();
        if (RenderLayer(layer) == da.get()) ++shownA;
    }
    while (!da->IsFinished() && audioA.Step(10)) {
    }
    ASSERT_TRUE(da->IsFinished());
    EXPECT_GT(shownA, 20);
    const int64_t endA = audioA.clockMs;
    // Then B's sound; media time runs on with it.
    int64_t firstB = -1;
    while (firstB < 0 && audioB.clockMs < 3000 && audioB.Step(10)) {
        audioB.WaitForFrames();
        // The render thread turns several times per audio buffer.
        for (int turn = 0; turn < 3 && firstB < 0; ++turn)
            if (RenderLayer(layer) == db.get()) firstB = audioB.clockMs;
    }
    ASSERT_GE(firstB, 0) << "B's picture never came; A ended at " << endA << " ms";
    EXPECT_LE(firstB, 1000) << "B's picture " << firstB << " ms into B's sound";
    std::vector<std::shared_ptr<IVideoSource>> ended;
    EXPECT_EQ(layer.Candidate(ended), db.get());
    Dispose(da);
    Dispose(db);
}

INSTANTIATE_TEST_SUITE_P(VideoDecoder, VideoDecoderShortAudio,
                         ::testing::Values(ShortAudio{"shortaudio.mp4", "-t 5 -c:v mpeg4 -q:v 2 -c:a aac", 100},
                                           ShortAudio{"truncated.mp4",
                                                      "-t 5 -c:v mpeg4 -q:v 2 -c:a aac -movflags +faststart", 70}),
                         [](const ::testing::TestParamInfo<ShortAudio>& info) {
                             return std::string(info.param.name).substr(0, std::string(info.param.name).find('.'));
                         });

// The offset between a frame and its sound as heard, with the test pattern (frame k shows k in
// its red level) played through a model of the device: the mixer's callback takes 4608 frames
// (104.5 ms) whenever the device has room for them, and the device plays them after the buffer
// it already holds. The render thread looks every millisecond. Media time only.
TEST(VideoDecoder, PictureMeetsItsHeardSound) {
    CTempDir dir;
    std::string path = MakeCountingVideo(dir);
    CFakeClock clock;
    CFakeOwner owner;
    auto d = OpenVideo(path, owner, clock);
    const int64_t bufferFrames = 4608;
    const uint32_t bufferBytes = static_cast<uint32_t>(bufferFrames) * 4;
    std::vector<uint8_t> buf(bufferBytes);
    std::vector<int64_t> offsets;
    const uint64_t begin = clock.ms.load();
    int64_t handedFrames = 0, last = -1;
    // 3.5 s of media time in 1 ms steps.
    for (int64_t t = 0; t < 3500; ++t) {
        clock.ms = begin + static_cast<uint64_t>(t);
        if (t * 44100 / 1000 >= handedFrames) {
            // The callback: the device has just started playing the previous buffer.
            ASSERT_TRUE(WaitFor([&] { return d->RingUsed() >= bufferBytes || d->IsIdle(); }));
            handedFrames += d->Read(buf.data(), static_cast<int32_t>(bufferBytes)) / 4;
            CVideoDecoder* v = d->GetVideoDecoder();
            WaitFor([&] { return v->ReadyFrames() > 0 || !v->IsThreadRunning(); });
        }
        const uint8_t* pixels = nullptr;
        int pitch = 0, width = 0, height = 0, waitMs = 0;
        if (!d->GetFrame(pixels, pitch, width, height, waitMs)) continue;
        const int index = RedIndex(pixels, pitch, width, height);
        // The frame of this index nearest the last one shown.
        int64_t frame = last < 0 ? index : last + ((index - last % 32) + 32) % 32;
        last = frame;
        // Heard now: everything handed over except the buffer the device has just been given
        // and has not started (one buffer of 104.5 ms is queued ahead of it while it plays).
        const int64_t heardMs = t - bufferFrames * 1000 / 44100;
        offsets.push_back(heardMs - frame * 40);
    }
    ASSERT_GT(offsets.size(), 50u);
    std::sort(offsets.begin(), offsets.end());
    const int64_t median = offsets[offsets.size() / 2];
    std::printf(
        "Sound heard minus frame shown (negative: the picture comes first): median %lld ms, p5 %lld ms, "
        "p95 %lld ms\n",
        static_cast<long long>(median), static_cast<long long>(offsets[offsets.size() * 5 / 100]),
        static_cast<long long>(offsets[offsets.size() * 95 / 100]));
    // Within one frame of its sound, either way.
    EXPECT_LE(std::llabs(median), 40) << "a frame is shown " << -median << " ms before its sound is heard";
    Dispose(d);
}

// A clip whose sound and picture end apart: the picture is shown up to the end of the shorter
// one, to within a frame, and no frame before it is passed over. A picture that outlasts its
// sound is fed as it is shown once the sound's packets have run out, not pushed all at once and
// cut from the front, and the end of the file is still reached before the sound has played out;
// a picture that ends first gives up the frames its codec still holds (H.264 with B-frames) as
// soon as it ends, not at the end of the file, when they would be late. The streams are encoded
// apart and then put together, as an editor does, so that they interleave closely. The sound
// plays on the fake clock, 10 ms at a time.
struct UnevenEnds {
    const char* name;
    int soundSeconds;
    int pictureSeconds;
};

void PrintTo(const UnevenEnds& c, std::ostream* os) { *os << c.name; }

class VideoDecoderUnevenEnds : public ::testing::TestWithParam<UnevenEnds> {};

TEST_P(VideoDecoderUnevenEnds, LastFrameShownWithinAFrameOfTheShorterStream) {
    const UnevenEnds& c = GetParam();
    CTempDir dir;
    const std::string picture = dir.File("picture.mp4"), sound = dir.File("sound.m4a"), path = dir.File("clip.mp4");
    ASSERT_EQ(Shell("ffmpeg -y -v error -f lavfi -i \"nullsrc=s=64x48:r=25:d=" + std::to_string(c.pictureSeconds) +
                    ",geq=r='mod(N\\,32)*8':g=0:b=0\" -c:v libx264 '" + picture + "'"),
              0);
    ASSERT_EQ(Shell("ffmpeg -y -v error -f lavfi -i sine=440:duration=" + std::to_string(c.soundSeconds) +
                    " -c:a aac '" + sound + "'"),
              0);
    ASSERT_EQ(
        Shell("ffmpeg -y -v error -i '" + picture + "' -i '" + sound + "' -map 0:v -map 1:a -c copy '" + path + "'"),
        0);
    CFakeClock clock;
    CFakeOwner owner;
    auto d = OpenVideo(path, owner, clock);
    CAudioDriver audio(d.get(), clock);
    CVideoDecoder* video = d->GetVideoDecoder();
    int64_t last = -1;
    int shown = 0, skipped = 0;
    // False when the decoder neither offers a frame nor ends: frames held back.
    auto take = [&] {
        if (!WaitFor([&] { return video->ReadyFrames() > 0 || !video->IsThreadRunning(); })) return false;
        const Shown s = audio.Take();
        if (!s.got) return true;
        // The frame of this index nearest after the last one shown.
        const int64_t frame = last < 0 ? s.index : last + 1 + ((s.index - (last + 1)) % 32 + 32) % 32;
        skipped += static_cast<int>(frame - last - 1);
        last = frame;
        ++shown;
        return true;
    };
    bool flowing = true, endChecked = false;
    while (flowing && !d->IsFinished()) {
        audio.Step(10);
        flowing = take();
        if (!endChecked && audio.clockMs >= 1000 * c.soundSeconds - 300) {
            // With sound still to play the decoder is through the file, so the next item can be
            // opened and follow without a gap.
            endChecked = true;
            EXPECT_TRUE(WaitFor([&] { return d->IsIdle(); })) << "the end of the file waits for the end of the sound";
        }
    }
    // The device plays out what it was handed; the clock runs on without more sound.
    for (int ms = 0; flowing && ms < 2 * (CVideoDecoder::kDisplayOffsetMs + CVideoDecoder::kLateMs); ms += 10) {
        clock.ms += 10;
        flowing = take();
    }
    const int64_t endMs = 1000 * std::min(c.soundSeconds, c.pictureSeconds);
    const int64_t lastEndsMs = (last + 1) * 40;
    std::printf("[ uneven   ] %s: %d frames shown, the last %lld (%lld ms) with the sound %lld ms long\n", c.name,
                shown, static_cast<long long>(last), static_cast<long long>(last * 40),
                static_cast<long long>(audio.clockMs));
    EXPECT_TRUE(flowing) << "no frame came at " << audio.clockMs << " ms of sound, after frame " << last;
    EXPECT_LE(std::llabs(endMs - lastEndsMs), 40) << "the last frame shown is " << last;
    EXPECT_EQ(skipped, 0) << "frames were passed over";
    EXPECT_EQ(Count(owner.recorder.Text(), "Video stream overflow."), 0u);
    Dispose(d);
}

INSTANTIATE_TEST_SUITE_P(VideoDecoder, VideoDecoderUnevenEnds,
                         ::testing::Values(UnevenEnds{"sound_ends_first", 10, 30},
                                           UnevenEnds{"picture_ends_first", 30, 10}),
                         [](const ::testing::TestParamInfo<UnevenEnds>& info) { return info.param.name; });
}  // namespace
