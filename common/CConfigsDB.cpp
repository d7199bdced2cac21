/*
 * Keeps text settings in an SQLite table keyed by group and name, through one connection that Open
 * sets up and Close releases. Open must come first: without a connection, GetText answers its
 * default and SetText fails. A writable open creates the table with a unique (group, name) pair,
 * which the upsert in SetText relies on. A read-only open creates nothing, so a missing table
 * makes every lookup fall back to its default.
 */
#include "CConfigsDB.h"

#include "CLogger.h"

#include <sqlite3.h>

CConfigsDB::CConfigsDB(CLogger* logger) : m_logger(logger) {}
CConfigsDB::~CConfigsDB() { Close(); }

bool CConfigsDB::Open(bool readOnly, const std::string& path) {
    // Reopening drops any earlier connection first, so one object holds at most one.
    Close();
    m_path = path;
    m_readOnly = readOnly;
    int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
        // sqlite3_open_v2 can hand back a handle even when it fails, so the message is read from
        // it before Close releases it.
        if (m_logger) m_logger->Log(LL_ERROR) << "Can't open database " << path << ": " << sqlite3_errmsg(m_db);
        Close();
        return false;
    }
    if (!readOnly) {
        char* err = nullptr;
        if (sqlite3_exec(m_db,
                         "CREATE TABLE IF NOT EXISTS `configs`(`group` TEXT, `name` TEXT, `value` TEXT, "
                         "UNIQUE(`group`, `name`));",
                         nullptr, nullptr, &err) != SQLITE_OK) {
            if (m_logger) m_logger->Log(LL_ERROR) << "Can't create configs table: " << (err ? err : "");
            sqlite3_free(err);
            Close();
            return false;
        }
    }
    return true;
}

void CConfigsDB::Close() {
    if (m_db) sqlite3_close_v2(m_db);
    m_db = nullptr;
    m_readOnly = false;
}

std::string CConfigsDB::GetText(const std::string& group, const std::string& name, const std::string& defaultValue) {
    if (!m_db) return defaultValue;
    sqlite3_stmt* st = nullptr;
    std::string result = defaultValue;
    // The default stands when preparing fails (for example, no table in a read-only database),
    // when no row matches, or when the stored value is NULL.
    if (sqlite3_prepare_v2(m_db, "SELECT `value` FROM `configs` WHERE `group`=?1 AND `name`=?2;", -1, &st, nullptr) ==
        SQLITE_OK) {
        sqlite3_bind_text(st, 1, group.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
            result = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return result;
}

bool CConfigsDB::SetText(const std::string& value, const std::string& group, const std::string& name) {
    // A closed or read-only store refuses without logging; only a failed statement reaches the
    // log.
    if (!m_db || m_readOnly) return false;
    sqlite3_stmt* st = nullptr;
    bool ok = false;
    // Saving an existing group/name pair replaces its value in place, where a plain insert would
    // be rejected by the UNIQUE constraint.
    if (sqlite3_prepare_v2(m_db,
                           "INSERT INTO `configs`(`group`,`name`,`value`) VALUES(?1,?2,?3) "
                           "ON CONFLICT(`group`,`name`) DO UPDATE SET `value`=excluded.`value`;",
                           -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, group.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, value.c_str(), -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(st) == SQLITE_DONE;
    }
    sqlite3_finalize(st);
    if (!ok && m_logger) m_logger->Log(LL_ERROR) << "Can't save config " << group << "/" << name;
    return ok;
}
