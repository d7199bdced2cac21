#pragma once
// Follows what a player instance really plays: every item a block starts becomes a
// record in a list of the latest 100 and a line of the playlist log; once its sound
// really begins it also becomes a history row in storage.db, and a sender posts the
// unsent rows to the server ("add_history") one at a time. Service thread only.
//
// A history write that fails (a play to store, a row the server accepted to mark as sent) is
// kept in memory and tried again from a timer of its own, after 5 s and then twice as long
// each time up to 5 min; the log hears of it when it begins to fail and when it works again.
// Stores and marks each keep their own wait: a mark that fails holds no play back. A row the
// server accepted is never posted again, whether or not its mark could be written.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "content/CStorageDB.h"
#include "content/IItemStartListener.h"
#include "log/CLogger.h"
#include "playback/PlaybackRecord.h"
#include "time/CDueTimer.h"

class CEventLoop;
class IAsyncRequest;
class IPlaybackContext;
class ILogRecorder;

class CPlaybackTracker : public IItemStartListener {
public:
    static constexpr size_t kMaxRecords = 100;
    static constexpr int64_t kLoadIntervalMs = 10000;
    static constexpr int64_t kFailureDelayMs = 50000;  // added to the interval: 60 s after a failure
    static constexpr int64_t kRequestTimeoutMs = 120000;
    static constexpr size_t kLoadRows = 10;
    static constexpr int64_t kWriteRetryFirstMs = 5000;
    static constexpr int64_t kWriteRetryMaxMs = 300000;

    explicit CPlaybackTracker(IPlaybackContext* context);
    ~CPlaybackTracker() override;
    CPlaybackTracker(const CPlaybackTracker&) = delete;
    CPlaybackTracker& operator=(const CPlaybackTracker&) = delete;

    // The playlist log file (null: none). The previous one is detached first.
    void SetPlaylistLog(ILogRecorder* sink);

    size_t OnItemStarted(const CMediaItem& item, const std::shared_ptr<CFileDecoder>& decoder, int64_t localStart,
                         int64_t serverStart, uint32_t blockSequenceId) override;

    // Refreshes the records, stores the history of items that began to sound, retries failed
    // writes when due and drives the sender; `now` is monotonic ms.
    void Tick(int64_t now);
    // The records from their decoders, and the history of items that began to sound: run by
    // the instance's playback step, right after the blocks it follows.
    void UpdateRecords(int64_t now);
    // Tries the history writes that failed once their retry is due.
    void RetryWrites(int64_t now);
    // Milliseconds from `now` until failed writes are tried again, -1 when none waits.
    int64_t WriteRetryDueIn(int64_t now) const;
    bool IsWriteFailing() const { return m_storeRetry.IsFailing() || m_markRetry.IsFailing(); }
    // Rows the server accepted whose mark as sent is still to be written.
    size_t GetUnmarkedCount() const { return m_accepted.size(); }
    // storage.db was replaced by a new file: what waits to be written is tried at once.
    void OnStorageReplaced();
    // The sender alone: loads unsent rows every 10 s and posts them one at a time.
    void TickUpload(int64_t now);
    // Milliseconds from `now` until the sender has timed work, -1 while only a reply is awaited.
    int64_t DueIn(int64_t now) const;
    // From now on the sender runs from a timer of its own on `loop`, while uploading is on
    // (the instance turns it off while it may not ask the server); failed writes are tried
    // again from another one, uploading or not.
    void AttachLoop(CEventLoop& loop) {
        m_due.Attach(loop);
        m_writeDue.Attach(loop);
    }
    void SetUploading(bool uploading) { m_due.Enable(uploading); }
    // Releases every record (pause, stop); a history row still waiting to be stored is
    // logged as lost.
    void Clear();
    // Drops the pending upload (pause, stop); the row stays unsent in storage.
    void CancelUpload();

    const std::deque<PlaybackRecord*>& GetRecords() const { return m_records; }
    uint32_t GetStartedCount() const { return m_startedCount; }
    uint32_t GetFinishedCount() const { return m_finishedCount; }
    // What the operator's playback information shows: the records that sound now, without
    // the background ones while a timed item sounds over them, and without their start times
    // and zone offset (the view's business, not the client's).
    JSONValue GetPlaybackInfo() const;

    // The title made safe for one log line: CR, LF and other control characters are escaped.
    static std::string EscapeForLog(const std::string& text);

private:
    // The wait of one kind of history write while it fails.
    struct WriteRetry {
        int64_t delay = 0;  // 0 while the writes work
        int64_t at = 0;     // monotonic ms of the next try
        uint32_t failedTries = 0;
        bool IsFailing() const { return delay > 0; }
        bool IsDue(int64_t now, bool retryNow) const { return IsFailing() && (retryNow || now >= at); }
    };

    void UpdateRecord(PlaybackRecord& record, int64_t now);
    void StoreHistory(PlaybackRecord& record, int64_t now);
    // Stores the plays that wait for it, in order; false at the first that fails.
    bool StorePending(int64_t now);
    // Marks the rows the server accepted as sent; false at the first that fails.
    bool MarkAccepted(int64_t now);
    void WriteFailed(WriteRetry& retry, int64_t now, const std::string& what);
    void WriteWorks(WriteRetry& retry, const char* what);
    void WriteStep();
    void DropRecord(size_t index);
    // Writes the record's line in the playlist log, once, at its server start.
    void LogStart(PlaybackRecord& record);
    void Send(int64_t now);
    void HandleReply(int64_t now);
    void LoadRows(int64_t now);
    CLogger* HostLogger() const;
    void Step();
    static void OnReply(IAsyncRequest* request, void* userData);

    IPlaybackContext* m_context;
    std::deque<PlaybackRecord*> m_records;
    std::deque<HistoryRow> m_queue;
    uint32_t m_startedCount = 0;
    uint32_t m_finishedCount = 0;
    int64_t m_nextLoad = INT64_MIN / 2;  // the first tick loads at once
    IAsyncRequest* m_request = nullptr;
    CLogger m_logger;  // the playlist log, without line prefix
    int64_t m_nextId = 0;
    ILogRecorder* m_sink = nullptr;
    // Rows load in id order after the last row tried, so rows the server keeps refusing
    // cannot hold back the others; the cursor wraps to the start when nothing follows.
    int64_t m_cursor = 0;
    CDueTimer m_due{[this] { Step(); }};
    // Ids of rows the server accepted that are not yet marked as sent in storage.
    std::set<int64_t> m_accepted;
    WriteRetry m_storeRetry, m_markRetry;
    // A new storage file asks for a try at once.
    bool m_retryNow = false;
    CDueTimer m_writeDue{[this] { WriteStep(); }};
};
