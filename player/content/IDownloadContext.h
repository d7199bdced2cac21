#pragma once
// What the download jobs of schedules, playlists and media files need from the player
// instance that runs them. Service thread only.
#include <cstdint>
#include <string>

class CHttpSession;
class CLogger;
class CStorageDB;

class IDownloadContext {
public:
    virtual CLogger* GetLogger() = 0;             // may be null: nothing is logged
    virtual CHttpSession* GetSession() = 0;       // null: nothing can be fetched
    virtual CStorageDB* GetStorage() = 0;         // null while storage is closed
    virtual std::string GetMediaDirectory() = 0;  // ends with "/"
    virtual void AddJournalEvent(const char* eventName, const std::string& detail) = 0;
    // Whether the playlist registry still has this hash for the playlist (true when the
    // playlist is not registered at all).
    virtual bool IsPlaylistHashCurrent(const std::string& playlistId, const std::string& hash) = 0;
    // A request of a download job ended: whoever steps the job takes its next step.
    virtual void OnDownloadRequestEnded() {}

protected:
    virtual ~IDownloadContext() = default;
};
