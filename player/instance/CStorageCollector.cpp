/*
 * Runs storage cleanup as a cycle of five phases, one phase per run that is due: unused schedules,
 * unused playlists, collecting unused media names, deleting those files one per run, then old
 * history. Step reads the monotonic clock, runs Tick and rearms the timer for DueIn, so m_lastRun
 * and m_period decide both whether a run does work and when the timer fires next. The file phase
 * shortens the period to kFilePeriodMs until the waiting list is empty, then restores kPeriodMs.
 */
#include "instance/CStorageCollector.h"

#include "content/CStorageDB.h"
#include "file/MediaNames.h"
#include "log/CLogger.h"
#include "platform/fs/PlatformFiles.h"
#include "platform/fs/PlatformPaths.h"
#include "time/Clock.h"

CStorageCollector::CStorageCollector(CLogger& logger, std::function<CStorageDB*()> storage,
                                     std::function<std::string()> mediaDirectory,
                                     std::function<bool()> serverTimeConfirmed, std::function<int64_t()> serverNowMs)
    : m_logger(logger),
      m_storage(std::move(storage)),
      m_mediaDirectory(std::move(mediaDirectory)),
      m_serverTimeConfirmed(std::move(serverTimeConfirmed)),
      m_serverNowMs(std::move(serverNowMs)) {}

void CStorageCollector::Step() {
    const int64_t now = MonotonicMs();
    Tick(now);
    m_due.ArmIn(DueIn(now));
}

void CStorageCollector::Tick(int64_t now) {
    // Strictly greater: with m_period 60000 and m_lastRun 0, a tick at 60000 does nothing and one
    // at 60001 runs, which matches the +1 in DueIn.
    if (now - m_lastRun <= m_period) return;
    m_lastRun = now;
    m_logger.Log(LL_DEBUG) << "GC: " << static_cast<int32_t>(m_phase);
    CStorageDB* db = m_storage();
    // Deleting by age needs a clock the server has confirmed: a machine clock years ahead
    // would otherwise take every schedule and then every file with it.
    bool ageOk = m_serverTimeConfirmed();
    // Whole seconds of the server-corrected clock, passed to the database calls as the current
    // time.
    int64_t serverSec = m_serverNowMs() / 1000;
    switch (m_phase) {
        case 0:
            if (db && ageOk)
                db->SelectUnusedSchedules(serverSec);
            else
                m_logger.Log(LL_DEBUG) << "GC: server time not confirmed, schedules kept";
            m_phase = 1;
            break;
        case 1:
            if (db && ageOk)
                db->SelectUnusedPlaylists(serverSec);
            else
                m_logger.Log(LL_DEBUG) << "GC: server time not confirmed, playlists kept";
            m_phase = 2;
            break;
        case 2:
            m_waiting.clear();
            // Unlike the age-based phases, this one runs without a confirmed clock; files are
            // deleted one name per later run, so each run does a bounded amount of file work.
            if (db) db->SelectUnusedMedia(m_waiting);
            m_phase = 3;
            m_period = kFilePeriodMs;
            break;
        case 3:
            // Stays in phase 3, at the 3000 ms period, until DeleteUnusedFile reports the list
            // empty; a list that is empty on entry moves on at the next run.
            if (DeleteUnusedFile()) {
                m_phase = 4;
                m_period = kPeriodMs;
            }
            break;
        default:
            if (db && ageOk)
                db->DeleteOldHistory(serverSec);
            else
                m_logger.Log(LL_DEBUG) << "GC: server time not confirmed, history kept";
            m_phase = 0;
            break;
    }
}

bool CStorageCollector::DeleteUnusedFile() {
    if (m_waiting.empty()) return true;
    // Names are taken from the back, so the list is handled in reverse order of collection.
    std::string name = m_waiting.back();
    m_waiting.pop_back();
    CStorageDB* db = m_storage();
    // With no database, or when SelectFile2Blocks returns true, the name is dropped from the list;
    // the file and its row are both kept.
    if (!db || db->SelectFile2Blocks(name)) return m_waiting.empty();
    // The name comes from stored server data: it must stay inside the media folder.
    if (!IsSafeMediaName(name)) {
        m_logger.Log(LL_ERROR) << "GC: refusing to delete a file outside the media folder: " << name;
        return m_waiting.empty();
    }
    std::string path = JoinPath(m_mediaDirectory(), name);
    m_logger.Log(LL_INFO) << "Delete unused file: " << name;
    if (!FileExistsUtf8(path) || DeleteFileUtf8(path)) {
        // A file that is already gone counts as deleted, so its row does not linger for ever.
        db->DeleteMedia(name);
    } else {
        m_logger.Log(LL_ERROR) << "Can't delete file: " << path;
    }
    // True once the last name has been handled, which ends phase 3 in Tick.
    return m_waiting.empty();
}
