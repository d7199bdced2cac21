#include "playback/CSoundDevice.h"

#include <algorithm>
#include <vector>

#include "db/CConfigsDB.h"
#include "log/CLogger.h"
#include "sound/AudioSystem.h"
#include "sound/CAudioOutput.h"

CSoundDevice::CSoundDevice(CConfigsDB& configs, CLogger& logger, std::function<void()> sourceEnded)
    : m_configs(configs), m_logger(logger), m_output(new CAudioOutput(&logger)) {
    m_output->SetSourceEndedHandler(std::move(sourceEnded));
    m_output->SetOverlayExclusive();
}

CSoundDevice::~CSoundDevice() = default;

bool CSoundDevice::Setup() {
    if (!m_output) return false;
    if (m_output->IsDeviceOpen()) {
        m_output->Pause();
        m_output->CloseDevice();
    }
    AudioDeviceSettings settings;
    m_deviceName = m_configs.GetValue("audio_device", "name", JSONValue("")).AsString();
    settings.deviceName = m_deviceName;
    settings.sampleRate = m_configs.GetValue("audio_device", "sample_rate", JSONValue(44100)).AsInt();
    settings.samplesPerBuffer =
        static_cast<uint16_t>(m_configs.GetValue("audio_device", "num_saples", JSONValue(4608)).AsInt());
    settings.channelsMode = m_configs.GetValue("audio_device", "channels_mode", JSONValue(0)).AsInt();
    m_output->Configure(settings);
    return m_output->Start();
}

bool CSoundDevice::Check(uint64_t now) {
    if (now - m_lastCheck <= kCheckIntervalMs || m_output->GetDeviceName() == m_deviceName) return true;
    m_lastCheck = now;
    std::vector<std::string> devices;
    ListAudioDevices(devices);
    // The configured device is back: move onto it.
    return std::find(devices.begin(), devices.end(), m_deviceName) == devices.end();
}

void CSoundDevice::Tick(uint64_t now, int64_t serverNowMs, const std::function<int(int64_t)>& volumeAt) {
    if (!m_output) return;
    // The sources the mixer is done with are let go of on this thread (see CAudioOutput).
    m_output->DropEndedSources();
    if (now - m_lastVolumePass <= kVolumePassMs) return;
    m_lastVolumePass = now;
    // A device closed for silence mixes nothing, and nothing slides meanwhile: whenever the
    // loop wakes for something else the gain is put where the passes would have brought it by
    // now, so the next sound (queued later in the same step) starts there and slides on. The
    // first pass after the device opened again does the same, for a sound that opened it
    // outside a step.
    const bool standby = m_output->IsInStandby();
    const bool slept = standby || m_sleptSinceLastPass;
    m_sleptSinceLastPass = standby;
    if (volumeAt) {
        if (slept)
            TakeVolumeAsIfAwake(serverNowMs, volumeAt);
        else
            m_output->SetBackgroundVolume(
                static_cast<float>(volumeAt(serverNowMs + (m_firstVolume ? 0 : kVolumeLeadMs))) / 100.0f);
        m_firstVolume = false;
    }
    if (StandbyWhenSilent(now)) return;
    if ((m_output->IsPlaying() && Check(now)) || now - m_lastReset <= kResetIntervalMs) return;
    m_lastReset = now;
    if (m_output->IsPlaying())
        m_logger.Log(LL_WARNING) << "Reset audio device " << m_output->GetDeviceName() << " > " << m_deviceName;
    else
        m_logger.Log(LL_WARNING) << "Audio isn't playing, reset.";
    Setup();
}

void CSoundDevice::TakeVolumeAsIfAwake(int64_t serverNowMs, const std::function<int(int64_t)>& volumeAt) {
    // Each pass aims a minute ahead, and a change of aim starts a slide of its own: the level
    // now follows from the aim now and the aim a slide's time ago. The hourly volume changes at
    // most every quarter of an hour (an hour, or the middle of unset hours), so at most one
    // change lies between them.
    const int64_t slideMs = CAudioOutput::kVolumeSlideMs;
    const int aim = volumeAt(serverNowMs + kVolumeLeadMs);
    const int earlier = volumeAt(serverNowMs - slideMs + kVolumeLeadMs);
    if (aim == earlier) {
        m_output->SetBackgroundVolume(static_cast<float>(aim) / 100.0f, false);
        return;
    }
    // The first pass that aimed at the new volume, to the millisecond: the slide began there.
    int64_t before = serverNowMs - slideMs, from = serverNowMs;
    while (from - before > 1) {
        const int64_t middle = before + (from - before) / 2;
        if (volumeAt(middle + kVolumeLeadMs) == aim)
            from = middle;
        else
            before = middle;
    }
    m_output->SetBackgroundSlide(static_cast<float>(earlier) / 100.0f, static_cast<float>(aim) / 100.0f,
                                 static_cast<uint32_t>(serverNowMs - from));
}

bool CSoundDevice::StandbyWhenSilent(uint64_t now) {
    if (m_output->IsInStandby()) return true;
    if (!m_output->IsDeviceOpen() || !m_output->IsSilent()) {
        m_silentSince = 0;
        return false;
    }
    if (m_silentSince == 0) m_silentSince = now;
    if (now - m_silentSince < kStandbyAfterMs) return false;
    // A running device that has stopped calling back is the reset's to mend, not standby's to
    // hide; a paused one calls back for nobody and is closed all the same.
    if (!m_output->IsPaused() && !m_output->IsPlaying()) return false;
    if (!m_output->Standby()) return false;
    m_silentSince = 0;
    return true;
}

void CSoundDevice::TickStandby(uint64_t now) {
    if (m_output) StandbyWhenSilent(now);
}

int64_t CSoundDevice::StandbyDueIn(uint64_t now) {
    if (!m_output || m_output->IsInStandby() || !m_output->IsDeviceOpen() || !m_output->IsSilent()) return -1;
    // Silence not noted yet: the next TickStandby notes it.
    if (m_silentSince == 0) return 0;
    const uint64_t at = m_silentSince + kStandbyAfterMs;
    if (at > now) return static_cast<int64_t>(at - now);
    // Due, yet still open: a running device that has stopped calling back is the reset's to
    // mend, not standby's (see StandbyWhenSilent); timing it again would only spin.
    return -1;
}

int64_t CSoundDevice::PassDueIn(uint64_t now) const {
    // In standby the volume pass waits for a wake that has other work (see Tick).
    if (!m_output || m_output->IsInStandby()) return -1;
    uint64_t at = m_lastVolumePass + kVolumePassMs + 1;
    return at > now ? static_cast<int64_t>(at - now) : 0;
}

void CSoundDevice::Pause() {
    if (!m_output) return;
    m_output->Pause();
    m_output->ClearChannels();
}

void CSoundDevice::Resume() {
    if (m_output) m_output->Resume();
}

void CSoundDevice::Close() {
    if (!m_output) return;
    m_output->Pause();
    m_output->CloseDevice();
    m_output.reset();
}

void CSoundDevice::SetMute(bool mute) {
    // The mixer reads the flag once per device buffer; it is atomic, so no buffer sees half of it.
    if (m_output) m_output->SetMute(mute);
}

void CSoundDevice::SetVolume(float volume) {
    if (m_output) m_output->SetMasterVolume(std::clamp(volume, 0.0f, 1.0f));
}

void CSoundDevice::FillState(JSONValue& state) const {
    if (!m_output) return;
    state["mute"] = m_output->IsMuted();
    state["volume"] = static_cast<double>(m_output->GetMasterVolume());
}
