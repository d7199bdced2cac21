// Only the video-mode process gives its instances video windows and decodes pictures; the
// service decodes the sound alone. The window's settings go to the instance's configuration.
#include <SDL.h>
#include <gtest/gtest.h>

#include "../support/TestProcess.h"
#include "../support/WaitFor.h"
#include "app/CApplication.h"
#include "decode/CFileDecoder.h"
#include "instance/CInstancePlaybackContext.h"
#include "instance/CPlayerInstance.h"
#include "playback/CInstanceVideo.h"
#include "playback/CTestPlayback.h"
#include "video/CVideoManager.h"
#include "video/CVideoWindow.h"

namespace {

class VideoMode : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        dir = MakeTempDir("videomode");
        setenv("PROGRAMDATA", (dir + "/pd").c_str(), 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        WriteWholeFile(dir + "/cfg.ini", "[CFG]\nport=0\nlisten=127.0.0.1\n");
    }
    void TearDown() override { (void)system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir;
};

TEST_P(VideoMode, WindowsAndPictureDecodingOnlyInTheVideoProcess) {
    const bool videoMode = GetParam();
    CApplication app(videoMode);
    app.SetConfigPath(dir + "/cfg.ini");
    ASSERT_TRUE(app.Start(!videoMode));
    ASSERT_FALSE(app.GetInstances().empty());
    CPlayerInstance* instance = app.GetInstances().front();
    EXPECT_EQ(app.GetVideoManager() != nullptr, videoMode);
    EXPECT_EQ(instance->GetVideo().GetWindow() != nullptr, videoMode);
    std::shared_ptr<CFileDecoder> decoder = instance->GetPlaybackContext()->CreateDecoder();
    EXPECT_EQ(decoder->GetVideoDecoder() != nullptr, videoMode);
    decoder.reset();
    if (videoMode) {
        // No video content yet: SDL video stays down and no window is made.
        app.RunOnce(20);
        EXPECT_FALSE(app.GetVideoManager()->IsInitialised());
        EXPECT_FALSE(instance->GetVideo().GetWindow()->HasWindow());
        instance->GetVideo().SaveVideoSettings(1, true);
        int display = 0;
        bool fullscreen = false;
        instance->GetVideo().LoadVideoSettings(display, fullscreen);
        EXPECT_EQ(display, 1);
        EXPECT_TRUE(fullscreen);
    }
    app.Stop();
}

// A preview's pictures are shown in the instance's window, over the background (layer 0)
// and the file blocks (layer 1).
TEST_F(VideoMode, PreviewPicturesGoOnTheTopLayerOfTheWindow) {
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", (dir + "/capture.raw").c_str(), 1);
    CApplication app(true);
    app.SetConfigPath(dir + "/cfg.ini");
    ASSERT_TRUE(app.Start(false));
    CPlayerInstance* instance = app.GetInstances().front();
    CVideoWindow* window = instance->GetVideo().GetWindow();
    ASSERT_NE(window, nullptr);
    const std::string media = instance->GetStoragePath() + "/media";
    ASSERT_EQ(system(("mkdir -p '" + media +
                      "' && ffmpeg -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=25 "
                      "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 3 -ac 2 -pix_fmt yuv420p '" +
                      media + "/clip.mp4'")
                         .c_str()),
              0);
    ASSERT_EQ(system(("sqlite3 '" + instance->GetStoragePath() +
                      "/storage.db' \"insert into media(file_name, title, "
                      "hash, duration, encryption_key) values('clip.mp4', 'Clip', 'h', 3000, '')\"")
                         .c_str()),
              0);
    ASSERT_TRUE(instance->TestPlay("clip.mp4", true, 100, 1, 0));
    // The sound device takes the preview's samples, which makes its pictures due.
    EXPECT_TRUE(WaitFor([&] {
        window->RenderTurn();
        return window->LastShownLayer() == CTestPlayback::kVideoLayer;
    }));
    instance->StopTestPlay();
    app.Stop();
    unsetenv("SDL_DISKAUDIOFILE");
}

INSTANTIATE_TEST_SUITE_P(VideoMode, VideoMode, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Video" : "Service"; });

// The person at the screen closes the video window (the close that the window manager sends):
// the next tick destroys it, tells the operator console "video_stopped", and nothing makes a
// new window although the content still has video.
class VideoModeWindow : public ::testing::Test {
protected:
    void SetUp() override {
        dir = MakeTempDir("videoclose");
        setenv("PROGRAMDATA", (dir + "/pd").c_str(), 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        WriteWholeFile(dir + "/cfg.ini", "[CFG]\nport=0\nlisten=127.0.0.1\n");
    }
    void TearDown() override {
        unsetenv("SDL_VIDEODRIVER");
        (void)system(("rm -rf '" + dir + "'").c_str());
    }
    std::string dir;
};

TEST_F(VideoModeWindow, ClosingTheWindowDestroysItAndSetsVideoStopped) {
    CApplication app(true);
    app.SetConfigPath(dir + "/cfg.ini");
    ASSERT_TRUE(app.Start(false));
    CPlayerInstance* instance = app.GetInstances().front();
    instance->SetVideoContent(true);
    ASSERT_TRUE(WaitFor([&] {
        app.RunOnce(20);
        return instance->GetVideo().GetWindow() && instance->GetVideo().GetWindow()->HasWindow();
    })) << "no window under the dummy driver";
    JSONValue before = instance->GetState();
    EXPECT_NE(before["video_stopped"].AsString(), "true");
    SDL_Event close{};
    close.type = SDL_WINDOWEVENT;
    close.window.event = SDL_WINDOWEVENT_CLOSE;
    close.window.windowID = instance->GetVideo().GetWindow()->GetWindowId();
    ASSERT_EQ(SDL_PushEvent(&close), 1) << SDL_GetError();
    ASSERT_TRUE(WaitFor([&] {
        app.RunOnce(20);
        return instance->GetVideo().GetWindow() == nullptr;
    }));
    EXPECT_EQ(instance->GetState()["video_stopped"].AsString(), "true");
    for (int i = 0; i < 5; ++i) app.RunOnce(20);
    EXPECT_EQ(instance->GetVideo().GetWindow(), nullptr);
    EXPECT_TRUE(instance->GetVideo().HasContent());
    app.Stop();
}
}  // namespace
