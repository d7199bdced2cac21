/*
 * Runs the history statements of the shared CStorageConnection: each method first calls Reconnect
 * and returns false when it fails, then runs one prepared statement, except CarryRows, which runs
 * many inside one transaction.
 */
#include "content/CHistoryTable.h"

#include <utility>

#include "content/CStorageConnection.h"

namespace {
using DB = CStorageConnection;
}  // namespace

bool CHistoryTable::InsertHistoryRecord(const HistoryRow& record) {
    if (!m_db.Reconnect()) return false;
    // No id is passed: the new row is numbered by the table itself.
    return m_db.RunOrFail(DB::ST_INSERT_HISTORY, record.fileName, record.title, record.type, record.duration,
                          record.campaign, record.timestamp);
}

bool CHistoryTable::SelectHistoryRecords(std::vector<HistoryRow>& list, int64_t afterId) {
    if (!m_db.Reconnect()) return false;
    // Rows are appended in the statement's order and `list` is not cleared, so earlier entries
    // stay; afterId is bound as the statement's parameter.
    return m_db.Select(
        DB::ST_SELECT_HISTORY,
        [&list](const CSQLiteRow& result) {
            HistoryRow row;
            result.Read(row.id, row.fileName, row.title, row.type, row.duration, row.campaign, row.timestamp);
            list.push_back(std::move(row));
            return true;
        },
        afterId);
}

bool CHistoryTable::UpdateHistorySent(int64_t id) {
    if (!m_db.Reconnect()) return false;
    return m_db.RunOrFail(DB::ST_UPDATE_HISTORY_SENT, id);
}

bool CHistoryTable::DeleteOldHistory(int64_t now) {
    if (!m_db.Reconnect()) return false;
    // The cutoff is ten days before `now` in seconds: now = 1000000 binds 136000.
    if (!m_db.RunOrFail(DB::ST_DELETE_OLD_HISTORY, now - 864000)) return false;
    // CountChanges is read straight after the delete so it reports that statement's rows.
    m_db.Log(LL_INFO) << "Count of deleted history rows: " << int32_t(m_db.CountChanges());
    return true;
}

bool CHistoryTable::CarryRows(const std::vector<HistoryRow>& rows, int64_t lastId) {
    if (!m_db.Reconnect()) return false;
    return m_db.InTransaction(
        "Can't begin transaction to carry history over: ", "Can't end transaction to carry history over: ", [&] {
            // The first failed insert returns false to InTransaction, and no later row is tried.
            for (const HistoryRow& row : rows)
                if (!m_db.InsertRow(DB::ST_CARRY_HISTORY, row.id, row.fileName, row.title, row.type, row.duration,
                                    row.campaign, row.timestamp))
                    return false;
            // Both sequence statements get lastId; the second runs only after the first succeeds.
            return m_db.InsertRow(DB::ST_RAISE_HISTORY_SEQUENCE, lastId) &&
                   m_db.InsertRow(DB::ST_ADD_HISTORY_SEQUENCE, lastId);
        });
}
