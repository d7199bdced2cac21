#pragma once
// One prepared statement, made by CSQLiteDB::Prepare. Callers bind, step and read it with the
// SQLite functions on Get(); destroying it clears the bindings and finalizes it.
#include <string>

struct sqlite3_stmt;

class CSQLiteStatement {
public:
    explicit CSQLiteStatement(sqlite3_stmt* statement) : m_statement(statement) {}
    ~CSQLiteStatement();
    CSQLiteStatement(const CSQLiteStatement&) = delete;
    CSQLiteStatement& operator=(const CSQLiteStatement&) = delete;

    sqlite3_stmt* Get() const { return m_statement; }
    // The column's text of the current row, "" for NULL.
    std::string GetText(int column) const;

private:
    sqlite3_stmt* m_statement;
};
