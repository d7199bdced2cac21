#include "CSQLiteStatement.h"

#include <sqlite3.h>

CSQLiteStatement::~CSQLiteStatement() {
    if (!m_statement) return;
    sqlite3_clear_bindings(m_statement);
    sqlite3_finalize(m_statement);
}

std::string CSQLiteStatement::GetText(int column) const {
    const unsigned char* text = sqlite3_column_text(m_statement, column);
    if (!text) return std::string();
    // The byte count, so text holding NUL bytes comes back whole.
    int n = sqlite3_column_bytes(m_statement, column);
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
}
