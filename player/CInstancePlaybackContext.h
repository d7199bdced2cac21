#pragma once
// The playback context of one player instance: its logger, storage, session, time zone,
// media folder, decoders that log and journal through it, its tracker and its synchroniser.
#include "IPlaybackContext.h"

class CPlayerInstance;
class CPlaybackTracker;

class CInstancePlaybackContext : public IPlaybackContext {
public:
    explicit CInstancePlaybackContext(CPlayerInstance* instance) : m_instance(instance) {}
    void SetTracker(CPlaybackTracker* tracker) { m_tracker = tracker; }
    void SetFileReloader(IFileReloader* reloader) { m_reloader = reloader; }

    CLogger* GetLogger() override;
    CStorageDB* GetStorage() override;
    CHttpSession* GetSession() override;
    int32_t GetTimeZoneOffset() override;
    std::string GetMediaDirectory() override;
    CFileDecoder* CreateDecoder() override;
    IItemStartListener* GetItemStartListener() override;
    IFileReloader* GetFileReloader() override { return m_reloader; }
    CVideoWindow* GetVideoWindow() override;

private:
    CPlayerInstance* m_instance;
    CPlaybackTracker* m_tracker = nullptr;
    IFileReloader* m_reloader = nullptr;
};
