// The file decoder against real files made at test time: its ring, its output
// (length, level, pitch against the ffmpeg CLI's own decoding) and its failures.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "../support/WaitFor.h"
#include "MediaTestSupport.h"
#include "decode/CFileDecoder.h"
#include "sound/AudioSystem.h"
#include "sound/CAudioOutput.h"

namespace {
// Pulls everything the decoder produces, as the mixer would, until it says it has finished.
std::vector<int16_t> DecodeAll(CFileDecoder* decoder) {
    std::vector<uint8_t> out;
    uint8_t buf[4608 * 4];
    EXPECT_TRUE(WaitFor([&] {
        for (int32_t n; (n = decoder->Read(buf, sizeof(buf))) > 0;) out.insert(out.end(), buf, buf + n);
        return decoder->IsFinished();
    })) << "the decoder never finished";
    return ToSamples(out);
}

// Drops the test's decoder, its only holder: the decoder is gone, its thread joined, on return.
void Dispose(std::shared_ptr<CFileDecoder>& decoder) {
    const size_t before = CFileDecoder::LiveDecoderCount();
    decoder.reset();
    EXPECT_EQ(CFileDecoder::LiveDecoderCount(), before - 1);
}

TEST(FileDecoder, RingHoldsOneAndAHalfSecondsLessOneByte) {
    CFakeClock clock;
    clock.ms = 1000501;  // server time ...1000.501 s: rounds up
    auto d = std::make_shared<CFileDecoder>(nullptr, &clock);
    ASSERT_TRUE(d->AllocateRing());
    EXPECT_EQ(d->RingSize(), 264600u);
    std::vector<uint8_t> data(264600, 1);
    EXPECT_FALSE(d->WriteRing(data.data(), 264600));
    uint8_t buf[64];
    EXPECT_EQ(d->Read(buf, sizeof(buf)), 0);
    EXPECT_EQ(d->GetPlayStartTime(), 0) << "no play start before data";
    EXPECT_TRUE(d->WriteRing(data.data(), 264599));
    EXPECT_FALSE(d->WriteRing(data.data(), 1)) << "full";
    EXPECT_EQ(d->Read(buf, sizeof(buf)), 64);
    EXPECT_EQ(d->GetPlayStartTime(), 1700001000);
    EXPECT_EQ(d->GetPlayStartServerTime(), 1700001001);
    EXPECT_EQ(d->GetPlayPositionMs(), 0) << "16 frames are less than a millisecond";
    // Wrap-around keeps the byte order.
    for (int i = 0; i < 64; ++i) data[i] = static_cast<uint8_t>(i);
    EXPECT_TRUE(d->WriteRing(data.data(), 63));
    std::vector<uint8_t> all(264599 + 63);
    int32_t got = 0, n;
    while ((n = d->Read(all.data() + got, 100000)) > 0) got += n;
    EXPECT_EQ(got, 264599 - 64 + 63);
    for (int i = 0; i < 63; ++i) ASSERT_EQ(all[static_cast<size_t>(got) - 63 + i], i);
    Dispose(d);
}

// Voluntary context switches of every thread of this process, by thread id.
std::map<std::string, long> ThreadSwitches() {
    std::map<std::string, long> switches;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* entry = tasks ? readdir(tasks) : nullptr) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches[entry->d_name] = std::stol(line.substr(24));
    }
    if (tasks) closedir(tasks);
    return switches;
}

// Counts the decoder's news and lets the test sleep until the next one.
struct DecoderNews {
    std::mutex lock;
    std::condition_variable changed;
    int count = 0;
    std::function<void()> Handler() {
        return [this] {
            std::lock_guard<std::mutex> guard(lock);
            ++count;
            changed.notify_all();
        };
    }
    // Until the decoder has sent `n` pieces of news; the deadline only ends a hung test.
    bool WaitFor(int n) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, kTestDeadline, [&] { return count >= n; });
    }
};

// Whether a thread of this process is asleep (not running or waiting to run).
bool ThreadSleeps(const std::string& tid) {
    std::ifstream stat("/proc/self/task/" + tid + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t name = line.rfind(')');
    return name == std::string::npos || (name + 2 < line.size() && line[name + 2] != 'R');
}

// A full ring puts the decoder thread to sleep until the reader has freed half of it: the
// reader pulls one mixer buffer at a time and lets the decoder settle after each, and the
// decoder wakes once per half ring taken (twice counting the hand-over of the ring's lock), so
// a decoder that tops up after every buffer, or polls its ring on a timer, shows as wake-ups
// beyond that; the whole file still comes through. Counted per byte read, not per second, so
// load changes nothing.
TEST(FileDecoder, FullRingSleepsUntilTheReaderFreesRoom) {
    CTempDir dir;
    std::string wav = dir.File("long.wav");
    ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 10 sine 300 vol 0.5"), 0);
    DecoderNews news;
    // Threads that exist already (another test's leftovers in a whole-process run) are not ours.
    const std::map<std::string, long> existing = ThreadSwitches();
    auto d = std::make_shared<CFileDecoder>(nullptr);
    d->SetEventHandler(news.Handler());
    ASSERT_TRUE(d->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, wav, ""));
    ASSERT_TRUE(news.WaitFor(2)) << "the file opened and the ring filled";
    EXPECT_GE(d->RingUsed(), d->RingSize() - 4) << "full but for less than a frame";

    std::map<std::string, long> before = ThreadSwitches();
    std::string decoder;
    for (const auto& t : before)
        if (!existing.count(t.first)) {
            EXPECT_TRUE(decoder.empty()) << "one decoder thread";
            decoder = t.first;
        }
    ASSERT_FALSE(decoder.empty());
    // One mixer buffer: 1024 frames.
    std::vector<uint8_t> out;
    uint8_t buf[1024 * 4];
    size_t reads = 0;
    long last = before[decoder];
    ASSERT_TRUE(WaitFor([&] {
        int32_t n = d->Read(buf, sizeof(buf));
        if (n > 0) {
            out.insert(out.end(), buf, buf + n);
            ++reads;
            // The decoder refills or goes back to sleep before the next buffer is taken.
            EXPECT_TRUE(WaitFor([&] { return ThreadSleeps(decoder) || d->IsFinished(); }));
            // The thread may end with the file: its count is taken while it is there.
            auto now = ThreadSwitches();
            if (now.count(decoder)) last = now[decoder];
        }
        return d->IsFinished();
    })) << "the decoder never finished";
    long woke = last - before[decoder];
    EXPECT_GT(reads, 400u);
    const long halves = static_cast<long>(out.size() / (d->RingSize() / 2)) + 1;
    EXPECT_LE(woke, 2 * halves + 20) << "the decoder woke " << woke << " times for " << reads << " buffers read, "
                                     << halves << " half rings";
    EXPECT_EQ(ToSamples(out).size() / 2, 441000u);
    EXPECT_TRUE(news.WaitFor(3)) << "decoding ended";
    Dispose(d);
}

// Stopping a decoder that sleeps on its full ring ends its thread at once.
TEST(FileDecoder, StopWakesADecoderWaitingForRoom) {
    CTempDir dir;
    std::string wav = dir.File("long.wav");
    ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 10 sine 300 vol 0.5"), 0);
    DecoderNews news;
    auto d = std::make_shared<CFileDecoder>(nullptr);
    d->SetEventHandler(news.Handler());
    ASSERT_TRUE(d->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, wav, ""));
    ASSERT_TRUE(news.WaitFor(2));
    d->Stop();
    ASSERT_TRUE(news.WaitFor(3)) << "the thread ended";
    Dispose(d);
}

struct FormatCase {
    const char* ext;
    const char* encode;  // ffmpeg options for the encoder
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.ext; }

class FileDecoderFormats : public ::testing::TestWithParam<FormatCase> {};

// A 440 Hz tone at -6 dBFS, mono at 22050 Hz, 1.5 s, encoded by the CLI tools, comes
// out at 44100 Hz stereo with the length, level and pitch that the ffmpeg CLI decodes.
TEST_P(FileDecoderFormats, DecodesLikeTheReferenceDecoder) {
    CTempDir dir;
    std::string wav = dir.File("tone.wav"), file = dir.File(std::string("tone.") + GetParam().ext);
    ASSERT_EQ(Shell("sox -n -r 22050 -c 1 -b 16 '" + wav + "' synth 1.5 sine 440 vol 0.5"), 0);
    if (std::string(GetParam().ext) != "wav") {
        ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -i '" + wav + "' " + GetParam().encode + " '" + file + "'"), 0);
    }
    std::string ref = dir.File("ref.raw");
    ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -i '" + file + "' -f s16le -ac 2 -ar 44100 '" + ref + "'"), 0);
    std::vector<int16_t> refPcm = ToSamples(ReadAll(ref));
    ToneStats want = MeasureTone(refPcm, 44100);

    CFakeOwner owner;
    auto d = std::make_shared<CFileDecoder>(&owner);
    ASSERT_TRUE(d->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, file, ""));
    std::vector<int16_t> pcm = DecodeAll(d.get());
    EXPECT_FALSE(d->IsFailed());
    ToneStats got = MeasureTone(pcm, 44100);
    ToneStats right = MeasureTone(pcm, 44100, 1);
    EXPECT_NEAR(got.seconds, want.seconds, 0.01);
    // Decoder and resampler are drained at the end: not one frame of the tail is lost.
    EXPECT_NEAR(static_cast<double>(pcm.size() / 2), static_cast<double>(refPcm.size() / 2), 2.0);
    EXPECT_NEAR(Db(got.rms / want.rms), 0.0, 0.2);
    EXPECT_NEAR(Db(right.rms / want.rms), 0.0, 0.2) << "both sides";
    EXPECT_NEAR(got.frequency, 440.0, 3.0);
    EXPECT_NEAR(d->GetPlayPositionMs(), 1500, 120);
    EXPECT_TRUE(owner.Journal().empty());
    Dispose(d);
}

INSTANTIATE_TEST_SUITE_P(FileDecoder, FileDecoderFormats,
                         ::testing::Values(FormatCase{"wav", ""}, FormatCase{"mp3", "-c:a libmp3lame -b:a 128k"},
                                           FormatCase{"ogg", "-c:a libvorbis -q:a 5"}, FormatCase{"flac", "-c:a flac"}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.ext); });

struct ScrambledCase {
    const char* ext;
    const char* encode;
    const char* openKey;  // the key the decoder is given; the file is scrambled with "k3y-0123456789ab"
    bool plays;
};

void PrintTo(const ScrambledCase& c, std::ostream* os) { *os << c.ext << (c.plays ? " right key" : " wrong key"); }

class FileDecoderScrambled : public ::testing::TestWithParam<ScrambledCase> {};

// A scrambled file plays exactly as the plain one; with a wrong key it fails
// cleanly instead of playing noise.
TEST_P(FileDecoderScrambled, PlaysLikeThePlainFileOrFails) {
    CTempDir dir;
    std::string wav = dir.File("tone.wav"), plain = dir.File(std::string("tone.") + GetParam().ext);
    std::string scrambled = dir.File(std::string("scrambled.") + GetParam().ext);
    ASSERT_EQ(Shell("sox -n -r 22050 -c 1 -b 16 '" + wav + "' synth 1.5 sine 440 vol 0.5"), 0);
    if (std::string(GetParam().ext) != "wav") {
        ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -i '" + wav + "' " + GetParam().encode + " '" + plain + "'"), 0);
    }
    ASSERT_TRUE(ScrambleFile(plain, scrambled, "k3y-0123456789ab"));

    auto p = std::make_shared<CFileDecoder>(nullptr);
    ASSERT_TRUE(p->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, plain, ""));
    std::vector<int16_t> want = DecodeAll(p.get());
    Dispose(p);

    CFakeOwner owner;
    auto d = std::make_shared<CFileDecoder>(&owner);
    ASSERT_TRUE(d->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, scrambled, GetParam().openKey));
    std::vector<int16_t> got = DecodeAll(d.get());
    if (GetParam().plays) {
        EXPECT_FALSE(d->IsFailed());
        EXPECT_TRUE(got == want) << "scrambled and plain decode to the same samples";
        EXPECT_TRUE(owner.Journal().empty());
    } else {
        EXPECT_TRUE(d->IsFailed());
        EXPECT_TRUE(got.empty()) << "no noise from a wrong key";
        ASSERT_EQ(owner.Journal().size(), 1u);
        EXPECT_EQ(owner.Journal()[0], "FILE_PLAYBACK_FAILED:" + scrambled);
    }
    Dispose(d);
}

INSTANTIATE_TEST_SUITE_P(FileDecoder, FileDecoderScrambled,
                         ::testing::Values(ScrambledCase{"wav", "", "k3y-0123456789ab", true},
                                           ScrambledCase{"mp3", "-c:a libmp3lame", "k3y-0123456789ab", true},
                                           ScrambledCase{"ogg", "-c:a libvorbis", "k3y-0123456789ab", true},
                                           ScrambledCase{"flac", "-c:a flac", "k3y-0123456789ab", true},
                                           ScrambledCase{"wav", "", "wrong-key-000000", false},
                                           ScrambledCase{"mp3", "-c:a libmp3lame", "wrong-key-000000", false},
                                           ScrambledCase{"flac", "-c:a flac", "wrong-key-000000", false}),
                         [](const ::testing::TestParamInfo<ScrambledCase>& info) {
                             return std::string(info.param.ext) + (info.param.plays ? "_RightKey" : "_WrongKey");
                         });

TEST(FileDecoder, ScrambledMp3ThatProbesAsAnotherFormatFails) {
    CTempDir dir;
    std::string wav = dir.File("tone.wav"), scrambled = dir.File("song.mp3");
    ASSERT_EQ(Shell("sox -n -r 22050 -c 1 -b 16 '" + wav + "' synth 0.5 sine 440"), 0);
    ASSERT_TRUE(ScrambleFile(wav, scrambled, "k3y-0123456789ab"));
    CFakeOwner owner;
    auto d = std::make_shared<CFileDecoder>(&owner);
    ASSERT_TRUE(d->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, scrambled, "k3y-0123456789ab"));
    EXPECT_TRUE(DecodeAll(d.get()).empty());
    EXPECT_TRUE(d->IsFailed());
    Dispose(d);
    EXPECT_NE(owner.recorder.Text().find("Probe of file format failed " + scrambled), std::string::npos);
}

TEST(FileDecoder, FrameLargerThanTheRingIsWrittenInPieces) {
    CTempDir dir;
    std::string wav = dir.File("long.wav"), flac = dir.File("long.flac");
    ASSERT_EQ(Shell("sox -n -r 8000 -c 1 -b 16 '" + wav + "' synth 10 sine 300 vol 0.5"), 0);
    // One FLAC frame of 65535 samples is 8 s, far more than the 1.5 s ring.
    ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -i '" + wav + "' -frame_size 65535 '" + flac + "'"), 0);
    auto d = std::make_shared<CFileDecoder>(nullptr);
    ASSERT_TRUE(d->Open(kStereoChannelMask, EPcmFormat::S16, 8000, 0, flac, ""));
    std::vector<int16_t> pcm = DecodeAll(d.get());
    EXPECT_TRUE(d->IsFinished());
    EXPECT_EQ(pcm.size() / 2, 80000u);
    Dispose(d);
}

TEST(FileDecoder, StartOffsetSeeksAndLogsThePosition) {
    CTempDir dir;
    std::string wav = dir.File("long.wav");
    ASSERT_EQ(Shell("sox -n -r 8000 -c 1 -b 16 '" + wav + "' synth 76 sine 300 vol 0.5"), 0);
    CFakeOwner owner;
    auto d = std::make_shared<CFileDecoder>(&owner);
    ASSERT_TRUE(d->Open(kStereoChannelMask, EPcmFormat::S16, 8000, 75000, wav, ""));
    std::vector<int16_t> pcm = DecodeAll(d.get());
    EXPECT_NEAR(pcm.size() / 2.0 / 8000, 1.0, 0.05);
    EXPECT_NEAR(d->GetPlayPositionMs(), 76000, 50);
    Dispose(d);
    EXPECT_NE(owner.recorder.Text().find("Set posistion 1:15 in file " + wav), std::string::npos)
        << owner.recorder.Text();
}

struct BadFileCase {
    const char* name;
    const char* make;  // shell command that writes $F
    const char* log;   // expected start of the ERROR text
};

void PrintTo(const BadFileCase& c, std::ostream* os) { *os << c.name; }

class FileDecoderBadInput : public ::testing::TestWithParam<BadFileCase> {};

TEST_P(FileDecoderBadInput, FailsWithJournalEventAndFinishes) {
    CTempDir dir;
    std::string file = dir.File(std::string("bad_") + GetParam().name + ".mp3");
    if (*GetParam().make) {
        ASSERT_EQ(Shell(std::string("F='") + file + "'; " + GetParam().make), 0);
    }
    CFakeOwner owner;
    auto d = std::make_shared<CFileDecoder>(&owner);
    ASSERT_TRUE(d->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, file, ""));
    std::vector<int16_t> pcm = DecodeAll(d.get());
    EXPECT_TRUE(d->IsFinished());
    EXPECT_TRUE(d->IsFailed());
    EXPECT_TRUE(pcm.empty());
    ASSERT_EQ(owner.Journal().size(), 1u);
    EXPECT_EQ(owner.Journal()[0], "FILE_PLAYBACK_FAILED:" + file);
    Dispose(d);
    EXPECT_NE(owner.recorder.Text().find(std::string("[ERROR] ") + GetParam().log), std::string::npos)
        << owner.recorder.Text();
}

INSTANTIATE_TEST_SUITE_P(
    FileDecoder, FileDecoderBadInput,
    ::testing::Values(
        BadFileCase{"missing", "", "Couldn't open input stream "},
        BadFileCase{"truncated",
                    "sox -n -r 22050 -c 1 -b 16 \"$F.wav\" synth 1 sine 440 && "
                    "ffmpeg -nostdin -v error -y -i \"$F.wav\" -f flac \"$F.full\" && head -c 100 \"$F.full\" > \"$F\"",
                    "Couldn't open input stream "},
        BadFileCase{"garbage", "head -c 20000 /dev/urandom > \"$F\"", "Couldn't"},
        BadFileCase{"videoonly", "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=d=1:s=64x48 -c:v mpeg4 -f mp4 \"$F\"",
                    "Didn't find an audio stream "}),
    [](const ::testing::TestParamInfo<BadFileCase>& info) { return std::string(info.param.name); });

TEST(FileDecoder, RefusesPlanarOutputAndOpensOnlyWhileIdle) {
    auto d = std::make_shared<CFileDecoder>(nullptr);
    EXPECT_FALSE(d->Open(kStereoChannelMask, EPcmFormat::S16Planar, 44100, 0, "x.wav", ""));
    EXPECT_TRUE(d->IsIdle());
    Dispose(d);
}

TEST(FileDecoder, ProbesDuration) {
    CTempDir dir;
    std::string wav = dir.File("d.wav"), mp3 = dir.File("d.mp3");
    ASSERT_EQ(Shell("sox -n -r 22050 -c 1 -b 16 '" + wav + "' synth 2.5 sine 440"), 0);
    ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -i '" + wav + "' '" + mp3 + "'"), 0);
    CFakeOwner owner;
    EXPECT_EQ(CFileDecoder::ProbeDurationMs(wav, "", &owner.logger), 2500);
    EXPECT_NEAR(CFileDecoder::ProbeDurationMs(mp3, "", &owner.logger), 2500, 80);
    EXPECT_EQ(CFileDecoder::ProbeDurationMs(dir.File("none.mp3"), "", &owner.logger), 0);
    EXPECT_NE(
        owner.recorder.Text().find("Couldn't find stream information to calculate duration " + dir.File("none.mp3")),
        std::string::npos);
}

// 33 bytes whose LIST/INFO chunk claims 1.9 GB for one tag: the demuxer would allocate (and
// zero) all of it. With the library's allocations capped the file just fails to open.
TEST(FileDecoder, HostileWavHeaderDoesNotMakeItAllocateGigabytes) {
    CTempDir dir;
    const std::string wav = dir.File("hostile.wav");
    const unsigned char bytes[] = {'R', 'I', 'F', 'F', 0x19, 0,    0,    0,    'W',  'A',  'V',
                                   'E', 'L', 'I', 'S', 'T',  0xf0, 0xff, 0xff, 0x7f, 'I',  'N',
                                   'F', 'O', 'I', 'N', 'A',  'M',  0x00, 0x00, 0x00, 0x72, 'x'};
    static_assert(sizeof bytes == 33, "the sample is 33 bytes");
    FILE* f = std::fopen(wav.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes, 1, sizeof bytes, f);
    std::fclose(f);
    struct rusage before = {}, after = {};
    getrusage(RUSAGE_SELF, &before);
    CFakeOwner owner;
    EXPECT_EQ(CFileDecoder::ProbeDurationMs(wav, "", &owner.logger), 0);
    auto d = std::make_shared<CFileDecoder>(&owner);
    ASSERT_TRUE(d->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, wav, ""));
    EXPECT_TRUE(DecodeAll(d.get()).empty());
    EXPECT_TRUE(d->IsFailed());
    Dispose(d);
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 300 * 1024) << "kB of peak memory grew";
}

// Only the containers the service plays are opened: a Sun audio file, which the library could
// decode well, is refused like any other format outside the list.
TEST(FileDecoder, OpensOnlyTheContainersItPlays) {
    CTempDir dir;
    const std::string wav = dir.File("real.wav"), au = dir.File("sun.au");
    ASSERT_EQ(Shell("sox -n -r 22050 -c 1 -b 16 '" + wav + "' synth 1 sine 440 && sox '" + wav + "' '" + au + "'"), 0);
    CFakeOwner owner;
    EXPECT_EQ(CFileDecoder::ProbeDurationMs(wav, "", &owner.logger), 1000);
    EXPECT_EQ(CFileDecoder::ProbeDurationMs(au, "", &owner.logger), 0);
    auto d = std::make_shared<CFileDecoder>(&owner);
    ASSERT_TRUE(d->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, au, ""));
    EXPECT_TRUE(DecodeAll(d.get()).empty());
    EXPECT_TRUE(d->IsFailed());
    Dispose(d);
    EXPECT_NE(owner.recorder.Text().find("[ERROR] Couldn't open input stream " + au), std::string::npos)
        << owner.recorder.Text();
}

// Dropping the last reference to a decoder that sleeps on its full ring stops it and joins its
// thread before it returns: the thread's last log line is already written.
TEST(FileDecoder, DestroyingABusyDecoderJoinsItsThread) {
    CTempDir dir;
    std::string wav = dir.File("long.wav");
    ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 20 sine 440"), 0);
    CFakeOwner owner;
    auto d = std::make_shared<CFileDecoder>(&owner);
    ASSERT_TRUE(d->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, wav, ""));
    // Wait for the ring to fill: the thread then waits for room.
    ASSERT_TRUE(WaitFor([&d] { return d->BufferedMs() >= 1400; }));
    EXPECT_FALSE(d->IsFinished());
    EXPECT_FALSE(d->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, wav, "")) << "busy";
    EXPECT_EQ(owner.recorder.Text().find("EOF " + wav), std::string::npos) << "still decoding";
    Dispose(d);
    EXPECT_NE(owner.recorder.Text().find("EOF " + wav), std::string::npos);
}
// Files whose channel layout is declared, decoded one after another in one process after
// the device was opened and closed, as a service does after an audio-device reset. Every
// decoder gets the whole tone; none fails or brings the process down.
TEST(FileDecoder, TwoHundredDecodersInOneProcessAfterTheDevice) {
    CTempDir dir;
    std::string wav = dir.File("tone.wav");
    ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 0.2 sine 440 vol 0.5"), 0);
    const std::vector<std::pair<std::string, std::string>> encodings = {
        {"mp3", "-c:a libmp3lame -b:a 128k"}, {"ogg", "-c:a libvorbis -q:a 5"}, {"flac", "-c:a flac"}};
    std::vector<std::string> files;
    for (const auto& e : encodings) {
        files.push_back(dir.File("tone." + e.first));
        ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -i '" + wav + "' " + e.second + " '" + files.back() + "'"), 0);
    }
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", dir.File("capture.raw").c_str(), 1);
    QuitAudio();  // SDL's own choice follows SDL_AUDIODRIVER only when it starts afresh
    ASSERT_TRUE(InitAudio(nullptr, ""));
    {
        CAudioOutput out;
        ASSERT_TRUE(out.Start());
        out.CloseDevice();
    }
    CFakeOwner owner;
    for (int i = 0; i < 200; ++i) {
        const std::string& file = files[static_cast<size_t>(i) % files.size()];
        auto d = std::make_shared<CFileDecoder>(&owner);
        ASSERT_TRUE(d->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, file, "")) << file;
        std::vector<int16_t> pcm = DecodeAll(d.get());
        EXPECT_FALSE(d->IsFailed()) << file << " decoder " << i;
        ASSERT_NEAR(static_cast<double>(pcm.size() / 2), 8820.0, 2000.0) << file << " decoder " << i;
        Dispose(d);
    }
    EXPECT_TRUE(owner.Journal().empty());
    EXPECT_EQ(CFileDecoder::LiveDecoderCount(), 0u);
}

struct VideoFlagCase {
    const char* name;
    const char* make;  // ffmpeg arguments that write the file to '%s'
    bool video;
};

void PrintTo(const VideoFlagCase& c, std::ostream* os) { *os << c.name; }

class FileDecoderVideoFlag : public ::testing::TestWithParam<VideoFlagCase> {};

// A moving picture tells the owner there is video; an MP3's cover picture does not.
// Both play their sound.
TEST_P(FileDecoderVideoFlag, OnlyRealVideoCounts) {
    CTempDir dir;
    std::string file = dir.File(GetParam().name);
    std::string make = GetParam().make;
    make.replace(make.find("%s"), 2, file);
    ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y " + make), 0) << make;
    CFakeOwner owner;
    auto d = std::make_shared<CFileDecoder>(&owner);
    ASSERT_TRUE(d->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, file, ""));
    std::vector<int16_t> pcm = DecodeAll(d.get());
    EXPECT_FALSE(d->IsFailed());
    EXPECT_GT(pcm.size(), 44100u) << "the sound plays";
    EXPECT_EQ(owner.video.load(), GetParam().video);
    Dispose(d);
}

INSTANTIATE_TEST_SUITE_P(
    FileDecoder, FileDecoderVideoFlag,
    ::testing::Values(
        VideoFlagCase{"cover.mp3",
                      "-f lavfi -i sine=f=440:d=1 -f lavfi -i color=c=red:s=64x64:d=1 -map 0:a -map 1:v -frames:v 1 "
                      "-c:a libmp3lame -c:v mjpeg -disposition:v attached_pic -id3v2_version 3 '%s'",
                      false},
        VideoFlagCase{"clip.mkv",
                      "-f lavfi -i sine=f=440:d=1 -f lavfi -i testsrc=s=64x64:r=10:d=1 -map 0:a -map 1:v "
                      "-c:a flac -c:v mjpeg '%s'",
                      true}),
    [](const ::testing::TestParamInfo<VideoFlagCase>& info) { return info.param.video ? "Video" : "CoverArt"; });
}  // namespace
