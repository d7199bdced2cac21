#pragma once
// The playback history of storage.db waiting for upload (table `history`). Service thread only.
#include <cstdint>
#include <string>
#include <vector>

class CStorageConnection;

// One row of the playback history.
struct HistoryRow {
    int64_t id = 0;
    std::string fileName;
    std::string title;
    int32_t type = 0;
    int32_t duration = 0;
    int64_t campaign = 0;
    int64_t timestamp = 0;  // Unix seconds
};

class CHistoryTable {
public:
    explicit CHistoryTable(CStorageConnection& db) : m_db(db) {}

    bool InsertHistoryRecord(const HistoryRow& record);
    bool SelectHistoryRecords(std::vector<HistoryRow>& list, int64_t afterId);
    bool UpdateHistorySent(int64_t id);
    bool DeleteOldHistory(int64_t now);
    // Puts rows of an earlier storage.db into this one under their own ids (an id already
    // taken keeps its row), in one transaction, and numbers new rows after `lastId` at least,
    // so that no id the earlier file handed out names another play.
    bool CarryRows(const std::vector<HistoryRow>& rows, int64_t lastId);

private:
    CStorageConnection& m_db;
};
