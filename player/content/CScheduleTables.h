#pragma once
// The day schedules of storage.db with their blocks and the files of their file blocks
// (tables `schedules`, `blocks`, `media2block`). A schedule still downloading is stored
// under its id + "_tmp", so that a complete copy stays usable; the complete version
// replaces both in one transaction. Service thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CMediaTables;
class CSchedule;
class CSQLiteRow;
class CStorageConnection;
class IScheduleResources;

class CScheduleTables {
public:
    // Playlist blocks of loaded schedules take their items from `media`.
    CScheduleTables(CStorageConnection& db, CMediaTables& media) : m_db(db), m_media(media) {}

    bool SaveSchedule(CSchedule* schedule, bool complete);
    bool LoadScheduleBlocks(CSchedule* schedule);
    bool SchedulesList(IScheduleResources* owner, std::vector<std::shared_ptr<CSchedule>>& list, int64_t after);
    bool SelectScheduleInfo(IScheduleResources* owner, int64_t time, std::shared_ptr<CSchedule>& holder);
    bool SelectUnusedSchedules(int64_t now);

private:
    bool SaveScheduleSteps(CSchedule* schedule, const std::string& key, bool complete);
    bool ReadScheduleRow(IScheduleResources* owner, const CSQLiteRow& row, std::shared_ptr<CSchedule>& holder);

    CStorageConnection& m_db;
    CMediaTables& m_media;
};
