/*
 * OnRow appends an empty object and OnColumn fills the last one, so every column lands in the
 * newest row.
 */
#include "db/JSONArrayCallback.h"

void JSONArrayCallback::OnRow() {
    JSONObject row;
    row.Create();
    m_rows.PushBack(JSONValue(row));
}

void JSONArrayCallback::OnColumn(int, const char* name, const char* value) {
    // A column that arrives before any OnRow opens a row first.
    if (m_rows.Size() == 0) OnRow();
    JSONValue& row = m_rows[m_rows.Size() - 1];
    // A null name becomes the key "" and SQL NULL becomes "".
    row.GetObject()[name ? name : ""] = JSONValue(value ? value : "");
}
