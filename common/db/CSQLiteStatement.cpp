/*
 * Owns one sqlite3_stmt. Each BindValue overload maps a C++ type onto the matching sqlite3_bind_*
 * call. Step and Reset drive repeated runs of the statement, and the destructor clears the
 * bindings and finalizes the statement.
 */
#include "db/CSQLiteStatement.h"

#include <sqlite3.h>

static_assert(CSQLiteStatement::kRow == SQLITE_ROW && CSQLiteStatement::kDone == SQLITE_DONE,
              "step codes follow SQLite's");

CSQLiteStatement::~CSQLiteStatement() {
    if (!m_statement) return;
    sqlite3_clear_bindings(m_statement);
    sqlite3_finalize(m_statement);
}

int CSQLiteStatement::Step() { return sqlite3_step(m_statement); }

// sqlite3_reset rewinds the statement but keeps every bound value for the next Step.
void CSQLiteStatement::Reset() { sqlite3_reset(m_statement); }

void CSQLiteStatement::ResetAndClear() {
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
}

bool CSQLiteStatement::BindValue(int index, int32_t value) {
    return sqlite3_bind_int(m_statement, index, value) == SQLITE_OK;
}

bool CSQLiteStatement::BindValue(int index, int64_t value) {
    return sqlite3_bind_int64(m_statement, index, value) == SQLITE_OK;
}

bool CSQLiteStatement::BindValue(int index, double value) {
    return sqlite3_bind_double(m_statement, index, value) == SQLITE_OK;
}

bool CSQLiteStatement::BindValue(int index, const std::string& value) {
    // The byte count, so text holding NUL bytes is stored whole.
    return sqlite3_bind_text64(m_statement, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
           SQLITE_OK;
}

bool CSQLiteStatement::BindValue(int index, const char* value) {
    // A null pointer binds SQL NULL.
    if (!value) return BindValue(index, nullptr);
    // A length of -1 reads up to the first NUL; the text is copied.
    return sqlite3_bind_text(m_statement, index, value, -1, SQLITE_TRANSIENT) == SQLITE_OK;
}

bool CSQLiteStatement::BindValue(int index, std::string_view value) {
    // A null data pointer would bind NULL; an empty view is empty text.
    const char* data = value.data() ? value.data() : "";
    // SQLITE_STATIC stores only the pointer, so nothing is copied and no allocation is made for
    // the text.
    return sqlite3_bind_text64(m_statement, index, data, value.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
}

bool CSQLiteStatement::BindValue(int index, std::nullptr_t) {
    return sqlite3_bind_null(m_statement, index) == SQLITE_OK;
}
