#pragma once
// What the block queue, its blocks and the playback tracker reach of their player
// instance: logger, storage, session, media folder, decoders and the tracker.
#include "IBlockHost.h"
#include "IPlaybackHost.h"

class CPlayerInstance;
class CPlaybackTracker;

class CInstancePlaybackHost : public IBlockHost, public IPlaybackHost {
public:
    explicit CInstancePlaybackHost(CPlayerInstance* instance) : m_instance(instance) {}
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
