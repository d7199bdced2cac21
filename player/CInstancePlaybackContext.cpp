#include "CInstancePlaybackContext.h"

#include "CFileDecoder.h"
#include "CInstanceVideo.h"
#include "CPlaybackTracker.h"
#include "CPlayerInstance.h"
#include "CScheduleSync.h"

CLogger* CInstancePlaybackContext::GetLogger() { return m_instance->GetLogger(); }

CStorageDB* CInstancePlaybackContext::GetStorage() { return m_instance->GetStorage(); }

CHttpSession* CInstancePlaybackContext::GetSession() { return &m_instance->GetSession(); }

int32_t CInstancePlaybackContext::GetTimeZoneOffset() {
    return static_cast<int32_t>(m_instance->GetTimezoneOffsetSec());
}

std::string CInstancePlaybackContext::GetMediaDirectory() { return m_instance->GetMediaDirectory(); }

// The decoder holds a reference to the instance while it lives, and logs and journals through it.
CFileDecoder* CInstancePlaybackContext::CreateDecoder() {
    auto* decoder = new CFileDecoder(m_instance);
    // Only where a window shows it is the picture decoded; the service decodes the sound alone.
    decoder->SetEventHandler(m_instance->GetWaker());
    if (m_instance->GetVideo().GetWindow()) decoder->EnableVideo();
    return decoder;
}

CVideoWindow* CInstancePlaybackContext::GetVideoWindow() { return m_instance->GetVideo().GetWindow(); }

IItemStartListener* CInstancePlaybackContext::GetItemStartListener() { return m_tracker; }

IFileReloader* CInstancePlaybackContext::GetFileReloader() { return m_sync; }

void CInstancePlaybackContext::AddJournalEvent(const char* eventName, const std::string& detail) {
    m_instance->GetJournal().Add(eventName, detail);
}

bool CInstancePlaybackContext::IsPlaylistHashCurrent(const std::string& playlistId, const std::string& hash) {
    return !m_sync || m_sync->IsPlaylistHashCurrent(playlistId, hash);
}
