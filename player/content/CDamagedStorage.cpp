#include "content/CDamagedStorage.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

#include "db/CSQLiteDB.h"
#include "db/CSQLiteStatement.h"
#include "time/Clock.h"

namespace {

const char* const kSelectUnsent =
    "SELECT `id`, `file_name`, `title`, `type`, `duration`, `campaign`, `timestamp` FROM `history` WHERE `sent` = 0 "
    "AND `id` > ?1 ORDER BY `id`;";
// Touches only the page that holds the row after ?1 (a seek by rowid).
const char* const kSelectNextId = "SELECT `id` FROM `history` WHERE `id` > ?1 ORDER BY `id` LIMIT 1;";

bool ReadOneValue(CSQLiteDB& db, const char* sql, int64_t& value) {
    std::unique_ptr<CSQLiteStatement> statement;
    if (!db.Prepare(sql, statement) || statement->Step() != CSQLiteStatement::kRow) return false;
    value = statement->Row().GetInt64(0);
    return true;
}

// Whether the row after `id` can be read, or there is none.
bool CanReadAfter(CSQLiteStatement& next, int64_t id) {
    next.Bind(id);
    const int code = next.Step();
    next.ResetAndClear();
    return code == CSQLiteStatement::kRow || code == CSQLiteStatement::kDone;
}

// Reading the rows after `failedAfter` fails: a page that cannot be read holds the next ones.
// Finds the first id after which reading works again (the last one on that page), false when
// there is none. Rows are found by rowid, so a start past the damaged page never touches it:
// starts further and further on find one that works, and halving the gap finds where the
// damaged page ends.
bool FindReadableStart(CSQLiteStatement& next, int64_t failedAfter, int64_t lastId, int64_t& start) {
    int64_t failing = failedAfter;
    int64_t working = 0;
    bool found = false;
    for (int shift = 0; shift < 63 && !found; ++shift) {
        const int64_t step = int64_t(1) << shift;
        if (step > std::numeric_limits<int64_t>::max() - failedAfter) return false;
        const int64_t probe = failedAfter + step;
        if (lastId > 0 && probe >= lastId) return false;  // no row was ever numbered beyond
        if (CanReadAfter(next, probe)) {
            working = probe;
            found = true;
        } else {
            failing = probe;
        }
    }
    if (!found) return false;
    while (working - failing > 1) {
        const int64_t middle = failing + (working - failing) / 2;
        if (CanReadAfter(next, middle))
            working = middle;
        else
            failing = middle;
    }
    start = working;
    return true;
}

}  // namespace

bool CDamagedStorage::SetAside(const std::string& path, std::string& aside, std::string& error) {
    namespace fs = std::filesystem;
    char stamp[32] = "undated";
    struct tm local {};
    if (GetLocalTimeNow(local)) strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
    const fs::path original(path);
    const std::string stem = original.stem().string();
    const std::string extension = original.extension().string();
    for (int n = 1; n < 100; ++n) {
        const std::string name =
            stem + ".damaged-" + stamp + (n > 1 ? "-" + std::to_string(n) : std::string()) + extension;
        const std::string candidate = (original.parent_path() / name).string();
        std::error_code ec;
        if (fs::exists(candidate, ec) || fs::exists(candidate + "-journal", ec)) continue;
        fs::rename(original, candidate, ec);
        if (ec) {
            error = ec.message();
            return false;
        }
        aside = candidate;
        // The journal of a write that was cut off belongs to that file: opened again, SQLite
        // rolls it back there. Left here, it would meet the new file.
        const std::string journal = path + "-journal";
        if (fs::exists(journal, ec)) fs::rename(journal, candidate + "-journal", ec);
        return true;
    }
    error = "every dated name is taken";
    return false;
}

bool CDamagedStorage::ReadUnsentHistory(const std::string& path, std::vector<HistoryRow>& rows, int64_t& lastId) {
    lastId = 0;
    CSQLiteDB db;
    if (!db.Open(path, false)) return false;
    int64_t value = 0;
    if (ReadOneValue(db, "SELECT `seq` FROM `sqlite_sequence` WHERE `name` = 'history';", value)) lastId = value;
    if (ReadOneValue(db, "SELECT max(`id`) FROM `history`;", value) && value > lastId) lastId = value;
    std::unique_ptr<CSQLiteStatement> unsent, next;
    if (!db.Prepare(kSelectUnsent, unsent) || !db.Prepare(kSelectNextId, next)) return false;
    bool whole = true;
    int64_t after = 0;
    for (;;) {
        unsent->Bind(after);
        const int code = unsent->ForEachRow([&](const CSQLiteRow& result) {
            HistoryRow row;
            result.Read(row.id, row.fileName, row.title, row.type, row.duration, row.campaign, row.timestamp);
            after = row.id;
            rows.push_back(std::move(row));
            return true;
        });
        unsent->ResetAndClear();
        if (code == CSQLiteStatement::kDone) break;
        whole = false;
        if (!FindReadableStart(*next, after, lastId, after)) break;
    }
    return whole;
}
