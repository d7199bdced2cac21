/*
 * Serves the play side and the download side of one instance from a single object. The logger,
 * journal, session and decoder owner are fixed references returned as they are. Storage, media
 * folder, time zone and video window are asked of the Sources functions at each call, so a storage
 * closed or swapped is seen at once. Tracker and synchroniser are set after construction; until
 * then the getters return null, hash checks answer true and ended requests wake nothing.
 */
#include "instance/CInstancePlaybackContext.h"

#include <utility>

#include "decode/CFileDecoder.h"
#include "journal/CEventJournal.h"
#include "playback/CPlaybackTracker.h"
#include "sync/CScheduleSync.h"

CInstancePlaybackContext::CInstancePlaybackContext(CLogger& logger, CEventJournal& journal, CHttpSession& session,
                                                   IDecoderEvents& owner, std::function<void()> waker, Sources sources)
    : m_logger(logger),
      m_journal(journal),
      m_session(session),
      m_owner(owner),
      m_waker(std::move(waker)),
      m_sources(std::move(sources)) {}

CLogger* CInstancePlaybackContext::GetLogger() { return &m_logger; }

CStorageDB* CInstancePlaybackContext::GetStorage() { return m_sources.storage(); }

CHttpSession* CInstancePlaybackContext::GetSession() { return &m_session; }

// The Sources give seconds as int64; an offset such as +5:30, which is 19800 s, fits int32 without
// loss.
int32_t CInstancePlaybackContext::GetTimeZoneOffset() { return static_cast<int32_t>(m_sources.timeZoneOffset()); }

std::string CInstancePlaybackContext::GetMediaDirectory() { return m_sources.mediaDirectory(); }

// The decoder logs and journals through the instance, which outlives it.
std::shared_ptr<CFileDecoder> CInstancePlaybackContext::CreateDecoder() {
    auto decoder = std::make_shared<CFileDecoder>(&m_owner);
    // Only where a window shows it is the picture decoded; the service decodes the sound alone.
    decoder->SetEventHandler(m_waker);
    if (m_sources.videoWindow()) decoder->EnableVideo();
    return decoder;
}

CVideoWindow* CInstancePlaybackContext::GetVideoWindow() { return m_sources.videoWindow(); }

IItemStartListener* CInstancePlaybackContext::GetItemStartListener() { return m_tracker; }

IFileReloader* CInstancePlaybackContext::GetFileReloader() { return m_sync; }

void CInstancePlaybackContext::AddJournalEvent(const char* eventName, const std::string& detail) {
    m_journal.Add(eventName, detail);
}

bool CInstancePlaybackContext::IsPlaylistHashCurrent(const std::string& playlistId, const std::string& hash) {
    // Without a synchroniser there is no registry to contradict the job, so every hash counts as
    // current.
    return !m_sync || m_sync->IsPlaylistHashCurrent(playlistId, hash);
}

void CInstancePlaybackContext::OnDownloadRequestEnded() {
    if (m_sync) m_sync->Wake();
}
