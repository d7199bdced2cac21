#pragma once
// What the parts of one player instance that play and download reach of it: its logger,
// storage, session, time zone, media folder and journal, decoders that log and journal
// through it, its tracker, and its synchroniser (file re-fetches, the playlist registry).
// The same session, storage and media folder serve both roles.
#include "IDownloadContext.h"
#include "IPlaybackContext.h"

class CPlayerInstance;
class CPlaybackTracker;
class CScheduleSync;

class CInstancePlaybackContext : public IPlaybackContext, public IDownloadContext {
public:
    explicit CInstancePlaybackContext(CPlayerInstance* instance) : m_instance(instance) {}
    void SetTracker(CPlaybackTracker* tracker) { m_tracker = tracker; }
    // The synchroniser fetches broken files again and keeps the playlist registry.
    void SetScheduleSync(CScheduleSync* sync) { m_sync = sync; }

    CLogger* GetLogger() override;
    CStorageDB* GetStorage() override;
    CHttpSession* GetSession() override;
    int32_t GetTimeZoneOffset() override;
    std::string GetMediaDirectory() override;
    CFileDecoder* CreateDecoder() override;
    IItemStartListener* GetItemStartListener() override;
    IFileReloader* GetFileReloader() override;
    CVideoWindow* GetVideoWindow() override;
    void AddJournalEvent(const char* eventName, const std::string& detail) override;
    bool IsPlaylistHashCurrent(const std::string& playlistId, const std::string& hash) override;

private:
    CPlayerInstance* m_instance;
    CPlaybackTracker* m_tracker = nullptr;
    CScheduleSync* m_sync = nullptr;
};
