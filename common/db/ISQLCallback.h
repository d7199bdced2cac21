#pragma once
// Receives the rows of a query run through CSQLiteDB::Exec.

class ISQLCallback {
public:
    // A new result row begins.
    virtual void OnRow() = 0;
    // One column of the current row; `value` is null for SQL NULL.
    virtual void OnColumn(int index, const char* name, const char* value) = 0;

protected:
    virtual ~ISQLCallback() = default;
};
