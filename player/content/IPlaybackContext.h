#pragma once
// What the block queue, its blocks and the playback tracker use of the player instance they
// play for: its log, storage, session and time zone, its media folder, new decoders, and
// who is told about started items and asked to fetch a broken file again. Each getter may
// return null while the instance lacks that part (storage closed by a pause, no session
// yet): the caller then skips what needs it.
#include <cstdint>
#include <memory>
#include <string>

class CFileDecoder;
class CHttpSession;
class CLogger;
class CStorageDB;
class CVideoWindow;
class IFileReloader;
class IItemStartListener;

class IPlaybackContext {
public:
    virtual CLogger* GetLogger() = 0;  // may be null: nothing is logged
    virtual CStorageDB* GetStorage() = 0;
    virtual CHttpSession* GetSession() = 0;
    // The instance's time-zone offset in seconds, as the server reported it.
    virtual int32_t GetTimeZoneOffset() = 0;
    virtual std::string GetMediaDirectory() = 0;                // ends with "/"
    virtual std::shared_ptr<CFileDecoder> CreateDecoder() = 0;  // a new decoder, null when none can be made
    virtual IItemStartListener* GetItemStartListener() = 0;     // may be null
    virtual IFileReloader* GetFileReloader() = 0;               // may be null
    // The instance's video window in the video process; null elsewhere.
    virtual CVideoWindow* GetVideoWindow() { return nullptr; }

protected:
    virtual ~IPlaybackContext() = default;
};
