// Media engine speed: decoding against the ffmpeg CLI, the mixer's real-time factor,
// and "--play" wall time against the length of the sound.
// Prints "name: ratio (ours X, reference Y)" lines.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "clock/IMediaClock.h"
#include "decode/CFileDecoder.h"
#include "platform/system/PlatformTime.h"
#include "sound/CAudioOutput.h"
#include "sound/IDataReader.h"

namespace {
// Only differences between two readings mean anything: the steady clock's epoch is unspecified,
// but it never goes backwards.
double WallSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Counts CPU time of every thread in this process, not wall time, so the mix benchmark measures
// work done rather than time spent waiting.
double CpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Output is discarded, so callers see only the raw status from system(), which is nonzero when the
// tool is missing or fails.
int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Time moves only when the caller adds to ms, and all three readings derive from it, so the mixer
// sees simulated time that advances one buffer per Mix call.
class CBenchClock : public IMediaClock {
public:
    uint64_t MonotonicMs() override { return ms; }
    int64_t ServerNowMs() override { return static_cast<int64_t>(ms); }
    int64_t NowUtcSeconds() override { return static_cast<int64_t>(ms / 1000); }
    uint64_t ms = 1000000;
};

// An endless stereo source of a fixed pattern.
class CNoiseReader final : public IDataReader {
public:
    long AddRef() override { return ++m_refs; }
    // The destructor is private, so the reference count is the only way to destroy a reader: it is
    // deleted when the count reaches zero.
    long Release() override {
        long n = --m_refs;
        if (n == 0) delete this;
        return n;
    }
    bool IsFinished() override { return false; }
    // Fills len/2 16-bit samples and reports only whole stereo frames of 4 bytes. For example, len
    // 4098 writes 2049 samples but returns 4096. The 0x3FFF mask keeps each sample in 0..16383.
    int32_t Read(uint8_t* buffer, int32_t len) override {
        int16_t* s = reinterpret_cast<int16_t*>(buffer);
        for (int32_t i = 0; i < len / 2; ++i) s[i] = static_cast<int16_t>((m_n++ * 7919) & 0x3FFF);
        return len / 4 * 4;
    }
    void Stop() override {}

private:
    ~CNoiseReader() = default;
    long m_refs = 1;
    uint32_t m_n = 0;
};

void BenchDecode(const std::string& dir) {
    std::string wav = dir + "/long.wav", mp3 = dir + "/long.mp3";
    // Builds 600 s of 44.1 kHz stereo audio as WAV, then encodes it to MP3. If either tool fails,
    // the benchmark prints "skipped" and returns.
    if (Shell("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 600 sine 440 sine 660 vol 0.5") != 0 ||
        Shell("ffmpeg -nostdin -v error -y -i '" + wav + "' -c:a libmp3lame -b:a 192k '" + mp3 + "'") != 0) {
        std::printf("decode_10min_mp3: skipped (no sox/ffmpeg)\n");
        return;
    }
    double t0 = WallSeconds();
    // The reference decodes to ffmpeg's null output and includes the CLI's own process start-up.
    Shell("ffmpeg -nostdin -v error -i '" + mp3 + "' -f null -");
    double reference = WallSeconds() - t0;

    t0 = WallSeconds();
    auto d = std::make_shared<CFileDecoder>(nullptr);
    std::vector<uint8_t> buf(1 << 16);
    uint64_t bytes = 0;
    // A read of zero or less means no data is ready yet, so the loop sleeps briefly instead of
    // spinning until the decoder reports it is finished.
    if (d->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, mp3, "")) {
        while (!d->IsFinished()) {
            int32_t n = d->Read(buf.data(), static_cast<int32_t>(buf.size()));
            if (n > 0)
                bytes += static_cast<uint64_t>(n);
            else
                Sleep(1);
        }
    }
    d.reset();  // joins the decoding thread
    double ours = WallSeconds() - t0;
    // Audio length is bytes ÷ 4 bytes per S16 stereo frame ÷ 44100. For example, 105,840,000 bytes
    // gives 600.0 s.
    std::printf("decode_10min_mp3: %.3f (ours %.3f s, reference %.3f s ffmpeg CLI; %.1f s of audio)\n",
                ours / reference, ours, reference, bytes / 4.0 / 44100.0);
}

void BenchMix() {
    CBenchClock clock;
    CAudioOutput out(nullptr, &clock);
    AudioDeviceSettings s;
    s.samplesPerBuffer = 1024;
    out.Configure(s);
    out.SetOverlayExclusive();
    for (int ch = 0; ch < 4; ++ch) {
        CNoiseReader* r = new CNoiseReader();
        out.Queue(ch, r, 0.8f);
        r->Release();
    }
    out.SetBackgroundVolume(0.5f);
    out.SetBackgroundVolume(1.0f);  // a slide runs the whole time
    out.FadeOutBackground(30000, 0);
    out.FadeInBackground(30000, 30000);
    out.SetMasterVolume(0.9f);
    std::vector<uint8_t> buffer(1024 * 4);
    const double seconds = 60.0;
    // 60 × 44100 / 1024 truncates to 2583 buffers.
    int buffers = static_cast<int>(seconds * 44100 / 1024);
    double t0 = CpuSeconds();
    for (int i = 0; i < buffers; ++i) {
        out.Mix(buffer.data(), static_cast<int>(buffer.size()));
        // Integer division gives 23 ms per buffer against about 23.2 ms of real audio, so over
        // 2583 buffers the simulated clock reaches 59,409 ms, slightly behind the audio.
        clock.ms += 1024 * 1000 / 44100;
    }
    // The ratio is CPU seconds spent per second of audio mixed, so 0.01 means one percent of one
    // core.
    double ours = CpuSeconds() - t0;
    std::printf("mix_60s_4_channels_realtime_factor: %.5f (ours %.4f s CPU, reference %.1f s of audio)\n",
                ours / seconds, ours, seconds);
}

void BenchPlay(const std::string& dir) {
    std::string wav = dir + "/play.wav";
    if (Shell("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 3 sine 440 vol 0.5") != 0) return;
    // SDL's disk driver writes the output to out.raw, so no sound device is needed. MD_BINARY_DIR
    // is a string literal joined at compile time.
    std::string cmd = "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='" + dir +
                      "/out.raw' '" MD_BINARY_DIR "/player/Merrowdeck' --play '" + wav + "'";
    double t0 = WallSeconds();
    int rc = Shell(cmd);
    double ours = WallSeconds() - t0;
    // The wall time is divided by the 3 s tone length. The exit code is printed, not checked. If
    // sox fails, nothing is printed.
    std::printf("play_wall_over_audio_length: %.3f (ours %.3f s, reference 3.000 s of audio; exit %d)\n", ours / 3.0,
                ours, rc);
}
}  // namespace

// The mix benchmark needs no files, so it runs first. Decode and play write into the temporary
// directory, which is removed at the end.
int main() {
    char templ[] = "/tmp/md_bench_media_XXXXXX";
    const char* dir = mkdtemp(templ);
    if (!dir) return 1;
    BenchMix();
    BenchDecode(dir);
    BenchPlay(dir);
    Shell(std::string("rm -rf '") + dir + "'");
    return 0;
}
