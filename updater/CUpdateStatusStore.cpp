/*
 * Writes status changes to the database before the record and the callback see them, and keeps at
 * most one failed write to redo, since SetStatus refuses new changes while one is pending.
 */
#include "CUpdateStatusStore.h"

#include "CUpdatesDB.h"
#include "log/CLogger.h"

CUpdateStatusStore::CUpdateStatusStore(CUpdatesDB& db, CLogger* logger, ChangedCallback onChanged)
    : m_db(db), m_logger(logger), m_onChanged(std::move(onChanged)) {}

bool CUpdateStatusStore::Store(UpdateRecord& record, int status) {
    if (!m_db.saveStatus(record.id, status)) return false;
    record.status = status;
    if (m_onChanged) m_onChanged(status, record.version);
    return true;
}

bool CUpdateStatusStore::RetryPending(UpdateRecord& record) {
    if (m_pendingId == 0) return true;
    if (m_pendingId != record.id) {
        // The pending change belongs to a record that is no longer current: store it all the same.
        if (!m_db.saveStatus(m_pendingId, m_pendingStatus)) return false;
    } else if (!Store(record, m_pendingStatus)) {
        return false;
    }
    m_logger->Log(LL_INFO) << "Update status " << m_pendingStatus << " of update " << m_pendingId << " stored on retry";
    m_pendingId = 0;
    m_pendingStatus = 0;
    return true;
}

bool CUpdateStatusStore::SetStatus(UpdateRecord& record, int status) {
    if (!RetryPending(record)) {
        m_logger->Log(LL_ERROR) << "Update status " << status << " not set: status " << m_pendingStatus
                                << " is still not stored";
        return false;
    }
    // Checked after the pending write, so repeating the stored status neither writes nor calls
    // back.
    if (record.status == status) return true;
    if (Store(record, status)) return true;
    // An id of 0 means nothing is pending, so the slot is filled only here, after a failed write.
    m_pendingId = record.id;
    m_pendingStatus = status;
    return false;
}
