/*
 * Reads columns of the statement's current row through sqlite3_column_*. GetText copies the text
 * by its byte count, and ReadValue picks the getter that matches the type of each variable that
 * Read is given.
 */
#include "db/CSQLiteRow.h"

#include <sqlite3.h>

std::string CSQLiteRow::GetText(int column) const {
    // The text is fetched before its byte count, so the count measures the converted UTF-8 text.
    const unsigned char* text = sqlite3_column_text(m_statement, column);
    // Null comes back for SQL NULL, so NULL reads as "".
    if (!text) return std::string();
    // The byte count, so text holding NUL bytes comes back whole.
    int n = sqlite3_column_bytes(m_statement, column);
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
}

int32_t CSQLiteRow::GetInt(int column) const { return sqlite3_column_int(m_statement, column); }

int64_t CSQLiteRow::GetInt64(int column) const { return sqlite3_column_int64(m_statement, column); }

double CSQLiteRow::GetDouble(int column) const { return sqlite3_column_double(m_statement, column); }

bool CSQLiteRow::IsNull(int column) const { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }

void CSQLiteRow::ReadValue(int column, std::optional<std::string>& value) const {
    // The type is checked first because GetText returns "" for both NULL and empty text.
    if (IsNull(column))
        value.reset();
    else
        value = GetText(column);
}
