#pragma once
// One prepared statement, made by CSQLiteDB::Prepare; destroying it clears the bindings and
// finalizes it. A whole row of parameters is bound in one call and result rows are stepped
// through with ForEachRow, so no caller needs SQLite's own functions.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/CSQLiteRow.h"

struct sqlite3_stmt;

class CSQLiteStatement {
public:
    // What Step returns besides an error code (SQLite's own numbers, so a logged code is the one
    // SQLite documents).
    static constexpr int kRow = 100;
    static constexpr int kDone = 101;

    explicit CSQLiteStatement(sqlite3_stmt* statement) : m_statement(statement) {}
    ~CSQLiteStatement();
    CSQLiteStatement(const CSQLiteStatement&) = delete;
    CSQLiteStatement& operator=(const CSQLiteStatement&) = delete;

    // Binds the values to the parameters ?1, ?2, ... in order. Integers (int32_t, int64_t,
    // bool as 0/1) and double as they are; std::string and const char* text is copied;
    // std::string_view text is not (it must stay alive until the statement is reset or bound
    // anew); nullptr, std::nullopt and an empty std::optional bind NULL. False when SQLite
    // refused a value (too big, no such parameter); every value is still tried.
    template <typename... Values>
    bool Bind(const Values&... values) {
        int index = 0;
        bool ok = true;
        ((ok = BindValue(++index, values) && ok), ...);
        return ok;
    }
    // One step: kRow (Row() holds it), kDone, or SQLite's error code.
    int Step();
    // Hands each result row to `onRow`, which returns true to go on. Returns the code of the
    // last step: kDone after the last row, kRow when `onRow` stopped early, else the error.
    template <typename OnRow>
    int ForEachRow(OnRow&& onRow) {
        const CSQLiteRow row(m_statement);
        int code;
        while ((code = Step()) == kRow) {
            if (!onRow(row)) break;
        }
        return code;
    }
    CSQLiteRow Row() const { return CSQLiteRow(m_statement); }
    // Ready to run again; the bound values stay.
    void Reset();
    // Reset and every parameter back to NULL, so no bound text outlives its use.
    void ResetAndClear();

private:
    bool BindValue(int index, int32_t value);
    bool BindValue(int index, int64_t value);
    bool BindValue(int index, double value);
    bool BindValue(int index, const std::string& value);
    bool BindValue(int index, const char* value);
    bool BindValue(int index, std::string_view value);
    bool BindValue(int index, std::nullptr_t);
    bool BindValue(int index, std::nullopt_t) { return BindValue(index, nullptr); }
    template <typename T>
    bool BindValue(int index, const std::optional<T>& value) {
        return value ? BindValue(index, *value) : BindValue(index, nullptr);
    }

    sqlite3_stmt* m_statement;
};
