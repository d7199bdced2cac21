#pragma once
// Brings SDL's video up once in the video process, creates the instances' windows when
// their content has video and hands keyboard and window events to them. Main loop only.
//
// SDL's video state (its window list, the X connection's event queue, a renderer's window
// surface) is not guarded by SDL itself: the main loop's event pump and window changes and
// the render threads' renderer calls take turns under one process-wide lock. Without it a
// render thread that makes its renderer (which may rebuild the window for OpenGL and wait for
// the X server to map it) races the event pump: the pump eats the awaited event, or reads the
// window's data while it is rebuilt.
#include <cstdint>
#include <mutex>
#include <vector>

class CLogger;
class CVideoWindow;
class IMediaClock;

class CVideoManager {
public:
    // After a failed initialisation or window creation nothing is tried for this long.
    static constexpr uint64_t kRetryHoldOffMs = 60000;

    explicit CVideoManager(IMediaClock* clock = nullptr);
    CVideoManager(const CVideoManager&) = delete;
    CVideoManager& operator=(const CVideoManager&) = delete;
    ~CVideoManager();

    bool Init(CLogger* logger);
    bool IsInitialised() const { return m_initialised; }
    // Creates the windows that are due and dispatches the pending events.
    void PumpEvents();

    // Held around every SDL video call, from any thread; it may be taken again by its holder.
    static std::recursive_mutex& SdlLock();

    void Register(CVideoWindow* window);
    void Unregister(CVideoWindow* window);
    IMediaClock* Clock() const { return m_clock; }
    CLogger* Logger() const { return m_logger; }

private:
    IMediaClock* m_clock;
    CLogger* m_logger = nullptr;
    bool m_initialised = false;
    uint64_t m_failedAt = 0;
    bool m_failed = false;
    std::mutex m_lock;
    std::vector<CVideoWindow*> m_windows;
};
