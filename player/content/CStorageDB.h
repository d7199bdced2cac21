#pragma once
// The instance's storage.db: day schedules and their blocks, playlists and the order of
// their files, the stored media files with their scrambling keys, and the playback
// history waiting for upload. Service thread only. The one entry point of its callers;
// the work is done by one class per group of tables over a shared connection.
//
// Any failed statement closes the connection (the path is kept) and the next operation
// reopens it, schema check included. Every statement that carries server data binds it
// as a parameter. A schedule or playlist that is still downloading is stored under its
// id + "_tmp", so that a complete copy stays usable; the complete version replaces both
// in one transaction, which is rolled back as a whole when any step of it fails.
//
// A file that SQLite reports as damaged (corrupt, or not a database) is, once the owner asks
// for that, set aside under a dated name and replaced by a new one; the readable unsent
// history goes over to the new file, and the owner is told so that it fetches the rest again.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "content/CHistoryTable.h"

class CLogger;
class CMediaItem;
class CMediaTables;
class CSchedule;
class CScheduleBlock;
class CScheduleTables;
class CStorageConnection;
class IScheduleResources;

class CStorageDB {
public:
    static const char* const kTmpSuffix;  // "_tmp"

    explicit CStorageDB(CLogger* logger);
    ~CStorageDB();
    CStorageDB(const CStorageDB&) = delete;
    CStorageDB& operator=(const CStorageDB&) = delete;

    // Closes any open connection, keeps the path and opens (creating) the file, then
    // creates or migrates the schema.
    bool Open(const std::string& path);
    bool Reconnect();
    void CloseOnError(bool clearPath);
    // Closes for good (pause, stop): no operation reopens it until the next Open.
    void Close() { CloseOnError(true); }
    bool IsOpen() const;
    const std::string& GetPath() const;
    // From now on a damaged file is set aside and replaced (see above); `replaced` is called
    // with the path it was set aside at, whether or not the new file could be made.
    void SetReplacedHandler(std::function<void(const std::string& aside)> replaced);

    bool SaveSchedule(CSchedule* schedule, bool complete);
    bool LoadScheduleBlocks(CSchedule* schedule);
    // Appends one complete schedule (without blocks) per stored day after `after` (Unix s).
    bool SchedulesList(IScheduleResources* owner, std::vector<std::shared_ptr<CSchedule>>& list, int64_t after);
    // The complete schedule whose day holds `time` (Unix s), into the holder; false when
    // there is none or the query failed.
    bool SelectScheduleInfo(IScheduleResources* owner, int64_t time, std::shared_ptr<CSchedule>& holder);

    // Stored items get their key and the stored flag; a changed title is written back.
    bool CheckFile(std::vector<CMediaItem>& items, int& missing);
    bool SaveFile(const std::string& fileName, const std::string& hash, const std::string& title, int32_t duration,
                  const std::string& key);
    bool SavePlaylist(CScheduleBlock* block, bool complete, int64_t saveTime);
    // No row: true, nothing loaded, *downloaded false. A row with another hash than the
    // block's, or an incomplete row: false. A complete row: the block gets its items and
    // *downloaded is true.
    bool LoadPlaylist(CScheduleBlock* block, bool* downloaded);

    bool InsertHistoryRecord(const HistoryRow& record);
    // Up to 10 unsent rows with an id above `afterId`, in id order.
    bool SelectHistoryRecords(std::vector<HistoryRow>& list, int64_t afterId = 0);
    bool UpdateHistorySent(int64_t id);
    bool DeleteOldHistory(int64_t now);

    bool SelectUnusedSchedules(int64_t now);
    bool SelectUnusedPlaylists(int64_t now);
    bool SelectUnusedMedia(std::vector<std::string>& list);
    // True when a block or a playlist uses the file. When storage cannot tell, also true:
    // the caller deletes files that nothing uses.
    bool SelectFile2Blocks(const std::string& fileName);
    bool DeleteMedia(const std::string& fileName);
    bool SelectMedia(const std::string& fileName, CMediaItem& item);
    // The names of every stored media file.
    bool SelectAllMedia(std::vector<std::string>& list);

private:
    bool Replace();

    std::unique_ptr<CStorageConnection> m_db;
    std::unique_ptr<CMediaTables> m_media;
    std::unique_ptr<CScheduleTables> m_schedules;
    std::unique_ptr<CHistoryTable> m_history;
    std::function<void(const std::string& aside)> m_replaced;
};
