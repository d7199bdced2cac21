#pragma once
// What the schedule synchroniser asks of the instance's block queue: take a day
// schedule shortly before its day begins (replacing the blocks of an older copy),
// give re-fetched playlists to queued blocks, and drop everything on stop.
#include <string>

class CSchedule;
class CScheduleBlock;

class IBlockQueue {
public:
    virtual void Reschedule(CSchedule* schedule) = 0;
    // Every queued playlist block with the block's playlist id takes its items.
    virtual void ReloadPlaylist(CScheduleBlock* block) = 0;
    // Schedule id of the block playing now ("" when none).
    virtual std::string GetCurrentBlockId() = 0;
    // The playlist view is rebuilt (the time-zone offset changed).
    virtual void ClearUpcomingLists() = 0;
    virtual void Clear() = 0;

protected:
    virtual ~IBlockQueue() = default;
};
