#pragma once
// What the playback tracker and the block queue need from the player instance they
// belong to. Each getter may return null while the instance lacks that part (storage
// closed by a pause, no session yet): the caller then skips what needs it.
#include <cstdint>

class CLogger;
class CStorageDB;
class CHttpSession;

class IPlaybackHost {
public:
    virtual CLogger* GetLogger() = 0;
    virtual CStorageDB* GetStorage() = 0;
    virtual CHttpSession* GetSession() = 0;
    // The instance's time-zone offset in seconds, as the server reported it.
    virtual int32_t GetTimeZoneOffset() = 0;

protected:
    virtual ~IPlaybackHost() = default;
};
