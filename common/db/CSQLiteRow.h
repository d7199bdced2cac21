#pragma once
// The current result row of a CSQLiteStatement, as ForEachRow hands it out (or Row() gives
// it after a Step that returned kRow). Valid until the statement steps again or is reset.
#include <cstdint>
#include <optional>
#include <string>

struct sqlite3_stmt;

class CSQLiteRow {
public:
    explicit CSQLiteRow(sqlite3_stmt* statement) : m_statement(statement) {}

    // Reads the columns 0, 1, ... into the variables in order: text (std::string, "" for NULL;
    // std::optional<std::string>, empty for NULL), integers (int32_t, int64_t) and double.
    template <typename... Values>
    void Read(Values&... values) const {
        int column = 0;
        (ReadValue(column++, values), ...);
    }

    // The column's text, "" for NULL; text holding NUL bytes comes back whole.
    std::string GetText(int column) const;
    int32_t GetInt(int column) const;
    int64_t GetInt64(int column) const;
    double GetDouble(int column) const;
    bool IsNull(int column) const;

private:
    void ReadValue(int column, std::string& value) const { value = GetText(column); }
    void ReadValue(int column, std::optional<std::string>& value) const;
    void ReadValue(int column, int32_t& value) const { value = GetInt(column); }
    void ReadValue(int column, int64_t& value) const { value = GetInt64(column); }
    void ReadValue(int column, double& value) const { value = GetDouble(column); }

    sqlite3_stmt* m_statement;
};
