/*
 * Mixes numbered channel queues of PCM sources into each SDL device buffer on the audio thread,
 * while main-loop calls change the queues, fades and gains under the device lock. Mix zeroes the
 * buffer and runs FillChannel on each channel in index order. Each channel writes its sources'
 * bytes over what lower channels left, then applies its fade envelopes and slide gain to the span
 * it was given; Mix then applies mute and master volume. Timed items start at the exact frame of
 * their start time. An exclusive channel pauses the channels below it, which later replay what it
 * covered. Every source the mixer ends is spliced to m_ended, and CDeviceLock drops it after
 * unlocking.
 */
#include "sound/CAudioOutput.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include "log/CLogger.h"

namespace {
template <typename T>
void ScaleSamples(uint8_t* bytes, size_t count, float gain) {
    // Signed and float samples scale around zero; gain 0.5 turns an int16 of 1000 into 500,
    // truncated toward zero.
    T* p = reinterpret_cast<T*>(bytes);
    for (size_t i = 0; i < count; ++i) p[i] = static_cast<T>(static_cast<float>(p[i]) * gain);
}

void ScaleU8(uint8_t* bytes, size_t count, float gain) {
    // Unsigned 8-bit samples have their silence at 128, so the value is centred first: 200 at gain
    // 0.5 gives (72 * 0.5) + 128 = 164.
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(static_cast<int>(static_cast<float>(bytes[i] - 128) * gain) + 128);
}

// Scales `count` samples of the given format in place.
void ScaleFormat(SDL_AudioFormat format, uint8_t* bytes, size_t count, float gain) {
    switch (format) {
        case AUDIO_U8:
            ScaleU8(bytes, count, gain);
            break;
        case AUDIO_S8:
            ScaleSamples<int8_t>(bytes, count, gain);
            break;
        case AUDIO_S16LSB:
        case AUDIO_S16MSB:
            ScaleSamples<int16_t>(bytes, count, gain);
            break;
        case AUDIO_U16LSB:
        case AUDIO_U16MSB:
            ScaleSamples<uint16_t>(bytes, count, gain);
            break;
        case AUDIO_S32LSB:
        case AUDIO_S32MSB:
            ScaleSamples<int32_t>(bytes, count, gain);
            break;
        case AUDIO_F32LSB:
        case AUDIO_F32MSB:
            ScaleSamples<float>(bytes, count, gain);
            break;
        // Formats not listed are left unscaled.
        default:
            break;
    }
}

float ShapeGain(int32_t shape, float from, float to, double f) {
    switch (shape) {
        case 1:
            return static_cast<float>(from + (to - from) * f * f);
        case 2:
            return static_cast<float>(from + (to - from) * f * f * f);
        default:
            return static_cast<float>(from + (to - from) * f);
    }
}

}  // namespace

// Holds the device lock while a device is open, so the callback never sees a half-made change.
// On the way out it takes the sources the mixer has ended and drops them after unlocking: a
// decoder's destructor joins its thread, which must hold up neither the callback nor the lock.
class CAudioOutput::CDeviceLock {
public:
    explicit CDeviceLock(CAudioOutput& output) : m_output(output), m_locked(output.m_device.Lock()) {}
    ~CDeviceLock() {
        // This local is declared before Unlock runs but destroyed after it, so every ended
        // source's last reference goes only once the device lock is released.
        ItemList ended;
        ended.splice(ended.end(), m_output.m_ended);
        CAudioDevice::Unlock(m_locked);
    }
    CDeviceLock(const CDeviceLock&) = delete;
    CDeviceLock& operator=(const CDeviceLock&) = delete;

private:
    CAudioOutput& m_output;
    uint32_t m_locked;
};

CAudioOutput::CAudioOutput(CLogger* logger, IMediaClock* clock)
    : m_logger(logger),
      m_clock(clock ? clock : GetSystemMediaClock()),
      m_device(logger, m_clock, [this](uint8_t* buffer, int len) { Mix(buffer, len); }),
      m_desired(&m_device.GetSpec()) {}

// Queued and ended sources are gathered into one local list, which is destroyed at the end of this
// body, after the device is shut down.
CAudioOutput::~CAudioOutput() {
    // The callback reads the channels: the device goes quiet first.
    m_device.Shutdown();
    ItemList dropped;
    for (auto& ch : m_channels) dropped.splice(dropped.end(), ch->queue);
    dropped.splice(dropped.end(), m_ended);
    m_channels.clear();
}

void CAudioOutput::Configure(const AudioDeviceSettings& settings) {
    // The mode is kept here because ReadSource lays out each read by it.
    m_channelsMode = settings.channelsMode;
    m_device.Configure(settings);
}

bool CAudioOutput::OpenDevice() { return m_device.Open(); }

bool CAudioOutput::Start() { return m_device.Start(); }

void CAudioOutput::Pause() { m_device.Pause(); }

void CAudioOutput::Resume() { m_device.Resume(); }

void CAudioOutput::CloseDevice() { m_device.Close(); }

bool CAudioOutput::IsPlaying() { return m_device.IsPlaying(); }

bool CAudioOutput::IsSilent() {
    CDeviceLock lock(*this);
    for (const auto& ch : m_channels)
        if (!ch->queue.empty()) return false;
    return true;
}

bool CAudioOutput::Standby() {
    if (m_device.IsInStandby()) return true;
    // A closed device is not put in standby, and a queued item, even a delayed one, keeps the
    // device open.
    if (!m_device.IsOpen() || !IsSilent()) return false;
    // Nothing is queued, and only this thread queues: nothing can start before the device closes.
    m_device.EnterStandby();
    return true;
}

int CAudioOutput::GetFrequency() const { return m_desired->freq; }

int CAudioOutput::GetChannels() const { return m_desired->channels; }

int CAudioOutput::GetSamplesPerBuffer() const { return m_desired->samples; }

int CAudioOutput::FrameSize() const { return CAudioDevice::BytesPerSample(m_desired->format) * m_desired->channels; }

// Creates every missing channel up to `index`, each taking its exclusive flag from m_exclusive. On
// allocation failure it returns null and keeps the channels already made.
CAudioOutput::AudioChannel* CAudioOutput::EnsureChannel(int index) {
    if (index < 0 || index >= kMaxChannels) return nullptr;
    try {
        while (static_cast<int>(m_channels.size()) <= index) {
            auto ch = std::make_unique<AudioChannel>();
            ch->exclusive = m_exclusive[m_channels.size()];
            m_channels.push_back(std::move(ch));
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return m_channels[index].get();
}

void CAudioOutput::EndFront(AudioChannel& ch, size_t count) {
    auto last = ch.queue.begin();
    // `count` must not exceed the queue length; the callers pass 1 or the distance to an iterator
    // inside the queue.
    std::advance(last, static_cast<long>(count));
    // A splice moves the list nodes: nothing is allocated or freed on the audio thread.
    m_ended.splice(m_ended.end(), ch.queue, ch.queue.begin(), last);
}

std::shared_ptr<IPcmSource> CAudioOutput::Counted(IDataReader* reader) {
    // The reference taken here is given back by the deleter when the last shared_ptr copy goes,
    // which happens on the main loop after unlocking, as for any ended source.
    reader->AddRef();
    try {
        return std::shared_ptr<IPcmSource>(reader, [reader](IPcmSource*) { reader->Release(); });
    } catch (const std::bad_alloc&) {
        reader->Release();
        return nullptr;
    }
}

// Taking and releasing the lock is the whole job: the lock's destructor drops m_ended.
void CAudioOutput::DropEndedSources() { CDeviceLock lock(*this); }

void CAudioOutput::Queue(int channel, IDataReader* reader, float volume) {
    if (reader) Queue(channel, Counted(reader), volume);
}

void CAudioOutput::Play(int channel, IDataReader* reader, int32_t delayMs, float volume) {
    if (reader) Play(channel, Counted(reader), delayMs, volume);
}

void CAudioOutput::Queue(int channel, std::shared_ptr<IPcmSource> source, float volume) {
    if (!source || channel < 0 || channel >= kMaxChannels) return;
    // The device is reopened before the lock is taken, so the lock then covers the device that
    // will play the new source.
    m_device.LeaveStandby();
    CDeviceLock lock(*this);
    AudioChannel* ch = EnsureChannel(channel);
    if (!ch) return;
    AudioQueueItem item;
    item.reader = std::move(source);
    // The item keeps its startDelay of -1, meaning it plays as soon as it reaches the head of the
    // queue.
    item.volume = std::clamp(volume, 0.0f, 1.0f);
    item.timeQueued = Now();
    try {
        ch->queue.push_back(std::move(item));
    } catch (const std::bad_alloc&) {
    }
}

void CAudioOutput::Play(int channel, std::shared_ptr<IPcmSource> source, int32_t delayMs, float volume) {
    if (!source || channel < 0 || channel >= kMaxChannels) return;
    m_device.LeaveStandby();
    CDeviceLock lock(*this);
    AudioChannel* ch = EnsureChannel(channel);
    if (!ch) return;
    AudioQueueItem item;
    item.reader = std::move(source);
    item.volume = std::clamp(volume, 0.0f, 1.0f);
    item.startDelay = std::max(delayMs, 0);
    item.timeQueued = Now();
    // Started or untimed items are passed over, and so is a timed item due at or before `start`.
    // The first item due later, and every item after it, is cut. Example: A due at 100 ms and B at
    // 500 ms, new item at 300 ms: B is ended and the new item follows A.
    uint64_t start = item.timeQueued + static_cast<uint64_t>(item.startDelay);
    auto it = ch->queue.begin();
    while (it != ch->queue.end() &&
           (it->startDelay == -1 || it->timeQueued + static_cast<uint64_t>(it->startDelay) <= start))
        ++it;
    // Everything timed later than the new item is dropped (once the lock is given back).
    m_ended.splice(m_ended.end(), ch->queue, it, ch->queue.end());
    try {
        ch->queue.push_back(std::move(item));
    } catch (const std::bad_alloc&) {
    }
}

void CAudioOutput::StopAfter(int channel, const IPcmSource* source, int32_t ms) {
    if (!source || channel < 0 || channel >= kMaxChannels) return;
    CDeviceLock lock(*this);
    if (channel >= static_cast<int>(m_channels.size())) return;
    for (auto& item : m_channels[channel]->queue) {
        if (item.reader.get() == source) {
            // The cut is checked per buffer in FillChannel against the buffer's start time, so it
            // lands on a buffer boundary rather than an exact frame.
            item.endTime = Now() + static_cast<uint64_t>(std::max(ms, 0));
            break;
        }
    }
}

bool CAudioOutput::FadeBackground(bool fadeIn, int32_t durationMs, int32_t delayMs) {
    CDeviceLock lock(*this);
    AudioChannel* ch = EnsureChannel(0);
    if (!ch) return false;
    // Channel 0 is the background. A fade-in runs its gain from 0 to 1, a fade-out from 1 to 0.
    SetEnvelope(*ch, fadeIn, durationMs, Now() + static_cast<uint64_t>(std::max(delayMs, 0)), fadeIn ? 1.0f : 0.0f);
    return true;
}

bool CAudioOutput::FadeOutBackground(int32_t durationMs, int32_t delayMs) {
    return FadeBackground(false, durationMs, delayMs);
}

bool CAudioOutput::FadeInBackground(int32_t durationMs, int32_t delayMs) {
    return FadeBackground(true, durationMs, delayMs);
}

void CAudioOutput::FadeInAfterOverlay() {
    CDeviceLock lock(*this);
    AudioChannel* ch = EnsureChannel(1);
    if (!ch) return;
    // The start stays unfixed until FillChannel sees channel 1's queue run empty, then it is set
    // to that exact frame.
    SetEnvelope(*ch, true, 3000, kUnfixed, 1.0f);
    ch->fadeIn->holdBefore = false;
}

uint64_t CAudioOutput::EnvelopeEnd(const FadeEnvelope& env) const {
    // Converts the envelope's length in frames to milliseconds past its start: 44100 frames at
    // 44100 Hz end 1000 ms after start.
    return env.start + static_cast<uint64_t>(env.length) * 1000 / static_cast<uint64_t>(m_desired->freq);
}

int32_t CAudioOutput::FadeOutRemainingMs(int channel) {
    CDeviceLock lock(*this);
    AudioChannel* ch = EnsureChannel(channel);
    // An unfixed fade-out has no end yet, so it reports 0, the same as no fade-out. This call also
    // creates the channel if it is missing.
    if (!ch || !ch->fadeOut || ch->fadeOut->start == kUnfixed) return 0;
    uint64_t end = EnvelopeEnd(*ch->fadeOut);
    uint64_t now = Now();
    return end > now ? static_cast<int32_t>(end - now) : 0;
}

bool CAudioOutput::IsChannelEmpty(int channel) {
    CDeviceLock lock(*this);
    return channel < 0 || channel >= static_cast<int>(m_channels.size()) || m_channels[channel]->queue.empty();
}

bool CAudioOutput::IsOverlayEmpty() { return IsChannelEmpty(1); }

void CAudioOutput::SetOverlayExclusive() {
    CDeviceLock lock(*this);
    // Kept in m_exclusive as well, so a channel 1 created later by EnsureChannel, or after
    // ClearChannels, is exclusive too.
    m_exclusive[1] = 1;
    if (m_channels.size() > 1) m_channels[1]->exclusive = 1;
}

bool CAudioOutput::SetBackgroundVolume(float volume, bool slide) {
    CDeviceLock lock(*this);
    AudioChannel* ch = EnsureChannel(0);
    if (!ch) return false;
    volume = std::clamp(volume, 0.0f, 1.0f);
    // A fromGain of -1 means no volume has been set yet, so the first one is taken at once.
    if (ch->fromGain == -1.0f || !slide) {
        ch->fromGain = ch->targetGain = volume;
        ch->slideDuration = 0;
    } else if ((volume - ch->targetGain) * (volume - ch->targetGain) >= 1e-8f) {
        uint64_t now = Now();
        // The new slide begins from where the current one has got to, so the gain never jumps.
        ch->fromGain = CurrentGain(*ch, now);
        ch->slideStart = now;
        ch->slideDuration = kVolumeSlideMs;
        ch->targetGain = volume;
    }
    return true;
}

bool CAudioOutput::SetBackgroundSlide(float fromVolume, float volume, uint32_t elapsedMs) {
    CDeviceLock lock(*this);
    AudioChannel* ch = EnsureChannel(0);
    if (!ch) return false;
    ch->fromGain = std::clamp(fromVolume, 0.0f, 1.0f);
    ch->targetGain = std::clamp(volume, 0.0f, 1.0f);
    // Unsigned arithmetic: CurrentGain takes the 32-bit difference, which this start gives back.
    ch->slideStart = Now() - elapsedMs;
    // Example: from 0.2 to 0.8 with 60000 ms elapsed, CurrentGain gives 0.2 + 0.6 * 60000 / 120000
    // = 0.5.
    ch->slideDuration = kVolumeSlideMs;
    return true;
}

void CAudioOutput::ClearChannels() {
    CDeviceLock lock(*this);
    for (auto& ch : m_channels) {
        // Each source is told to stop before it moves to m_ended. The lock's destructor drops it
        // after unlocking.
        for (auto& item : ch->queue) item.reader->Stop();
        m_ended.splice(m_ended.end(), ch->queue);
    }
    // Fades, gain slides and replay state go with the channels; channels created later start
    // fresh.
    m_channels.clear();
}

float CAudioOutput::CurrentGain(AudioChannel& ch, uint64_t now) {
    if (ch.fromGain == -1.0f) return ch.targetGain;
    if (ch.slideDuration != 0) {
        // The 32-bit difference still counts correctly when slideStart was set back by
        // SetBackgroundSlide.
        uint32_t elapsed = static_cast<uint32_t>(now - ch.slideStart);
        if (elapsed < ch.slideDuration)
            return ch.fromGain +
                   (ch.targetGain - ch.fromGain) * static_cast<float>(elapsed) / static_cast<float>(ch.slideDuration);
    }
    // Once the slide's time is up, the gain settles at its target.
    ch.slideDuration = 0;
    ch.fromGain = ch.targetGain;
    return ch.targetGain;
}

void CAudioOutput::ApplyGain(float gain, uint8_t* buffer, uint32_t bytes) {
    if (gain == 0.0f) {
        // Silence for unsigned 8-bit samples is 0x80, and 0 for the other formats.
        std::memset(buffer, m_desired->format == AUDIO_U8 ? 0x80 : 0, bytes);
        return;
    }
    int bps = CAudioDevice::BytesPerSample(m_desired->format);
    if (bps) ScaleFormat(m_desired->format, buffer, bytes / bps, gain);
}

void CAudioOutput::ApplyRamp(uint8_t* buffer, uint32_t frames, const FadeEnvelope& env, uint32_t done) {
    int channels = m_desired->channels;
    int bps = CAudioDevice::BytesPerSample(m_desired->format);
    if (!bps) return;
    uint32_t frameBytes = static_cast<uint32_t>(bps * channels);
    for (uint32_t i = 0; i < frames; ++i) {
        // The gain is computed per frame from the envelope's progress. With length 4410 and done
        // 0, frame 2205 has f = 0.5. All samples of one frame get the same gain.
        double f = static_cast<double>(done + i) / static_cast<double>(env.length);
        float g = ShapeGain(env.shape, env.fromGain, env.toGain, f);
        ScaleFormat(m_desired->format, buffer + static_cast<size_t>(i) * frameBytes, static_cast<size_t>(channels), g);
    }
}

void CAudioOutput::Mix(uint8_t* buffer, int len) {
    if (len <= 0) return;
    float master = m_masterVolume.load(std::memory_order_relaxed);
    // Mute and master volume are read once, so one buffer never mixes two settings.
    bool keep = !m_mute.load(std::memory_order_relaxed) && master != 0.0f;
    // Channels write their bytes over this zeroed buffer, so any part no source fills stays
    // silent.
    std::memset(buffer, 0, static_cast<size_t>(len));
    uint64_t now = Now();
    m_device.SetCallbackTime(now);
    // Lets nested FillChannel calls, which get a later `buffer`, find their offset within this mix
    // buffer for the raw and replay copies.
    m_mixBuffer = buffer;
    for (size_t i = 0; i < m_channels.size(); ++i)
        FillChannel(static_cast<int>(i), buffer, static_cast<uint32_t>(len), now);
    m_mixBuffer = nullptr;
    // Muted output still consumed every source at normal speed above.
    if (!keep)
        std::memset(buffer, 0, static_cast<size_t>(len));
    else if (master != 1.0f)
        ApplyGain(master, buffer, static_cast<uint32_t>(len));
}

void CAudioOutput::FillChannel(int index, uint8_t* buffer, uint32_t len, uint64_t now) {
    AudioChannel& ch = *m_channels[index];
    // A frame is one sample for every channel; at 16-bit stereo, 4 bytes.
    const uint32_t frameSize = static_cast<uint32_t>(FrameSize());
    const uint64_t rate = static_cast<uint64_t>(m_desired->freq);
    if (!frameSize || !rate) return;
    uint8_t* pos = buffer;
    uint32_t rest = len;
    // Time of the write position: items start and cut at exact frames of the stream.
    auto posTime = [&]() { return now + static_cast<uint64_t>((pos - buffer) / frameSize) * 1000 / rate; };

    // Each pass either starts, cuts or ends the head item, or fills the rest of the buffer from
    // it; it stops when the head is not due yet or its source is starving.
    while (!ch.queue.empty() && rest > 0) {
        AudioQueueItem& head = ch.queue.front();
        uint32_t span = rest / frameSize;
        uint64_t spanMs = span * 1000 / rate;
        uint64_t tpos = posTime();
        if (head.startDelay != -1) {
            uint64_t start = head.timeQueued + static_cast<uint64_t>(head.startDelay);
            // The head is due after this span, so the channel writes nothing more in this buffer.
            if (start >= tpos + spanMs) break;
            if (start > tpos) {
                // Frames up to the start time are skipped and keep what lower channels wrote.
                // Example at 44100 Hz: tpos 1000 ms and start 1050 ms skip 2205 frames.
                uint32_t skip = static_cast<uint32_t>(std::min<uint64_t>((start - tpos) * rate / 1000, span));
                pos += skip * frameSize;
                rest -= skip * frameSize;
                tpos = start;
            }
            // A startDelay of -1 marks the item as started, so the next buffer reads it without
            // the timing check.
            head.startDelay = -1;
            if (ch.exclusive) {
                for (int j = index - 1; j >= 0; --j) {
                    AudioChannel& lower = *m_channels[j];
                    // A channel already paused stays with whoever paused it first.
                    if (lower.pausedBy != 0) continue;
                    lower.pausedBy = index;
                    // Only a lower channel whose head is playing gets a replay copy, and only for
                    // the bytes from this point to the buffer's end.
                    if (lower.queue.empty() || lower.queue.front().startDelay != -1 || !m_mixBuffer) continue;
                    // What the lower channel had produced for the part about to be overwritten,
                    // taken before its fades and gain, which act again when it is replayed.
                    size_t offset = static_cast<size_t>(pos - m_mixBuffer);
                    if (lower.raw.size() < offset + rest) continue;
                    try {
                        // A replay still in progress is extended, not replaced, so nothing already
                        // covered is lost.
                        if (lower.replayCount == 0) lower.replay.clear();
                        lower.replay.insert(lower.replay.end(), lower.raw.begin() + offset,
                                            lower.raw.begin() + offset + rest);
                        lower.replayCount += rest;
                    } catch (const std::bad_alloc&) {
                    }
                }
            }
            if (rest == 0) break;
            span = rest / frameSize;
            spanMs = span * 1000 / rate;
        }

        uint32_t got = 0;
        if (ch.pausedBy == 0) {
            // Looks for the next timed item behind the head; untimed items in between are cut
            // along with the head if it comes due.
            auto next = std::next(ch.queue.begin());
            while (next != ch.queue.end() && next->startDelay == -1) ++next;
            uint64_t nextStart =
                next != ch.queue.end() ? next->timeQueued + static_cast<uint64_t>(next->startDelay) : 0;
            // When the next timed item starts within this span, the head plays only up to that
            // frame, is stopped, and is ended with any untimed items before the timed one.
            if (next != ch.queue.end() && nextStart < tpos + spanMs) {
                if (nextStart > tpos) {
                    uint32_t frames = static_cast<uint32_t>(std::min<uint64_t>((nextStart - tpos) * rate / 1000, span));
                    uint32_t want = frames * frameSize;
                    ReadMapped(ch, head.reader.get(), pos, want, head.volume);
                    pos += want;
                    rest -= want;
                }
                head.reader->Stop();
                EndFront(ch, static_cast<size_t>(std::distance(ch.queue.begin(), next)));
                continue;
            }
            got = ReadMapped(ch, head.reader.get(), pos, rest, head.volume);
        }
        pos += got;
        rest -= got;

        bool finished = head.reader->IsFinished();
        bool done = finished || (head.endTime != 0 && now >= head.endTime);
        if (done) {
            if (!finished) head.reader->Stop();
            EndFront(ch, 1);
            if (m_channelEnded) m_channelEnded();
            if (ch.queue.empty()) {
                // Fixes an unfixed fade-in, as set by FadeInAfterOverlay, at the frame where this
                // channel fell silent.
                if (ch.fadeIn && ch.fadeIn->start == kUnfixed)
                    ch.fadeIn->start = now + static_cast<uint64_t>((pos - buffer) / frameSize) * 1000 / rate;
                for (int j = index - 1; j >= 0; --j) {
                    if (m_channels[j]->pausedBy != index) continue;
                    m_channels[j]->pausedBy = 0;
                    // Each channel this one paused resumes at the current position and first plays
                    // its replay copy through ReadMapped.
                    FillChannel(j, pos, rest, now);
                }
            }
        } else if (got == 0) {
            break;  // the source is starving
        }
    }

    // Keep this channel's output as it stands before its fades and gain, for an exclusive channel
    // above that starts in this buffer; with none queued there is nothing to keep (the cleared
    // copy can never be replayed as if it were this buffer's).
    if (!ExclusiveQueuedAbove(index)) {
        // The raw copy is only needed while an exclusive channel above could start in this buffer.
        ch.raw.clear();
    } else if (m_mixBuffer && buffer >= m_mixBuffer) {
        size_t offset = static_cast<size_t>(buffer - m_mixBuffer);
        try {
            // Nested calls cover the tail of the mix buffer, so the copy goes at the same offset
            // and raw is indexed like the whole buffer.
            if (ch.raw.size() < offset + len) ch.raw.resize(offset + len);
            std::memcpy(ch.raw.data() + offset, buffer, len);
        } catch (const std::bad_alloc&) {
        }
    }

    // Fades and gain act on the whole span given, which by now also holds what lower channels
    // wrote there.
    ApplyFades(ch, buffer, len, now);
    float gain = CurrentGain(ch, now);
    if (gain != 1.0f) ApplyGain(gain, buffer, len);
}

bool CAudioOutput::ExclusiveQueuedAbove(int index) const {
    for (size_t j = static_cast<size_t>(index) + 1; j < m_channels.size(); ++j)
        if (m_channels[j]->exclusive && !m_channels[j]->queue.empty()) return true;
    return false;
}

uint32_t CAudioOutput::ReadMapped(AudioChannel& ch, IPcmSource* reader, uint8_t* dst, uint32_t n, float volume) {
    // The replayed part was kept after the item volume: only fresh frames get it here.
    uint32_t replayed = 0;
    if (ch.replayCount > 0) {
        replayed = static_cast<uint32_t>(std::min<size_t>(ch.replayCount, n));
        // The replay is consumed from the front. With 1000 bytes kept and replayCount 600, copying
        // resumes at byte 400.
        size_t from = ch.replay.size() - ch.replayCount;
        std::memcpy(dst, ch.replay.data() + from, replayed);
        ch.replayCount -= replayed;
        if (ch.replayCount == 0) ch.replay.clear();
        dst += replayed;
        n -= replayed;
        if (n == 0) return replayed;
    }
    uint32_t fresh = ReadSource(ch, reader, dst, n);
    if (fresh && volume != 1.0f) ApplyGain(volume, dst, fresh);
    return replayed + fresh;
}

uint32_t CAudioOutput::ReadSource(AudioChannel& ch, IPcmSource* reader, uint8_t* dst, uint32_t n) {
    const bool s16 = m_desired->format == AUDIO_S16SYS;
    switch (m_channelsMode) {
        case CM_MONO_LEFT:
        case CM_MONO_RIGHT: {
            int32_t r = reader->Read(dst, static_cast<int32_t>(n));
            if (r <= 0) return 0;
            if (m_desired->channels == 2 && s16) {
                int16_t* s = reinterpret_cast<int16_t*>(dst);
                uint32_t frames = static_cast<uint32_t>(r) / 4;
                for (uint32_t i = 0; i < frames; ++i) {
                    // Left and right are averaged onto one side and the other side is silenced: L
                    // 1000 and R -200 give 400. This happens only for 16-bit stereo; other formats
                    // pass through as read.
                    int16_t m = static_cast<int16_t>((static_cast<int32_t>(s[2 * i]) + s[2 * i + 1]) / 2);
                    s[2 * i] = m_channelsMode == CM_MONO_LEFT ? m : 0;
                    s[2 * i + 1] = m_channelsMode == CM_MONO_LEFT ? 0 : m;
                }
            }
            return static_cast<uint32_t>(r);
        }
        case CM_STEREO_FRONT_5_1:
        case CM_STEREO_BACK_5_1:
        case CM_STEREO_CENTER_SW_5_1: {
            // The source gives 16-bit stereo, 4 bytes a frame, against 12 bytes for a 16-bit
            // 6-channel frame, so it reads a third as many bytes. Example: n = 1200 reads 400
            // bytes, 100 frames, and fills 1200.
            uint32_t want = n / 3;
            if (ch.scratch.size() < want) {
                try {
                    ch.scratch.resize(want);
                } catch (const std::bad_alloc&) {
                    return 0;
                }
            }
            int32_t r = reader->Read(ch.scratch.data(), static_cast<int32_t>(want));
            if (r <= 0 || m_desired->channels != 6) return 0;
            if (!s16) return 3 * static_cast<uint32_t>(r);
            // Front goes to channels 0 and 1, back to 4 and 5, centre and subwoofer to 2 and 3.
            // The other four slots keep what the buffer already held.
            int first = m_channelsMode == CM_STEREO_FRONT_5_1 ? 0 : (m_channelsMode == CM_STEREO_BACK_5_1 ? 4 : 2);
            const int16_t* in = reinterpret_cast<const int16_t*>(ch.scratch.data());
            int16_t* out = reinterpret_cast<int16_t*>(dst);
            uint32_t frames = static_cast<uint32_t>(r) / 4;
            for (uint32_t i = 0; i < frames; ++i) {
                out[6 * i + first] = in[2 * i];
                out[6 * i + first + 1] = in[2 * i + 1];
            }
            return 3 * static_cast<uint32_t>(r);
        }
        default: {
            int32_t r = reader->Read(dst, static_cast<int32_t>(n));
            return r > 0 ? static_cast<uint32_t>(r) : 0;
        }
    }
}

void CAudioOutput::SetEnvelope(AudioChannel& ch, bool fadeIn, int32_t durationMs, uint64_t start, float toGain) {
    std::unique_ptr<FadeEnvelope>& slot = fadeIn ? ch.fadeIn : ch.fadeOut;
    if (!slot) slot = std::make_unique<FadeEnvelope>();
    const uint64_t rate = static_cast<uint64_t>(m_desired->freq);
    // A fade-in never starts before a fade-out that begins later has ended.
    if (fadeIn && ch.fadeOut && ch.fadeOut->start >= start && ch.fadeOut->start != kUnfixed)
        start = EnvelopeEnd(*ch.fadeOut);
    FadeEnvelope& env = *slot;
    env.start = start;
    env.done = 0;
    // The envelope always runs between the complementary gains: 0 to 1 or 1 to 0.
    env.fromGain = 1.0f - toGain;
    env.toGain = toGain;
    env.shape = 0;
    env.holdBefore = true;
    // Length is in frames, at least 1. Example: 2000 ms at 44100 Hz is 88200 frames.
    env.length =
        static_cast<uint32_t>(std::max<uint64_t>(rate * static_cast<uint64_t>(std::max(durationMs, 1)) / 1000, 1));

    if (ch.fadeIn && ch.fadeOut && ch.fadeIn->start != kUnfixed && ch.fadeOut->start != kUnfixed) {
        FadeEnvelope& in = *ch.fadeIn;
        FadeEnvelope& out = *ch.fadeOut;
        uint64_t inEnd = EnvelopeEnd(in);
        uint64_t total = (static_cast<uint64_t>(in.length) + out.length) * 1000 / rate;
        // When a fixed fade-in ends after a fixed fade-out starts, both are squeezed into the
        // overlap. Example at 44100 Hz: the fade-in runs 0 to 2000 ms, the fade-out starts at 1000
        // ms and lasts 1000 ms, so total is 3000 and shared is 1000. The fade-out becomes 14700
        // frames, and the fade-in 29400 frames starting at 1334 ms.
        if (inEnd > out.start && inEnd - out.start < total) {
            uint64_t shared = inEnd - out.start;
            out.length =
                static_cast<uint32_t>(std::max<uint64_t>(static_cast<uint64_t>(out.length) * shared / total, 1));
            int64_t inLen = static_cast<int64_t>(rate * shared / 1000) - static_cast<int64_t>(out.length);
            in.length = static_cast<uint32_t>(std::max<int64_t>(inLen, 1));
            in.start = inEnd - static_cast<uint64_t>(in.length) * 1000 / rate;
        }
    }
}

bool CAudioOutput::ApplyEnvelope(FadeEnvelope& env, uint8_t* buffer, uint32_t frames, uint64_t now) {
    const uint64_t rate = static_cast<uint64_t>(m_desired->freq);
    const uint32_t frameSize = static_cast<uint32_t>(FrameSize());
    // The envelope does nothing until its start falls within this buffer's time.
    if (env.start == kUnfixed || env.start >= now + static_cast<uint64_t>(frames) * 1000 / rate) return false;
    uint32_t offset = 0;
    if (env.start > now) {
        offset = static_cast<uint32_t>(std::min<uint64_t>((env.start - now) * rate / 1000, frames));
        // Frames before the start hold at fromGain unless holdBefore is cleared.
        if (env.fromGain != 1.0f && env.holdBefore) ApplyGain(env.fromGain, buffer, offset * frameSize);
    }
    uint32_t left = frames - offset;
    uint8_t* p = buffer + static_cast<size_t>(offset) * frameSize;
    uint32_t remaining = env.length > env.done ? env.length - env.done : 0;
    if (remaining == 0) {
        // A finished envelope keeps holding its end gain: 0 after a fade-out, while a fade-in at 1
        // leaves the audio as it is.
        if (env.toGain != 1.0f) ApplyGain(env.toGain, p, left * frameSize);
        return true;
    }
    uint32_t ramp = std::min(remaining, left);
    ApplyRamp(p, ramp, env, env.done);
    if (left > ramp && env.toGain != 1.0f)
        ApplyGain(env.toGain, p + static_cast<size_t>(ramp) * frameSize, (left - ramp) * frameSize);
    env.done += ramp;
    // True once the whole ramp has been applied, which lets ApplyFades drop a finished fade-in.
    return env.done >= env.length;
}

void CAudioOutput::ApplyFades(AudioChannel& ch, uint8_t* buffer, uint32_t len, uint64_t now) {
    const uint32_t frameSize = static_cast<uint32_t>(FrameSize());
    const uint64_t rate = static_cast<uint64_t>(m_desired->freq);
    uint32_t frames = len / frameSize;
    // A fade-out followed by a later fade-in; an unfixed fade-in start counts as the latest. Until
    // the fade-in has begun, the fade-out covers the whole buffer. Once it has begun, the fade-out
    // only covers the frames before the fade-in's start and is then dropped.
    if (ch.fadeIn && ch.fadeOut && ch.fadeIn->start > ch.fadeOut->start) {
        uint64_t inStart = ch.fadeIn->start;
        uint32_t inPoint = (inStart != kUnfixed && inStart > now)
                               ? static_cast<uint32_t>(std::min<uint64_t>((inStart - now) * rate / 1000, frames))
                               : 0;
        ApplyEnvelope(*ch.fadeIn, buffer, frames, now);
        if (ch.fadeIn->done == 0) {
            ApplyEnvelope(*ch.fadeOut, buffer, frames, now);
        } else {
            ApplyEnvelope(*ch.fadeOut, buffer, inPoint, now);
            ch.fadeOut.reset();
        }
        return;
    }
    if (ch.fadeIn && ApplyEnvelope(*ch.fadeIn, buffer, frames, now)) ch.fadeIn.reset();
    // The fade-out is never dropped here, so its end gain keeps applying to every later buffer.
    if (ch.fadeOut) ApplyEnvelope(*ch.fadeOut, buffer, frames, now);
}
