#pragma once
// The schedule of one day for one player instance: its identity on the server,
// the day it covers, the random text that drives shuffling, its blocks and the
// background volume of each hour. Block queue and synchroniser ask it which
// block covers a time and what the background volume is.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "content/IScheduleResources.h"

class CScheduleBlock;
class CMediaItem;
class JSONValue;
class IAsyncRequest;

class CSchedule {
public:
    static constexpr uint8_t kVolumeUnset = 255;

    // Makes a schedule and stores it into `holder`, dropping what the holder held. The
    // synchroniser, its download job and the volume lookup may share one schedule.
    static bool Create(int64_t date, bool complete, const std::string& id, const std::string& hash,
                       IScheduleResources* owner, std::shared_ptr<CSchedule>& holder);
    ~CSchedule();
    CSchedule(const CSchedule&) = delete;
    CSchedule& operator=(const CSchedule&) = delete;

    const std::string& GetId() const { return m_id; }
    const std::string& GetHash() const { return m_hash; }
    void SetHash(const std::string& hash) { m_hash = hash; }
    int64_t GetDate() const { return m_date; }
    // Unix milliseconds of the day's start; a date so far off that it does not fit saturates
    // (parsing refuses such dates, but a stored row is read as it stands).
    int64_t GetDayStartMs() const;
    const std::string& GetRandomString() const { return m_random; }
    void SetRandomString(const std::string& random) { m_random = random; }
    IScheduleResources* GetOwner() const { return m_owner; }
    bool IsComplete() const { return m_complete; }
    void SetComplete(bool complete) { m_complete = complete; }
    bool AreBlocksLoaded() const { return m_blocksLoaded; }
    void SetBlocksLoaded(bool loaded) { m_blocksLoaded = loaded; }
    bool IsHandedOver() const { return m_handedOver; }
    void SetHandedOver(bool handedOver) { m_handedOver = handedOver; }
    bool IsDownloading() const { return m_downloading; }

    // One step of the download job: the schedule, then each block's content in turn.
    // False when the job failed and stopped (the caller retries later); true while it
    // runs or once it has completed.
    bool Download(int64_t now);
    void CancelDownload();
    // The download waits for a request's end, which the download context hears of; false when
    // its next step can be taken now.
    bool IsDownloadWaiting() const;

    // Fills date, random text, blocks and hourly volume from a "get_schedule"
    // reply. On failure logs an ERROR with the reply and keeps no blocks.
    bool ParseJson(const std::string& response);
    // Appends a block and makes this schedule its owner. The block queue may hold a block
    // longer than its schedule: the schedule's link in the block is cleared when it lets go.
    void AddBlock(std::shared_ptr<CScheduleBlock> block);
    void ClearBlocks();
    const std::vector<std::shared_ptr<CScheduleBlock>>& GetBlocks() const { return m_blocks; }

    // First playlist block whose window [start, stop) holds the time.
    CScheduleBlock* FindPlaylistBlock(int64_t timeMs) const;
    // Time taken by file blocks overlapping the window, each counted from
    // max(its start, window start) to its end.
    int64_t FileBlocksDuration(int64_t windowStartMs, int64_t windowEndMs);
    void UpdatePlaylistBlocks(const CScheduleBlock& block);
    void UpdateMediaInfo(const CMediaItem& item);

    void AddPlaylistRefs();
    void ReleasePlaylistRefs();

    std::string VolumeToString() const;
    void VolumeFromString(const std::string& text);
    uint8_t GetVolumeAt(int hour) const { return m_volume[hour]; }
    int GetHourlyVolume(int64_t timeMs) const;

    // "start_time"/"stop_time": a text "H:M[:S[:ms]]" or a number of ms since midnight.
    static int32_t ParseTimeValue(const JSONValue& value);

private:
    static void OnRequestEnded(IAsyncRequest* request, void* context);
    CSchedule(int64_t date, bool complete, const std::string& id, const std::string& hash, IScheduleResources* owner);
    bool Fail(const char* message, const std::string& response);
    CLogger* Logger() const;

    std::string m_id;
    std::string m_hash;
    std::string m_random;
    bool m_complete = false;
    bool m_blocksLoaded = false;
    bool m_handedOver = false;
    bool m_downloading = false;
    bool m_refsTaken = false;
    std::vector<std::shared_ptr<CScheduleBlock>> m_blocks;
    std::vector<PlaylistRef*> m_playlistRefs;
    int64_t m_date = 0;
    IScheduleResources* m_owner;
    // The download job (request and the block whose playlist is being fetched)
    // belongs here too; it drives storage and HTTP and is added with them.
    int32_t m_blockIndex = -1;
    IAsyncRequest* m_request = nullptr;  // the running "get_schedule"
    uint8_t m_volume[24];
};
