// Preview start latency: from TEST_PLAY handed to a real player instance to the first non-silent
// sample in the output (SDL's disk driver writes it to a file), against opening the same file
// with CFileDecoder alone until its first PCM is decoded.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "app/CApplication.h"
#include "decode/CFileDecoder.h"
#include "instance/CPlayerInstance.h"
#include "platform/system/PlatformTime.h"
#include "sound/AudioSystem.h"
#include "time/Clock.h"
#include "util/CIniFile.h"

namespace {

// mkdtemp fills in the XXXXXX of the local buffer in place, and the result is copied into the
// returned string before the buffer goes out of scope. An empty string means the directory could
// not be made, and main then exits with 1.
std::string MakeDir() {
    char path[] = "/tmp/md-bench-preview-XXXXXX";
    return mkdtemp(path) ? path : "";
}

// True only when the shell reports exit status 0, so a failing command or a missing tool (for
// example ffmpeg) counts as failure.
bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Bytes appended to `path` since `offset` hold a 16-bit sample louder than a whisper.
bool LoudSince(const std::string& path, std::streamoff offset) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(offset);
    // Reads everything from `offset` to the current end of the capture file, so only output
    // written after the offset is checked.
    std::vector<char> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Reads the bytes as little-endian pairs. A trailing odd byte is ignored because `i + 1` must
    // still be inside the data.
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        int v = static_cast<int16_t>(static_cast<uint8_t>(data[i]) | (static_cast<uint8_t>(data[i + 1]) << 8));
        // The test is strict, so 1000 and -1000 are not loud. Bytes E8 03 give 1000 and are
        // skipped, while E9 03 give 1001 and count.
        if (v > 1000 || v < -1000) return true;
    }
    return false;
}

std::streamoff FileSize(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    // Returns 0 when the file cannot be opened, for example before the disk driver has created it,
    // so the first round scans from the start.
    return f ? static_cast<std::streamoff>(f.tellg()) : 0;
}

}  // namespace

int main() {
    std::string dir = MakeDir();
    if (dir.empty()) return 1;
    std::string capture = dir + "/capture.raw";
    // These variables are set before InitAudio so that SDL picks the disk driver and writes its
    // output to `capture`.
    setenv("PROGRAMDATA", (dir + "/pd").c_str(), 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
    InitAudio(nullptr, "SDL Disk");

    std::string media = dir + "/inst/media";
    if (!Run("mkdir -p '" + media +
             "' && ffmpeg -loglevel error -y -f lavfi -i "
             "'aevalsrc=0.8*sin(440*2*PI*t):d=3:s=44100' -ac 2 '" +
             media + "/tone.wav'"))
        return 1;
    std::ofstream(dir + "/cfg.ini") << "[CFG]\nhostname=127.0.0.1:1\nbase_uri=/api/\n";
    CIniFile ini;
    ini.Load(dir + "/cfg.ini");
    CApplication app(false);
    CPlayerInstance* inst = new CPlayerInstance("1", &app, true, dir + "/inst", ini);
    // Adds the row that lets the instance find tone.wav. The duration of 3000 matches the 3 s tone
    // that ffmpeg generated above.
    Run("sqlite3 '" + dir +
        "/inst/storage.db' \"insert into media(file_name, title, hash, duration, "
        "encryption_key) values('tone.wav', 'Tone', 'h', 3000, '')\"");

    // Each side keeps its best of five rounds. The starting value of 1e30 ensures the first
    // measurement always replaces it.
    double ours = 1e30, reference = 1e30;
    for (int round = 0; round < 5; ++round) {
        // The offset is taken before TestPlay, so samples left over from the previous round cannot
        // end this round's wait.
        std::streamoff offset = FileSize(capture);
        uint64_t t0 = GetMonotonicMs();
        if (!inst->TestPlay("tone.wav", true, 100, 1, 0)) {
            std::fprintf(stderr, "TestPlay failed\n");
            break;
        }
        while (!LoudSince(capture, offset) && GetMonotonicMs() - t0 < 5000) Sleep(1);
        // If no loud sample appears, the loop gives up after 5 s, and about 5000 ms is recorded
        // for that round.
        ours = std::min(ours, static_cast<double>(GetMonotonicMs() - t0));
        inst->StopTestPlay();
        Sleep(200);

        uint64_t t1 = GetMonotonicMs();
        auto decoder = std::make_shared<CFileDecoder>(nullptr);
        // When Open fails, the reference is only the time spent in the failed open. Otherwise it
        // waits until PCM is buffered, the decoder goes idle, or 5 s pass.
        if (decoder->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, media + "/tone.wav", "")) {
            while (decoder->BufferedMs() <= 0 && !decoder->IsIdle() && GetMonotonicMs() - t1 < 5000) Sleep(1);
        }
        reference = std::min(reference, static_cast<double>(GetMonotonicMs() - t1));
        decoder->Stop();
        decoder.reset();
    }
    // The reference is clamped to at least 1 ms, so a decode that finishes in under a millisecond
    // cannot divide by zero. For example, ours 120 ms against reference 0 ms prints a ratio of
    // 120.
    benchratio::Print("preview_start_vs_decoder_first_pcm", ours / std::max(reference, 1.0), ours, reference, "ms");
    inst->Stop();
    delete inst;
    Run("rm -rf '" + dir + "'");
    return 0;
}
