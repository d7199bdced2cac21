#pragma once
// Follows what a player instance really plays: every item a block starts becomes a
// record in a list of the latest 100 and a line of the playlist log; once its sound
// really begins it also becomes a history row in storage.db, and a sender posts the
// unsent rows to the server ("add_history") one at a time. Service thread only.
#include <cstddef>
#include <cstdint>
#include <deque>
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

    explicit CPlaybackTracker(IPlaybackContext* context);
    ~CPlaybackTracker() override;
    CPlaybackTracker(const CPlaybackTracker&) = delete;
    CPlaybackTracker& operator=(const CPlaybackTracker&) = delete;

    // The playlist log file (null: none). The previous one is detached first.
    void SetPlaylistLog(ILogRecorder* sink);

    size_t OnItemStarted(const CMediaItem& item, const std::shared_ptr<CFileDecoder>& decoder, int64_t localStart,
                         int64_t serverStart, uint32_t blockSequenceId) override;

    // Refreshes the records, stores the history of items that began to sound and drives
    // the sender; `now` is monotonic ms.
    void Tick(int64_t now);
    // The records from their decoders, and the history of items that began to sound: run by
    // the instance's playback step, right after the blocks it follows.
    void UpdateRecords();
    // The sender alone: loads unsent rows every 10 s and posts them one at a time.
    void TickUpload(int64_t now);
    // Milliseconds from `now` until the sender has timed work, -1 while only a reply is awaited.
    int64_t DueIn(int64_t now) const;
    // From now on the sender runs from a timer of its own on `loop`, while uploading is on
    // (the instance turns it off while it may not ask the server).
    void AttachLoop(CEventLoop& loop) { m_due.Attach(loop); }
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
    void UpdateRecord(PlaybackRecord& record);
    void StoreHistory(PlaybackRecord& record);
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
};
