#include "playback/CInstanceVideo.h"

#include "db/CConfigsDB.h"
#include "json/JSONValue.h"
#include "log/CLogger.h"
#include "video/CVideoWindow.h"

CInstanceVideo::CInstanceVideo(CLogger& logger, CConfigsDB& configs) : m_logger(logger), m_configs(configs) {}

// The window's threads call back into this object: the window goes first.
CInstanceVideo::~CInstanceVideo() { CloseWindow(); }

bool CInstanceVideo::OpenWindow(CVideoManager* manager) {
    if (m_window) return false;
    if (!manager) {
        // Only the video process has windows; the service asks it through START_VIDEO.
        m_logger.Log(LL_WARNING) << "Video window is not available in this process";
        return false;
    }
    m_window = std::make_unique<CVideoWindow>(this, manager);
    m_window->StartRenderThread();
    return true;
}

void CInstanceVideo::CloseWindow() { m_window.reset(); }

void CInstanceVideo::SetContent(bool hasVideo) {
    // Runs on a decoder thread: the client sockets belong to the main loop, so the push is left
    // pending here for the call the instance then injects into the loop.
    m_content.store(hasVideo, std::memory_order_release);
    if (hasVideo) m_pushPending.store(true, std::memory_order_release);
}

void CInstanceVideo::Forget() {
    m_content.store(false, std::memory_order_release);
    m_pushPending.store(false, std::memory_order_release);
}

void CInstanceVideo::LoadVideoSettings(int& displayIndex, bool& fullscreen) {
    displayIndex = m_configs.GetValue("video", "display_index", JSONValue(displayIndex)).AsInt();
    fullscreen = m_configs.GetValue("video", "fullscreen", JSONValue(fullscreen)).AsBool();
}

void CInstanceVideo::SaveVideoSettings(int displayIndex, bool fullscreen) {
    if (!m_configs.SetValue(JSONValue(displayIndex), "video", "display_index") ||
        !m_configs.SetValue(JSONValue(fullscreen), "video", "fullscreen"))
        m_logger.Log(LL_WARNING) << "Can't save video window settings";
}
