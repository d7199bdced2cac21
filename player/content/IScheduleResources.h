#pragma once
// What a day schedule needs from the synchroniser that holds it.
#include <map>
#include <string>

class CLogger;
class IPlaybackContext;
class IDownloadContext;

// One playlist that stored schedules use, counted once per schedule.
struct PlaylistRef {
    long refs = 1;
    std::string playlistId;
    std::string playlistHash;
};

using PlaylistRegistry = std::map<std::string, PlaylistRef*>;

class IScheduleResources {
public:
    virtual CLogger* GetLogger() = 0;                    // may be null: nothing is logged
    virtual IPlaybackContext* GetPlaybackContext() = 0;  // handed to every block parsed
    virtual PlaylistRegistry& GetPlaylistRegistry() = 0;
    // What the download job fetches and stores with; null: the schedule cannot download.
    virtual IDownloadContext* GetDownloadContext() { return nullptr; }

protected:
    virtual ~IScheduleResources() = default;
};
