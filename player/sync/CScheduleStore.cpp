/*
 * Passes the synchroniser's storage and download calls on. Queries go to the context's storage
 * database and return false when there is none. Download control goes to the schedule or block
 * itself, whose pointer must not be null.
 */
#include "sync/CScheduleStore.h"

#include "content/CPlaylistDownload.h"
#include "content/CSchedule.h"
#include "content/CScheduleBlock.h"
#include "content/CStorageDB.h"
#include "content/IDownloadContext.h"
#include "time/Clock.h"

// False covers both a missing database and a failed query, so callers cannot tell them apart.
bool CScheduleStore::ListSchedules(IScheduleResources* owner, int64_t afterSec,
                                   std::vector<std::shared_ptr<CSchedule>>& out) {
    CStorageDB* storage = m_context->GetStorage();
    return storage && storage->SchedulesList(owner, out, afterSec);
}

bool CScheduleStore::LoadScheduleBlocks(CSchedule* schedule) {
    CStorageDB* storage = m_context->GetStorage();
    return storage && storage->LoadScheduleBlocks(schedule);
}

bool CScheduleStore::SelectScheduleInfo(IScheduleResources* owner, int64_t timeSec,
                                        std::shared_ptr<CSchedule>& holder) {
    CStorageDB* storage = m_context->GetStorage();
    return storage && storage->SelectScheduleInfo(owner, timeSec, holder);
}

// The schedule's download is stamped with the monotonic clock in ms.
bool CScheduleStore::DownloadSchedule(CSchedule* schedule) { return schedule->Download(MonotonicMs()); }

void CScheduleStore::CancelScheduleDownload(CSchedule* schedule) { schedule->CancelDownload(); }

bool CScheduleStore::IsScheduleDownloadWaiting(CSchedule* schedule) { return schedule->IsDownloadWaiting(); }

bool CScheduleStore::DownloadBlock(CScheduleBlock* block, bool force) {
    return block->StartPlaylistDownload(m_context, force);
}

// A block with no download object counts as not finished.
bool CScheduleStore::IsBlockDownloadFinished(CScheduleBlock* block) {
    CPlaylistDownload* download = block->GetPlaylistDownload();
    return download && download->IsFinished();
}

// Likewise, with no download object the block counts as not waiting.
bool CScheduleStore::IsBlockDownloadWaiting(CScheduleBlock* block) {
    CPlaylistDownload* download = block->GetPlaylistDownload();
    return download && download->IsWaiting();
}

// Once the download object is destroyed, both status queries answer false until DownloadBlock
// creates a new one.
void CScheduleStore::ResetBlockDownload(CScheduleBlock* block) {
    block->DestroyPlaylistDownload();
    // A playlist is fetched whole again; a file re-fetch keeps the item it is for.
    if (!block->IsFileBlock()) block->ClearItems();
}
