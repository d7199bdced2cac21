#pragma once
// The instance's storage.db: day schedules and their blocks, playlists and the order of
// their files, the stored media files with their scrambling keys, and the playback
// history waiting for upload. Service thread only.
//
// Any failed statement closes the connection (the path is kept) and the next operation
// reopens it, schema check included. Every statement that carries server data binds it
// as a parameter. A schedule or playlist that is still downloading is stored under its
// id + "_tmp", so that a complete copy stays usable; the complete version replaces both
// in one transaction, which is rolled back as a whole when any step of it fails.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CLogger;
class CLogMessage;
class CMediaItem;
class CSchedule;
class CScheduleBlock;
class CSQLiteDB;
class CSQLiteRow;
class CSQLiteStatement;
class IScheduleOwner;

// One row of the playback history.
struct HistoryRow {
    int64_t id = 0;
    std::string fileName;
    std::string title;
    int32_t type = 0;
    int32_t duration = 0;
    int64_t campaign = 0;
    int64_t timestamp = 0;  // Unix seconds
};

class CStorageDB {
public:
    static const char* const kTmpSuffix;  // "_tmp"
    static constexpr int kBusyTimeoutMs = 200;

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
    const std::string& GetPath() const { return m_path; }

    bool SaveSchedule(CSchedule* schedule, bool complete);
    bool LoadScheduleBlocks(CSchedule* schedule);
    // Appends one complete schedule (without blocks) per stored day after `after` (Unix s).
    bool SchedulesList(IScheduleOwner* owner, std::vector<CSchedule*>& list, int64_t after);
    // The complete schedule whose day holds `time` (Unix s), into the holder; false when
    // there is none or the query failed.
    bool SelectScheduleInfo(IScheduleOwner* owner, int64_t time, CSchedule** holder);

    // Stored items get their key and the stored flag; a changed title is written back.
    bool CheckFile(std::vector<CMediaItem>& items, int& missing);
    bool SaveFile(const std::string& fileName, const std::string& hash, const std::string& title,
                  int32_t duration, const std::string& key);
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

    enum EStatement {
        ST_DELETE_SCHEDULE, ST_DELETE_BLOCKS, ST_DELETE_MEDIA2BLOCK, ST_INSERT_SCHEDULE,
        ST_INSERT_BLOCK, ST_INSERT_MEDIA2BLOCK, ST_DELETE_PLAYLIST, ST_DELETE_MEDIA2PLAYLIST,
        ST_INSERT_PLAYLIST, ST_INSERT_MEDIA2PLAYLIST, ST_SELECT_BLOCKS, ST_SELECT_MEDIA2BLOCK,
        ST_SCHEDULES_LIST, ST_SELECT_SCHEDULE_INFO, ST_CHECK_FILE, ST_UPDATE_FILE_TITLE, ST_SAVE_FILE,
        ST_SELECT_PLAYLIST, ST_SELECT_MEDIA2PLAYLIST, ST_INSERT_HISTORY, ST_SELECT_HISTORY,
        ST_UPDATE_HISTORY_SENT, ST_SELECT_UNUSED_SCHEDULES, ST_SELECT_UNUSED_PLAYLISTS,
        ST_SELECT_UNUSED_MEDIA, ST_SELECT_FILE2BLOCKS, ST_SELECT_FILE2PLAYLISTS, ST_DELETE_MEDIA,
        ST_DELETE_OLD_HISTORY, ST_SELECT_MEDIA, ST_SELECT_ALL_MEDIA, ST_COUNT
    };

private:
    bool CreateSchema();
    bool ExecOrFail(const std::string& sql, const std::string& failText);
    CLogMessage Log(int level);
    // What Run returns when the statement could not be prepared (no SQLite code is negative).
    static constexpr int kNoStatement = -1;
    // The cached statement, prepared on first use; null (logged, connection closed) on failure.
    CSQLiteStatement* Statement(EStatement id);
    // Binds `values` and runs the statement once, leaving it reset for its next use. Returns the
    // step's code (kDone on success; on failure m_stepError holds the connection's error text),
    // or kNoStatement.
    template <typename... Values>
    int Run(EStatement id, const Values&... values);
    // Run; a failed step is logged with the statement's name and closes the connection.
    template <typename... Values>
    bool RunOrFail(EStatement id, const Values&... values);
    // Binds `values` and hands each result row to `onRow`, which returns true for the next one.
    // False when the statement could not be prepared or a step failed (logged with the
    // statement's name, connection closed).
    template <typename OnRow, typename... Values>
    bool Select(EStatement id, OnRow&& onRow, const Values&... values);
    bool Fail(EStatement id, int code, const std::string& error);
    bool Begin(const char* failText);
    bool Commit(const char* failText);
    void Rollback();
    bool DeleteByIds(const std::vector<std::string>& ids, const EStatement* statements, size_t count,
                     const char* failText);
    // Deletes the rows of `key` and, for a complete save, those of the "_tmp" version.
    bool DeleteVersions(const EStatement* statements, size_t count, const std::string& key, const std::string& tmpKey,
                        bool complete, const char* failText);
    bool SaveScheduleSteps(CSchedule* schedule, const std::string& key, bool complete);
    bool SavePlaylistSteps(CScheduleBlock* block, const std::string& key, bool complete, int64_t saveTime);
    // The first column of every row, with `values` bound in order.
    template <typename... Values>
    bool SelectTexts(EStatement id, std::vector<std::string>& list, const Values&... values);
    bool ReadScheduleRow(IScheduleOwner* owner, const CSQLiteRow& row, CSchedule** holder);

    CLogger* m_logger;
    std::string m_path;
    std::unique_ptr<CSQLiteDB> m_db;
    std::unique_ptr<CSQLiteStatement> m_statements[ST_COUNT];
    // The connection's error text at Run's last failed step, before the statement was reset.
    std::string m_stepError;
};
