#pragma once
// The block playback engine of one player instance: the blocks of the current day
// schedules in two queues ordered by start time (playlist blocks, file blocks), run
// on the instance's audio output at server time by the instance's playback step, which
// is armed for the nearest time DueIn names and woken by a decoder's news. A new or changed
// schedule is taken in without stopping what plays when it can. Also builds the text
// of the playlist view (recent and coming items, gaps, day separators).
// Service thread only.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "playback/PlaybackRecord.h"
#include "sync/IBlockQueue.h"

class CAudioOutput;
class CPlaybackTracker;
class CSchedule;
class CScheduleBlock;
class IPlaybackContext;

class CBlockEngine : public IBlockQueue {
public:
    static constexpr int64_t kCutShortMs = 6000;  // a replaced running block ends this much later
    static constexpr int64_t kGapMs = 5000;       // longer silences are shown as gaps
    static constexpr size_t kMaxUpcoming = 1000;

    // What one control client last saw of the view: the tracker's counters and the view
    // generation, each kept to its low kStampBits bits so that a stamp packs into 63 bits.
    static constexpr int kStampBits = 21;
    static constexpr uint32_t kStampMask = (1u << kStampBits) - 1;
    struct ViewStamp {
        bool valid = false;
        uint32_t started = 0;
        uint32_t finished = 0;
        uint32_t generation = 0;
    };

    // The output and the tracker may be null (nothing is played, no records are shown).
    CBlockEngine(IPlaybackContext* context, CAudioOutput* output, CPlaybackTracker* tracker);
    ~CBlockEngine() override;
    CBlockEngine(const CBlockEngine&) = delete;
    CBlockEngine& operator=(const CBlockEngine&) = delete;

    void SetOutput(CAudioOutput* output) { m_output = output; }
    // Called whenever the queues take new blocks (a day handed over, a playlist reloaded): the
    // owner runs the engine again, as its next work may now be due sooner.
    void SetQueueChangedHandler(std::function<void()> handler) { m_queueChanged = std::move(handler); }

    // Keeps the block while it is queued, also past the schedule it came from (a running
    // block plays on when its schedule is replaced); `now` is server ms.
    bool Enqueue(std::shared_ptr<CScheduleBlock> block, int64_t now);
    // Takes in a newly loaded day schedule, replacing the queued blocks of the same id.
    void Reschedule(CSchedule* schedule) override;
    void Reschedule(CSchedule* schedule, int64_t now);
    // Queued playlist blocks of the same playlist take its new items.
    void ReloadPlaylist(CScheduleBlock* block) override;
    // Runs the fronts of both queues at server time now (ms).
    bool Tick();
    bool Tick(int64_t now);
    // Milliseconds from server time `now` until Tick has work to do, -1 when nothing is timed
    // (a decoder's news wakes the owner then).
    int64_t DueIn(int64_t now);

    std::string GetCurrentBlockId() override;
    bool IsPlaying() const;
    void Clear() override;
    void ClearUpcomingLists() override;

    const std::deque<std::shared_ptr<CScheduleBlock>>& GetPlaylistQueue() const { return m_playlistQueue; }
    const std::deque<std::shared_ptr<CScheduleBlock>>& GetFileQueue() const { return m_fileQueue; }

    // Appends the entries of the playlist view. With a stamp: when nothing changed since
    // the stamp was taken, nothing is written and false is returned (the stamp is renewed
    // otherwise).
    bool BuildPlaylist(std::string& out, ViewStamp* stamp = nullptr);
    // The same for a control session whose position packs its stamp (0 and -1, a fresh or
    // refreshed session: none); the position moves to the new stamp.
    bool BuildPlaylist(std::string& out, int64_t& position);

private:
    struct Upcoming {
        int64_t stamp = -1;
        std::string hash;
        size_t itemCount = 0;
        std::vector<PlaybackRecord> list;
        bool cut = false;  // more items follow than the list holds
    };
    // One entry of the view before it is written.
    struct Entry {
        const PlaybackRecord* record;
        int64_t blockEnd;  // 0 = none known
        int64_t dayBase;   // ms; -1 = none known
    };
    class ViewWriter;

    using BlockQueue = std::deque<std::shared_ptr<CScheduleBlock>>;

    bool EnqueueInto(BlockQueue& queue, std::shared_ptr<CScheduleBlock> block, int64_t now);
    void RemoveBlock(BlockQueue& queue, size_t index);
    // The block's coming items; *rebuilt tells whether the list had to be made again.
    const std::vector<PlaybackRecord>& BuildUpcoming(CScheduleBlock* block, int64_t now, bool* rebuilt);

    IPlaybackContext* m_context;
    CAudioOutput* m_output;
    CPlaybackTracker* m_tracker;
    BlockQueue m_playlistQueue;
    BlockQueue m_fileQueue;
    std::map<const CScheduleBlock*, Upcoming> m_upcoming;
    // Moves on whenever the queues or a coming-items list change, so that every client's
    // stamp, not only that of the client whose request rebuilt the list, sees the change.
    uint32_t m_viewGeneration = 0;
    std::function<void()> m_queueChanged;
};
