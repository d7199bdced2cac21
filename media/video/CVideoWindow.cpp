/*
 * The main loop makes the SDL window and handles its events, while a render thread makes the
 * renderer, walks the layers from 100 down to 0 each turn, draws the highest frame due
 * letter-boxed, and answers redraw and capture requests. m_threadLock guards the stop, redraw and
 * capture flags and the capture result, with m_wake as their signal. m_layerLock guards the layers
 * and m_ended, and SdlLock surrounds every SDL call. Create hands the window to the render thread
 * through m_renderWindow, and the thread is joined before the window is destroyed.
 */
#include "video/CVideoWindow.h"

#include <SDL.h>

#include <chrono>
#include <cmath>

#include "clock/IMediaClock.h"
#include "decode/IVideoSource.h"
#include "log/CLogger.h"
#include "platform/system/PlatformThreadTime.h"
#include "video/CVideoLayer.h"
#include "video/CVideoManager.h"
#include "video/IVideoWindowSettings.h"

namespace {
// The render thread looks at its layers at least this often.
const int kIdleWaitMs = 5;

// Returns the first driver offering both acceleration and vsync. Otherwise it returns the last one
// offering either, with flags set to the wanted bits it has, or -1 with flags 0. Example: A
// (accelerated only), B (both), C (both) gives A, then B replaces it, and C does not.
int ChooseRenderDriver(CLogger* logger, uint32_t& flags) {
    int chosen = -1;
    flags = 0;
    const uint32_t wanted = SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC;
    int count = SDL_GetNumRenderDrivers();
    for (int i = 0; i < count; ++i) {
        SDL_RendererInfo info;
        // Drivers whose info cannot be read are skipped.
        if (SDL_GetRenderDriverInfo(i, &info) != 0) continue;
        if (logger) logger->Log(LL_INFO) << "Render driver " << i << ": " << info.name << ", flags " << info.flags;
        if ((info.flags & wanted) == wanted) {
            if (chosen < 0 || (flags & wanted) != wanted) {
                chosen = i;
                flags = info.flags & wanted;
            }
        } else if ((info.flags & wanted) && (flags & wanted) != wanted) {
            chosen = i;
            flags = info.flags & wanted;
        }
    }
    return chosen;
}
}  // namespace

// Registering lets PumpEvents create this window and route events to it.
CVideoWindow::CVideoWindow(IVideoWindowSettings* owner, CVideoManager* manager) : m_owner(owner), m_manager(manager) {
    if (m_manager) m_manager->Register(this);
}

// Unregistering first stops the pump reaching this object. The render thread is joined before the
// window goes, since its renderer draws into it.
CVideoWindow::~CVideoWindow() {
    if (m_manager) m_manager->Unregister(this);
    StopRenderThread();
    if (m_window) {
        std::lock_guard<std::recursive_mutex> sdl(CVideoManager::SdlLock());
        SDL_DestroyWindow(m_window);
    }
    std::lock_guard<std::mutex> lock(m_layerLock);
    // Layers and ended sources are dropped on the destroying thread, after the render thread has
    // stopped.
    for (auto& layer : m_layers) layer.reset();
    m_ended.clear();
}

CLogger* CVideoWindow::Logger() const { return m_owner ? m_owner->GetVideoLogger() : g_pLogger; }

bool CVideoWindow::AddSource(std::shared_ptr<IVideoSource> source, int layer) {
    // Layers run 0..100, and a null source is refused.
    if (!source || layer < 0 || layer > kMaxLayer) return false;
    {
        std::lock_guard<std::mutex> lock(m_layerLock);
        // Every layer up to the target is made, because RenderTurn only marks existing lower
        // layers as covered.
        for (int i = 0; i <= layer; ++i)
            if (!m_layers[i]) m_layers[i] = std::make_unique<CVideoLayer>();
        m_layers[layer]->Add(std::move(source));
    }
    DropEndedSources();
    return true;
}

void CVideoWindow::DropEndedSources() {
    std::vector<std::shared_ptr<IVideoSource>> ended;
    {
        std::lock_guard<std::mutex> lock(m_layerLock);
        // The swap empties m_ended in constant time under the lock, and the sources are destroyed
        // when `ended` leaves scope.
        ended.swap(m_ended);
    }
    // Dropped outside the lock: a decoder's destructor joins its threads.
}

bool CVideoWindow::IsCovered(int layer) {
    std::lock_guard<std::mutex> lock(m_layerLock);
    // A layer that was never made counts as uncovered.
    return layer >= 0 && layer <= kMaxLayer && m_layers[layer] && m_layers[layer]->coveredBy != 0;
}

void CVideoWindow::StartRenderThread() {
    // A second start while the thread runs does nothing. m_stop is reset first, so an earlier stop
    // does not end the new thread at once.
    if (m_thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        m_stop = false;
    }
    m_thread = std::thread(&CVideoWindow::RenderThread, this);
}

void CVideoWindow::StopRenderThread() {
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        // The flag is set under the lock the thread waits with, so the notify cannot fall between
        // its check and its wait.
        m_stop = true;
    }
    m_wake.notify_all();
    // The joinable check lets the destructor call this after an explicit stop.
    if (m_thread.joinable()) m_thread.join();
}

bool CVideoWindow::Create() {
    if (m_window) return true;
    // Callers such as PumpEvents may already hold SdlLock; the mutex is recursive.
    std::lock_guard<std::recursive_mutex> sdl(CVideoManager::SdlLock());
    IMediaClock* clock = m_manager ? m_manager->Clock() : GetSystemMediaClock();
    uint64_t now = clock->MonotonicMs();
    // A failed window is retried only after the same hold-off as Init, counted per window.
    if (m_windowFailed && now - m_windowFailedAt < CVideoManager::kRetryHoldOffMs) return false;
    m_window = SDL_CreateWindow("Video Player", 100, 100, 800, 600, SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE);
    if (!m_window) {
        m_windowFailed = true;
        m_windowFailedAt = now;
        if (CLogger* logger = Logger()) logger->Log(LL_ERROR) << "SDL_CreateWindow failed, error: " << SDL_GetError();
        return false;
    }
    m_windowFailed = false;
    int display = 0;
    bool fullscreen = false;
    if (m_owner) m_owner->LoadVideoSettings(display, fullscreen);
    // A saved display that no longer exists falls back to display 0.
    if (display < 0 || display >= SDL_GetNumVideoDisplays()) display = 0;
    SetFullscreen(fullscreen, display);
    // The render thread makes its renderer for the new window.
    m_renderWindow.store(m_window);
    m_wake.notify_all();
    return true;
}

void CVideoWindow::SetFullscreen(bool on, int display) {
    if (!m_window) return;
    std::lock_guard<std::recursive_mutex> sdl(CVideoManager::SdlLock());
    SDL_Rect bounds;
    // The requested display is tried, then display 0. If both fail, nothing changes, m_fullscreen
    // included.
    if (SDL_GetDisplayBounds(display, &bounds) != 0 && SDL_GetDisplayBounds(0, &bounds) != 0) return;
    m_fullscreen = on;
    // A borderless window over the whole display: no mode change, so no flicker.
    SDL_SetWindowBordered(m_window, on ? SDL_FALSE : SDL_TRUE);
    if (on) {
        SDL_SetWindowPosition(m_window, bounds.x, bounds.y);
        SDL_SetWindowSize(m_window, bounds.w, bounds.h);
    } else {
        // Windowed mode uses half the display, centred: on a 1920x1080 display at 0,0 the window
        // is 960x540 at 480,270.
        SDL_SetWindowSize(m_window, bounds.w / 2, bounds.h / 2);
        SDL_SetWindowPosition(m_window, bounds.x + bounds.w / 4, bounds.y + bounds.h / 4);
    }
    // The size changed, so the current picture is drawn again.
    Redraw();
}

int CVideoWindow::GetDisplayIndex() const {
    if (!m_window) return 0;
    std::lock_guard<std::recursive_mutex> sdl(CVideoManager::SdlLock());
    int x = 0, y = 0, w = 0, h = 0;
    SDL_GetWindowPosition(m_window, &x, &y);
    SDL_GetWindowSize(m_window, &w, &h);
    // The window belongs to the display containing its centre, and to 0 when none does.
    SDL_Point centre{x + w / 2, y + h / 2};
    for (int i = 0; i < SDL_GetNumVideoDisplays(); ++i) {
        SDL_Rect bounds;
        if (SDL_GetDisplayBounds(i, &bounds) == 0 && SDL_PointInRect(&centre, &bounds)) return i;
    }
    return 0;
}

void CVideoWindow::HandleEvent(const SDL_Event& event) {
    std::lock_guard<std::recursive_mutex> sdl(CVideoManager::SdlLock());
    if (event.type == SDL_KEYDOWN) {
        SDL_Scancode key = event.key.keysym.scancode;
        // F11 toggles and saves the choice, while Escape only leaves fullscreen.
        if (key == SDL_SCANCODE_F11) {
            int display = GetDisplayIndex();
            bool on = !m_fullscreen;
            if (m_owner) m_owner->SaveVideoSettings(display, on);
            SetFullscreen(on, display);
        } else if (key == SDL_SCANCODE_ESCAPE && m_fullscreen) {
            int display = GetDisplayIndex();
            if (m_owner) m_owner->SaveVideoSettings(display, false);
            SetFullscreen(false, display);
        }
    } else if (event.type == SDL_WINDOWEVENT) {
        switch (event.window.event) {
            case SDL_WINDOWEVENT_EXPOSED:
            case SDL_WINDOWEVENT_RESIZED:
            case SDL_WINDOWEVENT_SIZE_CHANGED:
                Redraw();
                break;
            case SDL_WINDOWEVENT_CLOSE:
                // The window is only flagged; IsClosed reports it.
                m_closed = true;
                break;
            default:
                break;
        }
    }
}

void CVideoWindow::Redraw() {
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        // The flag is set under the lock so the render thread's wait predicate sees it.
        m_redrawRequested = true;
    }
    m_wake.notify_all();
}

bool CVideoWindow::Capture(std::vector<uint32_t>& pixels, int& width, int& height, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_threadLock);
    // Without a render thread no one would answer the request.
    if (!m_thread.joinable()) return false;
    m_captureRequested = true;
    m_captureDone = false;
    m_wake.notify_all();
    // The lock is released while waiting. After timeoutMs the request is withdrawn and false
    // returned.
    if (!m_wake.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_captureDone; })) {
        m_captureRequested = false;
        return false;
    }
    // The swap hands over the pixels without copying them.
    pixels.swap(m_capture);
    width = m_captureWidth;
    height = m_captureHeight;
    // Width and height are set even when the read failed.
    return m_captureOk;
}

uint32_t CVideoWindow::GetWindowId() const { return m_window ? SDL_GetWindowID(m_window) : 0; }

// x is the frame's aspect over the output's. Example: a 1920x1080 frame in 800x600 gives x=1.333,
// so h=lround(600/1.333)=450 and y=75, with bars above and below. An x below 1 narrows the width
// instead.
SDL_Rect CVideoWindow::FitAspect(const SDL_Rect& output, int frameWidth, int frameHeight) {
    // Non-positive sizes return the output unchanged.
    if (frameWidth <= 0 || frameHeight <= 0 || output.w <= 0 || output.h <= 0) return output;
    float x = (static_cast<float>(frameWidth) / frameHeight) / (static_cast<float>(output.w) / output.h);
    // Aspects within about 0.3% of each other keep the whole output.
    if ((x - 1) * (x - 1) < 1e-5f) return output;
    SDL_Rect r = output;
    if (x < 1) {
        r.w = static_cast<int>(std::lround(output.w * x));
        r.x = output.x + (output.w - r.w) / 2;
    } else {
        r.h = static_cast<int>(std::lround(output.h / x));
        r.y = output.y + (output.h - r.h) / 2;
    }
    return r;
}

void CVideoWindow::EnsureRenderer() {
    SDL_Window* window = m_renderWindow.load();
    // Nothing happens once a renderer exists, or before Create has published a window.
    if (m_renderer || !window) return;
    IMediaClock* clock = m_manager ? m_manager->Clock() : GetSystemMediaClock();
    uint64_t now = clock->MonotonicMs();
    if (m_rendererFailed && now - m_rendererFailedAt < CVideoManager::kRetryHoldOffMs) return;
    CLogger* logger = Logger();
    std::lock_guard<std::recursive_mutex> sdl(CVideoManager::SdlLock());
    // The hints are set before the renderer is made.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "best");
    // The event pump of the main loop tells the renderer about size changes; with batching it
    // only queues the new viewport, which this thread applies at its next draw, instead of
    // running drawing commands (and making a GL context current) on the main loop's thread.
    SDL_SetHint(SDL_HINT_RENDER_BATCHING, "1");
    uint32_t flags = 0;
    // A driver named by the operator (SDL_RENDER_DRIVER) wins over our own choice.
    const char* hinted = SDL_GetHint(SDL_HINT_RENDER_DRIVER);
    // Index -1 lets SDL choose, honouring the hinted driver; ChooseRenderDriver also returns -1
    // when no driver offers either flag.
    int index = hinted && *hinted ? -1 : ChooseRenderDriver(logger, flags);
    m_renderer = SDL_CreateRenderer(window, index, flags);
    // If the chosen driver fails, SDL's default is tried with no flags.
    if (!m_renderer && index >= 0) {
        if (logger) logger->Log(LL_ERROR) << "Can't create renderer " << index;
        m_renderer = SDL_CreateRenderer(window, -1, 0);
    }
    if (!m_renderer) {
        m_rendererFailed = true;
        m_rendererFailedAt = now;
        if (logger) logger->Log(LL_ERROR) << "SDL_CreateRenderer failed, error: " << SDL_GetError();
        return;
    }
    m_rendererFailed = false;
    SDL_RendererInfo info;
    if (logger && SDL_GetRendererInfo(m_renderer, &info) == 0) logger->Log(LL_INFO) << "Video renderer " << info.name;
    // A black picture is presented as soon as the renderer exists.
    SDL_SetRenderDrawColor(m_renderer, 0, 0, 0, 255);
    SDL_RenderClear(m_renderer);
    SDL_RenderPresent(m_renderer);
}

void CVideoWindow::DestroyRenderer() {
    std::lock_guard<std::recursive_mutex> sdl(CVideoManager::SdlLock());
    // The texture belongs to the renderer, so it is destroyed first.
    if (m_texture) SDL_DestroyTexture(m_texture);
    m_texture = nullptr;
    m_textureWidth = m_textureHeight = 0;
    if (m_renderer) SDL_DestroyRenderer(m_renderer);
    m_renderer = nullptr;
}

void CVideoWindow::Present(bool capture) {
    std::lock_guard<std::recursive_mutex> sdl(CVideoManager::SdlLock());
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(m_renderer, &w, &h);
    SDL_SetRenderDrawColor(m_renderer, 0, 0, 0, 255);
    // Each present clears to black, so the letter-box bars are black.
    SDL_RenderClear(m_renderer);
    if (m_texture) {
        SDL_Rect dest = FitAspect(SDL_Rect{0, 0, w, h}, m_textureWidth, m_textureHeight);
        SDL_RenderCopy(m_renderer, m_texture, nullptr, &dest);
    }
    if (capture) {
        // The buffer holds 4-byte ARGB pixels, so the pitch is w*4 bytes. A zero size yields a
        // failed capture without reading.
        std::vector<uint32_t> pixels(static_cast<size_t>(w) * static_cast<size_t>(h));
        bool ok = w > 0 && h > 0 &&
                  SDL_RenderReadPixels(m_renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, pixels.data(), w * 4) == 0;
        // The result and m_captureDone are published under m_threadLock, so Capture's predicate
        // sees all fields together.
        std::lock_guard<std::mutex> lock(m_threadLock);
        m_capture.swap(pixels);
        m_captureWidth = w;
        m_captureHeight = h;
        m_captureOk = ok;
        m_captureDone = true;
    }
    // The pixels are read before presenting, since the back buffer's contents are undefined after
    // SDL_RenderPresent.
    SDL_RenderPresent(m_renderer);
}

void CVideoWindow::DrawFrame(const uint8_t* pixels, int pitch, int width, int height) {
    if (!m_renderer) return;
    std::lock_guard<std::recursive_mutex> sdl(CVideoManager::SdlLock());
    // The IYUV texture is rebuilt only when the frame size changes.
    if (!m_texture || width != m_textureWidth || height != m_textureHeight) {
        if (m_texture) SDL_DestroyTexture(m_texture);
        m_texture = SDL_CreateTexture(m_renderer, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING, width, height);
        // On failure the sizes drop to 0, so the next frame tries again.
        m_textureWidth = m_texture ? width : 0;
        m_textureHeight = m_texture ? height : 0;
        if (!m_texture) {
            if (CLogger* logger = Logger())
                logger->Log(LL_ERROR) << "SDL_CreateTexture failed, error: " << SDL_GetError();
            return;
        }
    }
    SDL_UpdateTexture(m_texture, nullptr, pixels, pitch);
    Present(false);
    ++m_framesDrawn;
}

int CVideoWindow::RenderTurn() {
    int wait = kIdleWaitMs;
    bool drawn = false;
    for (int i = kMaxLayer; i >= 0; --i) {
        IVideoSource* candidate = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_layerLock);
            CVideoLayer* layer = m_layers[i].get();
            // Covered layers are skipped entirely, and their sources are not pulled.
            if (!layer || layer->coveredBy) continue;
            candidate = layer->Candidate(m_ended);
        }
        // Frames are taken and converted outside the layer lock: AddSource never waits for it.
        // The layer keeps the candidate alive meanwhile, since only this thread removes sources.
        const uint8_t* pixels = nullptr;
        int pitch = 0, width = 0, height = 0, hint = kIdleWaitMs;
        // hint is the source's wait in ms until its next frame, kIdleWaitMs unless GetFrame sets
        // it.
        bool got = candidate && candidate->GetFrame(pixels, pitch, width, height, hint);
        bool started = candidate && candidate->IsVideoStarted();
        if (got) {
            std::lock_guard<std::mutex> lock(m_layerLock);
            // Layers already covered keep their mark. Since the walk goes downward, the highest
            // covering layer owns it, and only that layer later releases it.
            if (m_layers[i]->exclusive)
                for (int j = 0; j < i; ++j)
                    if (m_layers[j] && !m_layers[j]->coveredBy) m_layers[j]->coveredBy = i;
        }
        // Only the highest frame is drawn; frames taken lower in the same turn are pulled but not
        // shown.
        if (got && !drawn) {
            wait = hint;
            DrawFrame(pixels, pitch, width, height);
            m_lastShownLayer.store(i);
            drawn = true;
        } else if (!got) {
            std::lock_guard<std::mutex> lock(m_layerLock);
            // A layer with no unfinished source releases the layers it covered. One with a source
            // but no frame keeps covering, and once started it also stops lower layers drawing
            // over its picture.
            if (m_layers[i]->IsEmpty() || !m_layers[i]->Candidate(m_ended)) {
                for (int j = 0; j < i; ++j)
                    if (m_layers[j] && m_layers[j]->coveredBy == i) m_layers[j]->coveredBy = 0;
            } else if (started) {
                // The picture of this layer stays up between its frames.
                drawn = true;
            }
        }
    }
    // The wait is the drawn frame's hint, or kIdleWaitMs when nothing was drawn.
    return wait;
}

void CVideoWindow::RenderThread() {
    for (;;) {
        // Called every turn, so a failed renderer is retried once its hold-off has passed.
        EnsureRenderer();
        bool redraw = false, capture = false;
        {
            std::lock_guard<std::mutex> lock(m_threadLock);
            if (m_stop) break;
            redraw = m_redrawRequested;
            capture = m_captureRequested;
            // The requests are consumed here. One arriving later makes the wait below return at
            // once through its predicate.
            m_redrawRequested = m_captureRequested = false;
        }
        int wait = RenderTurn();
        if (m_renderer && (redraw || capture)) Present(capture);
        m_renderCpuMicros.store(GetThreadCpuMicros());
        // With no renderer the capture is answered as failed, so Capture does not sit out its
        // timeout.
        if (capture && !m_renderer) {
            std::lock_guard<std::mutex> lock(m_threadLock);
            m_captureOk = false;
            m_captureDone = true;
        }
        if (capture) m_wake.notify_all();
        std::unique_lock<std::mutex> lock(m_threadLock);
        // A wait of 0 or less starts the next turn at once. Stop, redraw and capture end the wait
        // early.
        if (wait > 0)
            m_wake.wait_for(lock, std::chrono::milliseconds(wait),
                            [this] { return m_stop || m_redrawRequested || m_captureRequested; });
    }
    // The renderer belongs to this thread: it goes with it.
    DestroyRenderer();
    // SDL frees its per-thread data (the error text) only for threads it started itself.
    SDL_TLSCleanup();
}
