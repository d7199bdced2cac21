#pragma once
// A player instance's sound output and its upkeep: opened from the "audio_device" settings,
// moved back onto the configured device when that comes back, reopened (at most every 20 s)
// while it does not play, and the background channel's volume kept at what the schedules
// give; closed while nothing has been queued for a while. Service thread only; the output's own thread reads only its
// atomic flags.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "json/JSONValue.h"

class CAudioOutput;
class CConfigsDB;
class CLogger;

class CSoundDevice {
public:
    static constexpr uint64_t kVolumePassMs = 500;
    static constexpr uint64_t kCheckIntervalMs = 10000;
    static constexpr uint64_t kResetIntervalMs = 20000;
    // Nothing queued for this long (outside business hours, between announcements): the device
    // closes until the next sound, and its thread stops waking for silence.
    static constexpr uint64_t kStandbyAfterMs = 30000;
    // The slide to a new volume takes a while, so later passes aim a minute ahead.
    static constexpr int64_t kVolumeLeadMs = 60000;

    // `sourceEnded` is called (on the sound thread) when a source on the output ends.
    CSoundDevice(CConfigsDB& configs, CLogger& logger, std::function<void()> sourceEnded);
    ~CSoundDevice();
    CSoundDevice(const CSoundDevice&) = delete;
    CSoundDevice& operator=(const CSoundDevice&) = delete;

    // Closes the device when open, then opens it with the stored settings.
    bool Setup();
    // False when the output plays elsewhere and the configured device is listed again
    // (looked at no more than every 10 s).
    bool Check(uint64_t now);
    // Every 500 ms: the background volume at the server time `serverNowMs` (a minute ahead
    // after the first pass), then the device check and reset. `volumeAt` empty: the volume is
    // not known yet and stays as it is; the first known one is taken without a slide. While
    // the device is in standby no timer asks for the pass; when it runs, and at the first pass
    // after the device opened again, the gain is put where the passes would have brought it by
    // then, in the middle of their slide if one was under way.
    void Tick(uint64_t now, int64_t serverNowMs, const std::function<int(int64_t)>& volumeAt);
    // Milliseconds from `now` until Tick's next pass; -1 in standby.
    int64_t PassDueIn(uint64_t now) const;
    // The silence timer alone, for an instance that does nothing else with its sound (paused,
    // or without a login): the device closes after the same 30 s as in Tick, whether or not
    // the output is paused. StandbyDueIn: when that is due, -1 when nothing waits.
    void TickStandby(uint64_t now);
    int64_t StandbyDueIn(uint64_t now);

    void Pause();
    void Resume();
    // Pauses, closes and deletes the output (the instance stops).
    void Close();

    CAudioOutput* GetOutput() { return m_output.get(); }
    void SetMute(bool mute);
    // Clamped to 0..1.
    void SetVolume(float volume);
    // "mute" and "volume" of the output into `state` (nothing without an output).
    void FillState(JSONValue& state) const;

private:
    // True when the output is (now) in standby.
    bool StandbyWhenSilent(uint64_t now);
    // The background gain the passes, a minute ahead with their slides, would have reached by
    // server time `serverNowMs` had the device been open, sliding on from there.
    void TakeVolumeAsIfAwake(int64_t serverNowMs, const std::function<int(int64_t)>& volumeAt);

    CConfigsDB& m_configs;
    CLogger& m_logger;
    std::unique_ptr<CAudioOutput> m_output;
    std::string m_deviceName;
    uint64_t m_lastVolumePass = 0, m_lastReset = 0, m_lastCheck = 0;
    uint64_t m_silentSince = 0;  // 0: something is queued, or the device is not open
    bool m_firstVolume = true;
    bool m_sleptSinceLastPass = false;  // the device was in standby at the last pass
};
