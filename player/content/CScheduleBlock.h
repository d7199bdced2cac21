#pragma once
// One block of a day schedule: a playlist block plays the media of one playlist
// as background music over a time window, cycling through its items (shuffled or
// in order); a file block plays a short list of single files (jingles,
// advertisements) once on the exclusive mixer channel, with the background faded
// out around it. The block decides tick by tick which item plays when.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "content/CMediaItem.h"

class CAudioOutput;
class CFileDecoder;
class CLogger;
class CSchedule;
class IPlaybackContext;
class IDownloadContext;
class CPlaylistDownload;
class JSONValue;

// Shared by its schedule, the block queue and the synchroniser's update queue: a block
// that plays while its schedule is replaced stays with the queue until it is done.
class CScheduleBlock {
public:
    // A file block.
    CScheduleBlock(IPlaybackContext* context, CSchedule* schedule);
    // A playlist block.
    CScheduleBlock(IPlaybackContext* context, CSchedule* schedule, const std::string& playlistId);
    ~CScheduleBlock();
    CScheduleBlock(const CScheduleBlock&) = delete;
    CScheduleBlock& operator=(const CScheduleBlock&) = delete;

    uint32_t GetSequenceId() const { return m_sequenceId; }
    bool IsFileBlock() const { return m_playlistId.empty(); }
    // The schedule that holds the block; null once that schedule has let it go.
    CSchedule* GetSchedule() const { return m_schedule; }
    void SetSchedule(CSchedule* schedule) { m_schedule = schedule; }
    const std::string& GetScheduleId() const { return m_scheduleId; }
    void SetScheduleId(const std::string& id) { m_scheduleId = id; }
    const std::string& GetPlaylistId() const { return m_playlistId; }
    const std::string& GetPlaylistHash() const { return m_playlistHash; }
    void SetPlaylistHash(const std::string& hash) { m_playlistHash = hash; }

    // dayBaseMs: start of the schedule's day; offsets in ms from it.
    void SetTimes(int64_t dayBaseMs, int32_t startOffset, int32_t endOffset);
    int64_t GetDayBase() const { return m_dayBase; }
    int32_t GetStartOffset() const { return m_startOffset; }
    // A file block's end is start + the sum of its item durations, worked out on
    // first use (while it is 0).
    int32_t GetEndOffset();
    int64_t GetStartTime() const { return m_dayBase + m_startOffset; }
    int64_t GetEndTime() { return m_dayBase + GetEndOffset(); }

    bool AddItemFromJson(const JSONValue& json);
    void AddItem(const CMediaItem& item);
    size_t GetItemCount() const { return m_items.size(); }
    std::vector<CMediaItem>& Items() { return m_items; }
    // Takes over another block's items when it is the same playlist with other content.
    void ReloadItems(const CScheduleBlock& other);
    // Drives the download of the block's content one step (the job is made on first use).
    bool StartPlaylistDownload(IDownloadContext* context, bool force);
    CPlaylistDownload* GetPlaylistDownload() const { return m_download.get(); }
    void DestroyPlaylistDownload();
    // The playlist's content is to be fetched again.
    void ClearItems();
    // Every item of that file goes (a file block's end is worked out again).
    void RemoveItemsNamed(const std::string& fileName);

    // Non-empty text turns shuffling on. The text is read as hexadecimal, two
    // digits per byte, high digit first; an odd last digit is a byte of its own.
    // A character that is not a hex digit counts as the low four bits of its
    // byte value ('z' = 0x7A counts as 0xA), so any text gives the same bytes on
    // every player.
    void SetRandom(const std::string& text);
    bool IsShuffled() const { return m_shuffle; }
    const std::vector<uint8_t>& GetRandomBytes() const { return m_random; }

    // The item played at a position of the endless (playlist) or single
    // (file block) sequence; null when there is none.
    const CMediaItem* GetItem(int32_t index);
    // The item due at time t (ms) and its scheduled start; moves the current index.
    const CMediaItem* FindItemAt(int64_t t, int64_t* itemStart);
    int32_t GetCurrentIndex() const { return m_index; }
    // Scheduled end of the current item (server ms; meaningful while started).
    int64_t GetItemEnd() const { return m_itemEnd; }
    // Server ms at which the current item starts (or started) to sound.
    int64_t GetItemStart() const { return m_itemStart; }

    // Runs the block at server time `now`; true when it is done and may leave its queue.
    bool Update(CAudioOutput* output, int64_t now);
    // Milliseconds from server time `now` until Update has work (0: now), -1 when only news
    // from the decoder can give it some (the decoder's news wakes the owner).
    int64_t DueIn(int64_t now);
    bool IsStarted() const { return m_started; }
    CFileDecoder* GetCurrentDecoder() const { return m_decoder.get(); }

    static constexpr int32_t kFindItemMaxSteps = 10000;
    static constexpr int32_t kPreRollMs = 4000;  // blocks are readied this early
    static constexpr int32_t kBackgroundFadeMs = 3000;
    static constexpr int32_t kRetryDelayMs = 2000;  // after an item that could not be played

private:
    void ExtendShuffle();
    void ShuffleRange(size_t base, size_t count);

    void Start(CAudioOutput* output, int64_t now);
    void Continue(CAudioOutput* output, int64_t now);
    void StartAfterFailure(CAudioOutput* output, int64_t now);
    void Finish(CAudioOutput* output);
    void FadeOutBackgroundBefore(CAudioOutput* output, int64_t now, int64_t delay);
    // `now` is the server time the block is updated at; startTime is when the item will sound.
    bool StartItem(CAudioOutput* output, const CMediaItem& item, int32_t offsetMs, int64_t now, int64_t startTime);
    void ItemFailed(const CMediaItem& item, int64_t now, int64_t retryAt);
    void ReportFailure(const CMediaItem& item, int64_t pauseMs);
    void ReleaseDecoder();
    void Reset();
    CLogger* Logger() const;
    int Channel() const { return IsFileBlock() ? 1 : 0; }

    uint32_t m_sequenceId;
    IPlaybackContext* m_context;
    CSchedule* m_schedule;  // not owned: the schedule owns its blocks
    std::string m_scheduleId;
    std::string m_playlistId;
    std::string m_playlistHash;
    int32_t m_startOffset = 0;
    int32_t m_endOffset = 0;
    int32_t m_index = -1;
    int64_t m_itemStart = 0;
    int64_t m_itemEnd = 0;
    bool m_shuffle = false;
    bool m_started = false;
    std::vector<CMediaItem> m_items;
    std::vector<uint32_t> m_order;  // shuffled sequence, as positions in m_items
    int64_t m_dayBase = 0;
    // Shared with the mixer's channel, the tracker's record and the video window.
    std::shared_ptr<CFileDecoder> m_decoder;
    std::vector<uint8_t> m_random;
    // After an item could not be played nothing new starts before this time
    // (server ms; 0 = no pause), so a missing file costs one attempt per pause.
    int64_t m_retryAt = 0;
    bool m_backgroundFaded = false;       // a file block has faded the background out
    std::set<std::string> m_reloadAsked;  // files already sent for reloading
    std::unique_ptr<CPlaylistDownload> m_download;
};
