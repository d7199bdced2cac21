#pragma once
// Collects a query result as a JSON array of objects, one per row, mapping column names to
// their text (the empty string for SQL NULL).
#include "db/ISQLCallback.h"
#include "json/JSONValue.h"

class JSONArrayCallback : public ISQLCallback {
public:
    JSONArrayCallback() { m_rows.Create(); }
    ~JSONArrayCallback() override = default;

    void OnRow() override;
    void OnColumn(int index, const char* name, const char* value) override;

    // The rows so far (shared with this callback).
    JSONArray& GetArray() { return m_rows; }

private:
    JSONArray m_rows;
};
