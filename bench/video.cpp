// Video speed: the video decoder's decoding rate against the ffmpeg CLI decoding the same
// file to nothing, and the render thread's CPU time per shown frame against the frame
// interval (how much of one core showing the picture takes), and the process's CPU time while a
// file whose frames all lie 9.3e12 ms ahead plays against the same file with sane times.
// Prints "name: ratio (ours X, reference Y)" lines.
#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "clock/IMediaClock.h"
#include "decode/CFileDecoder.h"
#include "decode/CVideoDecoder.h"
#include "platform/system/PlatformTime.h"
#include "video/CVideoManager.h"
#include "video/CVideoWindow.h"
#include "video/IVideoWindowSettings.h"

namespace {
int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Decodes the whole file with the audio read as fast as the video decoder keeps up: every
// frame is decoded (the packet queue never overflows), none waits for its time.
void DecodeOurs(const std::string& path, int expectedFrames) {
    auto d = std::make_shared<CFileDecoder>(nullptr);
    d->EnableVideo();
    if (!d->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, path, "")) std::abort();
    CVideoDecoder* video = d->GetVideoDecoder();
    std::vector<uint8_t> buf(17640);
    while (!d->IsFinished() || video->IsThreadRunning()) {
        if (video->QueuedPackets() > 60 || d->Read(buf.data(), static_cast<int32_t>(buf.size())) == 0)
            std::this_thread::yield();
    }
    if (video->DecodedFrames() != static_cast<uint64_t>(expectedFrames)) {
        std::fprintf(stderr, "decoded %llu frames of %d\n", static_cast<unsigned long long>(video->DecodedFrames()),
                     expectedFrames);
        std::abort();
    }
    d.reset();
}

class CBenchOwner final : public IVideoWindowSettings {
public:
    CLogger* GetVideoLogger() override { return nullptr; }
    bool ShowsVideo() const override { return true; }
    void LoadVideoSettings(int&, bool&) override {}
    void SaveVideoSettings(int, bool) override {}
};

// Plays `path` in the window at the sound card's pace for `ms`; the process's CPU seconds.
double PlayCpuSeconds(CBenchOwner& owner, CVideoManager& manager, const std::string& path, uint64_t ms) {
    std::clock_t cpuBegin = std::clock();
    {
        CVideoWindow window(&owner, &manager);
        manager.PumpEvents();
        window.StartRenderThread();
        auto d = std::make_shared<CFileDecoder>(nullptr);
        d->EnableVideo();
        if (!d->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, path, "")) std::abort();
        window.AddSource(d, 0);
        std::vector<uint8_t> buf(1764);
        uint64_t begin = GetMonotonicMs(), next = begin;
        while (GetMonotonicMs() - begin < ms) {
            d->Read(buf.data(), static_cast<int32_t>(buf.size()));
            manager.PumpEvents();
            next += 10;
            uint64_t now = GetMonotonicMs();
            if (next > now) Sleep(static_cast<uint32_t>(next - now));
        }
        window.StopRenderThread();
        d.reset();
    }
    return static_cast<double>(std::clock() - cpuBegin) / CLOCKS_PER_SEC;
}
}  // namespace

int main() {
    char templ[] = "/tmp/md_bench_video_XXXXXX";
    const char* made = mkdtemp(templ);
    if (!made) return 1;
    std::string dir = made;
    std::string path = dir + "/v.mp4";
    if (Shell("ffmpeg -y -v error -f lavfi -i testsrc2=s=1280x720:r=25 -f lavfi -i sine=440 -t 10 -c:v mpeg4 "
              "-q:v 3 -c:a aac '" +
              path + "'") != 0)
        return 1;

    // Both sides decode picture and sound on one decoding thread each.
    double ours = 0, reference = 0;
    benchratio::BestOf(
        3, [&] { DecodeOurs(path, 250); }, [&] { Shell("ffmpeg -v error -threads 1 -i '" + path + "' -f null -"); },
        ours, reference);
    benchratio::Print("video_decode_vs_ffmpeg_null", ours / reference, ours, reference, "s");

    // Showing the file in real time through SDL's software renderer.
    if (!std::getenv("SDL_VIDEODRIVER")) setenv("SDL_VIDEODRIVER", "dummy", 1);
    if (!std::getenv("SDL_RENDER_DRIVER")) setenv("SDL_RENDER_DRIVER", "software", 1);
    CBenchOwner owner;
    CVideoManager manager;
    if (!manager.Init(nullptr)) return 1;
    double perFrameUs = 0, intervalUs = 40000;
    {
        CVideoWindow window(&owner, &manager);
        manager.PumpEvents();
        window.StartRenderThread();
        auto d = std::make_shared<CFileDecoder>(nullptr);
        d->EnableVideo();
        if (!d->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, path, "")) return 1;
        window.AddSource(d, 0);
        // The sound card's pace: 10 ms of PCM every 10 ms, for five seconds.
        std::vector<uint8_t> buf(1764);
        uint64_t begin = GetMonotonicMs();
        uint64_t next = begin;
        while (GetMonotonicMs() - begin < 5000) {
            d->Read(buf.data(), static_cast<int32_t>(buf.size()));
            manager.PumpEvents();
            next += 10;
            uint64_t now = GetMonotonicMs();
            if (next > now) Sleep(static_cast<uint32_t>(next - now));
        }
        window.StopRenderThread();
        uint64_t frames = window.FramesDrawn();
        perFrameUs = frames ? static_cast<double>(window.RenderCpuMicros()) / frames : 1e9;
        d.reset();
    }
    benchratio::Print("render_cpu_per_frame_vs_frame_interval", perFrameUs / intervalUs, perFrameUs / 1000,
                      intervalUs / 1000, "ms");

    // 8 s of a 640x360 file, once with sane times and once with every frame 9.3e12 ms ahead.
    std::string normal = dir + "/normal.mp4", ahead = dir + "/ahead.mp4";
    const std::string make =
        "ffmpeg -y -v error -f lavfi -i testsrc2=s=640x360:r=25 -f lavfi -i sine=440 -t 8 -c:v mpeg4 "
        "-q:v 3 -c:a aac ";
    if (Shell(make + "'" + normal + "'") != 0 ||
        Shell(make + "-bsf:v setts=ts=TS+119040000000000 '" + ahead + "'") != 0)
        return 1;
    double normalCpu = PlayCpuSeconds(owner, manager, normal, 8000);
    double aheadCpu = PlayCpuSeconds(owner, manager, ahead, 8000);
    benchratio::Print("video_far_future_frames_cpu_vs_normal_file", aheadCpu / normalCpu, aheadCpu, normalCpu,
                      "s CPU in 8 s");
    Shell("rm -rf '" + dir + "'");
    return 0;
}
