#pragma once
// Short journal of notable events of one player instance, read by control clients
// after the last sequence id they have seen. Producers may be on any thread.
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "json/JSONValue.h"

struct JournalRecord {
    int64_t time = 0;            // Unix seconds
    const char* eventName = "";  // one of the program's constant event names
    std::string detail;
    uint32_t sequenceId = 0;
};

class CEventJournal {
public:
    static const size_t kCapacity = 100;

    CEventJournal() = default;
    // Called after every Add, on the adding thread (outside the journal's lock): how the
    // instance hears of records to push. Set before any other thread adds.
    void SetAddedHandler(std::function<void()> handler) { m_added = std::move(handler); }
    void Add(const char* eventName, const std::string& detail);
    // Copies the record after `position` into `out` and moves the position onto it.
    // Position 0, or an id that was already evicted, gives the oldest record.
    bool GetNext(uint32_t& position, JournalRecord& out);
    size_t Size();
    // The position after the newest record, reading on from `position` (unchanged when nothing
    // follows it).
    uint32_t SkipToEnd(uint32_t position);
    // Appends "seconds:event:detail" texts of the records after `position` to the JSON array
    // `records` and moves the position; false when there were none.
    bool AppendTexts(uint64_t& position, JSONValue& records);

    // The program's constant text for an event name given as text, or null for an unknown name.
    static const char* CanonicalEventName(const std::string& name);

    // Test seam: the id the next Add continues from.
    void SetLastSequenceId(uint32_t id);

private:
    std::deque<JournalRecord> m_records;
    uint32_t m_lastId = 0;
    std::mutex m_lock;
    std::function<void()> m_added;
};
