#pragma once
// What the schedule synchroniser needs from the instance's storage.db and from
// the download jobs that fill it: listing and loading stored schedules, one step
// of a schedule download, one step of a block's playlist or file download.
#include <cstdint>
#include <memory>
#include <vector>

class CSchedule;
class CScheduleBlock;
class IScheduleResources;

class IScheduleStore {
public:
    // Appends the complete schedules dated after `afterSec`, by date.
    virtual bool ListSchedules(IScheduleResources* owner, int64_t afterSec,
                               std::vector<std::shared_ptr<CSchedule>>& out) = 0;
    // Fills the schedule's blocks from storage; false on a database error.
    virtual bool LoadScheduleBlocks(CSchedule* schedule) = 0;
    // The complete schedule whose day holds `timeSec` (without blocks) into the holder;
    // false when there is none.
    virtual bool SelectScheduleInfo(IScheduleResources* owner, int64_t timeSec, std::shared_ptr<CSchedule>& holder) = 0;

    // One step of downloading a schedule and its playlists: true while it progresses
    // or once it is complete, false when it failed (the job is then idle again).
    virtual bool DownloadSchedule(CSchedule* schedule) = 0;
    virtual void CancelScheduleDownload(CSchedule* schedule) = 0;
    // The download waits for a request's end (which is reported); false: its next step can be
    // taken now.
    virtual bool IsScheduleDownloadWaiting(CSchedule* /*schedule*/) { return false; }

    // One step of a standalone block's download (playlist re-fetch, or file re-fetch
    // when `force`): true while it progresses or when finished, false on failure.
    virtual bool DownloadBlock(CScheduleBlock* block, bool force) = 0;
    virtual bool IsBlockDownloadFinished(CScheduleBlock* block) = 0;
    virtual bool IsBlockDownloadWaiting(CScheduleBlock* /*block*/) { return false; }
    // Destroys the block's download and resets the block, so that it starts over.
    virtual void ResetBlockDownload(CScheduleBlock* block) = 0;

protected:
    virtual ~IScheduleStore() = default;
};
