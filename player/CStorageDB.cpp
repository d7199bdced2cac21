/*
 * Keeps a per-instance SQLite store of schedules, their blocks, playlists, media files and a play
 * history, and converts CSchedule, CScheduleBlock and CMediaItem objects to rows and back.
 * Prepared statements are cached per EStatement, and a scope guard resets each one after use. A
 * failed prepare, step or transaction closes the connection but keeps its path. Each public call
 * starts with Reconnect, so the next call reopens the file and reapplies the schema. Saves run in
 * a transaction that first deletes the earlier rows of the same id. Clean-up queries find
 * schedules, playlists and media that nothing refers to any more.
 */
#include "CStorageDB.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <utility>

#include "CLogger.h"
#include "CMediaItem.h"
#include "CSQLiteDB.h"
#include "CSQLiteStatement.h"
#include "CSchedule.h"
#include "CScheduleBlock.h"
#include "JSONValue.h"

// An incomplete schedule or playlist is stored under its id plus this suffix. The complete version
// under the plain id stays as it was until a complete save replaces it.
const char* const CStorageDB::kTmpSuffix = "_tmp";

namespace {

// The `downloaded` column holds the complete flag of SaveSchedule. Only rows with 1 are listed or
// looked up, and clean-up treats rows with 0 differently.
const char* const kCreateSchedules =
    "CREATE TABLE IF NOT EXISTS `schedules`(`id` TEXT PRIMARY KEY, `hash` TEXT, `date` INTEGER, `bg_volume` TEXT, "
    "`downloaded` INTEGER DEFAULT 1, `random_str` TEXT DEFAULT '');";
const char* const kCreatePlaylists =
    "CREATE TABLE IF NOT EXISTS `playlists`(`id` TEXT PRIMARY KEY, `hash` TEXT, `downloaded` INTEGER DEFAULT 1, "
    "`save_time` INTEGER DEFAULT 0);";
// One row per block, keyed by schedule id and position in the schedule. `playlist_id` stays empty
// for file blocks.
const char* const kCreateBlocks =
    "CREATE TABLE IF NOT EXISTS `blocks`(`schedule_id` TEXT, `index` INTEGER, `playlist_id` TEXT, `start_time` "
    "INTEGER, `stop_time` INTEGER, `shuffle` INTEGER DEFAULT 0,UNIQUE(`schedule_id`,`index`));";
const char* const kCreateBlockIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS `block_index` ON `blocks` (`schedule_id`,`index`);";
// One row per file name; SaveFile's INSERT OR REPLACE overwrites an existing row.
const char* const kCreateMedia =
    "CREATE TABLE IF NOT EXISTS `media`(`file_name` TEXT PRIMARY KEY, `title` TEXT, `hash` TEXT, `duration` "
    "INTEGER,`encryption_key` TEXT DEFAULT '');";
const char* const kCreateMedia2Playlist =
    "CREATE TABLE IF NOT EXISTS `media2playlist`(`id` INTEGER PRIMARY KEY AUTOINCREMENT, `playlist_id` TEXT, "
    "`file_name` TEXT, `index` INTEGER);";
// Items of file blocks, ordered by `index` within a block. `volume` and `campaign` are kept per
// item.
const char* const kCreateMedia2Block =
    "CREATE TABLE IF NOT EXISTS `media2block`(`schedule_id` TEXT, `block_index` INTEGER, `file_name` TEXT, `type` "
    "INTEGER, `campaign` INTEGER DEFAULT 0, `index` INTEGER, `volume` INTEGER DEFAULT 100); ";
const char* const kCreateMedia2BlockIndex =
    "CREATE INDEX IF NOT EXISTS `media2block_index` ON `media2block` (`schedule_id`,`block_index`);";
// `sent` stays 0 until UpdateHistorySent marks the row. Only sent rows are ever removed by age.
const char* const kCreateHistory =
    "CREATE TABLE IF NOT EXISTS `history`(`id` INTEGER PRIMARY KEY AUTOINCREMENT, `file_name` TEXT, `title` TEXT, "
    "`type` INTEGER, `duration` INTEGER, `campaign` INTEGER DEFAULT 0, `timestamp` INTEGER, `sent` INTEGER "
    "DEFAULT 0);";

// Entries of kStatements must stay in the order of EStatement. Statement() prepares
// kStatements[id], so a mismatch would run the wrong SQL under an id.
struct StatementInfo {
    const char* name;  // as the error messages name it
    const char* sql;
};

// Indexed by CStorageDB::EStatement.
const StatementInfo kStatements[CStorageDB::ST_COUNT] = {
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
    {"SelectUnusedSchedules",
     "SELECT `id` FROM `schedules` WHERE (`date` < ?1 AND `downloaded`= 1) OR `date` < ?2;"},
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
};

// Leaves a cached statement ready for its next use, however the caller leaves the scope.
// A failure may close the connection (and finalize the statement) inside the scope, so the
// guard looks at the cache slot, not at the statement.
class StatementReset {
public:
    explicit StatementReset(std::unique_ptr<CSQLiteStatement>& slot) : m_slot(slot) {}
    // A null slot means CloseOnError already dropped the statement, so there is nothing to reset.
    ~StatementReset() {
        if (m_slot) m_slot->ResetAndClear();
    }
    StatementReset(const StatementReset&) = delete;
    StatementReset& operator=(const StatementReset&) = delete;

private:
    std::unique_ptr<CSQLiteStatement>& m_slot;
};

// Builds a comma-separated list of quoted ids. It is used only to name ids in log lines, and an
// empty list gives an empty string.
std::string JoinQuoted(const std::vector<std::string>& ids) {
    std::string list;
    for (const std::string& id : ids) {
        if (!list.empty()) list += ",";
        list += QuoteSQL(id);
    }
    return list;
}

}  // namespace

// The logger may be null; Log then returns a message with no logger behind it.
CStorageDB::CStorageDB(CLogger* logger) : m_logger(logger) {}

// Closing with clearPath set empties m_path, so nothing can reconnect afterwards.
CStorageDB::~CStorageDB() {
    if (IsOpen()) CloseOnError(true);
}

CLogMessage CStorageDB::Log(int level) {
    if (!m_logger) return CLogMessage(nullptr, nullptr, level);
    return m_logger->Log(level);
}

bool CStorageDB::IsOpen() const { return m_db && m_db->IsOpen(); }

// Cached statements are released before the connection they were prepared on. m_path is set even
// when opening fails, so a later Reconnect retries the same file.
bool CStorageDB::Open(const std::string& path) {
    if (m_db) {
        for (auto& statement : m_statements) statement.reset();
        m_db.reset();
    }
    m_path = path;
    std::unique_ptr<CSQLiteDB> db(new CSQLiteDB());
    if (!db->Open(path, false)) {
        Log(LL_ERROR) << "Can't open storage DB " << path << ": " << db->GetErrorText();
        return false;
    }
    // Another reader (the video process, an operator's sqlite3) may hold the file for a
    // moment; wait a little instead of failing the whole storage set-up.
    db->SetBusyTimeout(kBusyTimeoutMs);
    m_db = std::move(db);
    // A schema failure has already closed the connection through ExecOrFail.
    return CreateSchema();
}

// An empty path means the store was never opened or was closed by the destructor, so there is
// nothing to reopen.
bool CStorageDB::Reconnect() {
    if (IsOpen()) return true;
    if (m_path.empty()) return false;
    if (!Open(m_path)) return false;
    Log(LL_INFO) << "Storage DB connection restored: " << m_path;
    return true;
}

// Keeping the path (clearPath false) is what lets the next public call reopen the file through
// Reconnect.
void CStorageDB::CloseOnError(bool clearPath) {
    for (auto& statement : m_statements) statement.reset();
    if (clearPath) m_path.clear();
    m_db.reset();
    Log(LL_INFO) << "Storage DB connection closed.";
}

// Any failed statement closes the connection, so callers only have to return false.
bool CStorageDB::ExecOrFail(const std::string& sql, const std::string& failText) {
    std::string error;
    if (m_db->Exec(sql, nullptr, &error)) return true;
    Log(LL_ERROR) << failText << error;
    CloseOnError(false);
    return false;
}

// Reads each existing table's CREATE text through ListTables and detects columns by searching that
// text. Missing tables are created; for some existing tables, missing columns are added.
bool CStorageDB::CreateSchema() {
    JSONValue tables = ListTables(*m_db);
    // Returns false when ListTables gave no object or has no such table. Otherwise `text` receives
    // the table's CREATE text.
    auto createText = [&tables](const char* name, std::string& text) {
        if (!tables.IsObject() || !tables.GetObject().HasMember(name)) return false;
        text = tables.GetObject()[name].AsString();
        return true;
    };
    auto has = [](const std::string& text, const char* column) { return text.find(column) != std::string::npos; };
    const std::string createFailed = "Can't create DB table: ";
    std::string text;

    // A table of an older version gets its missing columns; the rows stay.
    struct Alter {
        const char* column;
        const char* statement;
    };
    // A new table gets the full current schema. An existing one gets one ALTER per missing column.
    // The error text drops the statement's final ';', for example "Can't ALTER TABLE `schedules`
    // ADD COLUMN `bg_volume` TEXT: ".
    auto createOrAlter = [&](const char* table, const char* create, std::initializer_list<Alter> alters) {
        if (!createText(table, text)) return ExecOrFail(create, createFailed);
        for (const Alter& alter : alters) {
            if (has(text, alter.column)) continue;
            const std::string statement = alter.statement;
            if (!ExecOrFail(statement, "Can't " + statement.substr(0, statement.size() - 1) + ": ")) return false;
        }
        return true;
    };
    if (!createOrAlter("schedules", kCreateSchedules,
                       {{"bg_volume", "ALTER TABLE `schedules` ADD COLUMN `bg_volume` TEXT;"},
                        {"downloaded", "ALTER TABLE `schedules` ADD COLUMN `downloaded` INTEGER DEFAULT 1;"},
                        {"random_str", "ALTER TABLE `schedules` ADD COLUMN `random_str` TEXT DEFAULT '';"}}) ||
        !createOrAlter("playlists", kCreatePlaylists,
                       {{"downloaded", "ALTER TABLE `playlists` ADD COLUMN `downloaded` INTEGER DEFAULT 1;"},
                        {"save_time", "ALTER TABLE `playlists` ADD COLUMN `save_time` INTEGER DEFAULT 0;"}}))
        return false;

    // The blocks table and its unique index are created only together, when the table is missing.
    // An existing table is left as it is.
    if (!createText("blocks", text)) {
        if (!ExecOrFail(kCreateBlocks, createFailed) || !ExecOrFail(kCreateBlockIndex, createFailed)) return false;
    }

    if (!createText("media", text)) {
        if (!ExecOrFail(kCreateMedia, createFailed)) return false;
    } else if (!has(text, "encryption_key")) {
        if (!ExecOrFail("ALTER TABLE `media` ADD COLUMN `encryption_key` TEXT DEFAULT '';", "Can't ALTER `media` table: "))
            return false;
    }

    if (!createText("media2playlist", text) && !ExecOrFail(kCreateMedia2Playlist, createFailed)) return false;

    if (createText("media2block", text)) {
        if (!has(text, "volume") &&
            !ExecOrFail("ALTER TABLE `media2block` ADD COLUMN `volume` INTEGER DEFAULT 100;",
                        "Can't ALTER `media2block` table: "))
            return false;
    } else if (!ExecOrFail(kCreateMedia2Block, createFailed)) {
        return false;
    }
    // This runs on every open; IF NOT EXISTS makes it a no-op once the index is there.
    if (!ExecOrFail(kCreateMedia2BlockIndex, std::string("Can't ") + kCreateMedia2BlockIndex + " error:")) return false;

    if (!createText("history", text) && !ExecOrFail(kCreateHistory, createFailed)) return false;
    return true;
}

// Prepares on first use and caches the statement in m_statements[id]. It returns null without a
// connection. It also returns null when preparing fails, in which case it closes the connection.
CSQLiteStatement* CStorageDB::Statement(EStatement id) {
    if (!m_db) return nullptr;
    if (!m_statements[id]) {
        std::string error;
        if (!m_db->Prepare(kStatements[id].sql, m_statements[id], &error)) {
            m_statements[id].reset();
            Log(LL_ERROR) << "Can't create statement: " << error;
            CloseOnError(false);
            return nullptr;
        }
    }
    return m_statements[id].get();
}

// Logs the statement's name and step code, then closes the connection (path kept).
bool CStorageDB::Fail(EStatement id, int code, const std::string& error) {
    Log(LL_ERROR) << "Error of execution of '" << kStatements[id].name << "' statement: " << int32_t(code) << " ("
                  << error << ")";
    CloseOnError(false);
    return false;
}

// Returns the step code, or kNoStatement when no statement could be prepared. The error text is
// captured into m_stepError before the guard resets the statement. Run itself never closes the
// connection on a failed step; callers decide.
template <typename... Values>
int CStorageDB::Run(EStatement id, const Values&... values) {
    CSQLiteStatement* statement = Statement(id);
    if (!statement) return kNoStatement;
    StatementReset reset(m_statements[id]);
    statement->Bind(values...);
    const int code = statement->Step();
    if (code != CSQLiteStatement::kDone) m_stepError = m_db->GetErrorText();
    return code;
}

// Both kDone and kRow count as success. A failed step logs and closes the connection. kNoStatement
// returns false without further logging, since Statement already logged it.
template <typename... Values>
bool CStorageDB::RunOrFail(EStatement id, const Values&... values) {
    const int code = Run(id, values...);
    if (code == CSQLiteStatement::kDone || code == CSQLiteStatement::kRow) return true;
    if (code == kNoStatement) return false;
    return Fail(id, code, m_stepError);
}

// Binds the values, hands each row to onRow, and counts both kDone and kRow as success. Any other
// code closes the connection.
template <typename OnRow, typename... Values>
bool CStorageDB::Select(EStatement id, OnRow&& onRow, const Values&... values) {
    CSQLiteStatement* statement = Statement(id);
    if (!statement) return false;
    StatementReset reset(m_statements[id]);
    statement->Bind(values...);
    const int code = statement->ForEachRow(std::forward<OnRow>(onRow));
    if (code == CSQLiteStatement::kDone || code == CSQLiteStatement::kRow) return true;
    return Fail(id, code, m_db->GetErrorText());
}

// A failed BEGIN closes the connection, so no half-open transaction survives.
bool CStorageDB::Begin(const char* failText) {
    std::string error;
    if (m_db->BeginTransaction(&error)) return true;
    Log(LL_ERROR) << failText << error;
    CloseOnError(false);
    return false;
}

// A failed commit rolls back, which also closes the connection.
bool CStorageDB::Commit(const char* failText) {
    std::string error;
    if (m_db->EndTransaction(&error)) return true;
    Log(LL_ERROR) << failText << error;
    Rollback();
    return false;
}

// Closes the connection in every case, path kept, so the next public call starts on a fresh
// connection. A rollback error is logged only if the transaction is still open.
void CStorageDB::Rollback() {
    if (!m_db) return;
    // Statements still holding the transaction open would make the rollback fail.
    for (auto& statement : m_statements)
        if (statement) statement->Reset();
    std::string error;
    if (!m_db->RollbackTransaction(&error) && m_db->InTransaction())
        Log(LL_ERROR) << "Can't roll back transaction: " << error;
    // Closing (path kept) also ends any transaction that could not be rolled back.
    CloseOnError(false);
}

// ---------------------------------------------------------------------------------------
// Schedules

bool CStorageDB::DeleteVersions(const EStatement* statements, size_t count, const std::string& key,
                                const std::string& tmpKey, bool complete, const char* failText) {
    // For every statement, deletes the rows under key and, on a complete save, also those under
    // tmpKey. Example: a complete save of "s1" clears "s1" and "s1" plus kTmpSuffix. On an
    // incomplete save key already equals tmpKey, and the break avoids deleting twice. A failure
    // returns false, and the caller rolls back.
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

bool CStorageDB::SaveScheduleSteps(CSchedule* schedule, const std::string& key, bool complete) {
    static const EStatement kDeletes[] = {ST_DELETE_SCHEDULE, ST_DELETE_BLOCKS, ST_DELETE_MEDIA2BLOCK};
    if (!DeleteVersions(kDeletes, 3, key, schedule->GetId() + kTmpSuffix, complete, "Can't save schedule into DB: "))
        return false;
    // `downloaded` receives 1 for a complete save and 0 otherwise.
    int code = Run(ST_INSERT_SCHEDULE, key, schedule->GetHash(), schedule->GetDate(), schedule->VolumeToString(),
                   complete ? 1 : 0, schedule->GetRandomString());
    if (code != CSQLiteStatement::kDone) {
        if (code != kNoStatement) Log(LL_ERROR) << "Can't save schedule into DB: " << m_stepError;
        return false;
    }

    const std::vector<CScheduleBlock*>& blocks = schedule->GetBlocks();
    for (size_t i = 0; i < blocks.size(); ++i) {
        CScheduleBlock* block = blocks[i];
        // The block's position in the schedule's list is the `index` that links its block row with
        // its media2block rows.
        const int blockIndex = static_cast<int>(i);
        if (block->IsFileBlock()) {
            std::vector<CMediaItem>& items = block->Items();
            for (size_t j = 0; j < items.size(); ++j) {
                const CMediaItem& item = items[j];
                code = Run(ST_INSERT_MEDIA2BLOCK, key, blockIndex, item.fileName, item.type, item.campaign,
                           static_cast<int>(j), item.volume);
                if (code == CSQLiteStatement::kDone) continue;
                if (code != kNoStatement)
                    Log(LL_ERROR) << "Error of execution of 'InsertMedia2Block' statement: " << int32_t(code) << " ("
                                  << m_stepError << ")";
                return false;
            }
        }
        // A file block has no playlist; its end is worked out from its items here.
        const std::optional<std::string> playlistId =
            block->IsFileBlock() ? std::nullopt : std::optional<std::string>(block->GetPlaylistId());
        // File blocks are stored with no playlist id, which LoadScheduleBlocks reads back as a
        // file block.
        code = Run(ST_INSERT_BLOCK, key, blockIndex, playlistId, block->GetStartOffset(), block->GetEndOffset(),
                   block->IsShuffled() ? 1 : 0);
        if (code != CSQLiteStatement::kDone) {
            if (code != kNoStatement)
                Log(LL_ERROR) << "Can't save schedule block into DB, step result: " << int32_t(code) << " ("
                              << m_stepError << ")";
            return false;
        }
    }
    return true;
}

bool CStorageDB::SaveSchedule(CSchedule* schedule, bool complete) {
    if (!schedule || !Reconnect()) return false;
    // An incomplete save never touches rows under the plain id.
    const std::string key = complete ? schedule->GetId() : schedule->GetId() + kTmpSuffix;
    if (!Begin("Can't begin transaction to save schedule into DB: ")) return false;
    // Nothing of a failed save may become visible: the complete copy stays as it was.
    if (!SaveScheduleSteps(schedule, key, complete)) {
        Rollback();
        return false;
    }
    return Commit("Can't end transaction to save schedule into DB: ");
}

// Rebuilds the blocks of a schedule from the blocks table in `index` order. Each block gets its
// items from media2block (file blocks) or from its stored playlist. The block host comes from the
// schedule's owner and may be null.
bool CStorageDB::LoadScheduleBlocks(CSchedule* schedule) {
    if (!schedule || !Reconnect()) return false;
    IScheduleOwner* owner = schedule->GetOwner();
    IBlockHost* host = owner ? owner->GetBlockHost() : nullptr;
    const int64_t dayBase = schedule->GetDayStartMs();

    struct Row {
        int32_t index, start, stop, shuffle;
        std::optional<std::string> playlistId;  // none for a file block
    };
    // All block rows first: loading a block's items runs other statements.
    std::vector<Row> rows;
    if (!Select(
            ST_SELECT_BLOCKS,
            [&rows](const CSQLiteRow& result) {
                Row row;
                result.Read(row.index, row.playlistId, row.start, row.stop, row.shuffle);
                rows.push_back(std::move(row));
                return true;
            },
            schedule->GetId()))
        return false;

    for (const Row& row : rows) {
        CScheduleBlock* block =
            row.playlistId ? new CScheduleBlock(host, schedule, *row.playlistId) : new CScheduleBlock(host, schedule);
        block->SetScheduleId(schedule->GetId());
        // A file block's end is set to 0, so GetEndOffset recomputes it from the loaded items. A
        // playlist block's stop is raised to at least its start: start 500 with stop 300 gives
        // 500.
        block->SetTimes(dayBase, row.start, block->IsFileBlock() ? 0 : std::max(row.stop, row.start));
        if (row.shuffle == 1) block->SetRandom(schedule->GetRandomString());
        bool ok = true;
        // The downloaded flag is not used here. A playlist missing from storage still loads as a
        // block without items.
        if (!block->IsFileBlock()) {
            bool downloaded = false;
            ok = LoadPlaylist(block, &downloaded);
        } else {
            ok = Select(
                ST_SELECT_MEDIA2BLOCK,
                [block](const CSQLiteRow& result) {
                    CMediaItem item;
                    result.Read(item.fileName, item.hash, item.title, item.duration, item.type, item.campaign,
                                item.volume, item.key);
                    item.stored = true;
                    block->AddItem(item);
                    return true;
                },
                schedule->GetId(), row.index);
        }
        // On failure only this block is released; blocks already added stay in the schedule.
        if (!ok) {
            block->Release();
            return false;
        }
        schedule->AddBlock(block);
        // Drops the reference this function took with new, after the block has been handed to the
        // schedule.
        block->Release();
    }
    return true;
}

// Reads columns id, hash, date, bg_volume and random_str, the order both schedule selects list
// them in.
bool CStorageDB::ReadScheduleRow(IScheduleOwner* owner, const CSQLiteRow& row, CSchedule** holder) {
    if (!CSchedule::Create(row.GetInt64(2), true, row.GetText(0), row.GetText(1), owner, holder)) return false;
    (*holder)->VolumeFromString(row.GetText(3));
    (*holder)->SetRandomString(row.GetText(4));
    return true;
}

// Appends the complete schedules dated after `after`, earliest first. It stops at the first row
// that CSchedule::Create rejects and returns false. Schedules already appended stay in the list.
bool CStorageDB::SchedulesList(IScheduleOwner* owner, std::vector<CSchedule*>& list, int64_t after) {
    if (!Reconnect()) return false;
    bool created = true;
    const bool ok = Select(
        ST_SCHEDULES_LIST,
        [&](const CSQLiteRow& row) {
            CSchedule* schedule = nullptr;
            created = ReadScheduleRow(owner, row, &schedule);
            if (created) list.push_back(schedule);
            return created;
        },
        after);
    return ok && created;
}

// Finds one complete schedule dated within (time-86400, time]. Example: time 100000 accepts dates
// 13601 to 100000.
bool CStorageDB::SelectScheduleInfo(IScheduleOwner* owner, int64_t time, CSchedule** holder) {
    if (!Reconnect()) return false;
    bool found = false;
    const bool ok = Select(
        ST_SELECT_SCHEDULE_INFO,
        [&](const CSQLiteRow& row) {
            found = ReadScheduleRow(owner, row, holder);
            return false;
        },
        time, time - 86400);
    return ok && found;
}

// ---------------------------------------------------------------------------------------
// Media and playlists

bool CStorageDB::CheckFile(std::vector<CMediaItem>& items, int& missing) {
    // For each item, looks up its media row. It sets `stored`, reads the key, and counts the items
    // not found. Example: three items with one unknown give missing 1. When the stored title
    // differs, the row takes the item's title. A failed lookup stops at that item and returns
    // false.
    missing = 0;
    if (!Reconnect()) return false;
    for (CMediaItem& item : items) {
        std::string storedTitle;
        bool found = false;
        if (!Select(
                ST_CHECK_FILE,
                [&](const CSQLiteRow& row) {
                    found = true;
                    row.Read(item.key, storedTitle);
                    return false;
                },
                item.fileName))
            return false;
        item.stored = found;
        if (!found) {
            ++missing;
            continue;
        }
        if (storedTitle != item.title && !RunOrFail(ST_UPDATE_FILE_TITLE, item.title, item.fileName)) return false;
    }
    return true;
}

// INSERT OR REPLACE, so saving a file name again overwrites its hash, title, duration and key.
bool CStorageDB::SaveFile(const std::string& fileName, const std::string& hash, const std::string& title,
                          int32_t duration, const std::string& key) {
    if (!Reconnect()) return false;
    return RunOrFail(ST_SAVE_FILE, fileName, hash, title, duration, key);
}

// Same order as SaveScheduleSteps: clear the old versions, write the playlist row, then one
// media2playlist row per item with its position as `index`.
bool CStorageDB::SavePlaylistSteps(CScheduleBlock* block, const std::string& key, bool complete, int64_t saveTime) {
    static const EStatement kDeletes[] = {ST_DELETE_PLAYLIST, ST_DELETE_MEDIA2PLAYLIST};
    if (!DeleteVersions(kDeletes, 2, key, block->GetPlaylistId() + kTmpSuffix, complete, "Can't save playlist into DB: "))
        return false;
    int code = Run(ST_INSERT_PLAYLIST, key, block->GetPlaylistHash(), complete ? 1 : 0, saveTime);
    if (code != CSQLiteStatement::kDone) {
        if (code != kNoStatement) Log(LL_ERROR) << "Can't save playlist into DB: " << m_stepError;
        return false;
    }
    std::vector<CMediaItem>& items = block->Items();
    for (size_t i = 0; i < items.size(); ++i) {
        code = Run(ST_INSERT_MEDIA2PLAYLIST, key, items[i].fileName, static_cast<int>(i));
        if (code == CSQLiteStatement::kDone) continue;
        if (code != kNoStatement)
            Log(LL_ERROR) << "Error of execution of 'InsertMedia2Playlist' statement: " << int32_t(code) << " ("
                          << m_stepError << ")";
        return false;
    }
    return true;
}

bool CStorageDB::SavePlaylist(CScheduleBlock* block, bool complete, int64_t saveTime) {
    if (!block || !Reconnect()) return false;
    // An incomplete save writes under the id plus kTmpSuffix and leaves the complete playlist
    // alone.
    const std::string key = complete ? block->GetPlaylistId() : block->GetPlaylistId() + kTmpSuffix;
    if (!Begin("Can't begin transaction to save playlist into DB: ")) return false;
    if (!SavePlaylistSteps(block, key, complete, saveTime)) {
        Rollback();
        return false;
    }
    return Commit("Can't end transaction to save playlist into DB: ");
}

// Returns true with *downloaded false when the playlist is not stored. A block without a hash
// adopts the stored one. A different stored hash or an incomplete row returns false. Items are
// collected first and added only after the read succeeds, so a failed read leaves the block
// unchanged.
bool CStorageDB::LoadPlaylist(CScheduleBlock* block, bool* downloaded) {
    if (downloaded) *downloaded = false;
    if (!block || !Reconnect()) return false;
    std::string hash;
    bool found = false;
    int32_t complete = 0;
    if (!Select(
            ST_SELECT_PLAYLIST,
            [&](const CSQLiteRow& row) {
                found = true;
                row.Read(hash, complete);
                return false;
            },
            block->GetPlaylistId()))
        return false;
    if (!found) return true;
    if (block->GetPlaylistHash().empty())
        block->SetPlaylistHash(hash);
    else if (block->GetPlaylistHash() != hash)
        return false;
    if (complete != 1) return false;

    std::vector<CMediaItem> items;
    if (!Select(
            ST_SELECT_MEDIA2PLAYLIST,
            [&items](const CSQLiteRow& row) {
                CMediaItem item;
                row.Read(item.fileName, item.hash, item.title, item.duration, item.key);
                // media2playlist keeps no type, campaign or volume, so playlist items always get
                // ITEM_BKG, 0 and 100.
                item.type = ITEM_BKG;
                item.campaign = 0;
                item.volume = 100;
                item.stored = true;
                items.push_back(item);
                return true;
            },
            block->GetPlaylistId()))
        return false;
    for (const CMediaItem& item : items) block->AddItem(item);
    if (downloaded) *downloaded = true;
    return true;
}

// ---------------------------------------------------------------------------------------
// History

bool CStorageDB::InsertHistoryRecord(const HistoryRow& record) {
    // New rows start with `sent` 0, so SelectHistoryRecords returns them until UpdateHistorySent
    // marks them.
    if (!Reconnect()) return false;
    return RunOrFail(ST_INSERT_HISTORY, record.fileName, record.title, record.type, record.duration, record.campaign,
                     record.timestamp);
}

// Appends up to 10 unsent rows with id above afterId, in ascending id order. A caller pages
// through by passing the last id it got.
bool CStorageDB::SelectHistoryRecords(std::vector<HistoryRow>& list, int64_t afterId) {
    if (!Reconnect()) return false;
    return Select(
        ST_SELECT_HISTORY,
        [&list](const CSQLiteRow& result) {
            HistoryRow row;
            result.Read(row.id, row.fileName, row.title, row.type, row.duration, row.campaign, row.timestamp);
            list.push_back(std::move(row));
            return true;
        },
        afterId);
}

bool CStorageDB::UpdateHistorySent(int64_t id) {
    if (!Reconnect()) return false;
    return RunOrFail(ST_UPDATE_HISTORY_SENT, id);
}

bool CStorageDB::DeleteOldHistory(int64_t now) {
    if (!Reconnect()) return false;
    // Only sent rows with a timestamp below now-864000 are removed; unsent rows stay whatever
    // their age.
    if (!RunOrFail(ST_DELETE_OLD_HISTORY, now - 864000)) return false;
    Log(LL_INFO) << "Count of deleted history rows: " << int32_t(m_db->CountChanges());
    return true;
}

// ---------------------------------------------------------------------------------------
// Unused rows

bool CStorageDB::DeleteByIds(const std::vector<std::string>& ids, const EStatement* statements, size_t count,
                             const char* failText) {
    // All ids are deleted in one transaction, each by the statements in the given order, and a
    // failure rolls all of them back. On kNoStatement the connection has already been closed.
    if (!Begin("Can't begin transaction to delete unused rows: ")) return false;
    for (const std::string& id : ids) {
        for (size_t i = 0; i < count; ++i) {
            const int code = Run(statements[i], id);
            if (code == CSQLiteStatement::kDone) continue;
            if (code == kNoStatement) return false;  // closing the connection drops the transaction
            Log(LL_ERROR) << failText << m_stepError;
            Rollback();
            return false;
        }
    }
    return Commit(failText);
}

template <typename... Values>
bool CStorageDB::SelectTexts(EStatement id, std::vector<std::string>& list, const Values&... values) {
    if (!Reconnect()) return false;
    return Select(
        id,
        [&list](const CSQLiteRow& row) {
            // Takes only the first column of each row and appends it to the caller's list.
            list.push_back(row.GetText(0));
            return true;
        },
        values...);
}

bool CStorageDB::SelectUnusedSchedules(int64_t now) {
    std::vector<std::string> ids;
    // Complete schedules dated before now-172800 are removed, and any schedule dated before
    // now-259200. Child rows are deleted before the schedule row.
    if (!SelectTexts(ST_SELECT_UNUSED_SCHEDULES, ids, now - 172800, now - 259200)) return false;
    if (ids.empty()) return true;
    Log(LL_INFO) << "Delete unused schedules: " << JoinQuoted(ids);
    static const EStatement kDeletes[] = {ST_DELETE_MEDIA2BLOCK, ST_DELETE_BLOCKS, ST_DELETE_SCHEDULE};
    return DeleteByIds(ids, kDeletes, 3, "Can't delete unused schedules: ");
}

bool CStorageDB::SelectUnusedPlaylists(int64_t now) {
    std::vector<std::string> ids;
    // Playlists that no block refers to are removed when they are complete or were saved before
    // now-259200. An unreferenced incomplete playlist waits until it is that old.
    if (!SelectTexts(ST_SELECT_UNUSED_PLAYLISTS, ids, now - 259200)) return false;
    if (ids.empty()) return true;
    Log(LL_INFO) << "Delete unused playlists: " << JoinQuoted(ids);
    static const EStatement kDeletes[] = {ST_DELETE_MEDIA2PLAYLIST, ST_DELETE_PLAYLIST};
    return DeleteByIds(ids, kDeletes, 2, "Can't delete unused playlists: ");
}

// Lists media rows that no playlist or file block refers to; nothing is deleted here.
bool CStorageDB::SelectUnusedMedia(std::vector<std::string>& list) { return SelectTexts(ST_SELECT_UNUSED_MEDIA, list); }

bool CStorageDB::SelectAllMedia(std::vector<std::string>& list) { return SelectTexts(ST_SELECT_ALL_MEDIA, list); }

bool CStorageDB::SelectFile2Blocks(const std::string& fileName) {
    // Returns false only when both lookups ran and neither found the file.
    if (!Reconnect()) return true;
    for (EStatement id : {ST_SELECT_FILE2BLOCKS, ST_SELECT_FILE2PLAYLISTS}) {
        bool used = false;
        const auto onRow = [&used](const CSQLiteRow&) {
            used = true;
            return false;
        };
        // When storage cannot tell, the file counts as used.
        if (!Select(id, onRow, fileName) || used) return true;
    }
    return false;
}

bool CStorageDB::DeleteMedia(const std::string& fileName) {
    if (!Reconnect()) return false;
    // Removes only the media row; nothing on disk is touched here.
    const int code = Run(ST_DELETE_MEDIA, fileName);
    if (code == CSQLiteStatement::kDone) return true;
    if (code == kNoStatement) return false;
    Log(LL_ERROR) << "Can't delete media file: " << m_stepError;
    CloseOnError(false);
    return false;
}

// Returns true only when the file has a row. `item` is filled from that row and marked stored.
bool CStorageDB::SelectMedia(const std::string& fileName, CMediaItem& item) {
    if (!Reconnect()) return false;
    bool found = false;
    const bool ok = Select(
        ST_SELECT_MEDIA,
        [&](const CSQLiteRow& row) {
            found = true;
            row.Read(item.fileName, item.title, item.hash, item.duration, item.key);
            item.stored = true;
            return false;
        },
        fileName);
    return ok && found;
}
