#pragma once
// The video of one player instance: whether its content has video (decoder threads say so),
// the START_VIDEO push that this asks for, and, in the video process, the window that shows
// the pictures with its saved "video" settings ("display_index", "fullscreen").
#include <atomic>
#include <memory>

#include "video/IVideoWindowSettings.h"

class CConfigsDB;
class CLogger;
class CVideoManager;
class CVideoWindow;

class CInstanceVideo final : public IVideoWindowSettings {
public:
    CInstanceVideo(CLogger& logger, CConfigsDB& configs);
    ~CInstanceVideo();
    CInstanceVideo(const CInstanceVideo&) = delete;
    CInstanceVideo& operator=(const CInstanceVideo&) = delete;

    // Opens the window through the video process's manager (null elsewhere: logged, nothing
    // opened). True when a window was opened now.
    bool OpenWindow(CVideoManager* manager);
    void CloseWindow();
    CVideoWindow* GetWindow() const { return m_window.get(); }

    // Decoder threads: the current content has a video stream (or no longer has one).
    void SetContent(bool hasVideo);
    bool HasContent() const { return m_content.load(std::memory_order_acquire); }
    // Main thread: whether content turned to video since the last call (and clears it).
    bool TakePendingPush() { return m_pushPending.exchange(false, std::memory_order_acq_rel); }
    // A pause forgets the content and any push not sent yet.
    void Forget();

    // IVideoWindowSettings
    CLogger* GetVideoLogger() override { return &m_logger; }
    bool ShowsVideo() const override { return HasContent(); }
    void LoadVideoSettings(int& displayIndex, bool& fullscreen) override;
    void SaveVideoSettings(int displayIndex, bool fullscreen) override;

private:
    CLogger& m_logger;
    CConfigsDB& m_configs;
    std::unique_ptr<CVideoWindow> m_window;
    // Set by decoder threads; the instance injects a call into the main loop right after, which
    // takes the pending push and sends START_VIDEO.
    std::atomic<bool> m_content{false};
    std::atomic<bool> m_pushPending{false};
};
