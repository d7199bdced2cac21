#include "playback/CTestPlayback.h"

#include <algorithm>

#include "IInstancePushes.h"
#include "content/CMediaItem.h"
#include "content/CStorageDB.h"
#include "decode/CFileDecoder.h"
#include "file/MediaNames.h"
#include "log/CLogger.h"
#include "platform/fs/PlatformPaths.h"
#include "sound/CAudioOutput.h"
#include "time/Clock.h"
#include "video/CVideoWindow.h"

CTestPlayback::CTestPlayback(const std::string& instanceId, CLogger& logger, IDecoderEvents& owner,
                             std::function<void()> waker, Sources sources)
    : m_id(instanceId), m_logger(logger), m_owner(owner), m_waker(std::move(waker)), m_sources(std::move(sources)) {}

CTestPlayback::~CTestPlayback() { Stop(); }

bool CTestPlayback::Play(const std::string& fileName, int volume, int type, int64_t time) {
    Stop();
    // The time picks the hour's background volume; one outside any schedule's range is refused
    // (its milliseconds would not even fit in 64 bits).
    if (type == 0 && time != 0 && !IsPlausibleServerTime(time)) {
        m_logger.Log(LL_ERROR) << "Test play refused: time out of range: " << time;
        return false;
    }
    CAudioOutput* output = m_sources.output();
    CStorageDB* storage = m_sources.storage();
    if (!output || !storage) return false;
    // The name comes from a client and becomes a path below the media folder.
    if (!IsSafeMediaName(fileName)) {
        m_logger.Log(LL_ERROR) << "Test play refused: unusable file name";
        return false;
    }
    CMediaItem item;
    if (!storage->SelectMedia(fileName, item)) {
        m_logger.Log(LL_WARNING) << "Test play: no media record for " << fileName;
        return false;
    }
    auto decoder = std::make_shared<CFileDecoder>(&m_owner);
    decoder->SetEventHandler(m_waker);
    // Pictures are decoded only where a window shows them.
    CVideoWindow* window = m_sources.videoWindow ? m_sources.videoWindow() : nullptr;
    if (window) decoder->EnableVideo();
    std::string path = JoinPath(m_sources.mediaDirectory(), fileName);
    if (!decoder->Open(kStereoChannelMask, EPcmFormat::S16, output->GetFrequency(), 0, path, item.key)) return false;
    m_decoder = decoder;
    m_duration = item.duration;
    m_lastPush = static_cast<uint64_t>(MonotonicMs());
    volume = std::clamp(volume, 0, 100);
    // A background item previews at the volume the schedule gives its hour.
    if (type == 0 && time != 0) volume = m_sources.backgroundVolume(time * 1000);
    // Its pictures go over those of the background and of the file blocks.
    if (window) window->AddSource(decoder, kVideoLayer);
    output->Play(kChannel, decoder, 0, static_cast<float>(volume) / 100.0f);
    m_due.ArmIn(DueIn(m_lastPush));
    return true;
}

void CTestPlayback::Step() {
    const uint64_t now = static_cast<uint64_t>(MonotonicMs());
    Tick(now);
    m_due.ArmIn(DueIn(now));
}

void CTestPlayback::Stop() {
    if (!m_decoder) return;
    if (m_pushes) m_pushes->PushTestPlaybackStop(m_id);
    // Stamped with the current time, the mixer ends the entry at its next buffer.
    if (CAudioOutput* output = m_sources.output()) output->StopAfter(kChannel, m_decoder.get(), 0);
    m_decoder->Stop();
    m_decoder.reset();
    m_due.Cancel();
}

void CTestPlayback::Tick(uint64_t now) {
    if (!m_decoder) return;
    if (m_decoder->IsFinished()) {
        if (m_pushes) m_pushes->PushTestPlaybackStop(m_id);
        m_decoder.reset();
        return;
    }
    if (now - m_lastPush <= kPositionIntervalMs) return;
    m_lastPush = now;
    if (m_pushes) m_pushes->PushTestPlayback(m_id, m_decoder->GetPlayPositionMs(), m_duration);
}

int64_t CTestPlayback::DueIn(uint64_t now) const {
    if (!m_decoder) return -1;
    if (m_decoder->IsFinished()) return 0;
    uint64_t at = m_lastPush + kPositionIntervalMs + 1;
    return at > now ? static_cast<int64_t>(at - now) : 0;
}
