#pragma once
// One player instance's video window: an SDL window made on the main loop's thread and a
// render thread that alone creates and uses the renderer and texture. The render thread
// pulls frames from the sources queued on layers 0..100; the highest layer with a frame
// due is shown, letter-boxed into the window.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class CLogger;
class CVideoLayer;
class CVideoManager;
class IVideoSource;
class IVideoWindowSettings;
struct SDL_Rect;
struct SDL_Renderer;
struct SDL_Texture;
struct SDL_Window;
union SDL_Event;

class CVideoWindow {
public:
    static constexpr int kMaxLayer = 100;

    CVideoWindow(IVideoWindowSettings* owner, CVideoManager* manager);
    CVideoWindow(const CVideoWindow&) = delete;
    CVideoWindow& operator=(const CVideoWindow&) = delete;
    ~CVideoWindow();

    // Main loop: queues a source on a layer; false above layer 100.
    bool AddSource(std::shared_ptr<IVideoSource> source, int layer);
    // Main loop: lets go of the sources the render thread has finished with. The render
    // thread never drops one itself, so a decoder is never destroyed (its threads joined) there;
    // AddSource does this too.
    void DropEndedSources();
    void StartRenderThread();
    void StopRenderThread();

    // Main loop thread: the SDL window and its events.
    bool Create();
    bool HasWindow() const { return m_window != nullptr; }
    uint32_t GetWindowId() const;
    void HandleEvent(const SDL_Event& event);
    void SetFullscreen(bool on, int display);
    int GetDisplayIndex() const;
    bool IsFullscreen() const { return m_fullscreen; }
    bool IsClosed() const { return m_closed; }
    IVideoWindowSettings* GetOwner() const { return m_owner; }

    // Asks the render thread to draw the current picture again.
    void Redraw();
    // Reads the window's pixels (ARGB8888 rows) through the render thread.
    bool Capture(std::vector<uint32_t>& pixels, int& width, int& height, int timeoutMs = 3000);

    // One pass of the render thread over the layers; the wait hint in ms.
    int RenderTurn();
    // The layer shown by the last turn that showed one, -1 before.
    int LastShownLayer() const { return m_lastShownLayer.load(); }
    bool IsCovered(int layer);
    // Frames drawn by the render thread and the CPU time it has used (for the benchmark).
    uint64_t FramesDrawn() const { return m_framesDrawn.load(); }
    uint64_t RenderCpuMicros() const { return m_renderCpuMicros.load(); }

    // The largest rectangle of the frame's aspect centred in the output.
    static SDL_Rect FitAspect(const SDL_Rect& output, int frameWidth, int frameHeight);

private:
    void RenderThread();
    void EnsureRenderer();
    void DestroyRenderer();
    void DrawFrame(const uint8_t* pixels, int pitch, int width, int height);
    void Present(bool capture);
    CLogger* Logger() const;

    IVideoWindowSettings* m_owner;
    CVideoManager* m_manager;
    SDL_Window* m_window = nullptr;
    std::atomic<SDL_Window*> m_renderWindow{nullptr};
    uint64_t m_windowFailedAt = 0;
    bool m_windowFailed = false;
    bool m_fullscreen = false;
    bool m_closed = false;

    // Render thread only.
    SDL_Renderer* m_renderer = nullptr;
    SDL_Texture* m_texture = nullptr;
    int m_textureWidth = 0;
    int m_textureHeight = 0;
    uint64_t m_rendererFailedAt = 0;
    bool m_rendererFailed = false;

    std::thread m_thread;
    std::mutex m_threadLock;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_redrawRequested = false;
    bool m_captureRequested = false;
    bool m_captureDone = false;
    bool m_captureOk = false;
    std::vector<uint32_t> m_capture;
    int m_captureWidth = 0;
    int m_captureHeight = 0;

    std::mutex m_layerLock;
    // Only the render thread takes sources off the layers (into m_ended), so the source it
    // shows stays alive while it works on it outside the lock.
    std::array<std::unique_ptr<CVideoLayer>, kMaxLayer + 1> m_layers;
    std::vector<std::shared_ptr<IVideoSource>> m_ended;
    std::atomic<int> m_lastShownLayer{-1};
    std::atomic<uint64_t> m_framesDrawn{0};
    std::atomic<uint64_t> m_renderCpuMicros{0};
};
