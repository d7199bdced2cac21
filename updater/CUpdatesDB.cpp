/*
 * Keeps the updater's history of offered packages in an SQLite file, in three tables: `updates`
 * (one row per offer, with its status), `update_processes` (the process group and start ticks of
 * an update's running package) and `update_retries` (ids whose retry is allowed). openDb must
 * succeed before any other call. The two side tables are created only by their first write, so
 * their readers first check that they exist. Writes go through Run, which logs a failure with the
 * caller's text and reports it as false.
 */
#include "CUpdatesDB.h"

#include "db/JSONArrayCallback.h"
#include "log/CLogger.h"
#include "time/Clock.h"

// The status is tested as bits by loadUpdate's mask; filename and backuppath start as empty
// strings until saveFilename and saveBackupPath fill them in.
const char* const CUpdatesDB::kCreateStatement =
    "CREATE TABLE IF NOT EXISTS `updates`(`id` INTEGER PRIMARY KEY AUTOINCREMENT, `timestamp` INTEGER, `url` TEXT, "
    "`hash` TEXT, `version` TEXT, `type` TEXT, `filename` TEXT DEFAULT '', `backuppath` TEXT DEFAULT '', `status` "
    "INTEGER DEFAULT 1);";

// Keyed by update id, so saveProcess's INSERT OR REPLACE keeps at most one process row per update.
const char* const CUpdatesDB::kCreateProcessStatement =
    "CREATE TABLE IF NOT EXISTS `update_processes`(`update_id` INTEGER PRIMARY KEY, `pgid` INTEGER, `started` "
    "INTEGER);";

// A row's presence is the whole fact; isRetryAllowed only looks for it.
const char* const CUpdatesDB::kCreateRetryStatement =
    "CREATE TABLE IF NOT EXISTS `update_retries`(`update_id` INTEGER PRIMARY KEY);";

// m_now stamps each new row's timestamp, which loadUpdate sorts by.
CUpdatesDB::CUpdatesDB(CLogger* logger) : m_logger(logger), m_now(NowUtcSeconds) {}

bool CUpdatesDB::openDb(const std::string& path) {
    if (!m_db.Open(path, false)) {
        m_logger->Log(LL_ERROR) << "Can't create DB table: " << m_db.GetErrorText();
        return false;
    }
    // Someone reading the file (an administrator, a support script) holds its lock for a moment;
    // a status write waits that moment out instead of failing.
    m_db.SetBusyTimeout(kBusyTimeoutMs);
    // The table is created only when missing, so an existing file keeps its history.
    JSONValue tables = ListTables(m_db);
    if (!tables.GetObject().HasMember("updates")) {
        std::string error;
        if (!m_db.Exec(kCreateStatement, nullptr, &error)) {
            m_logger->Log(LL_ERROR) << "Can't create DB table: " << error;
            m_db.Close();
            return false;
        }
    }
    // A file we cannot write would lose every status change; refuse it now rather than
    // failing at the first installation step.
    if (m_db.IsReadOnly()) {
        m_logger->Log(LL_ERROR) << "Can't create DB table: attempt to write a readonly database";
        m_db.Close();
        return false;
    }
    return true;
}

void CUpdatesDB::closeDb() { m_db.Close(); }

// On failure the logged text is failureText followed by the error, replaced by "database is not
// open" when the handle is closed.
bool CUpdatesDB::Run(const std::string& sql, const char* failureText) {
    std::string error;
    if (m_db.Exec(sql, nullptr, &error)) return true;
    if (!m_db.IsOpen()) error = "database is not open";
    m_logger->Log(LL_ERROR) << failureText << error;
    return false;
}

int64_t CUpdatesDB::insertUpdate(const std::string& url, const std::string& hash, const std::string& version,
                                 const std::string& type) {
    // Every row still in UPDATE_AVAILABLE becomes UPDATE_SKIP first, so only the new offer stays
    // available; a failure here is logged but does not stop the insert.
    Run("UPDATE `updates` SET `status`=" + std::to_string(UPDATE_SKIP) +
            " WHERE `status`=" + std::to_string(UPDATE_AVAILABLE) + ";",
        "Can't set UPDATE_SKIP status to DB records: ");
    std::string sql = "INSERT INTO `updates`(`timestamp`,`url`,`hash`,`version`,`type`) VALUES(" +
                      std::to_string(m_now()) + ", " + QuoteSQL(url) + ", " + QuoteSQL(hash) + ", " +
                      QuoteSQL(version) + ", " + QuoteSQL(type) + "); ";
    // 0 tells the caller the insert failed; SQLite's AUTOINCREMENT ids start at 1, so 0 never
    // names a row.
    if (!Run(sql, "Can't write update info into DB: ")) return 0;
    JSONArrayCallback rows;
    // last_insert_rowid is per connection, so it yields this insert's id as long as nothing else
    // inserts on m_db in between.
    if (!m_db.Exec("SELECT last_insert_rowid() AS `id`;", &rows) || rows.GetArray().Size() == 0) return 0;
    return rows.GetArray()[0]["id"].AsInt64();
}

bool CUpdatesDB::saveFilename(int64_t id, const std::string& path) {
    return Run("UPDATE `updates` SET `filename`=" + QuoteSQL(path) + " WHERE `id`=" + std::to_string(id) + ";",
               "Can't write filename into updates DB: ");
}

bool CUpdatesDB::saveBackupPath(int64_t id, const std::string& path) {
    return Run("UPDATE `updates` SET `backuppath`=" + QuoteSQL(path) + " WHERE `id`=" + std::to_string(id) + ";",
               "Can't write backuppath into updates DB: ");
}

bool CUpdatesDB::saveStatus(int64_t id, int status) {
    return Run("UPDATE `updates` SET `status`=" + std::to_string(status) + " WHERE `id`=" + std::to_string(id) + ";",
               "Can't write status into updates DB: ");
}

// A row matches when it shares any bit with the mask: with a mask of 3, statuses 1, 2 and 3 match
// and 4 does not.
bool CUpdatesDB::loadUpdate(UpdateRecord& record, int mask) {
    // The id breaks ties: offers stored within the same second still come newest first. Only
    // the newest row is used, so only it is read, however long the history grows.
    std::string sql = "SELECT * FROM `updates` WHERE (`status` & " + std::to_string(mask) +
                      ") != 0 ORDER BY `timestamp` DESC, `id` DESC LIMIT 1;";
    JSONArrayCallback rows;
    std::string error;
    if (!m_db.Exec(sql, &rows, &error)) {
        if (!m_db.IsOpen()) error = "database is not open";
        m_logger->Log(LL_ERROR) << "Can't select from updates DB: " << error;
        return false;
    }
    // No matching row still returns true, with the record left at its defaults, so false means
    // only a failed query.
    record = UpdateRecord();
    if (rows.GetArray().Size() == 0) return true;
    JSONValue& row = rows.GetArray()[0];
    record.id = row["id"].AsInt64();
    record.status = row["status"].AsInt();
    record.timestamp = row["timestamp"].AsInt64();
    record.url = row["url"].AsString();
    record.hash = row["hash"].AsString();
    record.type = row["type"].AsString();
    record.version = row["version"].AsString();
    record.filename = row["filename"].AsString();
    record.backuppath = row["backuppath"].AsString();
    return true;
}

// The ticks are stored as a signed 64-bit value, since SQLite integers are signed; loadProcess
// casts them back, so the bits come back unchanged.
bool CUpdatesDB::saveProcess(int64_t id, int group, uint64_t startTicks) {
    if (!Run(kCreateProcessStatement, "Can't create the package process table: ")) return false;
    return Run("INSERT OR REPLACE INTO `update_processes`(`update_id`,`pgid`,`started`) VALUES(" + std::to_string(id) +
                   ", " + std::to_string(group) + ", " + std::to_string(static_cast<int64_t>(startTicks)) + ");",
               "Can't write the package process into updates DB: ");
}

bool CUpdatesDB::loadProcess(int64_t id, int* group, uint64_t* startTicks) {
    // A file no package has run from yet (or one of an older updater) has no such table.
    if (!ListTables(m_db).GetObject().HasMember("update_processes")) return false;
    JSONArrayCallback rows;
    std::string error;
    if (!m_db.Exec("SELECT `pgid`, `started` FROM `update_processes` WHERE `update_id`=" + std::to_string(id) + ";",
                   &rows, &error)) {
        m_logger->Log(LL_ERROR) << "Can't select from updates DB: " << error;
        return false;
    }
    if (rows.GetArray().Size() == 0) return false;
    *group = rows.GetArray()[0]["pgid"].AsInt();
    *startTicks = static_cast<uint64_t>(rows.GetArray()[0]["started"].AsInt64());
    // A group of 0 or less counts as no process, so a true result always carries a positive group.
    return *group > 0;
}

// INSERT OR REPLACE makes a repeated call for the same id harmless.
bool CUpdatesDB::saveRetryAllowed(int64_t id) {
    if (!Run(kCreateRetryStatement, "Can't create the retry table: ")) return false;
    return Run("INSERT OR REPLACE INTO `update_retries`(`update_id`) VALUES(" + std::to_string(id) + ");",
               "Can't write the retry into updates DB: ");
}

bool CUpdatesDB::isRetryAllowed(int64_t id) {
    // A missing table means no retry was ever saved, so the answer is false without a query.
    if (!ListTables(m_db).GetObject().HasMember("update_retries")) return false;
    JSONArrayCallback rows;
    std::string error;
    if (!m_db.Exec("SELECT `update_id` FROM `update_retries` WHERE `update_id`=" + std::to_string(id) + ";", &rows,
                   &error)) {
        m_logger->Log(LL_ERROR) << "Can't select from updates DB: " << error;
        return false;
    }
    return rows.GetArray().Size() != 0;
}
