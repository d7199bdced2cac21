#pragma once
// A player instance's files: its main and playlist logs, its storage folder with storage.db
// and the media, and their removal when the instance goes. Service thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log/CLogFile.h"

class CEventJournal;
class CLogger;
class CStorageDB;

class CInstanceFiles {
public:
    // `serviceFlag` picks the log names of the service or of the video process.
    CInstanceFiles(CLogger& logger, CEventJournal& journal, bool serviceFlag, const std::string& dataPath);
    ~CInstanceFiles();
    CInstanceFiles(const CInstanceFiles&) = delete;
    CInstanceFiles& operator=(const CInstanceFiles&) = delete;

    // Opens both logs below `basePath` and makes the main log a sink of the logger.
    void OpenLogs(const std::string& basePath);
    void CloseLogs();
    // Makes the media folder, opens storage.db there and moves the logs along; on failure
    // the storage in use before stays (reopened when needed). Without one in use, the new
    // one is kept all the same: its next operation tries to open it again.
    bool InitStorage(const std::string& path);
    // Called when a damaged storage.db has been set aside and a new one made (the journal has
    // its record by then): what it held must be fetched again.
    void SetStorageReplacedHandler(std::function<void()> handler) { m_storageReplaced = std::move(handler); }
    void CloseStorage();
    // Lets every user of the machine open configs.db and storage.db (the operator's console
    // runs as another user than the service).
    void GrantDatabaseAccess();
    // Deletes what the instance made: its databases, the media files its storage names, the
    // downloads' folder, its own log files, then its folders once empty. Folders in
    // `foldersInUse` (the data or storage folders of other instances) keep their media,
    // storage.db and logs. Its logs are closed first: what it meets is told to `report`.
    void RemoveFiles(const std::vector<std::string>& foldersInUse, CLogger& report);

    CStorageDB* GetStorage() { return m_storageDb.get(); }
    CLogFile* GetPlaylistLog() { return &m_playlistLog; }
    const std::string& GetDataPath() const { return m_dataPath; }
    const std::string& GetStoragePath() const { return m_storagePath; }
    // The storage folder, or the data folder before one is set.
    const std::string& GetStorageOrDataPath() const { return m_storagePath.empty() ? m_dataPath : m_storagePath; }
    std::string GetMediaDirectory() const;
    const std::string& GetLogsDirectory() const { return m_logsDirectory; }

private:
    // Opens storage.db below `path`; a failed one is kept in use when `keepOnFailure`.
    bool OpenStorageDb(const std::string& path, bool keepOnFailure);
    void OnStorageReplaced(const std::string& aside);

    CLogger& m_logger;
    CEventJournal& m_journal;
    bool m_serviceFlag;
    std::string m_dataPath, m_storagePath, m_logsDirectory;
    CLogFile m_mainLog, m_playlistLog;
    std::unique_ptr<CStorageDB> m_storageDb;
    std::function<void()> m_storageReplaced;
};
