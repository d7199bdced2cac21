// The video decoder beside the audio clock: frames in order and on time, late frames never
// shown, the packet queue's limit, the service's audio-only decoding and damaged video.
// The audio clock is driven by reading the file decoder's PCM under a fake monotonic clock.
#include <gtest/gtest.h>

#include "CFileDecoder.h"
#include "CVideoDecoder.h"
#include "MediaTestSupport.h"
#include "PlatformTime.h"
#include "../support/WaitFor.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>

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
    // Reads `ms` of audio at once; false when the file has no more.
    bool Step(int ms) {
        uint32_t bytes = kBytesPer10Ms * static_cast<uint32_t>(ms) / 10;
        WaitFor([&] { return !(m_d->RingUsed() < bytes && !m_d->IsIdle()); });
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

CFileDecoder* OpenVideo(const std::string& path, CFakeOwner& owner, CFakeClock& clock, bool video = true) {
    auto* d = new CFileDecoder(&owner, &clock);
    if (video) d->EnableVideo();
    EXPECT_TRUE(d->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, path, ""));
    return d;
}

void Dispose(CFileDecoder* decoder) {
    decoder->Release();
    WaitFor([&] { return CFileDecoder::ReapReleasedDecoders() == 0; });
}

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
    CFileDecoder* d = OpenVideo(path, owner, clock);
    CAudioDriver audio(d, clock);
    int64_t lastDue = -1;
    int shown = 0;
    while (audio.clockMs < 3990 && audio.Step(10)) {
        audio.WaitForFrames();
        Shown s = audio.Take();
        // Frame k is due from 40k ms of audio on: exactly one new frame per 40 ms.
        int64_t due = std::max<int64_t>(audio.clockMs / 40 - GetParam().delayFrames, -1);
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
    EXPECT_GE(shown, 98);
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
    CFileDecoder* d = OpenVideo(path, owner, clock);
    CAudioDriver audio(d, clock);
    ASSERT_TRUE(audio.Step(10));
    audio.WaitForFrames();
    ASSERT_TRUE(audio.Take().got);
    // Let the decoder fill its ready queue with the frames the jump will leave behind.
    WaitFor([&] { return d->GetVideoDecoder()->ReadyFrames() >= CVideoDecoder::kReadyLimit; });
    ASSERT_TRUE(audio.Step(GetParam()));
    // While the decoder catches up it may offer frames before the newest due one, but
    // never one 100 ms or more behind the audio, and never out of order.
    int64_t due = audio.clockMs / 40;
    int last = -1, lastBehind = 32;
    const uint64_t begin = GetMonotonicMs();
    while (last != due % 32 && GetMonotonicMs() - begin < static_cast<uint64_t>(kTestDeadline.count())) {
        Shown s = audio.Take();
        if (!s.got) {
            Sleep(1);
            continue;
        }
        int behind = static_cast<int>((due - s.index + 32) % 32);
        int64_t frameMs = (due - behind) * 40;
        EXPECT_LE(frameMs, audio.clockMs);
        EXPECT_LT(audio.clockMs - frameMs, CVideoDecoder::kLateMs) << "frame " << s.index << " at " << audio.clockMs;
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
            AVPacket* p = av_packet_alloc();
            ASSERT_EQ(av_new_packet(p, 16), 0);
            p->pts = i;
            video.PushPacket(p);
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
    CFileDecoder* d = OpenVideo(path, owner, clock, false);
    CAudioDriver audio(d, clock);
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
    CFileDecoder* d = OpenVideo(damaged, owner, clock);
    CAudioDriver audio(d, clock);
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
}  // namespace
