/*
 * Drives one SDL playback device, which the owner's fill handler feeds through the static
 * Callback, with this object as userdata. Configure sets the wanted spec, and Open or Start opens
 * the device. Pause, Resume and standby turn it off and on. The callback time is stamped again at
 * each start, and IsPlaying reports the device stopped once 20 s have passed after that time.
 * Closing runs on a worker thread, because SDL can hang there, and the caller waits for a time
 * bounded by the buffer size.
 */
#include "sound/CAudioDevice.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "clock/IMediaClock.h"
#include "log/CLogger.h"
#include "sound/AudioSystem.h"
#include "util/CThreadLauncher.h"

static_assert(std::is_same<SDL_AudioDeviceID, uint32_t>::value, "the header keeps SDL's device id as uint32_t");
static_assert(std::is_same<SDL_AudioFormat, uint16_t>::value, "the header keeps SDL's audio format as uint16_t");

namespace {
// Holds the state that the closing worker and the caller share. The shared_ptr keeps it alive for
// whichever of the two finishes last.
struct CloseJob {
    SDL_AudioDeviceID id = 0;
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
};

void CloseThread(const std::shared_ptr<CloseJob>& job) {
    SDL_CloseAudioDevice(job->id);
    // Frees SDL's per-thread data before the worker thread ends.
    SDL_TLSCleanup();
    std::lock_guard<std::mutex> lock(job->lock);
    job->ended = true;
    job->changed.notify_all();
}
}  // namespace

CAudioDevice::CAudioDevice(CLogger* logger, IMediaClock* clock, FillHandler fill)
    : m_logger(logger), m_clock(clock), m_fill(std::move(fill)), m_desired(new SDL_AudioSpec) {
    std::memset(m_desired.get(), 0, sizeof(SDL_AudioSpec));
    m_desired->freq = 44100;
    m_desired->format = AUDIO_S16LSB;
    m_desired->channels = 2;
    m_desired->silence = 0;
    m_desired->samples = 1152;
    m_desired->callback = &CAudioDevice::Callback;
    m_desired->userdata = this;
}

CAudioDevice::~CAudioDevice() {
    Shutdown();
    m_name.clear();
}

void CAudioDevice::Callback(void* userdata, uint8_t* stream, int len) {
    static_cast<CAudioDevice*>(userdata)->m_fill(stream, len);
}

// An unknown format gives 0, which makes Close's wait limit 0 ms.
int CAudioDevice::BytesPerSample(uint16_t format) {
    switch (format) {
        case AUDIO_U8:
        case AUDIO_S8:
            return 1;
        case AUDIO_U16LSB:
        case AUDIO_U16MSB:
        case AUDIO_S16LSB:
        case AUDIO_S16MSB:
            return 2;
        case AUDIO_S32LSB:
        case AUDIO_S32MSB:
        case AUDIO_F32LSB:
        case AUDIO_F32MSB:
            return 4;
        default:
            return 0;
    }
}

void CAudioDevice::Configure(const AudioDeviceSettings& settings) {
    m_name = settings.deviceName;
    // Only the modes whose enum values lie between these two open six channels, and every other
    // mode opens stereo, so the enum's order matters.
    m_desired->channels =
        (settings.channelsMode >= CM_STEREO_FRONT_5_1 && settings.channelsMode <= CM_STEREO_CENTER_SW_5_1) ? 6 : 2;
    m_desired->freq = settings.sampleRate;
    m_desired->samples = settings.samplesPerBuffer;
}

bool CAudioDevice::Open() {
    if (m_deviceId) return true;
    // The device opens only once a driver is current and no timed-out driver initialisation is
    // still running.
    if (!HasCurrentAudioDriver() || IsAudioInitPending()) return false;
    SDL_AudioSpec obtained{};
    // No format changes allowed: SDL converts, so the mixer always fills the desired format.
    m_deviceId = SDL_OpenAudioDevice(m_name.empty() ? nullptr : m_name.c_str(), 0, m_desired.get(), &obtained, 0);
    if (m_deviceId == 0 && m_logger)
        m_logger->Log(LL_FATAL) << "Could not open SDL audio device, error " << SDL_GetError();
    return m_deviceId != 0;
}

bool CAudioDevice::Start() {
    m_standby = false;
    if (!Open()) return false;
    // Stamping the callback time now keeps IsPlaying from counting time that passed before the
    // start.
    SetCallbackTime(m_clock->MonotonicMs());
    m_paused = false;
    SDL_PauseAudioDevice(m_deviceId, 0);
    return true;
}

void CAudioDevice::Pause() {
    if (m_paused) return;
    // Holding SDL's device lock lets a running callback finish before the flag changes. Lock
    // returns the id it locked, so Unlock releases that same device.
    uint32_t locked = Lock();
    m_paused = true;
    if (m_deviceId) SDL_PauseAudioDevice(m_deviceId, 1);
    Unlock(locked);
}

void CAudioDevice::Resume() {
    if (!m_paused) return;
    // As in Start, the time spent paused does not count against IsPlaying's 20 s check.
    SetCallbackTime(m_clock->MonotonicMs());
    m_paused = false;
    if (m_deviceId) SDL_PauseAudioDevice(m_deviceId, 0);
}

void CAudioDevice::Close() {
    m_standby = false;
    if (!m_deviceId) return;
    // Closing can hang inside the sound server: the worker owns the job, the caller waits a bounded time.
    std::shared_ptr<CloseJob> job = std::make_shared<CloseJob>();
    job->id = m_deviceId;
    CThreadLauncher launcher;
    bool started = launcher.Start([job] { CloseThread(job); });
    // The wait comes from the buffer: 16-bit stereo with 1152 samples at 44100 Hz gives
    // 2*1152*2*2000/44100 = 208 ms.
    uint64_t limit = static_cast<uint64_t>(BytesPerSample(m_desired->format)) * m_desired->samples *
                     m_desired->channels * 2000 / static_cast<uint64_t>(std::max(m_desired->freq, 1));
    if (started) {
        std::unique_lock<std::mutex> lock(job->lock);
        job->changed.wait_for(lock, std::chrono::milliseconds(limit), [&job] { return job->ended; });
    }
    // The id is cleared whether or not the worker ended in time. A worker that is still closing
    // keeps the job alive through its own shared_ptr.
    m_deviceId = 0;
    launcher.Release();
}

void CAudioDevice::Shutdown() {
    if (!m_deviceId) return;
    // Pausing first stops SDL from calling the fill callback before the device is closed.
    SDL_PauseAudioDevice(m_deviceId, 1);
    Close();
}

bool CAudioDevice::IsPlaying() {
    // A device in standby was closed on purpose and still counts as playing.
    if (m_standby) return true;
    if (!m_deviceId || SDL_GetAudioDeviceStatus(m_deviceId) != SDL_AUDIO_PLAYING) return false;
    uint32_t locked = Lock();
    // The device counts as playing only while at most 19999 ms have passed since the stored
    // callback time.
    bool playing = m_clock->MonotonicMs() - GetCallbackTime() <= 19999;
    Unlock(locked);
    return playing;
}

void CAudioDevice::EnterStandby() {
    if (m_standby || !m_deviceId) return;
    Close();
    m_standby = true;
    if (m_logger) m_logger->Log(LL_DEBUG) << "Nothing to play: audio device closed until the next sound";
}

void CAudioDevice::LeaveStandby() {
    if (!m_standby) return;
    // The flag is cleared first, so a failed reopen leaves the device closed and out of standby,
    // and IsPlaying then reports false.
    m_standby = false;
    if (!Open()) return;  // logged; the device check keeps trying
    SetCallbackTime(m_clock->MonotonicMs());
    // A device that was paused before standby reopens still paused.
    if (!m_paused) SDL_PauseAudioDevice(m_deviceId, 0);
    if (m_logger) m_logger->Log(LL_DEBUG) << "Audio device opened again to play";
}

uint32_t CAudioDevice::Lock() {
    if (m_deviceId) SDL_LockAudioDevice(m_deviceId);
    return m_deviceId;
}

void CAudioDevice::Unlock(uint32_t device) {
    if (device) SDL_UnlockAudioDevice(device);
}
