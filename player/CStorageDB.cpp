#include "CStorageDB.h"

#include <sqlite3.h>

#include <algorithm>

#include "CLogger.h"
#include "CMediaItem.h"
#include "CSQLiteDB.h"
#include "CSQLiteStatement.h"
#include "CSchedule.h"
#include "CScheduleBlock.h"
#include "JSONValue.h"

const char* const CStorageDB::kTmpSuffix = "_tmp";

namespace {

const char* const kCreateSchedules =
    "CREATE TABLE IF NOT EXISTS `schedules`(`id` TEXT PRIMARY KEY, `hash` TEXT, `date` INTEGER, `bg_volume` TEXT, "
    "`downloaded` INTEGER DEFAULT 1, `random_str` TEXT DEFAULT '');";
const char* const kCreatePlaylists =
    "CREATE TABLE IF NOT EXISTS `playlists`(`id` TEXT PRIMARY KEY, `hash` TEXT, `downloaded` INTEGER DEFAULT 1, "
    "`save_time` INTEGER DEFAULT 0);";
const char* const kCreateBlocks =
    "CREATE TABLE IF NOT EXISTS `blocks`(`schedule_id` TEXT, `index` INTEGER, `playlist_id` TEXT, `start_time` "
    "INTEGER, `stop_time` INTEGER, `shuffle` INTEGER DEFAULT 0,UNIQUE(`schedule_id`,`index`));";
const char* const kCreateBlockIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS `block_index` ON `blocks` (`schedule_id`,`index`);";
const char* const kCreateMedia =
    "CREATE TABLE IF NOT EXISTS `media`(`file_name` TEXT PRIMARY KEY, `title` TEXT, `hash` TEXT, `duration` "
    "INTEGER,`encryption_key` TEXT DEFAULT '');";
const char* const kCreateMedia2Playlist =
    "CREATE TABLE IF NOT EXISTS `media2playlist`(`id` INTEGER PRIMARY KEY AUTOINCREMENT, `playlist_id` TEXT, "
    "`file_name` TEXT, `index` INTEGER);";
const char* const kCreateMedia2Block =
    "CREATE TABLE IF NOT EXISTS `media2block`(`schedule_id` TEXT, `block_index` INTEGER, `file_name` TEXT, `type` "
    "INTEGER, `campaign` INTEGER DEFAULT 0, `index` INTEGER, `volume` INTEGER DEFAULT 100); ";
const char* const kCreateMedia2BlockIndex =
    "CREATE INDEX IF NOT EXISTS `media2block_index` ON `media2block` (`schedule_id`,`block_index`);";
const char* const kCreateHistory =
    "CREATE TABLE IF NOT EXISTS `history`(`id` INTEGER PRIMARY KEY AUTOINCREMENT, `file_name` TEXT, `title` TEXT, "
    "`type` INTEGER, `duration` INTEGER, `campaign` INTEGER DEFAULT 0, `timestamp` INTEGER, `sent` INTEGER "
    "DEFAULT 0);";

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

void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    if (!text) return std::string();
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

// Leaves a cached statement ready for its next use, however the caller leaves the scope.
// A failure may close the connection (and finalize the statement) inside the scope, so the
// guard looks at the cache slot, not at the statement.
class StatementReset {
public:
    explicit StatementReset(std::unique_ptr<CSQLiteStatement>& slot) : m_slot(slot) {}
    ~StatementReset() {
        if (m_slot) {
            sqlite3_reset(m_slot->Get());
            sqlite3_clear_bindings(m_slot->Get());
        }
    }
    StatementReset(const StatementReset&) = delete;
    StatementReset& operator=(const StatementReset&) = delete;

private:
    std::unique_ptr<CSQLiteStatement>& m_slot;
};

std::string JoinQuoted(const std::vector<std::string>& ids) {
    std::string list;
    for (const std::string& id : ids) {
        if (!list.empty()) list += ",";
        list += QuoteSQL(id);
    }
    return list;
}

}  // namespace

CStorageDB::CStorageDB(CLogger* logger) : m_logger(logger) {}

CStorageDB::~CStorageDB() {
    if (IsOpen()) CloseOnError(true);
}

CLogMessage CStorageDB::Log(int level) {
    if (!m_logger) return CLogMessage(nullptr, nullptr, level);
    return m_logger->Log(level);
}

bool CStorageDB::IsOpen() const { return m_db && m_db->IsOpen(); }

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
    sqlite3_busy_timeout(db->GetHandle(), kBusyTimeoutMs);
    m_db = std::move(db);
    return CreateSchema();
}

bool CStorageDB::Reconnect() {
    if (IsOpen()) return true;
    if (m_path.empty()) return false;
    if (!Open(m_path)) return false;
    Log(LL_INFO) << "Storage DB connection restored: " << m_path;
    return true;
}

void CStorageDB::CloseOnError(bool clearPath) {
    for (auto& statement : m_statements) statement.reset();
    if (clearPath) m_path.clear();
    m_db.reset();
    Log(LL_INFO) << "Storage DB connection closed.";
}

bool CStorageDB::ExecOrFail(const std::string& sql, const std::string& failText) {
    std::string error;
    if (m_db->Exec(sql, nullptr, &error)) return true;
    Log(LL_ERROR) << failText << error;
    CloseOnError(false);
    return false;
}

bool CStorageDB::CreateSchema() {
    JSONValue tables = ListTables(*m_db);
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
    if (!ExecOrFail(kCreateMedia2BlockIndex, std::string("Can't ") + kCreateMedia2BlockIndex + " error:")) return false;

    if (!createText("history", text) && !ExecOrFail(kCreateHistory, createFailed)) return false;
    return true;
}

sqlite3_stmt* CStorageDB::Statement(EStatement id) {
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
    return m_statements[id]->Get();
}

bool CStorageDB::Fail(EStatement id, int code) {
    Log(LL_ERROR) << "Error of execution of '" << kStatements[id].name << "' statement: " << int32_t(code) << " ("
                  << (m_db ? m_db->GetErrorText() : std::string()) << ")";
    CloseOnError(false);
    return false;
}

bool CStorageDB::Step(EStatement id, sqlite3_stmt* statement, int* result) {
    const int code = sqlite3_step(statement);
    if (result) *result = code;
    if (code == SQLITE_ROW || code == SQLITE_DONE) return true;
    return Fail(id, code);
}

bool CStorageDB::RunOnce(EStatement id, sqlite3_stmt* statement) {
    StatementReset reset(m_statements[id]);
    return Step(id, statement, nullptr);
}

bool CStorageDB::Begin(const char* failText) {
    std::string error;
    if (m_db->BeginTransaction(&error)) return true;
    Log(LL_ERROR) << failText << error;
    CloseOnError(false);
    return false;
}

bool CStorageDB::Commit(const char* failText) {
    std::string error;
    if (m_db->EndTransaction(&error)) return true;
    Log(LL_ERROR) << failText << error;
    Rollback();
    return false;
}

void CStorageDB::Rollback() {
    if (!m_db) return;
    // Statements still holding the transaction open would make the rollback fail.
    for (auto& statement : m_statements)
        if (statement) sqlite3_reset(statement->Get());
    std::string error;
    if (!m_db->RollbackTransaction(&error) && sqlite3_get_autocommit(m_db->GetHandle()) == 0)
        Log(LL_ERROR) << "Can't roll back transaction: " << error;
    // Closing (path kept) also ends any transaction that could not be rolled back.
    CloseOnError(false);
}

// ---------------------------------------------------------------------------------------
// Schedules

bool CStorageDB::DeleteVersions(const EStatement* statements, size_t count, const std::string& key,
                                const std::string& tmpKey, bool complete, const char* failText) {
    for (size_t i = 0; i < count; ++i) {
        // The complete version replaces the incomplete one of the same id.
        for (const std::string* target : {&key, &tmpKey}) {
            if (target == &tmpKey && !complete) break;
            sqlite3_stmt* statement = Statement(statements[i]);
            if (!statement) return false;
            StatementReset reset(m_statements[statements[i]]);
            BindText(statement, 1, *target);
            if (sqlite3_step(statement) != SQLITE_DONE) {
                Log(LL_ERROR) << failText << m_db->GetErrorText();
                return false;
            }
        }
    }
    return true;
}

bool CStorageDB::SaveScheduleSteps(CSchedule* schedule, const std::string& key, bool complete) {
    static const EStatement kDeletes[] = {ST_DELETE_SCHEDULE, ST_DELETE_BLOCKS, ST_DELETE_MEDIA2BLOCK};
    if (!DeleteVersions(kDeletes, 3, key, schedule->GetId() + kTmpSuffix, complete, "Can't save schedule into DB: "))
        return false;
    sqlite3_stmt* insert = Statement(ST_INSERT_SCHEDULE);
    if (!insert) return false;
    {
        StatementReset reset(m_statements[ST_INSERT_SCHEDULE]);
        BindText(insert, 1, key);
        BindText(insert, 2, schedule->GetHash());
        sqlite3_bind_int64(insert, 3, schedule->GetDate());
        BindText(insert, 4, schedule->VolumeToString());
        sqlite3_bind_int(insert, 5, complete ? 1 : 0);
        BindText(insert, 6, schedule->GetRandomString());
        if (sqlite3_step(insert) != SQLITE_DONE) {
            Log(LL_ERROR) << "Can't save schedule into DB: " << m_db->GetErrorText();
            return false;
        }
    }

    const std::vector<CScheduleBlock*>& blocks = schedule->GetBlocks();
    for (size_t i = 0; i < blocks.size(); ++i) {
        CScheduleBlock* block = blocks[i];
        if (block->IsFileBlock()) {
            std::vector<CMediaItem>& items = block->Items();
            for (size_t j = 0; j < items.size(); ++j) {
                sqlite3_stmt* statement = Statement(ST_INSERT_MEDIA2BLOCK);
                if (!statement) return false;
                StatementReset reset(m_statements[ST_INSERT_MEDIA2BLOCK]);
                BindText(statement, 1, key);
                sqlite3_bind_int(statement, 2, static_cast<int>(i));
                BindText(statement, 3, items[j].fileName);
                sqlite3_bind_int(statement, 4, items[j].type);
                sqlite3_bind_int64(statement, 5, items[j].campaign);
                sqlite3_bind_int(statement, 6, static_cast<int>(j));
                sqlite3_bind_int(statement, 7, items[j].volume);
                const int code = sqlite3_step(statement);
                if (code != SQLITE_DONE) {
                    Log(LL_ERROR) << "Error of execution of 'InsertMedia2Block' statement: " << int32_t(code) << " ("
                                  << m_db->GetErrorText() << ")";
                    return false;
                }
            }
        }
        sqlite3_stmt* statement = Statement(ST_INSERT_BLOCK);
        if (!statement) return false;
        StatementReset reset(m_statements[ST_INSERT_BLOCK]);
        BindText(statement, 1, key);
        sqlite3_bind_int(statement, 2, static_cast<int>(i));
        if (block->IsFileBlock())
            sqlite3_bind_null(statement, 3);
        else
            BindText(statement, 3, block->GetPlaylistId());
        sqlite3_bind_int(statement, 4, block->GetStartOffset());
        sqlite3_bind_int(statement, 5, block->GetEndOffset());  // a file block's end is worked out here
        sqlite3_bind_int(statement, 6, block->IsShuffled() ? 1 : 0);
        const int code = sqlite3_step(statement);
        if (code != SQLITE_DONE) {
            Log(LL_ERROR) << "Can't save schedule block into DB, step result: " << int32_t(code) << " ("
                          << m_db->GetErrorText() << ")";
            return false;
        }
    }
    return true;
}

bool CStorageDB::SaveSchedule(CSchedule* schedule, bool complete) {
    if (!schedule || !Reconnect()) return false;
    const std::string key = complete ? schedule->GetId() : schedule->GetId() + kTmpSuffix;
    if (!Begin("Can't begin transaction to save schedule into DB: ")) return false;
    // Nothing of a failed save may become visible: the complete copy stays as it was.
    if (!SaveScheduleSteps(schedule, key, complete)) {
        Rollback();
        return false;
    }
    return Commit("Can't end transaction to save schedule into DB: ");
}

bool CStorageDB::LoadScheduleBlocks(CSchedule* schedule) {
    if (!schedule || !Reconnect()) return false;
    sqlite3_stmt* blocks = Statement(ST_SELECT_BLOCKS);
    if (!blocks) return false;
    IScheduleOwner* owner = schedule->GetOwner();
    IBlockHost* host = owner ? owner->GetBlockHost() : nullptr;
    const int64_t dayBase = schedule->GetDayStartMs();

    struct Row {
        int32_t index, start, stop;
        bool isNull, shuffle;
        std::string playlistId;
    };
    std::vector<Row> rows;
    {
        StatementReset reset(m_statements[ST_SELECT_BLOCKS]);
        BindText(blocks, 1, schedule->GetId());
        int code = 0;
        while (true) {
            if (!Step(ST_SELECT_BLOCKS, blocks, &code)) return false;
            if (code != SQLITE_ROW) break;
            Row row;
            row.index = sqlite3_column_int(blocks, 0);
            row.isNull = sqlite3_column_type(blocks, 1) == SQLITE_NULL;
            row.playlistId = ColumnText(blocks, 1);
            row.start = sqlite3_column_int(blocks, 2);
            row.stop = sqlite3_column_int(blocks, 3);
            row.shuffle = sqlite3_column_int(blocks, 4) == 1;
            rows.push_back(row);
        }
    }

    for (const Row& row : rows) {
        CScheduleBlock* block = row.isNull ? new CScheduleBlock(host, schedule)
                                           : new CScheduleBlock(host, schedule, row.playlistId);
        block->SetScheduleId(schedule->GetId());
        block->SetTimes(dayBase, row.start, block->IsFileBlock() ? 0 : std::max(row.stop, row.start));
        if (row.shuffle) block->SetRandom(schedule->GetRandomString());
        bool ok = true;
        if (!block->IsFileBlock()) {
            bool downloaded = false;
            ok = LoadPlaylist(block, &downloaded);
        } else {
            sqlite3_stmt* media = Statement(ST_SELECT_MEDIA2BLOCK);
            ok = media != nullptr;
            if (ok) {
                StatementReset reset(m_statements[ST_SELECT_MEDIA2BLOCK]);
                BindText(media, 1, schedule->GetId());
                sqlite3_bind_int(media, 2, row.index);
                int code = 0;
                while ((ok = Step(ST_SELECT_MEDIA2BLOCK, media, &code)) && code == SQLITE_ROW) {
                    CMediaItem item;
                    item.fileName = ColumnText(media, 0);
                    item.hash = ColumnText(media, 1);
                    item.title = ColumnText(media, 2);
                    item.duration = sqlite3_column_int(media, 3);
                    item.type = sqlite3_column_int(media, 4);
                    item.campaign = sqlite3_column_int64(media, 5);
                    item.volume = sqlite3_column_int(media, 6);
                    item.key = ColumnText(media, 7);
                    item.stored = true;
                    block->AddItem(item);
                }
            }
        }
        if (!ok) {
            block->Release();
            return false;
        }
        schedule->AddBlock(block);
        block->Release();
    }
    return true;
}

bool CStorageDB::ReadScheduleRow(IScheduleOwner* owner, sqlite3_stmt* statement, CSchedule** holder) {
    if (!CSchedule::Create(sqlite3_column_int64(statement, 2), true, ColumnText(statement, 0),
                           ColumnText(statement, 1), owner, holder))
        return false;
    (*holder)->VolumeFromString(ColumnText(statement, 3));
    (*holder)->SetRandomString(ColumnText(statement, 4));
    return true;
}

bool CStorageDB::SchedulesList(IScheduleOwner* owner, std::vector<CSchedule*>& list, int64_t after) {
    if (!Reconnect()) return false;
    sqlite3_stmt* statement = Statement(ST_SCHEDULES_LIST);
    if (!statement) return false;
    StatementReset reset(m_statements[ST_SCHEDULES_LIST]);
    sqlite3_bind_int64(statement, 1, after);
    int code = 0;
    while (true) {
        if (!Step(ST_SCHEDULES_LIST, statement, &code)) return false;
        if (code != SQLITE_ROW) return true;
        CSchedule* schedule = nullptr;
        if (!ReadScheduleRow(owner, statement, &schedule)) return false;
        list.push_back(schedule);
    }
}

bool CStorageDB::SelectScheduleInfo(IScheduleOwner* owner, int64_t time, CSchedule** holder) {
    if (!Reconnect()) return false;
    sqlite3_stmt* statement = Statement(ST_SELECT_SCHEDULE_INFO);
    if (!statement) return false;
    StatementReset reset(m_statements[ST_SELECT_SCHEDULE_INFO]);
    sqlite3_bind_int64(statement, 1, time);
    sqlite3_bind_int64(statement, 2, time - 86400);
    int code = 0;
    if (!Step(ST_SELECT_SCHEDULE_INFO, statement, &code) || code != SQLITE_ROW) return false;
    return ReadScheduleRow(owner, statement, holder);
}

// ---------------------------------------------------------------------------------------
// Media and playlists

bool CStorageDB::CheckFile(std::vector<CMediaItem>& items, int& missing) {
    missing = 0;
    if (!Reconnect()) return false;
    for (CMediaItem& item : items) {
        sqlite3_stmt* statement = Statement(ST_CHECK_FILE);
        if (!statement) return false;
        std::string storedTitle;
        bool found = false;
        {
            StatementReset reset(m_statements[ST_CHECK_FILE]);
            BindText(statement, 1, item.fileName);
            int code = 0;
            if (!Step(ST_CHECK_FILE, statement, &code)) return false;
            found = code == SQLITE_ROW;
            if (found) {
                item.key = ColumnText(statement, 0);
                storedTitle = ColumnText(statement, 1);
            }
        }
        item.stored = found;
        if (!found) {
            ++missing;
            continue;
        }
        if (storedTitle != item.title) {
            sqlite3_stmt* update = Statement(ST_UPDATE_FILE_TITLE);
            if (!update) return false;
            BindText(update, 1, item.title);
            BindText(update, 2, item.fileName);
            if (!RunOnce(ST_UPDATE_FILE_TITLE, update)) return false;
        }
    }
    return true;
}

bool CStorageDB::SaveFile(const std::string& fileName, const std::string& hash, const std::string& title,
                          int32_t duration, const std::string& key) {
    if (!Reconnect()) return false;
    sqlite3_stmt* statement = Statement(ST_SAVE_FILE);
    if (!statement) return false;
    BindText(statement, 1, fileName);
    BindText(statement, 2, hash);
    BindText(statement, 3, title);
    sqlite3_bind_int(statement, 4, duration);
    BindText(statement, 5, key);
    return RunOnce(ST_SAVE_FILE, statement);
}

bool CStorageDB::SavePlaylistSteps(CScheduleBlock* block, const std::string& key, bool complete, int64_t saveTime) {
    static const EStatement kDeletes[] = {ST_DELETE_PLAYLIST, ST_DELETE_MEDIA2PLAYLIST};
    if (!DeleteVersions(kDeletes, 2, key, block->GetPlaylistId() + kTmpSuffix, complete, "Can't save playlist into DB: "))
        return false;
    sqlite3_stmt* insert = Statement(ST_INSERT_PLAYLIST);
    if (!insert) return false;
    {
        StatementReset reset(m_statements[ST_INSERT_PLAYLIST]);
        BindText(insert, 1, key);
        BindText(insert, 2, block->GetPlaylistHash());
        sqlite3_bind_int(insert, 3, complete ? 1 : 0);
        sqlite3_bind_int64(insert, 4, saveTime);
        if (sqlite3_step(insert) != SQLITE_DONE) {
            Log(LL_ERROR) << "Can't save playlist into DB: " << m_db->GetErrorText();
            return false;
        }
    }
    std::vector<CMediaItem>& items = block->Items();
    for (size_t i = 0; i < items.size(); ++i) {
        sqlite3_stmt* statement = Statement(ST_INSERT_MEDIA2PLAYLIST);
        if (!statement) return false;
        StatementReset reset(m_statements[ST_INSERT_MEDIA2PLAYLIST]);
        BindText(statement, 1, key);
        BindText(statement, 2, items[i].fileName);
        sqlite3_bind_int(statement, 3, static_cast<int>(i));
        const int code = sqlite3_step(statement);
        if (code != SQLITE_DONE) {
            Log(LL_ERROR) << "Error of execution of 'InsertMedia2Playlist' statement: " << int32_t(code) << " ("
                          << m_db->GetErrorText() << ")";
            return false;
        }
    }
    return true;
}

bool CStorageDB::SavePlaylist(CScheduleBlock* block, bool complete, int64_t saveTime) {
    if (!block || !Reconnect()) return false;
    const std::string key = complete ? block->GetPlaylistId() : block->GetPlaylistId() + kTmpSuffix;
    if (!Begin("Can't begin transaction to save playlist into DB: ")) return false;
    if (!SavePlaylistSteps(block, key, complete, saveTime)) {
        Rollback();
        return false;
    }
    return Commit("Can't end transaction to save playlist into DB: ");
}

bool CStorageDB::LoadPlaylist(CScheduleBlock* block, bool* downloaded) {
    if (downloaded) *downloaded = false;
    if (!block || !Reconnect()) return false;
    sqlite3_stmt* select = Statement(ST_SELECT_PLAYLIST);
    if (!select) return false;
    std::string hash;
    bool complete = false;
    {
        StatementReset reset(m_statements[ST_SELECT_PLAYLIST]);
        BindText(select, 1, block->GetPlaylistId());
        int code = 0;
        if (!Step(ST_SELECT_PLAYLIST, select, &code)) return false;
        if (code != SQLITE_ROW) return true;
        hash = ColumnText(select, 0);
        complete = sqlite3_column_int(select, 1) == 1;
    }
    if (block->GetPlaylistHash().empty())
        block->SetPlaylistHash(hash);
    else if (block->GetPlaylistHash() != hash)
        return false;
    if (!complete) return false;

    sqlite3_stmt* media = Statement(ST_SELECT_MEDIA2PLAYLIST);
    if (!media) return false;
    std::vector<CMediaItem> items;
    {
        StatementReset reset(m_statements[ST_SELECT_MEDIA2PLAYLIST]);
        BindText(media, 1, block->GetPlaylistId());
        int code = 0;
        while (true) {
            if (!Step(ST_SELECT_MEDIA2PLAYLIST, media, &code)) return false;
            if (code != SQLITE_ROW) break;
            CMediaItem item;
            item.fileName = ColumnText(media, 0);
            item.hash = ColumnText(media, 1);
            item.title = ColumnText(media, 2);
            item.duration = sqlite3_column_int(media, 3);
            item.key = ColumnText(media, 4);
            item.type = ITEM_BKG;
            item.campaign = 0;
            item.volume = 100;
            item.stored = true;
            items.push_back(item);
        }
    }
    for (const CMediaItem& item : items) block->AddItem(item);
    if (downloaded) *downloaded = true;
    return true;
}

// ---------------------------------------------------------------------------------------
// History

bool CStorageDB::InsertHistoryRecord(const HistoryRow& record) {
    if (!Reconnect()) return false;
    sqlite3_stmt* statement = Statement(ST_INSERT_HISTORY);
    if (!statement) return false;
    BindText(statement, 1, record.fileName);
    BindText(statement, 2, record.title);
    sqlite3_bind_int(statement, 3, record.type);
    sqlite3_bind_int(statement, 4, record.duration);
    sqlite3_bind_int64(statement, 5, record.campaign);
    sqlite3_bind_int64(statement, 6, record.timestamp);
    return RunOnce(ST_INSERT_HISTORY, statement);
}

bool CStorageDB::SelectHistoryRecords(std::vector<HistoryRow>& list, int64_t afterId) {
    if (!Reconnect()) return false;
    sqlite3_stmt* statement = Statement(ST_SELECT_HISTORY);
    if (!statement) return false;
    StatementReset reset(m_statements[ST_SELECT_HISTORY]);
    sqlite3_bind_int64(statement, 1, afterId);
    int code = 0;
    while (true) {
        if (!Step(ST_SELECT_HISTORY, statement, &code)) return false;
        if (code != SQLITE_ROW) return true;
        HistoryRow row;
        row.id = sqlite3_column_int64(statement, 0);
        row.fileName = ColumnText(statement, 1);
        row.title = ColumnText(statement, 2);
        row.type = sqlite3_column_int(statement, 3);
        row.duration = sqlite3_column_int(statement, 4);
        row.campaign = sqlite3_column_int64(statement, 5);
        row.timestamp = sqlite3_column_int64(statement, 6);
        list.push_back(row);
    }
}

bool CStorageDB::UpdateHistorySent(int64_t id) {
    if (!Reconnect()) return false;
    sqlite3_stmt* statement = Statement(ST_UPDATE_HISTORY_SENT);
    if (!statement) return false;
    sqlite3_bind_int64(statement, 1, id);
    return RunOnce(ST_UPDATE_HISTORY_SENT, statement);
}

bool CStorageDB::DeleteOldHistory(int64_t now) {
    if (!Reconnect()) return false;
    sqlite3_stmt* statement = Statement(ST_DELETE_OLD_HISTORY);
    if (!statement) return false;
    sqlite3_bind_int64(statement, 1, now - 864000);
    if (!RunOnce(ST_DELETE_OLD_HISTORY, statement)) return false;
    Log(LL_INFO) << "Count of deleted history rows: " << int32_t(sqlite3_changes(m_db->GetHandle()));
    return true;
}

// ---------------------------------------------------------------------------------------
// Unused rows

bool CStorageDB::DeleteByIds(const std::vector<std::string>& ids, const EStatement* statements, size_t count,
                             const char* failText) {
    if (!Begin("Can't begin transaction to delete unused rows: ")) return false;
    for (const std::string& id : ids) {
        for (size_t i = 0; i < count; ++i) {
            sqlite3_stmt* statement = Statement(statements[i]);
            if (!statement) return false;  // closing the connection drops the transaction
            StatementReset reset(m_statements[statements[i]]);
            BindText(statement, 1, id);
            if (sqlite3_step(statement) != SQLITE_DONE) {
                Log(LL_ERROR) << failText << m_db->GetErrorText();
                Rollback();
                return false;
            }
        }
    }
    return Commit(failText);
}

bool CStorageDB::SelectTexts(EStatement id, std::initializer_list<int64_t> parameters, std::vector<std::string>& list) {
    if (!Reconnect()) return false;
    sqlite3_stmt* statement = Statement(id);
    if (!statement) return false;
    StatementReset reset(m_statements[id]);
    int index = 0;
    for (int64_t parameter : parameters) sqlite3_bind_int64(statement, ++index, parameter);
    int code = 0;
    while (true) {
        if (!Step(id, statement, &code)) return false;
        if (code != SQLITE_ROW) return true;
        list.push_back(ColumnText(statement, 0));
    }
}

bool CStorageDB::SelectUnusedSchedules(int64_t now) {
    std::vector<std::string> ids;
    if (!SelectTexts(ST_SELECT_UNUSED_SCHEDULES, {now - 172800, now - 259200}, ids)) return false;
    if (ids.empty()) return true;
    Log(LL_INFO) << "Delete unused schedules: " << JoinQuoted(ids);
    static const EStatement kDeletes[] = {ST_DELETE_MEDIA2BLOCK, ST_DELETE_BLOCKS, ST_DELETE_SCHEDULE};
    return DeleteByIds(ids, kDeletes, 3, "Can't delete unused schedules: ");
}

bool CStorageDB::SelectUnusedPlaylists(int64_t now) {
    std::vector<std::string> ids;
    if (!SelectTexts(ST_SELECT_UNUSED_PLAYLISTS, {now - 259200}, ids)) return false;
    if (ids.empty()) return true;
    Log(LL_INFO) << "Delete unused playlists: " << JoinQuoted(ids);
    static const EStatement kDeletes[] = {ST_DELETE_MEDIA2PLAYLIST, ST_DELETE_PLAYLIST};
    return DeleteByIds(ids, kDeletes, 2, "Can't delete unused playlists: ");
}

bool CStorageDB::SelectUnusedMedia(std::vector<std::string>& list) {
    return SelectTexts(ST_SELECT_UNUSED_MEDIA, {}, list);
}

bool CStorageDB::SelectAllMedia(std::vector<std::string>& list) { return SelectTexts(ST_SELECT_ALL_MEDIA, {}, list); }

bool CStorageDB::SelectFile2Blocks(const std::string& fileName) {
    if (!Reconnect()) return true;
    for (EStatement id : {ST_SELECT_FILE2BLOCKS, ST_SELECT_FILE2PLAYLISTS}) {
        sqlite3_stmt* statement = Statement(id);
        if (!statement) return true;
        StatementReset reset(m_statements[id]);
        BindText(statement, 1, fileName);
        int code = 0;
        if (!Step(id, statement, &code)) return true;
        if (code == SQLITE_ROW) return true;
    }
    return false;
}

bool CStorageDB::DeleteMedia(const std::string& fileName) {
    if (!Reconnect()) return false;
    sqlite3_stmt* statement = Statement(ST_DELETE_MEDIA);
    if (!statement) return false;
    StatementReset reset(m_statements[ST_DELETE_MEDIA]);
    BindText(statement, 1, fileName);
    if (sqlite3_step(statement) == SQLITE_DONE) return true;
    Log(LL_ERROR) << "Can't delete media file: " << m_db->GetErrorText();
    CloseOnError(false);
    return false;
}

bool CStorageDB::SelectMedia(const std::string& fileName, CMediaItem& item) {
    if (!Reconnect()) return false;
    sqlite3_stmt* statement = Statement(ST_SELECT_MEDIA);
    if (!statement) return false;
    StatementReset reset(m_statements[ST_SELECT_MEDIA]);
    BindText(statement, 1, fileName);
    int code = 0;
    if (!Step(ST_SELECT_MEDIA, statement, &code) || code != SQLITE_ROW) return false;
    item.fileName = ColumnText(statement, 0);
    item.title = ColumnText(statement, 1);
    item.hash = ColumnText(statement, 2);
    item.duration = sqlite3_column_int(statement, 3);
    item.key = ColumnText(statement, 4);
    item.stored = true;
    return true;
}
