#pragma once
// Status changes of the current update, stored before anything else sees them. The `status`
// column is what survives a restart; a change reported (or acted on) but not stored would come
// back as the old status after a restart, and a package could be installed twice. So a change
// counts only once its write succeeded, and a write that failed is retried before any later
// change is allowed.
#include <cstdint>
#include <functional>
#include <string>

#include "UpdateRecord.h"

class CLogger;
class CUpdatesDB;

class CUpdateStatusStore {
public:
    // Called after a change has been stored: (status, version).
    typedef std::function<void(int, const std::string&)> ChangedCallback;

    CUpdateStatusStore(CUpdatesDB& db, CLogger* logger, ChangedCallback onChanged);

    // Moves `record` to `status`: first any earlier change whose write failed, then this one.
    // True when `status` is stored (the record then holds it and the callback has run); false
    // leaves the record at its last stored status, and the caller must not act on the change.
    bool SetStatus(UpdateRecord& record, int status);
    // Writes a change that failed earlier; true when nothing is pending any more.
    bool RetryPending(UpdateRecord& record);
    bool HasPending() const { return m_pendingId != 0; }

private:
    bool Store(UpdateRecord& record, int status);

    CUpdatesDB& m_db;
    CLogger* m_logger;
    ChangedCallback m_onChanged;
    int64_t m_pendingId = 0;
    int m_pendingStatus = 0;
};
