/*
 * Wraps one sqlite3 connection handle. The namespace-scope initialiser calls EnsureSerialized
 * during static initialisation, and Open calls it again, so serialized mode is requested before
 * the first connection opens. Exec sends each result row through SQLExecCallback to an
 * ISQLCallback. Prepare hands the compiled statement to a CSQLiteStatement that owns it. QuoteSQL
 * and ListTables are free helpers built on these calls.
 */
#include "db/CSQLiteDB.h"

#include <sqlite3.h>

#include <mutex>

#include "db/CSQLiteStatement.h"
#include "db/ISQLCallback.h"
#include "db/JSONArrayCallback.h"
#include "log/CLogger.h"

static_assert(CSQLiteDB::kOk == SQLITE_OK, "result codes follow SQLite's");

namespace {
// The row function given to sqlite3_exec; the context is an ISQLCallback (or null).
int SQLExecCallback(void* context, int columns, char** values, char** names) {
    // Returning 0 lets sqlite3_exec go on to the next row; a non-zero return would abort the
    // query.
    if (!context) return 0;
    auto* callback = static_cast<ISQLCallback*>(context);
    callback->OnRow();
    // values[i] is null for SQL NULL, and it is passed to the callback unchanged.
    for (int i = 0; i < columns; ++i) callback->OnColumn(i, names[i], values[i]);
    return 0;
}

bool ConfigureSerialized() {
    // sqlite3_config succeeds only before the library is initialised, or after it has been shut
    // down.
    int rc = sqlite3_config(SQLITE_CONFIG_SERIALIZED);
    if (rc == SQLITE_OK) return true;
    // Too late: the library was initialised before us. Its compiled-in mode then holds; the
    // full-mutex flag still makes each of our connections serialized in a thread-safe build.
    bool threadSafe = sqlite3_threadsafe() != 0;
    if (g_pLogger)
        g_pLogger->Log(threadSafe ? LL_WARNING : LL_ERROR) << "Can't switch SQLite to serialized mode (code " << rc
                                                           << "), thread-safe build: " << (threadSafe ? "yes" : "no");
    // The result is true after a failed switch when the build is thread-safe, so callers treat it
    // as serialized.
    return threadSafe;
}

// Set during static initialisation, before any connection of the program is opened.
const bool s_serializedAtStart = CSQLiteDB::EnsureSerialized();
}  // namespace

bool CSQLiteDB::EnsureSerialized() {
    static std::once_flag once;
    static bool serialized = false;
    // call_once runs the switch exactly once even when several threads race here; later calls
    // return the stored result.
    std::call_once(once, [] { serialized = ConfigureSerialized(); });
    return serialized;
}

bool CSQLiteDB::Open(const std::string& path, bool readOnly) {
    (void)s_serializedAtStart;
    Close();
    // This covers an Open that runs from another file's static initialiser before
    // s_serializedAtStart has been set.
    EnsureSerialized();
    int flags = readOnly ? (SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX)
                         : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
    // sqlite3_open_v2 usually hands back a handle even when it fails, so Close releases it.
    if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
        Close();
        return false;
    }
    return true;
}

// sqlite3_db_readonly returns 1 for read-only, 0 for writable and -1 for an unknown name, so only
// 1 counts.
bool CSQLiteDB::IsReadOnly() const { return m_db && sqlite3_db_readonly(m_db, "main") == 1; }

void CSQLiteDB::Close() {
    // sqlite3_close_v2 delays the real close until every statement of the connection has been
    // finalized.
    if (m_db) sqlite3_close_v2(m_db);
    m_db = nullptr;
}

bool CSQLiteDB::HasOwnMutex() const { return m_db && sqlite3_db_mutex(m_db) != nullptr; }

void CSQLiteDB::SetBusyTimeout(int ms) {
    if (m_db) sqlite3_busy_timeout(m_db, ms);
}

int CSQLiteDB::CountChanges() const { return m_db ? sqlite3_changes(m_db) : 0; }

bool CSQLiteDB::InTransaction() const { return m_db && sqlite3_get_autocommit(m_db) == 0; }

bool CSQLiteDB::IsBusyCode(int code) {
    // The mask keeps only the primary code from an extended code, for example 517 & 0xFF == 5
    // (SQLITE_BUSY).
    code &= 0xFF;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

bool CSQLiteDB::IsDamageCode(int code) {
    code &= 0xFF;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

bool CSQLiteDB::Exec(const std::string& sql, ISQLCallback* callback, std::string* error, int* code) {
    if (!m_db) return false;
    char* message = nullptr;
    int rc = sqlite3_exec(m_db, sql.c_str(), SQLExecCallback, callback, &message);
    // The code is written on success as well, so a caller always sees the latest result.
    if (code) *code = rc;
    // SQLite's detailed message wins; otherwise the generic text for the code is used, and success
    // leaves `error` untouched.
    if (message) {
        if (error) *error = message;
        sqlite3_free(message);
    } else if (error && rc != SQLITE_OK) {
        *error = sqlite3_errstr(rc);
    }
    return rc == SQLITE_OK;
}

bool CSQLiteDB::BeginTransaction(std::string* error) { return Exec("BEGIN TRANSACTION;", nullptr, error); }
bool CSQLiteDB::EndTransaction(std::string* error) { return Exec("END TRANSACTION;", nullptr, error); }
bool CSQLiteDB::RollbackTransaction(std::string* error) { return Exec("ROLLBACK TRANSACTION;", nullptr, error); }

bool CSQLiteDB::Prepare(const std::string& sql, std::unique_ptr<CSQLiteStatement>& statement, std::string* error) {
    statement.reset();
    if (!m_db) {
        if (error) *error = "database is not open";
        return false;
    }
    sqlite3_stmt* raw = nullptr;
    // A length of -1 reads up to the terminating NUL; only the first statement of `sql` is
    // compiled.
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        if (error) *error = sqlite3_errmsg(m_db);
        sqlite3_finalize(raw);
        return false;
    }
    // From here the CSQLiteStatement owns `raw` and finalizes it.
    statement.reset(new CSQLiteStatement(raw));
    return true;
}

std::string CSQLiteDB::GetErrorText() const { return m_db ? sqlite3_errmsg(m_db) : ""; }

int CSQLiteDB::GetErrorCode() const { return m_db ? sqlite3_extended_errcode(m_db) : SQLITE_OK; }

std::string QuoteSQL(const std::string& text) {
    // %Q doubles the quotes inside and wraps the text in single quotes, e.g. it's becomes 'it''s';
    // text after a NUL byte is dropped.
    char* quoted = sqlite3_mprintf("%Q", text.c_str());
    if (!quoted) return std::string();
    std::string result(quoted);
    sqlite3_free(quoted);
    return result;
}

JSONValue ListTables(CSQLiteDB& db) {
    JSONObject tables;
    tables.Create();
    JSONArrayCallback rows;
    // If the query fails, the result is an empty object, the same as for a database without
    // tables.
    if (db.Exec("SELECT name, sql FROM sqlite_master WHERE type = 'table';", &rows)) {
        for (JSONValue& row : rows.GetArray()) tables[row["name"].AsString()] = row["sql"];
    }
    return JSONValue(tables);
}
