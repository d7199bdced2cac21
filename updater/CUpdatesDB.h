#pragma once
// updater.db: every update the server offered and how far its installation got, so that an
// installation survives a restart of the updater, the service or the PC. Its own connection;
// each statement reports false (or id 0) with one ERROR line and changes nothing in memory.
#include <cstdint>
#include <functional>
#include <string>

#include "UpdateRecord.h"
#include "db/CSQLiteDB.h"

class CLogger;

class CUpdatesDB {
public:
    // The table exactly as every version of the updater creates it.
    static const char* const kCreateStatement;
    static const char* const kCreateProcessStatement;
    static const char* const kCreateRetryStatement;
    static constexpr int kBusyTimeoutMs = 200;

    explicit CUpdatesDB(CLogger* logger);
    CUpdatesDB(const CUpdatesDB&) = delete;
    CUpdatesDB& operator=(const CUpdatesDB&) = delete;

    // Opens (or creates) the file and creates the table when it is missing; an existing table
    // is left exactly as it is. False for a file that is not a database or cannot be written.
    bool openDb(const std::string& path);
    void closeDb();
    bool isOpen() const { return m_db.IsOpen(); }

    // Turns every AVAILABLE row into SKIP and inserts the offer as AVAILABLE. The new row id, 0
    // on failure.
    int64_t insertUpdate(const std::string& url, const std::string& hash, const std::string& version,
                         const std::string& type);
    bool saveFilename(int64_t id, const std::string& path);
    bool saveBackupPath(int64_t id, const std::string& path);
    bool saveStatus(int64_t id, int status);
    // The newest row whose status is in `mask` (an empty record when there is none, which is
    // still success). Rows stored within the same second keep their insertion order.
    bool loadUpdate(UpdateRecord& record, int mask);
    // The process group of the package run for update `id` and its leader's start time, so that
    // a restarted updater can tell whether that run still goes on. Kept in a table of its own,
    // made when the first package runs: `updates` stays exactly as every version of the updater
    // reads and writes it.
    bool saveProcess(int64_t id, int group, uint64_t startTicks);
    // False (quietly) when nothing was recorded for `id`.
    bool loadProcess(int64_t id, int* group, uint64_t* startTicks);
    // Update `id` failed for a passing reason (a full disk, say): the same version may be
    // offered and tried again. Also in a table of its own, made when first needed.
    bool saveRetryAllowed(int64_t id);
    bool isRetryAllowed(int64_t id);

    // Unix seconds for new rows; tests set a fixed clock.
    void SetClock(std::function<int64_t()> nowSeconds) { m_now = std::move(nowSeconds); }

private:
    bool Run(const std::string& sql, const char* failureText);

    CLogger* m_logger;
    CSQLiteDB m_db;
    std::function<int64_t()> m_now;
};
