#include "playback/CPlaybackTracker.h"

#include <algorithm>
#include <ctime>

#include "content/IPlaybackContext.h"
#include "decode/CFileDecoder.h"
#include "http/CHttpSession.h"
#include "http/IAsyncRequest.h"
#include "http/UrlHelpers.h"
#include "log/ILogRecorder.h"
#include "time/Clock.h"
#include "util/StringUtils.h"

namespace {
// Type names of the playlist log, six characters each.
const char* LogTypeName(int32_t type) {
    switch (type) {
        case ITEM_JINGLE:
            return "jingle";
        case ITEM_AD:
            return "  ad  ";
        default:
            return "music ";
    }
}

std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

CPlaybackTracker::CPlaybackTracker(IPlaybackContext* context) : m_context(context) {
    // Playlist log lines carry their own time stamp: the item's start.
    m_logger.SetFormat("");
    m_logger.SetLevel("info");
}

CPlaybackTracker::~CPlaybackTracker() {
    Clear();
    CancelUpload();
    if (m_sink) m_logger.RemoveRecorder(m_sink);
}

CLogger* CPlaybackTracker::HostLogger() const { return m_context ? m_context->GetLogger() : nullptr; }

void CPlaybackTracker::SetPlaylistLog(ILogRecorder* sink) {
    if (m_sink) m_logger.RemoveRecorder(m_sink);
    m_sink = sink;
    if (m_sink) m_logger.AddRecorder(m_sink);
}

std::string CPlaybackTracker::EscapeForLog(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

size_t CPlaybackTracker::OnItemStarted(const CMediaItem& item, const std::shared_ptr<CFileDecoder>& decoder,
                                       int64_t localStart, int64_t serverStart, uint32_t blockSequenceId) {
    auto* record = new PlaybackRecord(item, blockSequenceId, m_context ? m_context->GetTimeZoneOffset() : 0);
    record->tracked = true;
    if (decoder) {
        record->startPosition = static_cast<int32_t>(decoder->GetStartOffsetMs());
        record->decoder = decoder;
    }
    record->localStart = localStart;
    record->serverStart = serverStart;
    // Ids run 1, 2, ...; 0 marks upcoming entries and never names a record.
    const int64_t previous = m_nextId++;
    if (previous == -1 || previous == -2) m_nextId = 1;
    record->id = m_nextId;
    m_records.push_back(record);
    // An item queued behind another starts when the mixer reaches it, which a jingle that
    // pauses the background can delay by its whole length: its line waits for that moment.
    if (!decoder) LogStart(*record);

    while (m_records.size() > kMaxRecords) {
        PlaybackRecord* oldest = m_records[0];
        PlaybackRecord* next = m_records[1];
        if (oldest->item.type == ITEM_BKG && next->item.type != ITEM_BKG && next->serverStart < oldest->EndSecond()) {
            // The background was only paused under these jingles: it goes on after them, so
            // it moves behind them instead of leaving the list.
            size_t last = 1;
            int64_t runDuration = next->item.duration;
            while (last + 1 < m_records.size() && m_records[last + 1]->blockSequenceId == next->blockSequenceId) {
                ++last;
                runDuration += m_records[last]->item.duration;
            }
            const int64_t runEnd = m_records[last]->EndSecond();
            m_records.erase(m_records.begin());
            m_records.insert(m_records.begin() + static_cast<long>(last), oldest);
            oldest->ShiftStart(runEnd);
            oldest->startPosition -= static_cast<int32_t>(runDuration);
            DropRecord(0);
        } else {
            DropRecord(0);
        }
    }
    return m_records.size();
}

void CPlaybackTracker::LogStart(PlaybackRecord& record) {
    if (record.logged) return;
    record.logged = true;
    char stamp[32] = "";
    struct tm local;
    if (LocalTimeOfUnix(record.serverStart, local)) strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S ", &local);
    m_logger.Log(LL_INFO) << stamp << LogTypeName(record.item.type) << " " << EscapeForLog(record.item.title);
}

void CPlaybackTracker::DropRecord(size_t index) {
    PlaybackRecord* record = m_records[index];
    if (record->historyPending)
        if (CLogger* log = HostLogger())
            log->Log(LL_ERROR) << "History of " << record->item.fileName << " at " << record->serverStart
                               << " lost: it could not be stored";
    record->ReleaseDecoder();
    delete record;
    m_records.erase(m_records.begin() + static_cast<long>(index));
}

void CPlaybackTracker::Clear() {
    while (!m_records.empty()) DropRecord(m_records.size() - 1);
}

void CPlaybackTracker::CancelUpload() {
    if (m_request) {
        m_request->Cancel();
        m_request->Release();
        m_request = nullptr;
    }
    m_queue.clear();
}

JSONValue CPlaybackTracker::GetPlaybackInfo() const {
    JSONValue list = MakeJSONArray();
    // Only what sounds now: started and not finished. A monitor marks the playing row from
    // this list and reads only its first few elements, so a finished record named here would
    // stay marked as current, and after a few items the playing one would fall out of what
    // it reads. A record that never sounded (a block replaced, a file that failed to open)
    // was never heard.
    std::vector<const PlaybackRecord*> playing;
    bool timedPlaying = false;
    for (const PlaybackRecord* r : m_records) {
        if (!r->playing) continue;
        playing.push_back(r);
        if (r->item.type != ITEM_BKG) timedPlaying = true;
    }
    // While a jingle or an advertisement sounds, the background under it is paused.
    for (const PlaybackRecord* r : playing) {
        if (timedPlaying && r->item.type == ITEM_BKG) continue;
        JSONValue full = r->ToJson();
        JSONValue item = MakeJSONObject();
        for (const auto& member : full.GetObject())
            if (member.first != "st" && member.first != "sst" && member.first != "O")
                item[member.first] = member.second;
        list.GetArray().PushBack(item);
    }
    return list;
}

void CPlaybackTracker::StoreHistory(PlaybackRecord& record, int64_t now) {
    // Kept on the record until it is stored: a full disk must not lose the play. While
    // stores fail it waits for their retry instead of asking a failing disk at every step.
    record.historyPending = true;
    if (!m_storeRetry.IsFailing()) StorePending(now);
}

bool CPlaybackTracker::StorePending(int64_t now) {
    CStorageDB* storage = m_context ? m_context->GetStorage() : nullptr;
    for (PlaybackRecord* record : m_records) {
        if (!record->historyPending) continue;
        HistoryRow row;
        row.fileName = record->item.fileName;
        row.title = record->item.title;
        row.type = record->item.type;
        row.duration = record->item.duration;
        row.campaign = record->item.campaign;
        row.timestamp = record->serverStart;
        if (!storage || !storage->InsertHistoryRecord(row)) {
            WriteFailed(m_storeRetry, now, "Can't store history of " + record->item.fileName + ", history pending");
            return false;
        }
        record->historyPending = false;
    }
    WriteWorks(m_storeRetry, "History is stored again");
    return true;
}

bool CPlaybackTracker::MarkAccepted(int64_t now) {
    CStorageDB* storage = m_context ? m_context->GetStorage() : nullptr;
    for (auto it = m_accepted.begin(); it != m_accepted.end();) {
        if (!storage || !storage->UpdateHistorySent(*it)) {
            WriteFailed(m_markRetry, now, "Can't mark history row " + std::to_string(*it) + " as sent");
            return false;
        }
        it = m_accepted.erase(it);
    }
    WriteWorks(m_markRetry, "History rows are marked as sent again");
    return true;
}

void CPlaybackTracker::WriteFailed(WriteRetry& retry, int64_t now, const std::string& what) {
    ++retry.failedTries;
    if (!retry.IsFailing()) {
        if (CLogger* log = HostLogger())
            log->Log(LL_ERROR) << what << "; tried again in " << kWriteRetryFirstMs / 1000
                               << " s, then less and less often";
        retry.delay = kWriteRetryFirstMs;
    } else {
        retry.delay = std::min(retry.delay * 2, kWriteRetryMaxMs);
    }
    retry.at = now + retry.delay;
    m_writeDue.ArmIn(WriteRetryDueIn(now));
}

void CPlaybackTracker::WriteWorks(WriteRetry& retry, const char* what) {
    if (retry.IsFailing()) {
        if (CLogger* log = HostLogger())
            log->Log(LL_INFO) << what << ", after " << retry.failedTries << " failed tries";
        retry = WriteRetry();
    }
    if (!IsWriteFailing()) m_retryNow = false;
}

int64_t CPlaybackTracker::WriteRetryDueIn(int64_t now) const {
    int64_t due = -1;
    for (const WriteRetry* retry : {&m_storeRetry, &m_markRetry}) {
        if (!retry->IsFailing()) continue;
        const int64_t in = m_retryNow ? 0 : std::max<int64_t>(retry->at - now, 0);
        if (due < 0 || in < due) due = in;
    }
    return due;
}

void CPlaybackTracker::RetryWrites(int64_t now) {
    const bool storeDue = m_storeRetry.IsDue(now, m_retryNow);
    const bool markDue = m_markRetry.IsDue(now, m_retryNow);
    m_retryNow = false;
    if (storeDue) StorePending(now);
    if (markDue) MarkAccepted(now);
}

void CPlaybackTracker::WriteStep() {
    const int64_t now = MonotonicMs();
    RetryWrites(now);
    m_writeDue.ArmIn(WriteRetryDueIn(now));
}

void CPlaybackTracker::OnStorageReplaced() {
    // Also when the write that met the damaged file is still under way: its failure then
    // asks for the next try at once.
    m_retryNow = true;
    if (IsWriteFailing()) m_writeDue.Wake();
}

void CPlaybackTracker::UpdateRecord(PlaybackRecord& record, int64_t now) {
    CFileDecoder* decoder = record.decoder.get();
    record.error = decoder->IsFailed();
    record.position = static_cast<int32_t>(decoder->GetPlayPositionMs());
    if (record.position != 0 && !record.playing && decoder->GetPlayStartTime() != 0) {
        record.localStart = decoder->GetPlayStartTime();
        record.serverStart = decoder->GetPlayStartServerTime();
        record.playing = true;
        ++m_startedCount;
        LogStart(record);
        StoreHistory(record, now);
    }
    if (decoder->IsFinished() || decoder->IsStopRequested()) {
        LogStart(record);  // it never sounded: logged at the time it was due
        record.playing = false;
        record.finished = true;
        ++m_finishedCount;
        // Read again: the last samples may have gone out since the position above.
        record.position = static_cast<int32_t>(decoder->GetPlayPositionMs());
        record.item.duration = record.position;
        record.ReleaseDecoder();
    }
}

int64_t CPlaybackTracker::DueIn(int64_t now) const {
    if (!m_queue.empty()) return m_request ? -1 : 0;
    return std::max<int64_t>(m_nextLoad + kLoadIntervalMs + 1 - now, 0);
}

void CPlaybackTracker::Tick(int64_t now) {
    UpdateRecords(now);
    RetryWrites(now);
    TickUpload(now);
}

void CPlaybackTracker::UpdateRecords(int64_t now) {
    for (PlaybackRecord* record : m_records)
        if (record->decoder) UpdateRecord(*record, now);
}

void CPlaybackTracker::Step() {
    const int64_t now = MonotonicMs();
    TickUpload(now);
    m_due.ArmIn(DueIn(now));
}

void CPlaybackTracker::OnReply(IAsyncRequest* request, void* userData) {
    auto* self = static_cast<CPlaybackTracker*>(userData);
    if (self->m_request == request) self->m_due.Wake();
}

void CPlaybackTracker::TickUpload(int64_t now) {
    if (!m_queue.empty()) {
        if (m_request)
            HandleReply(now);
        else
            Send(now);
    }
    if (m_queue.empty() && now - m_nextLoad > kLoadIntervalMs) LoadRows(now);
}

void CPlaybackTracker::HandleReply(int64_t now) {
    if (m_request->IsRunning()) return;
    if (m_request->HasError() || m_request->GetHttpCode() != 200) {
        if (CLogger* log = HostLogger()) log->Log(LL_ERROR) << "add_history: " << m_request->GetErrorText();
        // Tried again first, so that the server receives the plays in the order they happened.
        m_cursor = m_queue.front().id - 1;
        m_queue.clear();
        m_nextLoad = now + kFailureDelayMs;
    } else if (m_request->GetBody() == "OK") {
        // The server has it: it is never posted again, whether or not the mark is written now.
        m_accepted.insert(m_queue.front().id);
        if (!m_markRetry.IsFailing()) MarkAccepted(now);
        m_queue.clear();
    } else {
        if (CLogger* log = HostLogger())
            log->Log(LL_ERROR) << "Can't add playback to history, response: " << LogExcerpt(m_request->GetBody());
        m_queue.pop_front();
    }
    m_request->Release();
    m_request = nullptr;
}

void CPlaybackTracker::Send(int64_t /*now*/) {
    const HistoryRow& row = m_queue.front();
    m_cursor = row.id;
    CHttpSession* session = m_context ? m_context->GetSession() : nullptr;
    const std::string body = "filename=" + URLEncode(BaseName(row.fileName)) + "&title=" + URLEncode(row.title) +
                             "&time=" + std::to_string(row.timestamp) + "&duration=" + std::to_string(row.duration) +
                             "&type=" + URLEncode(CMediaItem::TypeName(row.type)) +
                             "&campaign=" + std::to_string(row.campaign);
    bool sent = false;
    if (session && session->CreateRequestRef(&m_request) && m_request->SetOutputString()) {
        m_request->SetUserCallback(&CPlaybackTracker::OnReply, this);
        // A server that never answers must not stop the upload for good.
        m_request->SetTimeout(kRequestTimeoutMs);
        sent = m_request->Post("add_history", &body);
    }
    if (!sent) {
        if (CLogger* log = HostLogger()) log->Log(LL_ERROR) << "Sending of add_history POST failed.";
        m_cursor = m_queue.front().id - 1;
        if (m_request) {
            m_request->Release();
            m_request = nullptr;
        }
        m_queue.clear();
    }
}

void CPlaybackTracker::LoadRows(int64_t now) {
    m_nextLoad = now;
    CStorageDB* storage = m_context ? m_context->GetStorage() : nullptr;
    if (!storage) return;
    bool wrapped = false;
    for (;;) {
        std::vector<HistoryRow> rows;
        if (!storage->SelectHistoryRecords(rows, m_cursor)) return;
        if (rows.empty()) {
            if (m_cursor == 0 || wrapped) return;
            m_cursor = 0;
            wrapped = true;
            continue;
        }
        // Rows the server accepted wait only for their mark: they are not posted again.
        for (const HistoryRow& row : rows)
            if (!m_accepted.count(row.id)) m_queue.push_back(row);
        if (!m_queue.empty()) return;
        m_cursor = rows.back().id;
    }
}
