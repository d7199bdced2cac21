#pragma once
// Keeps one player instance in step with the content server: corrects the clock
// ("gettime", through CServerTimeCheck), asks which day schedules and playlists changed
// ("check_schedule", "check_playlist"), downloads new or changed schedules one at a time, applies
// re-fetched playlists and files to every schedule that uses them, and hands each
// schedule to the block queue one minute before its day begins.
//
// Once attached to the instance's loop it steps itself: at the time its next work is due (a
// check, a retry, a hand-over), and at once when one of its requests ends or a download has
// another step to take. Service thread only.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "content/IFileReloader.h"
#include "content/IScheduleResources.h"
#include "sync/CScheduleStore.h"
#include "sync/CServerTimeCheck.h"
#include "time/CDueTimer.h"

class CEventLoop;
class CSchedule;
class CScheduleBlock;
class CMediaItem;
class IAsyncRequest;
class IPlaybackContext;
class IBlockQueue;
class IScheduleStore;
class IScheduleSyncContext;

class CScheduleSync : public IScheduleResources, public IFileReloader {
public:
    static constexpr int64_t kRequestTimeoutMs = 120000;
    static constexpr int64_t kStartTimeTimeoutMs = CServerTimeCheck::kStartTimeoutMs;
    static constexpr int64_t kTimeIntervalMs = CServerTimeCheck::kIntervalMs;
    static constexpr int64_t kTimeRetryIntervalMs = CServerTimeCheck::kRetryIntervalMs;
    static constexpr int64_t kCheckIntervalMs = 120000;
    static constexpr int64_t kRetryDelayMs = 20000;  // after a failed download
    static constexpr size_t kMaxSchedules = 100;
    static constexpr int64_t kDayMs = 86400000;
    static constexpr int64_t kQuarterHourMs = 900000;
    static constexpr int64_t kHandOverLeadMs = 60000;  // handed over before the day, dropped after it

    // Blocks are made with `playback`; schedules, playlists and files are fetched and stored
    // with `downloads`.
    CScheduleSync(IScheduleSyncContext* instance, IPlaybackContext* playback, IDownloadContext* downloads);
    ~CScheduleSync() override;
    CScheduleSync(const CScheduleSync&) = delete;
    CScheduleSync& operator=(const CScheduleSync&) = delete;

    // Storage and downloads go through the instance's storage.db unless another store is
    // given (null: nothing is downloaded or loaded). Without a block queue nothing is handed over.
    void SetStore(IScheduleStore* store) { m_store = store; }

    // Keeps the block queue and asks the server's time from its next step on. The stored days
    // are listed once that reply (or its failure) is in, so that "now" is the server's; the
    // checks, downloads and hand-overs wait for the listing.
    void Start(IBlockQueue* blockQueue);
    // The stored days are listed (the background volume is known).
    bool IsStarted() const { return m_blockQueue != nullptr && !m_time.IsStartPending(); }
    void Stop();
    // From now on it steps itself on `loop` (the loop its session's requests run on); detached,
    // it steps only when Tick is called (tests that move time by hand).
    void AttachLoop(CEventLoop& loop);
    void DetachLoop() { m_due.Detach(); }
    // Something it waits for happened (a download's request ended, the login is in): it takes
    // its next step at once.
    void Wake();
    // One step at `now` (monotonic ms): the time request, the checks, the downloads, the
    // update queue and the hand-overs.
    void Tick(int64_t now);
    // Milliseconds from `now` until Tick has work: the time request, the checks, a download
    // to pick or to take its next step, retries after failures, hand-overs and drops of days.
    // -1 when nothing is timed (requests under way report their ends themselves).
    int64_t DueIn(int64_t now);
    void RequestTimeNow();
    // The system clock was set: the time is asked for at once, and what is due by the wall
    // clock (hand-overs, drops of days) is timed again.
    void OnSystemClockChanged();
    int GetBackgroundVolume(int64_t timeMs);
    int64_t GetFinishTimestamp() const;
    // Queues a fetch of one stored file again (it failed to play) and takes it up at once.
    void ReloadFile(const CMediaItem& item) override;
    // storage.db was found damaged and replaced by an empty one: every stored day is fetched
    // again (what plays now goes on until its new copy takes over), and downloads under way
    // start over. Safe to call from within a step: the work is done at the next one.
    void OnStorageReplaced();
    // Whether the playlist registry still has this hash for the playlist (true when the
    // playlist is not registered at all).
    bool IsPlaylistHashCurrent(const std::string& playlistId, const std::string& hash);
    void ListPlaylists(std::string& ids, std::string& hashes) const;

    // IScheduleResources
    CLogger* GetLogger() override;
    IPlaybackContext* GetPlaybackContext() override { return m_playbackContext; }
    PlaylistRegistry& GetPlaylistRegistry() override { return m_registry; }
    IDownloadContext* GetDownloadContext() override { return m_downloads; }

    // Inspection (state pushes, tests).
    const std::vector<std::shared_ptr<CSchedule>>& GetSchedules() const { return m_schedules; }
    CSchedule* GetCurrentDownload() const { return m_download.get(); }
    size_t GetUpdateQueueSize() const { return m_updates.size(); }
    bool IsTimeChangeFlagSet() const { return m_time.IsTimeChangeFlagSet(); }
    // A "gettime" or check request is still under way.
    bool HasRunningRequest() const;

    // The handlers of the server's replies, as the requests' completions call them: a reply
    // that is not what is expected is logged and changes nothing.
    void HandleTimeReply(int64_t roundTrip, const std::string& text) { m_time.HandleReply(roundTrip, text); }
    // A check_schedule (`schedules`) or check_playlist reply.
    void HandleCheckReply(bool schedules, const std::string& text);

private:
    void ListStoredSchedules();
    void ScheduleCheckStep(int64_t now);
    void PlaylistCheckStep(int64_t now);
    // Parses a check reply into id/hash pairs; false when it is wrong or not "OK".
    bool ParseCheckReply(const char* name, const std::string& text,
                         std::vector<std::pair<std::string, std::string>>& pairs);
    // Takes a finished check request's reply; false when there is no request, true while one runs.
    bool FinishCheck(IAsyncRequest** holder, const char* name, int64_t now, int64_t* last);
    void ApplyScheduleCheck(const std::vector<std::pair<std::string, std::string>>& pairs);
    void ApplyPlaylistCheck(const std::vector<std::pair<std::string, std::string>>& pairs);
    bool SendCheck(IAsyncRequest** holder, const char* endpoint, const std::string& ids, const std::string& hashes);
    void DownloadStep(int64_t now);
    // A listed schedule is new, incomplete or changed, and not waiting out a failure.
    bool HasScheduleToDownload(int64_t now) const;
    void ReleaseDownload();
    void ApplyDownloadedSchedule(const std::shared_ptr<CSchedule>& schedule, int64_t now);
    void InsertByDate(const std::shared_ptr<CSchedule>& schedule);
    // Whether the complete schedule at this position (by date) may be handed over.
    static bool IsWithinCap(size_t completeIndex);
    void UpdateQueueStep(int64_t now);
    void ApplyUpdateBlock(CScheduleBlock* block);
    void ActivationStep(int64_t serverNow, int64_t now);
    // Loads stored blocks unless loaded; on failure clears them and has the day fetched again.
    bool EnsureBlocksLoaded(CSchedule* schedule, int64_t now);
    // A listed day is to be downloaded as a new copy: the server changed it, or storage lost it.
    bool WantsNewCopy(const std::string& id) const { return m_updatePending.count(id) || m_refetch.count(id); }
    void FetchStoredDaysAgain();
    void HandOver(CSchedule* schedule);
    void ClearUpdateQueue();
    void ClearSchedules();
    static void ReleaseRequest(IAsyncRequest** holder);
    // The loop's step: Tick, then the timer armed for the next one.
    void Step();
    static void OnCheckEnded(IAsyncRequest* request, void* userData);
    // Steps that found work to do at once, in a row; a machine that keeps saying so without
    // ever waiting is slowed down rather than left to spin.
    static constexpr int kMaxStepsInARow = 10000;
    int m_stepsInARow = 0;
    CDueTimer m_due{[this] { Step(); }};

    IScheduleSyncContext* m_instance;
    // The "gettime" job; the stored days are listed once its start's answer is in.
    CServerTimeCheck m_time;
    IBlockQueue* m_blockQueue = nullptr;
    IPlaybackContext* m_playbackContext;
    IDownloadContext* m_downloads;
    CScheduleStore m_storage{m_downloads};
    IScheduleStore* m_store = &m_storage;
    PlaylistRegistry m_registry;
    std::vector<std::shared_ptr<CSchedule>> m_schedules;  // complete ones by date
    std::deque<std::shared_ptr<CScheduleBlock>> m_updates;
    // The listed schedule being downloaded, or the new copy of a listed one that changed.
    std::shared_ptr<CSchedule> m_download;
    std::shared_ptr<CSchedule> m_volumeSchedule;
    // A lookup that found no stored day for the volume stays valid, until the stored days change,
    // for times up to the next quarter hour: days start on quarter hours in every time zone.
    int64_t m_volumeMissFrom = -1;
    int64_t m_volumeMissUntil = -1;
    int64_t m_lastScheduleCheck = 0;
    int64_t m_lastPlaylistCheck = 0;
    // Monotonic ms of the last failure, per schedule id and per queued block, so that one
    // that keeps failing waits its turn while the others go on.
    std::map<std::string, int64_t> m_scheduleFailures;
    std::map<const CScheduleBlock*, int64_t> m_updateFailures;
    std::set<std::string> m_updatePending;  // ids of complete listed schedules whose hash changed
    // Ids of complete listed days that storage no longer holds or cannot read: fetched again,
    // and not read from storage until then.
    std::set<std::string> m_refetch;
    // Ids whose last load of stored blocks failed: one that fails again after its new fetch
    // waits before the next one, as a failed download does.
    std::set<std::string> m_loadFailed;
    bool m_storageReplaced = false;
    IAsyncRequest* m_scheduleCheck = nullptr;
    IAsyncRequest* m_playlistCheck = nullptr;
};
