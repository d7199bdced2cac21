// The video decoder's threads under ThreadSanitizer (scripts/tsan.sh runs "Tsan"): the file
// decoder's thread pushes packets, an audio thread reads PCM and sets the clock, a render
// thread takes frames, and the main thread releases the decoder in the middle and reaps it.
#include <gtest/gtest.h>

#include <thread>

#include "../support/WaitFor.h"
#include "MediaTestSupport.h"
#include "decode/CFileDecoder.h"
#include "decode/CVideoDecoder.h"
#include "platform/system/PlatformTime.h"
#include "video/CVideoManager.h"
#include "video/CVideoWindow.h"
#include "video/IVideoWindowSettings.h"

namespace {
TEST(VideoDecoderTsan, AudioRenderAndDecodingThreadsMeetWithoutRaces) {
    CTempDir dir;
    std::string path = dir.File("v.mp4");
    ASSERT_EQ(Shell("ffmpeg -y -v error -f lavfi -i testsrc2=s=160x120:r=50 -f lavfi -i sine=440 -t 3 -c:v mpeg4 "
                    "-c:a aac '" +
                    path + "'"),
              0);
    for (int round = 0; round < 3; ++round) {
        CFakeOwner owner;
        auto d = std::make_shared<CFileDecoder>(&owner);
        d->EnableVideo();
        ASSERT_TRUE(d->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, path, ""));
        std::atomic<bool> quit{false};
        std::atomic<int> frames{0};
        // The audio callback: 10 ms of PCM every 10 ms, as the device would pull it.
        std::thread audio([&] {
            std::vector<uint8_t> buf(1764);
            while (!quit.load() && !d->IsFinished()) {
                d->Read(buf.data(), static_cast<int32_t>(buf.size()));
                Sleep(10);
            }
        });
        std::thread render([&] {
            while (!quit.load() && !d->IsVideoFinished()) {
                const uint8_t* pixels = nullptr;
                int pitch = 0, w = 0, h = 0, wait = 0;
                if (d->GetFrame(pixels, pitch, w, h, wait)) {
                    volatile uint8_t first = pixels[0];
                    (void)first;
                    ++frames;
                }
                Sleep(2);
            }
        });
        // Play the whole file once, the later rounds are cut short while everything runs.
        if (round == 0) {
            WaitFor([&] { return d->IsFinished(); });
        } else {
            uint64_t begin = GetMonotonicMs();
            while (!d->IsFinished() && GetMonotonicMs() - begin < 700u + 300u * round) Sleep(5);
        }
        quit = true;
        audio.join();
        render.join();
        if (round == 0) {
            EXPECT_GT(frames.load(), 100);
        }
        d.reset();
        EXPECT_EQ(CFileDecoder::LiveDecoderCount(), 0u);
    }
}
class CQuietOwner final : public IVideoWindowSettings {
public:
    CLogger* GetVideoLogger() override { return nullptr; }
    bool ShowsVideo() const override { return true; }
    void LoadVideoSettings(int&, bool&) override {}
    void SaveVideoSettings(int, bool) override {}
};

// The main thread queues sources and asks for redraws while the render thread draws them
// with SDL's software renderer (dummy video driver) and the decoders run.
TEST(VideoWindowTsan, MainLoopAndRenderThreadShareTheLayers) {
    CTempDir dir;
    std::string path = dir.File("v.mp4");
    ASSERT_EQ(Shell("ffmpeg -y -v error -f lavfi -i testsrc2=s=160x90:r=25 -f lavfi -i sine=440 -t 1 -c:v mpeg4 "
                    "-c:a aac '" +
                    path + "'"),
              0);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_RENDER_DRIVER", "software", 1);
    CQuietOwner owner;
    CVideoManager manager;
    ASSERT_TRUE(manager.Init(nullptr));
    {
        CVideoWindow window(&owner, &manager);
        manager.PumpEvents();
        ASSERT_TRUE(window.HasWindow());
        window.StartRenderThread();
        std::vector<std::shared_ptr<CFileDecoder>> decoders;
        for (int i = 0; i < 4; ++i) {
            auto d = std::make_shared<CFileDecoder>(nullptr);
            d->EnableVideo();
            ASSERT_TRUE(d->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, path, ""));
            ASSERT_TRUE(window.AddSource(d, i % 2));
            decoders.push_back(d);
        }
        std::vector<uint8_t> pcm(1764);
        uint64_t begin = GetMonotonicMs();
        while (GetMonotonicMs() - begin < 1500) {
            for (const auto& d : decoders) d->Read(pcm.data(), static_cast<int32_t>(pcm.size()));
            window.DropEndedSources();
            manager.PumpEvents();
            window.Redraw();
            Sleep(10);
        }
        EXPECT_GT(window.FramesDrawn(), 0u);
        decoders.clear();
    }
    // The window went last, on this thread: every decoder is gone with it.
    EXPECT_EQ(CFileDecoder::LiveDecoderCount(), 0u);
}
}  // namespace
