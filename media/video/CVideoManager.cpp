/*
 * Brings SDL's video subsystem up once, keeps a list of registered windows, and on each pump
 * creates the windows whose owner shows video and routes key and window events to them by window
 * id. The window list is guarded by m_lock and every SDL call by the process-wide SdlLock.
 * PumpEvents copies the list before taking SdlLock, so Register and Unregister never wait behind
 * SDL work.
 */
#include "video/CVideoManager.h"

#include <SDL.h>

#include <algorithm>

#include "clock/IMediaClock.h"
#include "log/CLogger.h"
#include "video/CVideoWindow.h"
#include "video/IVideoWindowSettings.h"

// A null clock falls back to the system media clock.
CVideoManager::CVideoManager(IMediaClock* clock) : m_clock(clock ? clock : GetSystemMediaClock()) {}

CVideoManager::~CVideoManager() {
    std::lock_guard<std::recursive_mutex> sdl(SdlLock());
    if (m_initialised) SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

std::recursive_mutex& CVideoManager::SdlLock() {
    // A function-local static, made on first use and shared by every manager and thread.
    static std::recursive_mutex lock;
    return lock;
}

bool CVideoManager::Init(CLogger* logger) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_logger = logger;
    if (m_initialised) return true;
    uint64_t now = m_clock->MonotonicMs();
    // Unsigned hold-off: a failure at 1000 ms makes every call before 61000 ms return false
    // without touching SDL.
    if (m_failed && now - m_failedAt < kRetryHoldOffMs) return false;
    std::lock_guard<std::recursive_mutex> sdl(SdlLock());
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        m_failed = true;
        m_failedAt = now;
        if (logger) logger->Log(LL_ERROR) << "SDL Video initialization failed, error " << SDL_GetError();
        return false;
    }
    m_failed = false;
    if (logger) logger->Log(LL_INFO) << "SDL Video initialized";
    m_initialised = true;
    SDL_DisableScreenSaver();
    return true;
}

void CVideoManager::Register(CVideoWindow* window) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_windows.push_back(window);
}

void CVideoManager::Unregister(CVideoWindow* window) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_windows.erase(std::remove(m_windows.begin(), m_windows.end(), window), m_windows.end());
}

void CVideoManager::PumpEvents() {
    if (!m_initialised) return;
    std::vector<CVideoWindow*> windows;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The snapshot lets the pump call into windows without m_lock held.
        windows = m_windows;
    }
    std::lock_guard<std::recursive_mutex> sdl(SdlLock());
    for (CVideoWindow* w : windows)
        if (!w->HasWindow() && w->GetOwner() && w->GetOwner()->ShowsVideo()) w->Create();
    SDL_Event event;
    // Only key and window events carry a window id used here; other events, and events whose id
    // matches no window, are discarded.
    while (SDL_PollEvent(&event)) {
        uint32_t id = 0;
        if (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP)
            id = event.key.windowID;
        else if (event.type == SDL_WINDOWEVENT)
            id = event.window.windowID;
        else
            continue;
        for (CVideoWindow* w : windows)
            if (w->HasWindow() && w->GetWindowId() == id) w->HandleEvent(event);
    }
}
