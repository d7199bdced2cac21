// "Merrowdeck --play FILE" as a process on SDL's disk driver: the captured sound
// has the file's length, level and pitch; failures give a non-zero exit code.
#include "MediaTestSupport.h"
#include "PlatformTime.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace {
const char* kProgram = MD_BINARY_DIR "/player/Merrowdeck";
const double kBufferSeconds = 4608.0 / 44100.0;

int PlayProcess(const std::string& driver, const std::string& capture, const std::string& file) {
    std::string cmd = "SDL_AUDIODRIVER=" + driver + " SDL_DISKAUDIOFILE='" + capture + "' '" + kProgram + "' --play '" +
                      file + "' 2>/dev/null";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}

struct PlayCase {
    const char* ext;
    const char* encode;
    const char* tone;  // sox synth arguments of the source
};

void PrintTo(const PlayCase& c, std::ostream* os) { *os << c.ext; }

class PlayFileFormats : public ::testing::TestWithParam<PlayCase> {};

TEST_P(PlayFileFormats, PlaysTheWholeFileAtItsLevelAndPitch) {
    CTempDir dir;
    std::string wav = dir.File("tone.wav"), file = dir.File(std::string("tone.") + GetParam().ext);
    ASSERT_EQ(Shell("sox -n " + std::string(GetParam().tone) + " '" + wav + "' synth 1.5 sine 440 vol 0.5"), 0);
    if (std::string(GetParam().ext) != "wav") {
        ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -i '" + wav + "' " + GetParam().encode + " '" + file + "'"), 0);
    }
    std::string ref = dir.File("ref.raw"), capture = dir.File("out.raw");
    ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -i '" + file + "' -f s16le -ac 2 -ar 44100 '" + ref + "'"), 0);
    ToneStats want = MeasureTone(ToSamples(ReadAll(ref)), 44100);

    ASSERT_EQ(PlayProcess("disk", capture, file), 0);
    std::vector<int16_t> pcm = ToSamples(ReadAll(capture));
    ToneStats got = MeasureTone(pcm, 44100);
    EXPECT_NEAR(got.seconds, want.seconds, kBufferSeconds) << "the sound";
    // The device runs a buffer of silence before the sound and at most two after it.
    EXPECT_LE(pcm.size() / 2 / 44100.0, want.seconds + 3 * kBufferSeconds) << "the whole capture";
    EXPECT_NEAR(Db(got.rms / want.rms), 0.0, 0.2);
    EXPECT_NEAR(got.frequency, 440.0, 3.0);
}

INSTANTIATE_TEST_SUITE_P(PlayFile, PlayFileFormats,
                         ::testing::Values(PlayCase{"wav", "", "-r 44100 -c 2 -b 16"},
                                           PlayCase{"mp3", "-c:a libmp3lame", "-r 22050 -c 1 -b 16"},
                                           PlayCase{"ogg", "-c:a libvorbis", "-r 22050 -c 1 -b 16"},
                                           PlayCase{"flac", "-c:a flac", "-r 22050 -c 1 -b 16"}),
                         [](const ::testing::TestParamInfo<PlayCase>& info) { return std::string(info.param.ext); });

TEST(PlayFile, CorruptFileExitsNonZero) {
    CTempDir dir;
    std::string file = dir.File("broken.mp3"), capture = dir.File("out.raw");
    ASSERT_EQ(Shell("head -c 30000 /dev/urandom > '" + file + "'"), 0);
    EXPECT_NE(PlayProcess("disk", capture, file), 0);
    EXPECT_NE(PlayProcess("disk", capture, dir.File("missing.wav")), 0);
}

TEST(PlayFile, UnknownDriverExitsNonZeroAtOnce) {
    CTempDir dir;
    std::string wav = dir.File("t.wav");
    ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 2 sine 440 vol 0.5"), 0);
    uint64_t begin = GetMonotonicMs();
    int rc = PlayProcess("nosuch", dir.File("out.raw"), wav);
    EXPECT_NE(rc, 0);
    EXPECT_LT(GetMonotonicMs() - begin, 1000u);
}
}  // namespace
