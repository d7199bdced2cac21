#pragma once
// The software mixer that fills the buffers of one SDL playback device (CAudioDevice keeps the
// device's life cycle; the device calls here are passed on to it): up to 100 numbered channels,
// each a queue of PCM sources; a higher channel writes over the lower ones, an exclusive
// channel pauses them and they replay the overwritten part.
//
// Sources are held through std::shared_ptr. The audio thread never drops one: a source it is
// done with (ended, cut by the next item, its time up) moves, without allocating, to an
// "ended" list, and the next call from the main loop that takes the device lock (or
// DropEndedSources) lets go of it after unlocking. So the last reference to a decoder or a live
// stream is never given up inside the audio callback, and a decoder's destructor, which joins
// its thread, never runs there or under the device lock.
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "clock/IMediaClock.h"
#include "sound/CAudioDevice.h"
#include "sound/IDataReader.h"

class CLogger;
struct SDL_AudioSpec;

class CAudioOutput {
public:
    static const int kMaxChannels = 100;

    explicit CAudioOutput(CLogger* logger = nullptr, IMediaClock* clock = nullptr);
    ~CAudioOutput();
    CAudioOutput(const CAudioOutput&) = delete;
    CAudioOutput& operator=(const CAudioOutput&) = delete;

    // Device (takes effect at the next open).
    void Configure(const AudioDeviceSettings& settings);
    bool OpenDevice();
    bool Start();
    void Pause();
    void Resume();
    void CloseDevice();
    // True while the device plays, and in standby (closed on purpose, see Standby()).
    bool IsPlaying();
    bool IsDeviceOpen() const { return m_device.IsOpen(); }
    // Closes an open device when no channel has anything queued: an idle sound device, paused
    // or not, still wakes its thread for every buffer of silence. The next Queue or Play opens
    // it again before it takes the source (still paused when the output is; Resume alone leaves
    // it closed). False (and nothing changes) when something is queued.
    bool Standby();
    bool IsInStandby() const { return m_device.IsInStandby(); }
    bool IsPaused() const { return m_device.IsPaused(); }
    // No channel has a source queued.
    bool IsSilent();
    const std::string& GetDeviceName() const { return m_device.GetName(); }
    // The format the mixer produces (SDL converts it to the device's own).
    int GetFrequency() const;
    int GetChannels() const;
    int GetSamplesPerBuffer() const;

    // Mixer: queueing. Each takes the device lock while a device is open.
    void Queue(int channel, std::shared_ptr<IPcmSource> source, float volume);
    void Play(int channel, std::shared_ptr<IPcmSource> source, int32_t delayMs, float volume);
    // A source that counts its own references (the live stream): one is taken while it is
    // queued and given back on the main loop.
    void Queue(int channel, IDataReader* reader, float volume);
    void Play(int channel, IDataReader* reader, int32_t delayMs, float volume);
    // Main loop: lets go of the sources the audio thread is done with. Every other main-loop
    // call that takes the device lock does it too.
    void DropEndedSources();
    // Called on the audio thread whenever a channel is done with a source (it ended or its time
    // was up), so whoever waits for that can sleep until then. Set before the device opens;
    // it must be cheap and must not call into this output.
    void SetSourceEndedHandler(std::function<void()> handler) { m_channelEnded = std::move(handler); }
    void StopAfter(int channel, const IPcmSource* source, int32_t ms);
    bool FadeOutBackground(int32_t durationMs, int32_t delayMs);
    bool FadeInBackground(int32_t durationMs, int32_t delayMs);
    void FadeInAfterOverlay();
    int32_t FadeOutRemainingMs(int channel);
    bool IsOverlayEmpty();
    bool IsChannelEmpty(int channel);
    void SetOverlayExclusive();
    // How long the background channel's gain takes to slide to a new volume.
    static constexpr uint32_t kVolumeSlideMs = 120000;
    // The background channel's gain slides to `volume` over two minutes; the first one set, or
    // one set with `slide` false, is taken at once.
    bool SetBackgroundVolume(float volume, bool slide = true);
    // The background channel's gain is in the middle of a slide from `fromVolume` to `volume`
    // that began `elapsedMs` ago, and goes on from there (settled at `volume` when the slide's
    // time is past): where a slide nobody heard would have got to.
    bool SetBackgroundSlide(float fromVolume, float volume, uint32_t elapsedMs);
    // Drops every queued source, asking each to stop first (a decoder held elsewhere, by the
    // playback tracker, then ends its thread too).
    void ClearChannels();

    void SetMute(bool mute) { m_mute.store(mute, std::memory_order_relaxed); }
    bool IsMuted() const { return m_mute.load(std::memory_order_relaxed); }
    void SetMasterVolume(float volume) { m_masterVolume.store(volume, std::memory_order_relaxed); }
    float GetMasterVolume() const { return m_masterVolume.load(std::memory_order_relaxed); }

    // Fills one device buffer; the SDL callback calls it, tests call it directly.
    void Mix(uint8_t* buffer, int len);
    uint64_t GetCallbackTime() const { return m_device.GetCallbackTime(); }

private:
    static const uint64_t kUnfixed = ~uint64_t(0);

    struct AudioQueueItem {
        std::shared_ptr<IPcmSource> reader;
        int32_t startDelay = -1;
        uint64_t timeQueued = 0;
        uint64_t endTime = 0;
        float volume = 1.0f;
    };
    struct FadeEnvelope {
        uint64_t start = kUnfixed;
        uint32_t length = 1;
        uint32_t done = 0;
        float fromGain = 0.0f;
        float toGain = 1.0f;
        int32_t shape = 0;
        // Before its start the channel sounds at fromGain. Not so for the fade-in after the
        // overlay: before it starts the overlay's own last frames play, untouched.
        bool holdBefore = true;
    };
    using ItemList = std::list<AudioQueueItem>;
    struct AudioChannel {
        ItemList queue;
        std::unique_ptr<FadeEnvelope> fadeIn;
        std::unique_ptr<FadeEnvelope> fadeOut;
        float fromGain = -1.0f;
        float targetGain = 1.0f;
        uint32_t slideDuration = 0;
        uint64_t slideStart = 0;
        uint8_t exclusive = 0;
        int pausedBy = 0;
        std::vector<uint8_t> replay;
        size_t replayCount = 0;
        std::vector<uint8_t> scratch;
        // This channel's own output before its fades and gain, for the replay
        // an exclusive channel captures.
        std::vector<uint8_t> raw;
    };
    class CDeviceLock;

    AudioChannel* EnsureChannel(int index);
    bool FadeBackground(bool fadeIn, int32_t durationMs, int32_t delayMs);
    uint64_t Now() { return m_clock->MonotonicMs(); }
    int FrameSize() const;
    void FillChannel(int index, uint8_t* buffer, uint32_t len, uint64_t now);
    // True when a channel above `index` is exclusive and has something queued: it may start in
    // this buffer and replay what the lower channels produced under it.
    bool ExclusiveQueuedAbove(int index) const;
    // Replayed bytes first, then the reader's frames placed for the channels mode with the item volume.
    uint32_t ReadMapped(AudioChannel& ch, IPcmSource* reader, uint8_t* dst, uint32_t n, float volume);
    uint32_t ReadSource(AudioChannel& ch, IPcmSource* reader, uint8_t* dst, uint32_t n);
    void SetEnvelope(AudioChannel& ch, bool fadeIn, int32_t durationMs, uint64_t start, float toGain);
    void ApplyFades(AudioChannel& ch, uint8_t* buffer, uint32_t len, uint64_t now);
    bool ApplyEnvelope(FadeEnvelope& env, uint8_t* buffer, uint32_t frames, uint64_t now);
    float CurrentGain(AudioChannel& ch, uint64_t now);
    void ApplyGain(float gain, uint8_t* buffer, uint32_t bytes);
    void ApplyRamp(uint8_t* buffer, uint32_t frames, const FadeEnvelope& env, uint32_t done);
    uint64_t EnvelopeEnd(const FadeEnvelope& env) const;
    // Audio thread or under the device lock: the queue's first `count` items go to m_ended.
    void EndFront(AudioChannel& ch, size_t count);
    static std::shared_ptr<IPcmSource> Counted(IDataReader* reader);

    CLogger* m_logger;
    IMediaClock* m_clock;
    uint8_t m_exclusive[kMaxChannels] = {};
    std::atomic<bool> m_mute{false};
    std::atomic<float> m_masterVolume{1.0f};
    int32_t m_channelsMode = CM_STEREO;
    // The device whose buffers Mix fills, and its desired format, which the mixer produces.
    CAudioDevice m_device;
    const SDL_AudioSpec* m_desired;
    std::vector<std::unique_ptr<AudioChannel>> m_channels;
    // Sources the mixer is done with, for the main loop to drop (guarded like the channels).
    ItemList m_ended;
    // The buffer of the running Mix call, to place each channel's raw copy.
    uint8_t* m_mixBuffer = nullptr;
    std::function<void()> m_channelEnded;
};
