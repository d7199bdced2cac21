// The video window: letter-boxing, layers covering each other, the SDL video start with its
// hold-off, the F11/Escape settings, and (under Xvfb) the pixels the software renderer shows.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "../support/WaitFor.h"
#include "MediaTestSupport.h"
#include "decode/CFileDecoder.h"
#include "decode/CVideoDecoder.h"
#include "decode/IVideoSource.h"
#include "platform/system/PlatformTime.h"
#include "video/CVideoLayer.h"
#include "video/CVideoManager.h"
#include "video/CVideoWindow.h"
#include "video/IVideoWindowSettings.h"

namespace {
// A source whose frames the test makes due; one solid colour in YUV 4:2:0.
class CFakeSource final : public IVideoSource {
public:
    CFakeSource(int w, int h, uint8_t y, uint8_t u, uint8_t v) : width(w), height(h) {
        size_t luma = static_cast<size_t>(w) * h, chroma = static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
        picture.assign(luma, y);
        picture.insert(picture.end(), chroma, u);
        picture.insert(picture.end(), chroma, v);
    }
    bool IsVideoStarted() override { return started.load(); }
    bool IsVideoFinished() override { return finished.load(); }
    bool GetFrame(const uint8_t*& pixels, int& pitch, int& w, int& h, int& waitMs) override {
        ++asked;
        if (due.load() == 0) return false;
        --due;
        started = true;
        pixels = picture.data();
        pitch = width;
        w = width;
        h = height;
        waitMs = 2;
        return true;
    }

    std::atomic<int> due{0};
    std::atomic<int> asked{0};
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    int width, height;
    std::vector<uint8_t> picture;
};

class CFakeWindowOwner final : public IVideoWindowSettings {
public:
    CFakeWindowOwner() { logger.AddRecorder(&recorder); }
    CLogger* GetVideoLogger() override { return &logger; }
    bool ShowsVideo() const override { return video; }
    void LoadVideoSettings(int& displayIndex, bool& fs) override {
        displayIndex = display;
        fs = fullscreen;
    }
    void SaveVideoSettings(int displayIndex, bool fs) override {
        display = displayIndex;
        fullscreen = fs;
        ++saves;
    }
    bool video = true;
    int display = 0;
    bool fullscreen = false;
    int saves = 0;
    CMemoryRecorder recorder;
    CLogger logger;
};

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Sets an environment variable for one test and puts the old value back.
class CScopedEnv {
public:
    CScopedEnv(const char* name, const char* value) : m_name(name) {
        const char* old = std::getenv(name);
        m_had = old != nullptr;
        if (old) m_old = old;
        setenv(name, value, 1);
    }
    ~CScopedEnv() {
        if (m_had)
            setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }

private:
    std::string m_name, m_old;
    bool m_had = false;
};

TEST(VideoWindow, FitAspectLetterBoxesAndPillarBoxes) {
    struct Case {
        SDL_Rect output;
        int w, h;
        SDL_Rect expected;
    };
    for (const Case& c : {
             Case{{0, 0, 800, 600}, 1920, 1080, {0, 75, 800, 450}},   // wide: bars above and below
             Case{{0, 0, 800, 600}, 640, 480, {0, 0, 800, 600}},      // same 4:3 aspect: whole output
             Case{{0, 0, 800, 600}, 500, 500, {100, 0, 600, 600}},    // square: bars left and right
             Case{{0, 0, 800, 600}, 1080, 1920, {231, 0, 338, 600}},  // portrait
             Case{{0, 0, 1920, 1080}, 1280, 720, {0, 0, 1920, 1080}},
         }) {
        SDL_Rect r = CVideoWindow::FitAspect(c.output, c.w, c.h);
        EXPECT_EQ(r.x, c.expected.x) << c.w << "x" << c.h;
        EXPECT_EQ(r.y, c.expected.y) << c.w << "x" << c.h;
        EXPECT_EQ(r.w, c.expected.w) << c.w << "x" << c.h;
        EXPECT_EQ(r.h, c.expected.h) << c.w << "x" << c.h;
    }
}

TEST(VideoWindow, LayerOneCoversLayerZeroWhileItHasFrames) {
    CFakeWindowOwner owner;
    auto background = std::make_shared<CFakeSource>(64, 48, 80, 128, 128);
    auto file = std::make_shared<CFakeSource>(64, 48, 160, 128, 128);
    {
        CVideoWindow window(&owner, nullptr);
        EXPECT_FALSE(window.AddSource(file, 101));
        EXPECT_FALSE(window.AddSource(file, -1));
        EXPECT_EQ(file.use_count(), 1);
        ASSERT_TRUE(window.AddSource(background, 0));
        background->due = 1000;
        window.RenderTurn();
        EXPECT_EQ(window.LastShownLayer(), 0);

        // Queued on layer 1 but nothing due yet: layer 0 goes on showing.
        ASSERT_TRUE(window.AddSource(file, 1));
        EXPECT_EQ(file.use_count(), 2);
        int asked = background->asked;
        window.RenderTurn();
        EXPECT_EQ(background->asked, asked + 1);
        EXPECT_FALSE(window.IsCovered(0));

        // Its first frame covers layer 0, which is not even asked while covered.
        file->due = 1;
        window.RenderTurn();
        EXPECT_EQ(window.LastShownLayer(), 1);
        EXPECT_TRUE(window.IsCovered(0));
        asked = background->asked;
        window.RenderTurn();
        window.RenderTurn();
        EXPECT_EQ(background->asked, asked);
        EXPECT_EQ(window.LastShownLayer(), 1);

        // Finished and gone from its queue: layer 0 shows again in the same turn.
        file->finished = true;
        window.RenderTurn();
        EXPECT_FALSE(window.IsCovered(0));
        EXPECT_EQ(window.LastShownLayer(), 0);
        EXPECT_EQ(file.use_count(), 2) << "the render turn lets go of nothing itself";
        window.DropEndedSources();
        EXPECT_EQ(file.use_count(), 1);
        EXPECT_TRUE(window.AddSource(file, 100));
    }
    // The window lets go of what it still holds.
    EXPECT_EQ(background.use_count(), 1);
    EXPECT_EQ(file.use_count(), 1);
}

TEST(VideoManager, FailedVideoStartIsNotRetriedForAMinute) {
    CScopedEnv driver("SDL_VIDEODRIVER", "nosuch");
    CFakeClock clock;
    CFakeWindowOwner owner;
    CVideoManager manager(&clock);
    const std::string line = "SDL Video initialization failed, error ";
    EXPECT_FALSE(manager.Init(&owner.logger));
    EXPECT_EQ(Count(owner.recorder.Text(), line), 1u);
    EXPECT_NE(owner.recorder.Text().find("ERROR"), std::string::npos);
    clock.ms += CVideoManager::kRetryHoldOffMs - 1;
    EXPECT_FALSE(manager.Init(&owner.logger));
    EXPECT_EQ(Count(owner.recorder.Text(), line), 1u);
    clock.ms += 1;
    EXPECT_FALSE(manager.Init(&owner.logger));
    EXPECT_EQ(Count(owner.recorder.Text(), line), 2u);
    EXPECT_FALSE(manager.IsInitialised());
}

TEST(VideoWindow, FailedRendererIsLoggedAndNotRetriedForAMinute) {
    // The dummy driver has no GL: the accelerated drivers fail without loading GL libraries.
    CScopedEnv driver("SDL_VIDEODRIVER", "dummy");
    CFakeClock clock;
    CFakeWindowOwner owner;
    CVideoManager manager(&clock);
    ASSERT_TRUE(manager.Init(&owner.logger)) << owner.recorder.Text();
    CVideoWindow window(&owner, &manager);
    manager.PumpEvents();
    ASSERT_TRUE(window.HasWindow());
    // A window takes one renderer: with this one in place the render thread's own must fail.
    SDL_Renderer* taken = SDL_CreateRenderer(SDL_GetWindowFromID(window.GetWindowId()), -1, SDL_RENDERER_SOFTWARE);
    ASSERT_NE(taken, nullptr) << SDL_GetError();
    window.StartRenderThread();
    const std::string line = "SDL_CreateRenderer failed, error: ";
    auto waitFor = [&](size_t n) {
        WaitFor([&] { return Count(owner.recorder.Text(), line) >= n; });
        return Count(owner.recorder.Text(), line);
    };
    EXPECT_EQ(waitFor(1), 1u);
    // The render thread turns every few milliseconds but does not try again within the minute.
    Sleep(100);
    clock.ms += CVideoManager::kRetryHoldOffMs - 1;
    Sleep(100);
    EXPECT_EQ(Count(owner.recorder.Text(), line), 1u);
    clock.ms += 1;
    EXPECT_EQ(waitFor(2), 2u);
    window.StopRenderThread();
    SDL_DestroyRenderer(taken);
}

void PressKey(CVideoManager& manager, CVideoWindow& window, SDL_Scancode key) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.windowID = window.GetWindowId();
    e.key.keysym.scancode = key;
    ASSERT_EQ(SDL_PushEvent(&e), 1);
    manager.PumpEvents();
}

TEST(VideoManager, F11AndEscapeStoreDisplayAndFullscreen) {
    const char* preset = std::getenv("SDL_VIDEODRIVER");
    CScopedEnv driver("SDL_VIDEODRIVER", preset && *preset && std::string(preset) != "nosuch" ? preset : "offscreen");
    CFakeClock clock;
    CFakeWindowOwner owner;
    owner.video = false;
    CVideoManager manager(&clock);
    ASSERT_TRUE(manager.Init(&owner.logger)) << owner.recorder.Text();
    CVideoWindow window(&owner, &manager);
    manager.PumpEvents();
    EXPECT_FALSE(window.HasWindow());  // no video content yet
    owner.video = true;
    manager.PumpEvents();
    ASSERT_TRUE(window.HasWindow()) << owner.recorder.Text();

    PressKey(manager, window, SDL_SCANCODE_F11);
    EXPECT_EQ(owner.saves, 1);
    EXPECT_TRUE(owner.fullscreen);
    EXPECT_EQ(owner.display, 0);
    EXPECT_TRUE(window.IsFullscreen());
    PressKey(manager, window, SDL_SCANCODE_ESCAPE);
    EXPECT_EQ(owner.saves, 2);
    EXPECT_FALSE(owner.fullscreen);
    EXPECT_FALSE(window.IsFullscreen());
    // Escape in a window that is not full screen changes nothing.
    PressKey(manager, window, SDL_SCANCODE_ESCAPE);
    EXPECT_EQ(owner.saves, 2);

    // A new window comes back as it was saved.
    owner.fullscreen = true;
    CVideoWindow again(&owner, &manager);
    manager.PumpEvents();
    ASSERT_TRUE(again.HasWindow());
    EXPECT_TRUE(again.IsFullscreen());
}

// Saves captured ARGB pixels as a BMP when MD_SCREENSHOT_DIR names a folder (scripts/screenshots.sh).
void SaveScreenshot(const std::vector<uint32_t>& pixels, int w, int h, const std::string& name) {
    const char* dir = std::getenv("MD_SCREENSHOT_DIR");
    if (!dir || !*dir) return;
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint32_t*>(pixels.data()), w, h, 32, w * 4,
                                                              SDL_PIXELFORMAT_ARGB8888);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(SDL_SaveBMP(surface, (std::string(dir) + "/" + name + ".bmp").c_str()), 0);
    SDL_FreeSurface(surface);
}

bool NeedsDisplay() {
    if (std::getenv("DISPLAY")) return false;
    if (std::getenv("MD_REQUIRE_DISPLAY")) ADD_FAILURE() << "no X display";
    return true;
}

// Under an X server (the VideoWindowXvfb test runs these under xvfb-run), with SDL's x11 video
// driver and its software renderer.
class VideoWindowX11 : public ::testing::Test {
protected:
    void SetUp() override {
        if (NeedsDisplay()) GTEST_SKIP() << "needs an X display; ctest runs it as VideoWindowXvfb";
    }
    CScopedEnv driver{"SDL_VIDEODRIVER", "x11"};
    CScopedEnv renderer{"SDL_RENDER_DRIVER", "software"};
};

// A 16:9 red picture in the 4:3 window, with black bars above and below.
TEST_F(VideoWindowX11, PixelsShowThePictureAndTheBars) {
    CFakeWindowOwner owner;
    CVideoManager manager;
    ASSERT_TRUE(manager.Init(&owner.logger)) << owner.recorder.Text();
    // Red 200, 0, 0 in limited-range BT.601.
    auto source = std::make_shared<CFakeSource>(160, 90, 67, 98, 216);
    {
        CVideoWindow window(&owner, &manager);
        manager.PumpEvents();
        ASSERT_TRUE(window.HasWindow()) << owner.recorder.Text();
        window.StartRenderThread();
        ASSERT_TRUE(window.AddSource(source, 0));
        source->due = 1;
        WaitFor([&] {
            manager.PumpEvents();
            return source->due.load() <= 0;
        });
        std::vector<uint32_t> pixels;
        int w = 0, h = 0;
        ASSERT_TRUE(window.Capture(pixels, w, h)) << owner.recorder.Text();
        ASSERT_GT(w, 0);
        ASSERT_GT(h, 0);
        SDL_Rect fit = CVideoWindow::FitAspect(SDL_Rect{0, 0, w, h}, 160, 90);
        EXPECT_GT(fit.y, 0);
        auto at = [&](int x, int y) { return pixels[static_cast<size_t>(y) * w + x]; };
        auto red = [](uint32_t p) { return static_cast<int>((p >> 16) & 255); };
        auto green = [](uint32_t p) { return static_cast<int>((p >> 8) & 255); };
        auto blue = [](uint32_t p) { return static_cast<int>(p & 255); };
        for (int y : {fit.y + 2, h / 2, fit.y + fit.h - 3}) {
            for (int x : {2, w / 2, w - 3}) {
                uint32_t p = at(x, y);
                EXPECT_NEAR(red(p), 200, 16) << x << "," << y;
                EXPECT_LT(green(p), 30) << x << "," << y;
                EXPECT_LT(blue(p), 30) << x << "," << y;
            }
        }
        for (int y : {0, fit.y - 2, fit.y + fit.h + 1, h - 1}) {
            for (int x : {0, w / 2, w - 1}) EXPECT_EQ(at(x, y) & 0xFFFFFF, 0u) << x << "," << y;
        }
        EXPECT_EQ(owner.recorder.Text().find("ERROR"), std::string::npos) << owner.recorder.Text();
    }
    EXPECT_EQ(source.use_count(), 1);
}
// The main loop pumps SDL's events without pause while each new window's render thread makes its
// renderer (which may rebuild the window and wait for the X server to map it) and draws: the
// pump must neither take the event the render thread waits for nor read the window mid-rebuild.
TEST_F(VideoWindowX11, RendererIsMadeAndDrawsWhileTheEventPumpRuns) {
    CFakeWindowOwner owner;
    CVideoManager manager;
    ASSERT_TRUE(manager.Init(&owner.logger)) << owner.recorder.Text();
    auto source = std::make_shared<CFakeSource>(64, 48, 67, 98, 216);
    for (int round = 0; round < 5; ++round) {
        CVideoWindow window(&owner, &manager);
        manager.PumpEvents();
        ASSERT_TRUE(window.HasWindow()) << owner.recorder.Text();
        ASSERT_TRUE(window.AddSource(source, 0));
        source->due = 1 << 20;
        window.StartRenderThread();
        WaitFor([&] {
            manager.PumpEvents();
            return window.FramesDrawn() >= 5;
        });
        ASSERT_GE(window.FramesDrawn(), 5u) << "round " << round << "\n" << owner.recorder.Text();
        window.StopRenderThread();
    }
    EXPECT_EQ(owner.recorder.Text().find("ERROR"), std::string::npos) << owner.recorder.Text();
    EXPECT_EQ(source.use_count(), 1);
}

// A real file played at the sound card's pace: the decoder's frames reach the window, letter-boxed.
TEST_F(VideoWindowX11, PlaysADecodedFileInTheWindow) {
    CTempDir dir;
    std::string path = dir.File("wide.mp4");
    ASSERT_EQ(Shell("ffmpeg -y -v error -f lavfi -i testsrc2=s=320x180:r=25 -f lavfi -i sine=440 -t 3 -c:v mpeg4 "
                    "-q:v 2 -c:a aac '" +
                    path + "'"),
              0);
    CFakeWindowOwner owner;
    CVideoManager manager;
    ASSERT_TRUE(manager.Init(&owner.logger)) << owner.recorder.Text();
    CFakeClock clock;  // the decoder's, outliving it
    // The window holds the decoder until it goes, and destroys it on this thread.
    {
        CVideoWindow window(&owner, &manager);
        manager.PumpEvents();
        ASSERT_TRUE(window.HasWindow());
        window.StartRenderThread();
        // The sound card is played by hand: each step reads one frame's worth of PCM (40 ms) and
        // moves the decoder's clock on by as much, then waits until the window has drawn again.
        // A loaded machine slows the steps down; it cannot make the sound run ahead of the picture.
        auto d = std::make_shared<CFileDecoder>(nullptr, &clock);
        d->EnableVideo();
        ASSERT_TRUE(d->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, path, ""));
        ASSERT_TRUE(window.AddSource(d, 0));
        std::vector<uint8_t> pcm(4 * 1764);
        for (int step = 0; step < 40 && window.FramesDrawn() < 20; ++step) {
            const auto drawn = window.FramesDrawn();
            CVideoDecoder* v = d->GetVideoDecoder();
            WaitFor([&] {
                return d->RingUsed() >= pcm.size() || d->IsIdle() ||
                       (v && v->QueuedPackets() >= CVideoDecoder::kPacketLimit);
            });
            const int32_t n = d->Read(pcm.data(), static_cast<int32_t>(pcm.size()));
            if (n > 0) clock.ms += static_cast<uint64_t>(n) / 176;
            WaitFor(
                [&] {
                    manager.PumpEvents();
                    return window.FramesDrawn() > drawn;
                },
                std::chrono::milliseconds(2000));
        }
        std::vector<uint32_t> pixels;
        int w = 0, h = 0;
        ASSERT_TRUE(window.Capture(pixels, w, h));
        SaveScreenshot(pixels, w, h, "video_window");
        // The window kept up with the sound it was given, frame after frame.
        EXPECT_GE(window.FramesDrawn(), 20u);
        SDL_Rect fit = CVideoWindow::FitAspect(SDL_Rect{0, 0, w, h}, 320, 180);
        ASSERT_GT(fit.y, 0);
        auto at = [&](int x, int y) { return pixels[static_cast<size_t>(y) * w + x] & 0xFFFFFF; };
        size_t lit = 0, samples = 0;
        for (int y = fit.y + 4; y < fit.y + fit.h - 4; y += 16)
            for (int x = 4; x < w - 4; x += 16, ++samples) lit += at(x, y) != 0;
        EXPECT_GT(lit, samples * 3 / 4);
        for (int x = 0; x < w; x += 8) {
            EXPECT_EQ(at(x, fit.y - 2), 0u) << x;
            EXPECT_EQ(at(x, fit.y + fit.h + 1), 0u) << x;
        }
        window.StopRenderThread();
        d.reset();
        EXPECT_EQ(CFileDecoder::LiveDecoderCount(), 1u) << "the window's layer still holds it";
    }
    EXPECT_EQ(CFileDecoder::LiveDecoderCount(), 0u);
}
}  // namespace
