#pragma once
// What the parts of one player instance that play and download reach of it: its logger,
// storage, session, time zone, media folder and journal, decoders that log and journal
// through it, its tracker, and its synchroniser (file re-fetches, the playlist registry).
// The same session, storage and media folder serve both roles.
#include <functional>

#include "content/IDownloadContext.h"
#include "content/IPlaybackContext.h"

class CEventJournal;
class CPlaybackTracker;
class CScheduleSync;
class IDecoderEvents;

class CInstancePlaybackContext : public IPlaybackContext, public IDownloadContext {
public:
    // What the instance gives as it stands when asked; storage and window may be null.
    struct Sources {
        std::function<CStorageDB*()> storage;
        std::function<std::string()> mediaDirectory;  // ends with "/"
        std::function<int64_t()> timeZoneOffset;      // seconds
        std::function<CVideoWindow*()> videoWindow;
    };

    // Decoders play for `owner` (they hold a reference to it) and report their news with `waker`
    // (from their threads).
    CInstancePlaybackContext(CLogger& logger, CEventJournal& journal, CHttpSession& session, IDecoderEvents& owner,
                             std::function<void()> waker, Sources sources);
    void SetTracker(CPlaybackTracker* tracker) { m_tracker = tracker; }
    // The synchroniser fetches broken files again and keeps the playlist registry.
    void SetScheduleSync(CScheduleSync* sync) { m_sync = sync; }

    CLogger* GetLogger() override;
    CStorageDB* GetStorage() override;
    CHttpSession* GetSession() override;
    int32_t GetTimeZoneOffset() override;
    std::string GetMediaDirectory() override;
    std::shared_ptr<CFileDecoder> CreateDecoder() override;
    IItemStartListener* GetItemStartListener() override;
    IFileReloader* GetFileReloader() override;
    CVideoWindow* GetVideoWindow() override;
    void AddJournalEvent(const char* eventName, const std::string& detail) override;
    bool IsPlaylistHashCurrent(const std::string& playlistId, const std::string& hash) override;
    // The synchroniser steps the download jobs: it takes its next step.
    void OnDownloadRequestEnded() override;

private:
    CLogger& m_logger;
    CEventJournal& m_journal;
    CHttpSession& m_session;
    IDecoderEvents& m_owner;
    std::function<void()> m_waker;
    Sources m_sources;
    CPlaybackTracker* m_tracker = nullptr;
    CScheduleSync* m_sync = nullptr;
};
