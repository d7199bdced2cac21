/*
 * Keeps one SQLite connection to the storage file for the table classes, with its schema, its
 * prepared statements and its transaction helpers. Open creates or migrates the tables, and a
 * failed open of a file found damaged hands over to the repair callback. Statements are prepared
 * once, on first use, and kept in a cache that has one slot per EStatement. Any failing exec,
 * prepare, step or transaction end closes the connection but keeps the path, so Reconnect can
 * reopen it and check the schema again. The m_damaged, m_opening and m_repairing flags decide
 * whether a close leads to a repair, and the repair runs at most once at a time.
 */
#include "content/CStorageConnection.h"

#include <initializer_list>

#include "db/CSQLiteDB.h"
#include "json/JSONValue.h"

namespace {

// A row with downloaded 0 is a schedule that is still loading, and SchedulesList and
// SelectScheduleInfo skip it. Rows of an older table get the column defaults through the ALTERs in
// CreateSchema.
const char* const kCreateSchedules =
    "CREATE TABLE IF NOT EXISTS `schedules`(`id` TEXT PRIMARY KEY, `hash` TEXT, `date` INTEGER, `bg_volume` TEXT, "
    "`downloaded` INTEGER DEFAULT 1, `random_str` TEXT DEFAULT '');";
// SelectUnusedPlaylists removes a playlist that no block uses once it is downloaded, or once its
// save_time is below the given bound.
const char* const kCreatePlaylists =
    "CREATE TABLE IF NOT EXISTS `playlists`(`id` TEXT PRIMARY KEY, `hash` TEXT, `downloaded` INTEGER DEFAULT 1, "
    "`save_time` INTEGER DEFAULT 0);";
// Each schedule_id and index pair appears at most once, so a save must delete a schedule's old
// blocks before inserting them again.
const char* const kCreateBlocks =
    "CREATE TABLE IF NOT EXISTS `blocks`(`schedule_id` TEXT, `index` INTEGER, `playlist_id` TEXT, `start_time` "
    "INTEGER, `stop_time` INTEGER, `shuffle` INTEGER DEFAULT 0,UNIQUE(`schedule_id`,`index`));";
const char* const kCreateBlockIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS `block_index` ON `blocks` (`schedule_id`,`index`);";
// file_name is the key, and SaveFile uses INSERT OR REPLACE, so saving a file that is already
// known overwrites its row.
const char* const kCreateMedia =
    "CREATE TABLE IF NOT EXISTS `media`(`file_name` TEXT PRIMARY KEY, `title` TEXT, `hash` TEXT, `duration` "
    "INTEGER,`encryption_key` TEXT DEFAULT '');";
// The `index` column gives the order of a playlist's files, and SelectMedia2Playlist sorts by it.
const char* const kCreateMedia2Playlist =
    "CREATE TABLE IF NOT EXISTS `media2playlist`(`id` INTEGER PRIMARY KEY AUTOINCREMENT, `playlist_id` TEXT, "
    "`file_name` TEXT, `index` INTEGER);";
// Each row places one file in one block of a schedule, with its `index` as the play order; volume
// is 100 when none is given.
const char* const kCreateMedia2Block =
    "CREATE TABLE IF NOT EXISTS `media2block`(`schedule_id` TEXT, `block_index` INTEGER, `file_name` TEXT, `type` "
    "INTEGER, `campaign` INTEGER DEFAULT 0, `index` INTEGER, `volume` INTEGER DEFAULT 100); ";
// This index serves the lookup in SelectMedia2Block, which filters on schedule_id and block_index.
const char* const kCreateMedia2BlockIndex =
    "CREATE INDEX IF NOT EXISTS `media2block_index` ON `media2block` (`schedule_id`,`block_index`);";
// Rows start with sent 0. SelectHistoryRecords pages through unsent rows ten at a time by id, and
// DeleteOldHistory removes only rows already marked sent.
const char* const kCreateHistory =
    "CREATE TABLE IF NOT EXISTS `history`(`id` INTEGER PRIMARY KEY AUTOINCREMENT, `file_name` TEXT, `title` TEXT, "
    "`type` INTEGER, `duration` INTEGER, `campaign` INTEGER DEFAULT 0, `timestamp` INTEGER, `sent` INTEGER "
    "DEFAULT 0);";

// Holds one cached statement's SQL and the name that log lines use for it.
struct StatementInfo {
    const char* name;  // as the error messages name it
    const char* sql;
};

// Indexed by CStorageConnection::EStatement.
const StatementInfo kStatements[CStorageConnection::ST_COUNT] = {
    {"DeleteSchedule", "DELETE FROM `schedules` WHERE `id`=?1;"},
    {"DeleteBlocks", "DELETE FROM `blocks` WHERE `schedule_id`=?1;"},
    {"DeleteMedia2Block", "DELETE FROM `media2block` WHERE `schedule_id`=?1;"},
    {"InsertSchedule",
     "INSERT INTO `schedules`(`id`,`hash`,`date`, `bg_volume`, `downloaded`, `random_str`) "
     "VALUES(?1, ?2, ?3, ?4, ?5, ?6);"},
    {"InsertBlock",
     "INSERT INTO `blocks`(`schedule_id`, `index`, `playlist_id`, `start_time`, `stop_time`, `shuffle`) "
     "VALUES(?1, ?2, ?3, ?4, ?5, ?6);"},
    {"InsertMedia2Block",
     "INSERT INTO `media2block`(`schedule_id`, `block_index`, `file_name`, `type`, `campaign`, `index`, `volume`) "
     "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7);"},
    {"DeletePlaylist", "DELETE FROM `playlists` WHERE `id`=?1;"},
    {"DeleteMedia2Playlist", "DELETE FROM `media2playlist` WHERE `playlist_id`=?1;"},
    {"InsertPlaylist", "INSERT INTO `playlists`(`id`,`hash`, `downloaded`, `save_time`) VALUES(?1, ?2, ?3, ?4);"},
    {"InsertMedia2Playlist", "INSERT INTO `media2playlist`(`playlist_id`, `file_name`, `index`) VALUES(?1, ?2, ?3);"},
    {"SelectMedia2Block",
     "SELECT `index`, `playlist_id`, `start_time`, `stop_time`, `shuffle` FROM `blocks` WHERE `schedule_id` = ?1 "
     "ORDER BY `index` ASC;"},
    {"SelectMedia2Block",
     "SELECT `media`.`file_name`, `hash`, `title`, `duration`, `media2block`.`type`, `media2block`.`campaign`, "
     "`media2block`.`volume`, `encryption_key` FROM `media` INNER JOIN `media2block` ON `media2block`.`file_name` = "
     "`media`.`file_name` WHERE `schedule_id` = ?1 AND `block_index` = ?2 ORDER BY `index` "},
    {"SchedulesList",
     "SELECT `id`, `hash`, `date`, `bg_volume`, `random_str` FROM `schedules` WHERE `date` > ?1 AND `downloaded` = 1 "
     "ORDER BY `date` ASC;"},
    {"SelectScheduleInfo",
     "SELECT `id`, `hash`, `date`, `bg_volume`, `random_str` FROM `schedules` WHERE `date` <= ?1 AND `date` > ?2 AND "
     "`downloaded` = 1 LIMIT 1;"},
    {"CheckFile", "SELECT `encryption_key`, `title` FROM `media` WHERE `file_name` = ?1 ;"},
    {"UpdateFileTitle", "UPDATE `media` SET `title`=?1 WHERE `file_name`=?2;"},
    {"SaveFile",
     "INSERT OR REPLACE INTO `media`(`file_name`, `hash`, `title`, `duration`, `encryption_key`) "
     "VALUES(?1, ?2, ?3, ?4, ?5)"},
    {"SelectPlaylist", "SELECT `hash`, `downloaded` FROM `playlists` WHERE `id` = ?1 ;"},
    {"SelectMedia2Playlist",
     "SELECT `media`.`file_name`, `hash`,  `title`, `duration`, `encryption_key`  FROM `media` INNER JOIN "
     "`media2playlist` ON `media2playlist`.`file_name` = `media`.`file_name` WHERE `playlist_id` = ?1 ORDER BY "
     "`index` ASC;"},
    {"InsertHistoryRecord",
     "INSERT INTO `history`(`file_name`, `title`, `type`, `duration`, `campaign`, `timestamp`) "
     "VALUES(?1, ?2, ?3, ?4, ?5, ?6)"},
    {"SelectHistoryRecords",
     "SELECT `id`, `file_name`, `title`, `type`, `duration`, `campaign`, `timestamp` FROM `history` WHERE `sent` = 0 "
     "AND `id` > ?1 ORDER BY `id` LIMIT 10;"},
    {"UpdateHistorySent", "UPDATE `history` SET `sent`=1 WHERE `id`=?1;"},
    {"SelectUnusedSchedules", "SELECT `id` FROM `schedules` WHERE (`date` < ?1 AND `downloaded`= 1) OR `date` < ?2;"},
    {"SelectUnusedPlaylists",
     "SELECT `playlists`.`id` FROM `playlists`\tLEFT JOIN `blocks` ON `playlists`.`id` = `blocks`.`playlist_id` "
     "WHERE `blocks`.`playlist_id` IS NULL AND (`playlists`.`downloaded` = 1 OR `playlists`.`save_time` < ?1);"},
    {"SelectUnusedMedia",
     "SELECT `media`.`file_name` FROM `media` LEFT JOIN `media2playlist` ON `media2playlist`.`file_name` = "
     "`media`.`file_name` LEFT JOIN `media2block` ON `media2block`.`file_name` = `media`.`file_name` WHERE "
     "`media2playlist`.`file_name` IS NULL AND `media2block`.`file_name` IS NULL;"},
    {"SelectFile2Blocks", "SELECT `file_name` FROM `media2block` WHERE `file_name`=?1 LIMIT 1;"},
    {"SelectFile2Blocks", "SELECT `file_name` FROM `media2playlist` WHERE `file_name`=?1 LIMIT 1;"},
    {"DeleteMedia", "DELETE FROM `media` WHERE `file_name`=?1;"},
    {"DeleteOldHistory", "DELETE FROM `history` WHERE `sent`=1 AND `timestamp` < ?1;"},
    {"SelectMedia",
     "SELECT `file_name`, `title`, `hash`, `duration`, `encryption_key` FROM `media` WHERE `file_name` = ?1 LIMIT 1;"},
    {"SelectAllMedia", "SELECT `file_name` FROM `media`;"},
    {"CarryHistory",
     "INSERT OR IGNORE INTO `history`(`id`, `file_name`, `title`, `type`, `duration`, `campaign`, `timestamp`) "
     "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
    {"RaiseHistorySequence", "UPDATE `sqlite_sequence` SET `seq` = max(`seq`, ?1) WHERE `name` = 'history';"},
    {"AddHistorySequence",
     "INSERT INTO `sqlite_sequence`(`name`, `seq`) SELECT 'history', ?1 WHERE NOT EXISTS (SELECT 1 FROM "
     "`sqlite_sequence` WHERE `name` = 'history');"},
};

}  // namespace

// The logger may be null; Log then returns a message built with no logger.
CStorageConnection::CStorageConnection(CLogger* logger) : m_logger(logger) {}

// The destructor passes clearPath true, so closing here never starts a repair.
CStorageConnection::~CStorageConnection() {
    if (IsOpen()) CloseOnError(true);
}

// Log hands out a message even when there is no logger, so callers can stream into it without a
// check.
CLogMessage CStorageConnection::Log(int level) {
    if (!m_logger) return CLogMessage(nullptr, nullptr, level);
    return m_logger->Log(level);
}

// IsOpen is false when there is no database object and also when the object exists but is not
// open.
bool CStorageConnection::IsOpen() const { return m_db && m_db->IsOpen(); }

// Open tries a repair only when the failed attempt noted a damage code. A plain open failure does
// not note one, so it returns false and no repair runs.
bool CStorageConnection::Open(const std::string& path) {
    if (OpenFile(path)) return true;
    return RepairIfDamaged();
}

// The cached statements are dropped before the database object that prepared them.
bool CStorageConnection::OpenFile(const std::string& path) {
    if (m_db) {
        for (auto& statement : m_statements) statement.reset();
        m_db.reset();
    }
    m_path = path;
    // Only failures from this attempt count as damage for the repair that Open may run afterwards.
    m_damaged = false;
    std::unique_ptr<CSQLiteDB> db(new CSQLiteDB());
    if (!db->Open(path, false)) {
        Log(LL_ERROR) << "Can't open storage DB " << path << ": " << db->GetErrorText();
        return false;
    }
    // Another reader (the video process, an operator's sqlite3) may hold the file for a
    // moment; wait a little instead of failing the whole storage set-up.
    db->SetBusyTimeout(kBusyTimeoutMs);
    m_db = std::move(db);
    // The flag is saved and restored rather than simply cleared, so an open that starts inside
    // another one leaves the outer flag set. While it is set, a failed schema check closes without
    // repairing.
    const bool wasOpening = m_opening;
    m_opening = true;
    const bool ready = CreateSchema();
    m_opening = wasOpening;
    return ready;
}

// The flag is only ever set here. OpenFile and RepairIfDamaged are the places that clear it.
void CStorageConnection::NoteFailure(int code) {
    if (CSQLiteDB::IsDamageCode(code)) m_damaged = true;
}

// This returns false when no damage was noted, when no repair callback is set, or when a repair is
// already running. The last case stops a failure inside m_repair from starting the repair again.
bool CStorageConnection::RepairIfDamaged() {
    if (!m_damaged || !m_repair || m_repairing) return false;
    // The flag is cleared before the callback runs, so only damage found during the repair itself
    // is noted afresh.
    m_damaged = false;
    m_repairing = true;
    const bool repaired = m_repair();
    m_repairing = false;
    return repaired;
}

bool CStorageConnection::Reconnect() {
    if (IsOpen()) return true;
    // After CloseOnError(true) the path is empty, and the connection then stays closed until Open
    // is called with a path.
    if (m_path.empty()) return false;
    if (!Open(m_path)) return false;
    Log(LL_INFO) << "Storage DB connection restored: " << m_path;
    return true;
}

// With clearPath false the path stays, so the next Reconnect reopens the same file.
void CStorageConnection::CloseOnError(bool clearPath) {
    for (auto& statement : m_statements) statement.reset();
    if (clearPath) m_path.clear();
    m_db.reset();
    Log(LL_INFO) << "Storage DB connection closed.";
    // A file that is damaged stays so: it is replaced now, not met again by every later
    // operation. While it opens, Open does that once its schema check has failed.
    if (!clearPath && !m_opening) RepairIfDamaged();
}

// The code starts as kOk and Exec fills it in on failure. A damage code then marks the file for
// repair before the close.
bool CStorageConnection::ExecOrFail(const std::string& sql, const std::string& failText) {
    std::string error;
    int code = CSQLiteDB::kOk;
    if (m_db->Exec(sql, nullptr, &error, &code)) return true;
    NoteFailure(code);
    Log(LL_ERROR) << failText << error;
    CloseOnError(false);
    return false;
}

// ListTables yields the stored CREATE text of each table, keyed by table name. A table that is
// missing is created, and an existing one is checked for columns by searching that text.
bool CStorageConnection::CreateSchema() {
    JSONValue tables = ListTables(*m_db);
    auto createText = [&tables](const char* name, std::string& text) {
        if (!tables.IsObject() || !tables.GetObject().HasMember(name)) return false;
        text = tables.GetObject()[name].AsString();
        return true;
    };
    // Columns are found by substring search in the stored CREATE text, not by parsing it.
    auto has = [](const std::string& text, const char* column) { return text.find(column) != std::string::npos; };
    const std::string createFailed = "Can't create DB table: ";
    std::string text;

    // A table of an older version gets its missing columns; the rows stay.
    struct Alter {
        const char* column;
        const char* statement;
    };
    // A missing column gets its own ALTER, and the first failure stops the work. The log text
    // comes from the statement with its last character, the ';', removed, for example "Can't ALTER
    // TABLE `schedules` ADD COLUMN `bg_volume` TEXT: ".
    auto createOrAlter = [&](const char* table, const char* create, std::initializer_list<Alter> alters) {
        if (!createText(table, text)) return ExecOrFail(create, createFailed);
        for (const Alter& alter : alters) {
            if (has(text, alter.column)) continue;
            const std::string statement = alter.statement;
            if (!ExecOrFail(statement, "Can't " + statement.substr(0, statement.size() - 1) + ": ")) return false;
        }
        return true;
    };
    // Because of the ||, the playlists check runs only when schedules succeeded.
    if (!createOrAlter("schedules", kCreateSchedules,
                       {{"bg_volume", "ALTER TABLE `schedules` ADD COLUMN `bg_volume` TEXT;"},
                        {"downloaded", "ALTER TABLE `schedules` ADD COLUMN `downloaded` INTEGER DEFAULT 1;"},
                        {"random_str", "ALTER TABLE `schedules` ADD COLUMN `random_str` TEXT DEFAULT '';"}}) ||
        !createOrAlter("playlists", kCreatePlaylists,
                       {{"downloaded", "ALTER TABLE `playlists` ADD COLUMN `downloaded` INTEGER DEFAULT 1;"},
                        {"save_time", "ALTER TABLE `playlists` ADD COLUMN `save_time` INTEGER DEFAULT 0;"}}))
        return false;

    // The blocks table and its unique index are created only together, when the table is missing;
    // an existing blocks table is not altered.
    if (!createText("blocks", text)) {
        if (!ExecOrFail(kCreateBlocks, createFailed) || !ExecOrFail(kCreateBlockIndex, createFailed)) return false;
    }

    if (!createText("media", text)) {
        if (!ExecOrFail(kCreateMedia, createFailed)) return false;
    } else if (!has(text, "encryption_key")) {
        if (!ExecOrFail("ALTER TABLE `media` ADD COLUMN `encryption_key` TEXT DEFAULT '';",
                        "Can't ALTER `media` table: "))
            return false;
    }

    if (!createText("media2playlist", text) && !ExecOrFail(kCreateMedia2Playlist, createFailed)) return false;

    if (createText("media2block", text)) {
        if (!has(text, "volume") && !ExecOrFail("ALTER TABLE `media2block` ADD COLUMN `volume` INTEGER DEFAULT 100;",
                                                "Can't ALTER `media2block` table: "))
            return false;
    } else if (!ExecOrFail(kCreateMedia2Block, createFailed)) {
        return false;
    }
    // This runs on every open. IF NOT EXISTS makes it do nothing when the index is already there,
    // and it adds the index to an older media2block table that has none.
    if (!ExecOrFail(kCreateMedia2BlockIndex, std::string("Can't ") + kCreateMedia2BlockIndex + " error:")) return false;

    if (!createText("history", text) && !ExecOrFail(kCreateHistory, createFailed)) return false;
    return true;
}

// A statement is prepared on its first use and kept until a close clears the cache. After a failed
// prepare its slot is emptied, so the next call tries to prepare it again.
CSQLiteStatement* CStorageConnection::Statement(EStatement id) {
    if (!m_db) return nullptr;
    if (!m_statements[id]) {
        std::string error;
        if (!m_db->Prepare(kStatements[id].sql, m_statements[id], &error)) {
            m_statements[id].reset();
            NoteFailure(m_db->GetErrorCode());
            Log(LL_ERROR) << "Can't create statement: " << error;
            CloseOnError(false);
            return nullptr;
        }
    }
    return m_statements[id].get();
}

// Fail always returns false, so callers can return its result directly.
bool CStorageConnection::Fail(EStatement id, int code, const std::string& error) {
    LogStepFailure(id, code, error);
    CloseOnError(false);
    return false;
}

// When Begin fails, the connection is closed but the path is kept.
bool CStorageConnection::Begin(const char* failText) {
    std::string error;
    if (m_db->BeginTransaction(&error)) return true;
    NoteFailure(m_db->GetErrorCode());
    Log(LL_ERROR) << failText << error;
    CloseOnError(false);
    return false;
}

// A failed commit goes through Rollback, which also closes the connection.
bool CStorageConnection::Commit(const char* failText) {
    std::string error;
    if (m_db->EndTransaction(&error)) return true;
    NoteFailure(m_db->GetErrorCode());
    Log(LL_ERROR) << failText << error;
    Rollback();
    return false;
}

// Rollback always ends by closing the connection with the path kept, so the next operation
// reconnects.
void CStorageConnection::Rollback() {
    if (!m_db) return;
    // Statements still holding the transaction open would make the rollback fail.
    for (auto& statement : m_statements)
        if (statement) statement->Reset();
    std::string error;
    // An error is logged only if the database still reports an open transaction after the rollback
    // call.
    if (!m_db->RollbackTransaction(&error) && m_db->InTransaction())
        Log(LL_ERROR) << "Can't roll back transaction: " << error;
    // Closing (path kept) also ends any transaction that could not be rolled back.
    CloseOnError(false);
}

// The loops run every statement for one id before moving to the next. For ids {a, b} and
// statements {S1, S2} the order is S1(a), S2(a), S1(b), S2(b), and all of it happens in one
// transaction.
bool CStorageConnection::DeleteByIds(const std::vector<std::string>& ids, const EStatement* statements, size_t count,
                                     const char* failText) {
    if (!Begin("Can't begin transaction to delete unused rows: ")) return false;
    for (const std::string& id : ids) {
        for (size_t i = 0; i < count; ++i) {
            const int code = Run(statements[i], id);
            if (code == CSQLiteStatement::kDone) continue;
            // kNoStatement means Statement already closed the connection, so nothing is left to
            // roll back.
            if (code == kNoStatement) return false;  // closing the connection drops the transaction
            Log(LL_ERROR) << failText << m_stepError;
            Rollback();
            return false;
        }
    }
    return Commit(failText);
}

// DeleteVersions opens no transaction of its own and does not roll back, so a failure leaves that
// to the caller. For a complete save the order is S1(key), S1(tmpKey), S2(key), S2(tmpKey);
// otherwise only key is used.
bool CStorageConnection::DeleteVersions(const EStatement* statements, size_t count, const std::string& key,
                                        const std::string& tmpKey, bool complete, const char* failText) {
    for (size_t i = 0; i < count; ++i) {
        // The complete version replaces the incomplete one of the same id.
        for (const std::string* target : {&key, &tmpKey}) {
            if (target == &tmpKey && !complete) break;
            const int code = Run(statements[i], *target);
            if (code == CSQLiteStatement::kDone) continue;
            if (code != kNoStatement) Log(LL_ERROR) << failText << m_stepError;
            return false;
        }
    }
    return true;
}

// CountChanges gives 0 when no database is open.
int CStorageConnection::CountChanges() const { return m_db ? m_db->CountChanges() : 0; }

// When no database is open, ErrorText gives an empty string.
std::string CStorageConnection::ErrorText() const { return m_db ? m_db->GetErrorText() : std::string(); }

// The code is written as int32_t, so it is logged as a number.
void CStorageConnection::LogStepFailure(EStatement id, int code, const std::string& error) {
    Log(LL_ERROR) << "Error of execution of '" << kStatements[id].name << "' statement: " << int32_t(code) << " ("
                  << error << ")";
}

// The ids are joined with commas and no spaces; for example {a, b} gives QuoteSQL(a) + "," +
// QuoteSQL(b). An empty list gives an empty string.
std::string CStorageConnection::JoinQuoted(const std::vector<std::string>& ids) {
    std::string list;
    for (const std::string& id : ids) {
        if (!list.empty()) list += ",";
        list += QuoteSQL(id);
    }
    return list;
}
