#pragma once
// Helpers for the storage and download tests: the sqlite3 command-line tool on a real
// storage.db, and schedules built the way the server describes them.
#include <memory>
#include <string>

#include "../common/FsTestUtil.h"
#include "content/CSchedule.h"
#include "content/CScheduleBlock.h"

namespace storagetest {

// Runs SQL through the sqlite3 tool on the file and returns what it printed (errors included).
inline std::string Sqlite(const std::string& db, const std::string& sql) {
    const std::string script = db + ".test.sql";
    testutil::WriteAll(script, sql);
    return testutil::Capture("sqlite3 '" + db + "' < '" + script + "' 2>&1");
}

// A schedule parsed from a "get_schedule" reply.
inline std::shared_ptr<CSchedule> ParsedSchedule(IScheduleResources* owner, const std::string& id,
                                                 const std::string& hash, const std::string& json) {
    std::shared_ptr<CSchedule> schedule;
    CSchedule::Create(0, false, id, hash, owner, schedule);
    if (!schedule->ParseJson(json)) return nullptr;
    return schedule;
}

}  // namespace storagetest
