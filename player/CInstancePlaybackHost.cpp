#include "CInstancePlaybackHost.h"

#include "CFileDecoder.h"
#include "CPlaybackTracker.h"
#include "CPlayerInstance.h"
#include "PlatformPaths.h"

CLogger* CInstancePlaybackHost::GetLogger() { return m_instance->GetLogger(); }

CStorageDB* CInstancePlaybackHost::GetStorage() { return m_instance->GetStorage(); }

CHttpSession* CInstancePlaybackHost::GetSession() { return &m_instance->GetSession(); }

int32_t CInstancePlaybackHost::GetTimeZoneOffset() { return static_cast<int32_t>(m_instance->GetTimezoneOffsetSec()); }

std::string CInstancePlaybackHost::GetMediaDirectory() {
    return JoinPath(m_instance->GetStoragePath(), "media") + "/";
}

// The decoder holds a reference to the instance while it lives, and logs and journals through it.
CFileDecoder* CInstancePlaybackHost::CreateDecoder() {
    auto* decoder = new CFileDecoder(m_instance);
    // Only where a window shows it is the picture decoded; the service decodes the sound alone.
    decoder->SetEventHandler(m_instance->GetWaker());
    if (m_instance->GetVideoWindow()) decoder->EnableVideo();
    return decoder;
}

CVideoWindow* CInstancePlaybackHost::GetVideoWindow() { return m_instance->GetVideoWindow(); }

IItemStartListener* CInstancePlaybackHost::GetItemStartListener() { return m_tracker; }
