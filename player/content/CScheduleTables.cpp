/*
 * Saves day schedules with their blocks and file lists into the storage database, rebuilds them
 * from it, and deletes old ones. A save runs inside one transaction: the schedule row is written
 * first, then each block's file rows and block row, keyed by the schedule id, or by the id plus
 * the temporary suffix while the schedule is incomplete. A load comes in two steps: SchedulesList
 * or SelectScheduleInfo makes the schedule from its row, then LoadScheduleBlocks adds its blocks,
 * which need the day start that row supplies.
 */
#include "content/CScheduleTables.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "content/CMediaItem.h"
#include "content/CMediaTables.h"
#include "content/CSchedule.h"
#include "content/CScheduleBlock.h"
#include "content/CStorageConnection.h"
#include "content/CStorageDB.h"
#include "content/IScheduleResources.h"

namespace {
using DB = CStorageConnection;
}  // namespace

bool CScheduleTables::SaveScheduleSteps(CSchedule* schedule, const std::string& key, bool complete) {
    static const DB::EStatement kDeletes[] = {DB::ST_DELETE_SCHEDULE, DB::ST_DELETE_BLOCKS, DB::ST_DELETE_MEDIA2BLOCK};
    // Old rows under this key and under the temporary key are removed before anything is inserted,
    // so the block indices written below start from an empty table.
    if (!m_db.DeleteVersions(kDeletes, 3, key, schedule->GetId() + CStorageDB::kTmpSuffix, complete,
                             "Can't save schedule into DB: "))
        return false;
    if (!m_db.Insert("Can't save schedule into DB: ", DB::ST_INSERT_SCHEDULE, key, schedule->GetHash(),
                     schedule->GetDate(), schedule->VolumeToString(), complete ? 1 : 0, schedule->GetRandomString()))
        return false;

    const std::vector<std::shared_ptr<CScheduleBlock>>& blocks = schedule->GetBlocks();
    for (size_t i = 0; i < blocks.size(); ++i) {
        CScheduleBlock* block = blocks[i].get();
        const int blockIndex = static_cast<int>(i);
        // Only file blocks store their items here, one row per item with its position j, so the
        // order comes back on load; a playlist's content is stored by playlist.
        if (block->IsFileBlock()) {
            std::vector<CMediaItem>& items = block->Items();
            for (size_t j = 0; j < items.size(); ++j) {
                const CMediaItem& item = items[j];
                if (!m_db.InsertRow(DB::ST_INSERT_MEDIA2BLOCK, key, blockIndex, item.fileName, item.type, item.campaign,
                                    static_cast<int>(j), item.volume))
                    return false;
            }
        }
        // A file block has no playlist; its end is worked out from its items here.
        const std::optional<std::string> playlistId =
            block->IsFileBlock() ? std::nullopt : std::optional<std::string>(block->GetPlaylistId());
        // GetEndOffset fills in a file block's end on first use, e.g. start 60000 with items of
        // 20000 and 15000 ms is saved as 95000.
        const int code = m_db.Run(DB::ST_INSERT_BLOCK, key, blockIndex, playlistId, block->GetStartOffset(),
                                  block->GetEndOffset(), block->IsShuffled() ? 1 : 0);
        if (code != CSQLiteStatement::kDone) {
            // kNoStatement means the statement was never run, so there is no step error to report.
            if (code != DB::kNoStatement)
                m_db.Log(LL_ERROR) << "Can't save schedule block into DB, step result: " << int32_t(code) << " ("
                                   << m_db.StepError() << ")";
            return false;
        }
    }
    return true;
}

bool CScheduleTables::SaveSchedule(CSchedule* schedule, bool complete) {
    if (!schedule || !m_db.Reconnect()) return false;
    // A complete save overwrites the id's own rows; an incomplete one goes under the temporary
    // key, so the complete copy stays readable until the new one is finished.
    const std::string key = complete ? schedule->GetId() : schedule->GetId() + CStorageDB::kTmpSuffix;
    // Nothing of a failed save may become visible: the complete copy stays as it was.
    return m_db.InTransaction(
        "Can't begin transaction to save schedule into DB: ", "Can't end transaction to save schedule into DB: ", [&] {
            return SaveScheduleSteps(schedule, key, complete);
        });
}

bool CScheduleTables::LoadScheduleBlocks(CSchedule* schedule) {
    if (!schedule || !m_db.Reconnect()) return false;
    IScheduleResources* owner = schedule->GetOwner();
    IPlaybackContext* context = owner ? owner->GetPlaybackContext() : nullptr;
    const int64_t dayBase = schedule->GetDayStartMs();

    struct Row {
        int32_t index, start, stop, shuffle;
        std::optional<std::string> playlistId;  // none for a file block
    };
    // All block rows first: loading a block's items runs other statements.
    std::vector<Row> rows;
    // Block rows are read in full before any items are loaded, because the item queries run other
    // statements on the same connection.
    if (!m_db.Select(
            DB::ST_SELECT_BLOCKS,
            [&rows](const CSQLiteRow& result) {
                Row row;
                result.Read(row.index, row.playlistId, row.start, row.stop, row.shuffle);
                rows.push_back(std::move(row));
                return true;
            },
            schedule->GetId()))
        return false;

    for (const Row& row : rows) {
        auto block = row.playlistId ? std::make_shared<CScheduleBlock>(context, schedule, *row.playlistId)
                                    : std::make_shared<CScheduleBlock>(context, schedule);
        block->SetScheduleId(schedule->GetId());
        // A file block's end is saved as 0 here so it is recomputed from its items; a playlist
        // stop earlier than its start is raised to the start, giving an empty window.
        block->SetTimes(dayBase, row.start, block->IsFileBlock() ? 0 : std::max(row.stop, row.start));
        if (row.shuffle == 1) block->SetRandom(schedule->GetRandomString());
        bool ok = true;
        if (!block->IsFileBlock()) {
            bool downloaded = false;
            // The downloaded flag is not used here; only success matters.
            ok = m_media.LoadPlaylist(block.get(), &downloaded);
        } else {
            ok = m_db.Select(
                DB::ST_SELECT_MEDIA2BLOCK,
                [&block](const CSQLiteRow& result) {
                    CMediaItem item;
                    result.Read(item.fileName, item.hash, item.title, item.duration, item.type, item.campaign,
                                item.volume, item.key);
                    // Marks the item as read from storage.
                    item.stored = true;
                    block->AddItem(item);
                    return true;
                },
                schedule->GetId(), row.index);
        }
        // On failure the blocks added so far stay in the schedule.
        if (!ok) return false;
        schedule->AddBlock(std::move(block));
    }
    return true;
}

bool CScheduleTables::ReadScheduleRow(IScheduleResources* owner, const CSQLiteRow& row,
                                      std::shared_ptr<CSchedule>& holder) {
    // Columns are read by position: 0 id, 1 hash, 2 date, 3 volume text, 4 random text; a stored
    // schedule is always made complete.
    if (!CSchedule::Create(row.GetInt64(2), true, row.GetText(0), row.GetText(1), owner, holder)) return false;
    holder->VolumeFromString(row.GetText(3));
    holder->SetRandomString(row.GetText(4));
    return true;
}

bool CScheduleTables::SchedulesList(IScheduleResources* owner, std::vector<std::shared_ptr<CSchedule>>& list,
                                    int64_t after) {
    if (!m_db.Reconnect()) return false;
    bool created = true;
    const bool ok = m_db.Select(
        DB::ST_SCHEDULES_LIST,
        [&](const CSQLiteRow& row) {
            std::shared_ptr<CSchedule> schedule;
            // Returning false stops the walk at the first row that could not be made, and the
            // whole call then fails; with no rows at all it succeeds with an unchanged list.
            created = ReadScheduleRow(owner, row, schedule);
            if (created) list.push_back(std::move(schedule));
            return created;
        },
        after);
    return ok && created;
}

bool CScheduleTables::SelectScheduleInfo(IScheduleResources* owner, int64_t time, std::shared_ptr<CSchedule>& holder) {
    if (!m_db.Reconnect()) return false;
    bool found = false;
    const bool ok = m_db.Select(
        DB::ST_SELECT_SCHEDULE_INFO,
        [&](const CSQLiteRow& row) {
            found = ReadScheduleRow(owner, row, holder);
            // Returning false after the first row keeps only that one, so the order of rows in the
            // query decides which schedule is chosen.
            return false;
        },
        time, time - 86400);
    return ok && found;
}

bool CScheduleTables::SelectUnusedSchedules(int64_t now) {
    std::vector<std::string> ids;
    // No matching ids means nothing to delete, which counts as success.
    if (!m_db.SelectTexts(DB::ST_SELECT_UNUSED_SCHEDULES, ids, now - 172800, now - 259200)) return false;
    if (ids.empty()) return true;
    m_db.Log(LL_INFO) << "Delete unused schedules: " << DB::JoinQuoted(ids);
    // Rows are deleted in the reverse of the order in which they were saved, file rows first and
    // the schedule row last.
    static const DB::EStatement kDeletes[] = {DB::ST_DELETE_MEDIA2BLOCK, DB::ST_DELETE_BLOCKS, DB::ST_DELETE_SCHEDULE};
    return m_db.DeleteByIds(ids, kDeletes, 3, "Can't delete unused schedules: ");
}
