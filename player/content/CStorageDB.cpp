/*
 * Fronts the storage database: one connection is shared by three table classes, and every public
 * operation apart from the connection calls is handed straight to one of them, so the connection's
 * reopen-on-demand rules apply to all. A repair callback, installed only through
 * SetReplacedHandler, lets the connection call Replace when it meets a damaged file. Replace sets
 * the file aside, opens a fresh one at the same path, carries the readable unsent history over and
 * then tells the owner.
 */
#include "content/CStorageDB.h"

#include "content/CDamagedStorage.h"
#include "content/CMediaTables.h"
#include "content/CScheduleTables.h"
#include "content/CStorageConnection.h"
#include "log/CLogger.h"

const char* const CStorageDB::kTmpSuffix = "_tmp";

// The members are built in their declaration order, m_db first. The table objects take references
// to the connection, and the schedule tables also to the media tables, so that order in the class
// must not change.
CStorageDB::CStorageDB(CLogger* logger)
    : m_db(new CStorageConnection(logger)),
      m_media(new CMediaTables(*m_db)),
      m_schedules(new CScheduleTables(*m_db, *m_media)),
      m_history(new CHistoryTable(*m_db)) {}

// Defined here, where the table classes are complete, so the unique_ptr members can delete them.
// They go in reverse order, the tables before the connection they refer to.
CStorageDB::~CStorageDB() = default;

bool CStorageDB::Open(const std::string& path) { return m_db->Open(path); }
bool CStorageDB::Reconnect() { return m_db->Reconnect(); }
void CStorageDB::CloseOnError(bool clearPath) { m_db->CloseOnError(clearPath); }
bool CStorageDB::IsOpen() const { return m_db->IsOpen(); }
const std::string& CStorageDB::GetPath() const { return m_db->GetPath(); }

// The lambda captures this; m_db belongs to this object, so the callback cannot outlive it.
void CStorageDB::SetReplacedHandler(std::function<void(const std::string& aside)> replaced) {
    m_replaced = std::move(replaced);
    m_db->SetRepair([this] { return Replace(); });
}

bool CStorageDB::Replace() {
    const std::string path = m_db->GetPath();
    std::string aside, error;
    // When the file cannot be moved aside nothing else happens: no new file, no carried history,
    // and the owner is not told.
    if (!CDamagedStorage::SetAside(path, aside, error)) {
        m_db->Log(LL_ERROR) << "Can't set damaged storage DB " << path << " aside: " << error;
        return false;
    }
    m_db->Log(LL_ERROR) << "Storage DB " << path << " is damaged: set aside as " << aside << ", a new one is made";
    const bool opened = m_db->Open(path);
    if (opened) {
        // The plays not yet reported are the only thing the server cannot give back.
        std::vector<HistoryRow> rows;
        int64_t lastId = 0;
        // whole is false when only part of the unsent history could be read; rows then holds the
        // part that was.
        const bool whole = CDamagedStorage::ReadUnsentHistory(aside, rows, lastId);
        if (m_history->CarryRows(rows, lastId))
            m_db->Log(whole ? LL_INFO : LL_WARNING)
                << "Unsent history carried over from the damaged storage DB: " << static_cast<uint64_t>(rows.size())
                << " rows" << (whole ? "" : "; the rest of it could not be read");
        else
            m_db->Log(LL_ERROR) << "Can't carry the unsent history over; it stays in " << aside;
    }
    if (m_replaced) m_replaced(aside);
    // True only when the new file opened and is still open after the carry, since a failed
    // statement during it closes the connection again.
    return opened && m_db->IsOpen();
}

// The schedule, media and history operations below pass straight through to their table class,
// whose results and out-parameters come back unchanged.
bool CStorageDB::SaveSchedule(CSchedule* schedule, bool complete) {
    return m_schedules->SaveSchedule(schedule, complete);
}
bool CStorageDB::LoadScheduleBlocks(CSchedule* schedule) { return m_schedules->LoadScheduleBlocks(schedule); }
bool CStorageDB::SchedulesList(IScheduleResources* owner, std::vector<std::shared_ptr<CSchedule>>& list,
                               int64_t after) {
    return m_schedules->SchedulesList(owner, list, after);
}
bool CStorageDB::SelectScheduleInfo(IScheduleResources* owner, int64_t time, std::shared_ptr<CSchedule>& holder) {
    return m_schedules->SelectScheduleInfo(owner, time, holder);
}
bool CStorageDB::SelectUnusedSchedules(int64_t now) { return m_schedules->SelectUnusedSchedules(now); }

bool CStorageDB::CheckFile(std::vector<CMediaItem>& items, int& missing) { return m_media->CheckFile(items, missing); }
bool CStorageDB::SaveFile(const std::string& fileName, const std::string& hash, const std::string& title,
                          int32_t duration, const std::string& key) {
    return m_media->SaveFile(fileName, hash, title, duration, key);
}
bool CStorageDB::SavePlaylist(CScheduleBlock* block, bool complete, int64_t saveTime) {
    return m_media->SavePlaylist(block, complete, saveTime);
}
bool CStorageDB::LoadPlaylist(CScheduleBlock* block, bool* downloaded) {
    return m_media->LoadPlaylist(block, downloaded);
}
bool CStorageDB::SelectUnusedPlaylists(int64_t now) { return m_media->SelectUnusedPlaylists(now); }
bool CStorageDB::SelectUnusedMedia(std::vector<std::string>& list) { return m_media->SelectUnusedMedia(list); }
bool CStorageDB::SelectFile2Blocks(const std::string& fileName) { return m_media->SelectFile2Blocks(fileName); }
bool CStorageDB::DeleteMedia(const std::string& fileName) { return m_media->DeleteMedia(fileName); }
bool CStorageDB::SelectMedia(const std::string& fileName, CMediaItem& item) {
    return m_media->SelectMedia(fileName, item);
}
bool CStorageDB::SelectAllMedia(std::vector<std::string>& list) { return m_media->SelectAllMedia(list); }

bool CStorageDB::InsertHistoryRecord(const HistoryRow& record) { return m_history->InsertHistoryRecord(record); }
bool CStorageDB::SelectHistoryRecords(std::vector<HistoryRow>& list, int64_t afterId) {
    return m_history->SelectHistoryRecords(list, afterId);
}
bool CStorageDB::UpdateHistorySent(int64_t id) { return m_history->UpdateHistorySent(id); }
bool CStorageDB::DeleteOldHistory(int64_t now) { return m_history->DeleteOldHistory(now); }
