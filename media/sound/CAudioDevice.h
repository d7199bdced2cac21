#pragma once
// The life cycle of one SDL playback device: opened with a fixed desired format (SDL converts
// to the device's own), started, paused and resumed, closed on a worker thread that may hang
// inside the sound server, put in standby (closed on purpose while nothing plays) and opened
// again for the next sound. Every buffer is filled by the handler given at construction, on
// SDL's audio thread; everything else runs on the service loop's thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CLogger;
class IMediaClock;
struct SDL_AudioSpec;

enum ChannelsMode {
    CM_STEREO = 0,
    CM_MONO_LEFT = 1,
    CM_MONO_RIGHT = 2,
    CM_STEREO_FRONT_5_1 = 3,
    CM_STEREO_BACK_5_1 = 4,
    CM_STEREO_CENTER_SW_5_1 = 5,
};

struct AudioDeviceSettings {
    std::string deviceName;
    int32_t channelsMode = 0;
    int32_t sampleRate = 44100;
    uint16_t samplesPerBuffer = 1152;
};

class CAudioDevice {
public:
    using FillHandler = std::function<void(uint8_t* buffer, int len)>;

    CAudioDevice(CLogger* logger, IMediaClock* clock, FillHandler fill);
    // Pauses and closes an open device.
    ~CAudioDevice();
    CAudioDevice(const CAudioDevice&) = delete;
    CAudioDevice& operator=(const CAudioDevice&) = delete;

    // Takes effect at the next open.
    void Configure(const AudioDeviceSettings& settings);
    bool Open();
    bool Start();
    void Pause();
    void Resume();
    void Close();
    // Pauses and closes an open device; the owner calls it before what the handler reads goes.
    void Shutdown();
    // True while the device plays, and in standby.
    bool IsPlaying();
    bool IsOpen() const { return m_deviceId != 0; }
    bool IsPaused() const { return m_paused; }
    // Closes the open device on purpose (the owner knows nothing is queued). The next
    // LeaveStandby opens it again, still paused when the device is.
    void EnterStandby();
    bool IsInStandby() const { return m_standby; }
    void LeaveStandby();

    // The SDL device lock, taken only while a device is open: returns the locked device (0: none),
    // to be given to Unlock.
    uint32_t Lock();
    static void Unlock(uint32_t device);

    const std::string& GetName() const { return m_name; }
    // The desired format, which the handler fills.
    const SDL_AudioSpec& GetSpec() const { return *m_desired; }
    // Bytes of one sample of an SDL audio format; 0 for unknown formats.
    static int BytesPerSample(uint16_t format);

    // The monotonic time of the last filled buffer (or of the last start or resume).
    void SetCallbackTime(uint64_t ms) { m_callbackTime.store(ms, std::memory_order_release); }
    uint64_t GetCallbackTime() const { return m_callbackTime.load(std::memory_order_acquire); }

private:
    static void Callback(void* userdata, uint8_t* stream, int len);

    CLogger* m_logger;
    IMediaClock* m_clock;
    FillHandler m_fill;
    std::string m_name;       // empty: the default playback device
    uint32_t m_deviceId = 0;  // SDL's device id, 0 when closed
    std::unique_ptr<SDL_AudioSpec> m_desired;
    std::atomic<uint64_t> m_callbackTime{0};
    bool m_paused = false;
    bool m_standby = false;
};
