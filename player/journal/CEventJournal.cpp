/*
 * Keeps the newest kCapacity (100) records in a deque under one mutex and hands them out by
 * sequence id. Add stamps each record with the next id and the wall-clock seconds, trims the
 * oldest records, then calls the added handler outside the lock. GetNext finds a reader's last id
 * by linear search and returns the record after it. SkipToEnd and AppendTexts loop over GetNext,
 * so each step takes the lock again and may see records added in between.
 */
#include "journal/CEventJournal.h"

void CEventJournal::Add(const char* eventName, const std::string& detail) {
    JournalRecord rec;
    rec.time = static_cast<int64_t>(std::time(nullptr));
    // A null name becomes the empty string, so readers never get a null pointer.
    rec.eventName = eventName ? eventName : "";
    rec.detail = detail;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // 0 is never used as an id: it means "from the start" to readers.
        m_lastId = m_lastId == UINT32_MAX ? 1 : m_lastId + 1;
        rec.sequenceId = m_lastId;
        m_records.push_back(std::move(rec));
        // Records pushed out are freed at once: with no reader connected nothing else would.
        while (m_records.size() > kCapacity) m_records.pop_front();
    }
    // Called after the lock is released, so the handler can call GetNext or Size without
    // deadlocking on the non-recursive mutex.
    if (m_added) m_added();
}

bool CEventJournal::GetNext(uint32_t& position, JournalRecord& out) {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_records.empty()) return false;
    size_t index = 0;
    if (position != 0) {
        size_t found = m_records.size();
        for (size_t i = 0; i < m_records.size(); ++i)
            if (m_records[i].sequenceId == position) {
                found = i;
                break;
            }
        if (found == m_records.size()) {
            index = 0;  // evicted: continue with the oldest we still have
        } else if (found + 1 < m_records.size()) {
            index = found + 1;
        } else {
            // The position is already the newest record: nothing new, and the position is left
            // unchanged.
            return false;
        }
    }
    // The record is copied out, so the caller's copy stays valid after the lock is released and
    // the deque changes.
    out = m_records[index];
    position = out.sequenceId;
    return true;
}

size_t CEventJournal::Size() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_records.size();
}

void CEventJournal::SetLastSequenceId(uint32_t id) {
    std::lock_guard<std::mutex> g(m_lock);
    m_lastId = id;
}

const char* CEventJournal::CanonicalEventName(const std::string& name) {
    static const char* const kNames[] = {"SERVICE_STARTED",
                                         "START_SCHEDULE_PLAYBACK",
                                         "CREATE_DIR_FAILED",
                                         "INIT_DB_FAILED",
                                         "AUTHORIZATION_SUCCESS",
                                         "AUTHORIZATION_FAILED",
                                         "CONNECTION_ERROR",
                                         "WRONG_PASSWORD",
                                         "SET_LOGIN_SUCCESS",
                                         "SCHEDULE_DOWNLOAD_ERROR",
                                         "PLAYLIST_DOWNLOAD_ERROR",
                                         "PLAYLIST_UPDATED",
                                         "SCHEDULE_DOWNLOADED",
                                         "SCHEDULE_UPDATED",
                                         "FILE_PLAYBACK_FAILED",
                                         "UPDATE_AVAILABLE",
                                         "UPDATE_STARTED",
                                         "UPDATE_SUCCESS",
                                         "UPDATE_ERROR"};
    for (const char* n : kNames)
        if (name == n) return n;
    return nullptr;
}

uint32_t CEventJournal::SkipToEnd(uint32_t position) {
    JournalRecord record;
    while (GetNext(position, record)) {
    }
    return position;
}

bool CEventJournal::AppendTexts(uint64_t& position, JSONValue& records) {
    // Only the low 32 bits of the caller's position are used.
    uint32_t at = static_cast<uint32_t>(position);
    JournalRecord r;
    bool any = false;
    while (GetNext(at, r)) {
        // For example, time 100, event SERVICE_STARTED and an empty detail give
        // "100:SERVICE_STARTED:".
        records.GetArray().PushBack(JSONValue(std::to_string(r.time) + ":" + r.eventName + ":" + r.detail));
        any = true;
    }
    position = at;
    return any;
}
