// "Merrowdeck --play FILE" as a process on SDL's disk driver: the captured sound
// has the file's length, level and pitch; failures give a non-zero exit code.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "MediaTestSupport.h"
#include "platform/system/PlatformTime.h"

namespace {
const char* kProgram = MD_BINARY_DIR "/player/Merrowdeck";
const double kBufferSeconds = 4608.0 / 44100.0;

// Runs the program and returns its exit code; its console output goes to `log` when given.
int PlayProcess(const std::string& driver, const std::string& capture, const std::string& file,
                const std::string& log = "/dev/null") {
    std::string cmd = "SDL_AUDIODRIVER=" + driver + " SDL_DISKAUDIOFILE='" + capture + "' '" + kProgram + "' --play '" +
                      file + "' 2>'" + log + "'";
    int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}

std::string ReadText(const std::string& path) {
    std::vector<uint8_t> bytes = ReadAll(path);
    return std::string(bytes.begin(), bytes.end());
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
    // Nothing after the tail but silence (MeasureTone spans first to last sound); how much of it
    // the device wrote before the program closed it follows the device's pace, not the program.
    EXPECT_NEAR(Db(got.rms / want.rms), 0.0, 0.2);
    EXPECT_NEAR(got.frequency, 440.0, 3.0);
}

INSTANTIATE_TEST_SUITE_P(PlayFile, PlayFileFormats,
                         ::testing::Values(PlayCase{"wav", "", "-r 44100 -c 2 -b 16"},
                                           PlayCase{"mp3", "-c:a libmp3lame", "-r 22050 -c 1 -b 16"},
                                           PlayCase{"ogg", "-c:a libvorbis", "-r 22050 -c 1 -b 16"},
                                           PlayCase{"flac", "-c:a flac", "-r 22050 -c 1 -b 16"}),
                         [](const ::testing::TestParamInfo<PlayCase>& info) { return std::string(info.param.ext); });

struct FailureCase {
    const char* name;
    const char* driver;
    const char* capture;  // relative to the test's folder
    const char* file;     // made by `make` when it is not empty
    const char* make;
    const char* log;  // expected on the console
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class PlayFileFailures : public ::testing::TestWithParam<FailureCase> {};

// Every failure ends the program at once with a non-zero code and says why.
TEST_P(PlayFileFailures, ExitsNonZeroAtOnceWithAReason) {
    CTempDir dir;
    std::string file = dir.File(GetParam().file);
    if (*GetParam().make) {
        ASSERT_EQ(Shell("F='" + file + "'; " + GetParam().make), 0);
    }
    // A wait for a device or a file that will never play would hang here until the test's deadline.
    int rc = PlayProcess(GetParam().driver, dir.File(GetParam().capture), file, dir.File("console.txt"));
    EXPECT_NE(rc, 0);
    EXPECT_NE(ReadText(dir.File("console.txt")).find(GetParam().log), std::string::npos)
        << ReadText(dir.File("console.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    PlayFile, PlayFileFailures,
    ::testing::Values(
        FailureCase{"UnknownDriver", "nosuch", "out.raw", "t.wav", "sox -n -r 44100 -c 2 -b 16 \"$F\" synth 2 sine 440",
                    "[FATAL] Could not initialize SDL - "},
        FailureCase{"DeviceCannotOpen", "disk", "no/such/dir/out.raw", "t.wav",
                    "sox -n -r 44100 -c 2 -b 16 \"$F\" synth 2 sine 440",
                    "[FATAL] Could not open SDL audio device, error "},
        FailureCase{"CorruptFile", "disk", "out.raw", "broken.mp3", "head -c 30000 /dev/urandom > \"$F\"", "[ERROR] "},
        FailureCase{"MissingFile", "disk", "out.raw", "missing.wav", "", "[ERROR] Couldn't open input stream "}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });
}  // namespace
