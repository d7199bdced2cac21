#include "sound/AudioSystem.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "log/CLogger.h"
#include "platform/system/PlatformAudio.h"
#include "platform/system/PlatformTime.h"
#include "util/CThreadLauncher.h"

namespace {
const uint64_t kInitWaitMs = 5000;

bool g_sdlAudioInitialised = false;
std::string g_currentDriver;
std::atomic<int32_t> g_lastInitResult{0};
// SDL's error text of the last SDL_AudioInit, written by the worker before it ends.
std::string g_lastInitError;
// Set while a worker thread is inside SDL_AudioInit; the worker notifies when it clears it.
std::atomic<bool> g_initRunning{false};
std::mutex g_initLock;
std::condition_variable g_initEnded;

void AudioInitThread(const std::string& name) {
    int32_t result = SDL_AudioInit(name.c_str());
    // SDL keeps the error text per thread: hand it over before this thread's copy goes.
    g_lastInitError = result != 0 ? SDL_GetError() : "";
    SDL_TLSCleanup();
    g_lastInitResult.store(result);
    std::lock_guard<std::mutex> lock(g_initLock);
    g_initRunning.store(false, std::memory_order_release);
    g_initEnded.notify_all();
}
}  // namespace

bool HasCurrentAudioDriver() { return !g_currentDriver.empty(); }

bool IsAudioInitPending() { return g_initRunning.load(std::memory_order_acquire); }

std::string GetCurrentAudioDriver() {
    const char* name = SDL_GetCurrentAudioDriver();
    return name ? name : "";
}

bool InitAudio(CLogger* logger, const std::string& driverDisplayName) {
    if (IsAudioInitPending()) return false;
    if (!g_sdlAudioInitialised) {
        if (SDL_Init(SDL_INIT_AUDIO) != 0) {
            if (logger) logger->Log(LL_FATAL) << "Could not initialize SDL - " << SDL_GetError();
            return false;
        }
        g_sdlAudioInitialised = true;
    }

    std::string requested = driverDisplayName;
    for (const auto& entry : AudioDriverNames()) {
        if (entry.second == driverDisplayName) {
            requested = entry.first;
            break;
        }
    }

    if (requested != GetCurrentAudioDriver()) {
        int count = SDL_GetNumAudioDrivers();
        for (int i = 0; i < count; ++i) {
            const char* name = SDL_GetAudioDriver(i);
            if (!name || requested != name) continue;
            // Driver initialisation can hang inside the system's sound server:
            // run it on a worker and wait a bounded time.
            g_initRunning.store(true, std::memory_order_release);
            CThreadLauncher launcher;
            bool started = launcher.Start([requested] { AudioInitThread(requested); });
            if (!started) g_initRunning.store(false, std::memory_order_release);
            {
                std::unique_lock<std::mutex> lock(g_initLock);
                g_initEnded.wait_for(lock, std::chrono::milliseconds(kInitWaitMs),
                                     [] { return !IsAudioInitPending(); });
            }
            launcher.Release();
            // Still running: it is left to finish by itself; SDL audio calls wait for it.
            if (IsAudioInitPending()) return false;
            int32_t result = g_lastInitResult.load();
            if (logger) {
                logger->Log(LL_INFO) << "SDL_AudioInit(" << requested << "): " << result;
                if (result != 0) logger->Log(LL_ERROR) << "SDL_AudioInit" << g_lastInitError;
            }
            break;
        }
    }

    if (GetCurrentAudioDriver().empty()) {
        // Only the audio subsystem: the video process keeps its window.
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        if (SDL_Init(SDL_INIT_AUDIO) != 0) {
            g_sdlAudioInitialised = false;
            if (logger) logger->Log(LL_FATAL) << "Could not initialize SDL - " << SDL_GetError();
        }
    }

    std::string current = GetCurrentAudioDriver();
    if (current != g_currentDriver) {
        g_currentDriver = current;
        if (logger)
            logger->Log(LL_INFO) << "Audio subsystem initialized, current audio driver: "
                                 << (current.empty() ? std::string("NULL") : current);
    }
    return !g_currentDriver.empty();
}

void QuitAudio() {
    if (IsAudioInitPending()) return;
    // Every SDL_Init of the subsystem counts: quit until none is left.
    while (SDL_WasInit(SDL_INIT_AUDIO)) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    g_sdlAudioInitialised = false;
    g_currentDriver.clear();
}

bool ListAudioDrivers(std::vector<std::string>& list) {
    const auto& names = AudioDriverNames();
    int count = SDL_GetNumAudioDrivers();
    for (int i = 0; i < count; ++i) {
        const char* id = SDL_GetAudioDriver(i);
        if (!id) continue;
        auto it = names.find(id);
        if (it != names.end()) list.push_back(it->second);
    }
    return true;
}

bool ListAudioDevices(std::vector<std::string>& list) {
    if (g_currentDriver.empty() || IsAudioInitPending()) return false;
    list.clear();
    int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count; ++i) {
        const char* name = SDL_GetAudioDeviceName(i, 0);
        if (name) list.push_back(name);
    }
    return true;
}
