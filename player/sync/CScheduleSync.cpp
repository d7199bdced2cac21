#include "sync/CScheduleSync.h"

#include <algorithm>

#include "content/CMediaItem.h"
#include "content/CSchedule.h"
#include "content/CScheduleBlock.h"
#include "http/CHttpSession.h"
#include "http/IAsyncRequest.h"
#include "http/UrlHelpers.h"
#include "journal/CEventJournal.h"
#include "json/CJSONFields.h"
#include "json/JSONValue.h"
#include "log/CLogger.h"
#include "sync/IBlockQueue.h"
#include "sync/IScheduleStore.h"
#include "sync/IScheduleSyncContext.h"
#include "time/Clock.h"
#include "util/StringUtils.h"

CScheduleSync::CScheduleSync(IScheduleSyncContext* instance, IPlaybackContext* playback, IDownloadContext* downloads)
    : m_instance(instance),
      m_time(
          instance, [this] { ListStoredSchedules(); }, [this] { Wake(); }),
      m_playbackContext(playback),
      m_downloads(downloads) {}

CScheduleSync::~CScheduleSync() {
    Stop();
    ReleaseRequest(&m_scheduleCheck);
    ReleaseRequest(&m_playlistCheck);
}

CLogger* CScheduleSync::GetLogger() { return m_instance ? m_instance->GetLogger() : nullptr; }

void CScheduleSync::ReleaseRequest(IAsyncRequest** holder) {
    if (*holder) {
        (*holder)->Release();
        *holder = nullptr;
    }
}

bool CScheduleSync::HasRunningRequest() const {
    if (m_time.IsRunning()) return true;
    for (IAsyncRequest* request : {m_scheduleCheck, m_playlistCheck})
        if (request && request->IsRunning()) return true;
    return false;
}

void CScheduleSync::Start(IBlockQueue* blockQueue) {
    m_blockQueue = blockQueue;
    m_lastScheduleCheck = 0;
    m_lastPlaylistCheck = 0;
    // Whatever storage it had before is listed afresh.
    m_storageReplaced = false;
    ClearSchedules();
    m_time.Start();
    Wake();
}

void CScheduleSync::AttachLoop(CEventLoop& loop) { m_due.Attach(loop); }

void CScheduleSync::Wake() { m_due.Wake(); }

void CScheduleSync::Step() {
    // Stopped (paused), or the instance holds its requests back (no login yet): a Start or a
    // Wake brings it back.
    if (!m_blockQueue || (m_instance && !m_instance->CanAskServer())) return;
    const int64_t now = MonotonicMs();
    Tick(now);
    int64_t due = DueIn(now);
    if (due != 0) {
        m_stepsInARow = 0;
    } else if (++m_stepsInARow >= kMaxStepsInARow) {
        if (CLogger* log = GetLogger())
            log->Log(LL_WARNING) << "Schedule synchronisation keeps finding work at once; next step in 1000 ms";
        m_stepsInARow = 0;
        due = 1000;
    }
    m_due.ArmIn(due);
}

void CScheduleSync::ListStoredSchedules() {
    if (!m_store) return;
    std::vector<std::shared_ptr<CSchedule>> stored;
    m_store->ListSchedules(this, ServerNowMs() / 1000 - 86400, stored);
    // All stay listed so that none is asked for again; only the first hundred are handed over.
    m_schedules.insert(m_schedules.end(), std::make_move_iterator(stored.begin()),
                       std::make_move_iterator(stored.end()));
    m_volumeMissFrom = m_volumeMissUntil = -1;
}

void CScheduleSync::ClearSchedules() {
    m_schedules.clear();
    m_volumeMissFrom = m_volumeMissUntil = -1;
}

void CScheduleSync::ClearUpdateQueue() {
    if (m_store)
        for (const std::shared_ptr<CScheduleBlock>& block : m_updates) m_store->ResetBlockDownload(block.get());
    m_updates.clear();
    m_updateFailures.clear();
}

void CScheduleSync::Stop() {
    m_due.Cancel();
    m_time.CancelStart();
    ClearSchedules();
    if (m_download) {
        if (m_store) m_store->CancelScheduleDownload(m_download.get());
        m_download.reset();
    }
    ClearUpdateQueue();
    // The queue may go away after this (an instance stop deletes it); Start gives it again.
    if (m_blockQueue) m_blockQueue->Clear();
    m_blockQueue = nullptr;
    m_volumeSchedule.reset();
    m_scheduleFailures.clear();
    m_updatePending.clear();
    m_refetch.clear();
    m_loadFailed.clear();
    m_storageReplaced = false;
}

void CScheduleSync::Tick(int64_t now) {
    m_time.Tick(now);
    if (m_time.IsStartPending()) return;
    if (m_storageReplaced) FetchStoredDaysAgain();
    ScheduleCheckStep(now);
    PlaylistCheckStep(now);
    DownloadStep(now);
    UpdateQueueStep(now);
    ActivationStep(ServerNowMs(), now);
}

int64_t CScheduleSync::DueIn(int64_t now) {
    int64_t due = -1;
    auto consider = [&due](int64_t ms) {
        ms = std::max<int64_t>(ms, 0);
        if (due < 0 || ms < due) due = ms;
    };
    const int64_t timeDue = m_time.DueIn(now);
    if (timeDue >= 0) consider(timeDue);
    // Before the first time reply only the time request is timed.
    if (m_time.IsStartPending()) return due;
    if (m_storageReplaced) consider(0);
    if (!m_scheduleCheck) consider(m_lastScheduleCheck == 0 ? 0 : m_lastScheduleCheck + kCheckIntervalMs + 1 - now);
    if (!m_playlistCheck) consider(m_lastPlaylistCheck == 0 ? 0 : m_lastPlaylistCheck + kCheckIntervalMs + 1 - now);
    if (m_store) {
        // A download that does not wait for a request has its next step to take now (the
        // schedule just picked starts, a block whose files are all stored hands over to the
        // next); one that waits hears of its request's end.
        if (m_download) {
            if (!m_store->IsScheduleDownloadWaiting(m_download.get())) consider(0);
        } else if (HasScheduleToDownload(now)) {
            consider(0);
        }
        for (const std::shared_ptr<CScheduleBlock>& block : m_updates) {
            auto failed = m_updateFailures.find(block.get());
            if (failed != m_updateFailures.end() && now - failed->second < kRetryDelayMs) continue;
            // The first block not waiting out a failure is the one being fetched.
            if (block != m_updates.front() || !m_store->IsBlockDownloadWaiting(block.get())) consider(0);
            break;
        }
    }
    // Retries: those still ahead (the ones already due are part of the work above).
    for (const auto& failed : m_scheduleFailures)
        if (failed.second + kRetryDelayMs > now) consider(failed.second + kRetryDelayMs - now);
    for (const auto& failed : m_updateFailures)
        if (failed.second + kRetryDelayMs > now) consider(failed.second + kRetryDelayMs - now);
    // A day is handed over a minute before it begins and dropped a minute after it ends. Its
    // start is the one the hand-over step uses, saturated for a stored date out of range: a
    // start that wrapped round would put the drop in the past for ever, due at once each step.
    const int64_t serverNow = ServerNowMs();
    for (const std::shared_ptr<CSchedule>& schedule : m_schedules) {
        if (!schedule->IsComplete()) continue;
        int64_t dayStart = schedule->GetDayStartMs();
        int64_t handOver = dayStart - kHandOverLeadMs + 1;
        if (!schedule->IsHandedOver() && handOver > serverNow) consider(handOver - serverNow);
        consider(dayStart + kDayMs + kHandOverLeadMs + 1 - serverNow);
    }
    return due;
}

void CScheduleSync::RequestTimeNow() { m_time.RequestNow(MonotonicMs()); }

void CScheduleSync::OnSystemClockChanged() {
    if (!m_blockQueue) return;
    m_time.OnClockChanged(MonotonicMs());
    Wake();
}

bool CScheduleSync::SendCheck(IAsyncRequest** holder, const char* endpoint, const std::string& ids,
                              const std::string& hashes) {
    if (!m_instance->GetSession().CreateRequestRef(holder)) return false;
    (*holder)->SetUserCallback(&CScheduleSync::OnCheckEnded, this);
    (*holder)->SetTimeout(kRequestTimeoutMs);
    std::string body = "id_list=" + URLEncode(ids) + "&hash_list=" + URLEncode(hashes);
    if (!(*holder)->SetOutputString() || !(*holder)->Post(endpoint, &body)) {
        ReleaseRequest(holder);
        return false;
    }
    return true;
}

bool CScheduleSync::ParseCheckReply(const char* name, const std::string& text,
                                    std::vector<std::pair<std::string, std::string>>& pairs) {
    JSONValue reply;
    const CJSONFields fields(reply);
    std::string result;
    // Every id, hash and the result in its text form, numbers included: only an object or an
    // array where text is due makes the reply wrong.
    bool wrong = !ParseJSONChecked(text, reply, nullptr, GetLogger()) || !fields.IsObject() ||
                 !fields.GetOptionalText("result", result);
    if (!wrong && result != "OK") return false;
    // Read-only lookups: both lists are held at once, so neither may move the other.
    const JSONArray* ids = wrong ? nullptr : fields.GetArray("id_list");
    const JSONArray* hashes = wrong ? nullptr : fields.GetArray("hash_list");
    wrong = wrong || !ids || !hashes || ids->Size() != hashes->Size();
    std::vector<std::pair<std::string, std::string>> texts;
    for (size_t i = 0; !wrong && i < ids->Size(); ++i) {
        std::string id, hash;
        wrong = !CJSONFields::ToText((*ids)[i], id) || !CJSONFields::ToText((*hashes)[i], hash);
        texts.emplace_back(std::move(id), std::move(hash));
    }
    if (wrong) {
        if (CLogger* log = GetLogger()) log->Log(LL_ERROR) << "Wrong " << name << " response: " << LogExcerpt(text);
        return false;
    }
    for (auto& entry : texts) {
        const std::string& id = entry.first;
        const std::string& hash = entry.second;
        // The lists travel joined by ","; such a pair could never be paired up again.
        if (id.empty() || id.find(',') != std::string::npos || hash.find(',') != std::string::npos) {
            if (CLogger* log = GetLogger())
                log->Log(LL_ERROR) << "Wrong " << name << " pair, id: " << id << ", hash: " << hash;
            continue;
        }
        pairs.push_back(std::move(entry));
    }
    return true;
}

void CScheduleSync::HandleCheckReply(bool schedules, const std::string& text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (!ParseCheckReply(schedules ? "check_schedule" : "check_playlist", text, pairs)) return;
    if (schedules)
        ApplyScheduleCheck(pairs);
    else
        ApplyPlaylistCheck(pairs);
}

bool CScheduleSync::FinishCheck(IAsyncRequest** holder, const char* name, int64_t now, int64_t* last) {
    if (!*holder) return false;
    if ((*holder)->IsRunning()) return true;
    if ((*holder)->HasError() || (*holder)->GetHttpCode() != 200) {
        if (CLogger* log = GetLogger()) log->Log(LL_ERROR) << name << ": " << (*holder)->GetErrorText();
    } else {
        HandleCheckReply(holder == &m_scheduleCheck, (*holder)->GetBody());
    }
    ReleaseRequest(holder);
    *last = now;
    return true;
}

void CScheduleSync::OnCheckEnded(IAsyncRequest* request, void* userData) {
    auto* self = static_cast<CScheduleSync*>(userData);
    const int64_t now = MonotonicMs();
    // The reply is taken as soon as it is in; what it asks for (downloads) follows at once.
    if (request == self->m_scheduleCheck)
        self->FinishCheck(&self->m_scheduleCheck, "check_schedule", now, &self->m_lastScheduleCheck);
    else if (request == self->m_playlistCheck)
        self->FinishCheck(&self->m_playlistCheck, "check_playlist", now, &self->m_lastPlaylistCheck);
    self->Wake();
}

void CScheduleSync::ScheduleCheckStep(int64_t now) {
    if (FinishCheck(&m_scheduleCheck, "check_schedule", now, &m_lastScheduleCheck)) return;
    if (m_lastScheduleCheck != 0 && now - m_lastScheduleCheck <= kCheckIntervalMs) return;
    std::string ids, hashes;
    for (size_t i = 0; i < m_schedules.size(); ++i) {
        if (i) {
            ids += ',';
            hashes += ',';
        }
        ids += m_schedules[i]->GetId();
        hashes += m_schedules[i]->GetHash();
    }
    SendCheck(&m_scheduleCheck, "check_schedule", ids, hashes);
    m_lastScheduleCheck = now;
}

void CScheduleSync::ApplyScheduleCheck(const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const auto& pair : pairs) {
        const std::string& id = pair.first;
        const std::string& hash = pair.second;
        if (m_download && m_download->GetId() == id) {
            if (m_download->GetHash() == hash) continue;
            if (m_store) m_store->CancelScheduleDownload(m_download.get());
            ReleaseDownload();
        }
        auto it = std::find_if(m_schedules.begin(), m_schedules.end(),
                               [&](const std::shared_ptr<CSchedule>& s) { return s->GetId() == id; });
        if (it != m_schedules.end()) {
            CSchedule* listed = it->get();
            if (listed->GetHash() != hash) {
                if (listed->IsComplete()) m_updatePending.insert(id);
                listed->SetHash(hash);
            }
            continue;
        }
        std::shared_ptr<CSchedule> created;
        if (CSchedule::Create(0, false, id, hash, this, created)) m_schedules.push_back(std::move(created));
    }
}

void CScheduleSync::ListPlaylists(std::string& ids, std::string& hashes) const {
    ids.clear();
    hashes.clear();
    bool first = true;
    for (const auto& entry : m_registry) {
        if (!first) {
            ids += ',';
            hashes += ',';
        }
        first = false;
        ids += entry.first;
        hashes += entry.second->playlistHash;
    }
}

bool CScheduleSync::IsPlaylistHashCurrent(const std::string& playlistId, const std::string& hash) {
    auto it = m_registry.find(playlistId);
    return it == m_registry.end() || it->second->playlistHash == hash;
}

void CScheduleSync::PlaylistCheckStep(int64_t now) {
    if (FinishCheck(&m_playlistCheck, "check_playlist", now, &m_lastPlaylistCheck)) return;
    if (m_lastPlaylistCheck != 0 && now - m_lastPlaylistCheck <= kCheckIntervalMs) return;
    m_lastPlaylistCheck = now;
    if (m_registry.empty()) return;
    std::string ids, hashes;
    ListPlaylists(ids, hashes);
    SendCheck(&m_playlistCheck, "check_playlist", ids, hashes);
}

void CScheduleSync::ApplyPlaylistCheck(const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const auto& pair : pairs) {
        const std::string& id = pair.first;
        CScheduleBlock* block = nullptr;
        for (size_t i = 0; i < m_updates.size(); ++i) {
            if (m_updates[i]->IsFileBlock() || m_updates[i]->GetPlaylistId() != id) continue;
            block = m_updates[i].get();
            // The one being fetched starts over with the new version.
            if (i == 0 && m_store) m_store->ResetBlockDownload(block);
            break;
        }
        if (!block) {
            m_updates.push_back(std::make_shared<CScheduleBlock>(m_playbackContext, nullptr, id));
            block = m_updates.back().get();
        }
        block->SetPlaylistHash(pair.second);
        auto it = m_registry.find(id);
        if (it != m_registry.end()) it->second->playlistHash = pair.second;
    }
}

void CScheduleSync::ReleaseDownload() {
    if (!m_download) return;
    m_download.reset();
    m_instance->SetState("downloadID", "");
}

bool CScheduleSync::HasScheduleToDownload(int64_t now) const {
    for (const std::shared_ptr<CSchedule>& schedule : m_schedules) {
        if (!WantsNewCopy(schedule->GetId()) && schedule->IsComplete()) continue;
        auto failed = m_scheduleFailures.find(schedule->GetId());
        if (failed == m_scheduleFailures.end() || now - failed->second >= kRetryDelayMs) return true;
    }
    return false;
}

void CScheduleSync::DownloadStep(int64_t now) {
    if (!m_store) return;
    if (m_download && !m_download->IsComplete()) {
        m_volumeMissFrom = m_volumeMissUntil = -1;
        if (m_store->DownloadSchedule(m_download.get())) return;
        m_instance->GetJournal().Add("SCHEDULE_DOWNLOAD_ERROR", m_download->GetId());
        m_scheduleFailures[m_download->GetId()] = now;
        ReleaseDownload();
        return;
    }
    if (m_download) {
        m_scheduleFailures.erase(m_download->GetId());
        const std::shared_ptr<CSchedule> done = m_download;
        ReleaseDownload();
        ApplyDownloadedSchedule(done, now);
        return;
    }
    // A schedule that failed waits its turn; the others are taken meanwhile.
    for (const std::shared_ptr<CSchedule>& schedule : m_schedules) {
        const bool pending = WantsNewCopy(schedule->GetId());
        if (!pending && schedule->IsComplete()) continue;
        auto failed = m_scheduleFailures.find(schedule->GetId());
        if (failed != m_scheduleFailures.end()) {
            if (now - failed->second < kRetryDelayMs) continue;
            m_scheduleFailures.erase(failed);
        }
        std::string state;
        if (pending) {
            if (CLogger* log = GetLogger())
                log->Log(LL_INFO) << "Start of download of schedule update for " << schedule->GetId();
            if (!CSchedule::Create(schedule->GetDate(), false, schedule->GetId(), schedule->GetHash(), this,
                                   m_download))
                return;
            state = "update-" + schedule->GetId();
        } else {
            if (CLogger* log = GetLogger())
                log->Log(LL_INFO) << "Start of download of next schedule for " << schedule->GetId();
            m_download = schedule;
            state = schedule->GetId();
        }
        m_instance->SetState("downloadID", state);
        return;
    }
}

void CScheduleSync::InsertByDate(const std::shared_ptr<CSchedule>& schedule) {
    // Complete schedules stay ordered by date ahead of those still waiting for their
    // download (date unknown). Every schedule the server named stays listed, even beyond
    // the cap: one dropped here would be missing from the next check's id list, named
    // again by the server and downloaded again for ever. The cap is applied where days
    // are handed over instead (see IsWithinCap).
    auto later = std::find_if(m_schedules.begin(), m_schedules.end(), [&](const std::shared_ptr<CSchedule>& s) {
        return !s->IsComplete() || s->GetDate() > schedule->GetDate();
    });
    m_schedules.insert(later, schedule);
}

bool CScheduleSync::IsWithinCap(size_t completeIndex) { return completeIndex < kMaxSchedules; }

void CScheduleSync::ApplyDownloadedSchedule(const std::shared_ptr<CSchedule>& schedule, int64_t now) {
    m_volumeMissFrom = m_volumeMissUntil = -1;
    auto it = std::find_if(m_schedules.begin(), m_schedules.end(),
                           [&](const std::shared_ptr<CSchedule>& s) { return s->GetId() == schedule->GetId(); });
    if (it != m_schedules.end() && *it != schedule) {
        // Cleared first: a new copy whose blocks fail to load asks for another fetch.
        m_updatePending.erase(schedule->GetId());
        const bool refetched = m_refetch.erase(schedule->GetId()) > 0;
        if ((*it)->IsHandedOver() && EnsureBlocksLoaded(schedule.get(), now)) {
            HandOver(schedule.get());
        } else {
            schedule->ClearBlocks();
        }
        // The old copy goes now; a block of it that the block queue still plays stays with the queue.
        *it = schedule;
        // A day fetched again because storage lost it is no news: the journal has the storage's record.
        if (!refetched) m_instance->GetJournal().Add("SCHEDULE_UPDATED", schedule->GetId());
        return;
    }
    // New, or downloaded in place: its date is known only now, so it takes its place by date.
    // One downloaded in place was already listed by the check: that is no news for the journal.
    const bool listed = it != m_schedules.end();
    if (listed) m_schedules.erase(it);
    schedule->ClearBlocks();
    InsertByDate(schedule);
    if (!listed) m_instance->GetJournal().Add("SCHEDULE_DOWNLOADED", schedule->GetId());
}

void CScheduleSync::UpdateQueueStep(int64_t now) {
    if (!m_store || m_updates.empty()) return;
    // A block that failed waits at the back; the first one not waiting comes to the front.
    auto ready = std::find_if(m_updates.begin(), m_updates.end(), [&](const std::shared_ptr<CScheduleBlock>& b) {
        auto failed = m_updateFailures.find(b.get());
        return failed == m_updateFailures.end() || now - failed->second >= kRetryDelayMs;
    });
    if (ready == m_updates.end()) return;
    const std::shared_ptr<CScheduleBlock> held = *ready;
    CScheduleBlock* block = held.get();
    if (ready != m_updates.begin()) {
        m_updates.erase(ready);
        m_updates.push_front(held);
    }
    m_updateFailures.erase(block);
    if (m_store->IsBlockDownloadFinished(block)) {
        ApplyUpdateBlock(block);
        m_updates.pop_front();
        m_store->ResetBlockDownload(block);
        return;
    }
    if (m_store->DownloadBlock(block, block->IsFileBlock())) return;
    std::string what =
        block->IsFileBlock() && block->GetItemCount() ? block->Items()[0].fileName : block->GetPlaylistId();
    if (CLogger* log = GetLogger()) log->Log(LL_WARNING) << "Playlist " << what << " download failed";
    m_instance->GetJournal().Add("PLAYLIST_DOWNLOAD_ERROR", what);
    m_store->ResetBlockDownload(block);
    m_updates.pop_front();
    m_updates.push_back(held);
    m_updateFailures[block] = now;
}

void CScheduleSync::ApplyUpdateBlock(CScheduleBlock* block) {
    if (!block->IsFileBlock()) {
        if (CLogger* log = GetLogger()) log->Log(LL_INFO) << "Playlist update, id=" << block->GetPlaylistId();
        for (const std::shared_ptr<CSchedule>& schedule : m_schedules) schedule->UpdatePlaylistBlocks(*block);
        if (m_blockQueue) m_blockQueue->ReloadPlaylist(block);
        m_instance->GetJournal().Add("PLAYLIST_UPDATED", block->GetPlaylistId());
        return;
    }
    if (block->GetItemCount() == 0) return;
    const CMediaItem& item = block->Items()[0];
    if (CLogger* log = GetLogger()) log->Log(LL_INFO) << "File reloaded: " << item.fileName;
    for (const std::shared_ptr<CSchedule>& schedule : m_schedules) schedule->UpdateMediaInfo(item);
}

void CScheduleSync::ReloadFile(const CMediaItem& item) {
    for (const std::shared_ptr<CScheduleBlock>& block : m_updates)
        if (block->IsFileBlock() && block->GetItemCount() && block->Items()[0].fileName == item.fileName) return;
    if (CLogger* log = GetLogger()) log->Log(LL_INFO) << "Reload file: " << item.fileName;
    auto block = std::make_shared<CScheduleBlock>(m_playbackContext, nullptr);
    block->AddItem(item);
    if (m_store) m_store->DownloadBlock(block.get(), true);
    m_updates.push_back(std::move(block));
    // The item plays again soon: the file is fetched now, not at the next check.
    Wake();
}

void CScheduleSync::OnStorageReplaced() {
    m_storageReplaced = true;
    Wake();
}

void CScheduleSync::FetchStoredDaysAgain() {
    m_storageReplaced = false;
    if (CLogger* log = GetLogger()) log->Log(LL_INFO) << "Storage DB replaced: the stored days are fetched again";
    // What the download under way has stored so far went with the old file: it starts over.
    if (m_download) {
        if (m_store) m_store->CancelScheduleDownload(m_download.get());
        ReleaseDownload();
    }
    if (m_store)
        for (const std::shared_ptr<CScheduleBlock>& block : m_updates) m_store->ResetBlockDownload(block.get());
    m_scheduleFailures.clear();
    m_updateFailures.clear();
    m_loadFailed.clear();
    for (const std::shared_ptr<CSchedule>& schedule : m_schedules)
        if (schedule->IsComplete()) m_refetch.insert(schedule->GetId());
    m_volumeSchedule.reset();
    m_volumeMissFrom = m_volumeMissUntil = -1;
}

bool CScheduleSync::EnsureBlocksLoaded(CSchedule* schedule, int64_t now) {
    if (schedule->AreBlocksLoaded()) return true;
    if (!m_store) return false;
    // Whatever blocks it holds (those of its download) are replaced by the stored ones.
    schedule->ClearBlocks();
    const std::string& id = schedule->GetId();
    if (!m_store->LoadScheduleBlocks(schedule)) {
        // A partial day would play as if it were the whole one: keep nothing. Rows that could
        // not be read will not read better later: the day is fetched again instead.
        schedule->ClearBlocks();
        if (CLogger* log = GetLogger()) log->Log(LL_ERROR) << "Can't load blocks of schedule " << id;
        if (!m_loadFailed.insert(id).second) m_scheduleFailures[id] = now;
        m_refetch.insert(id);
        return false;
    }
    m_loadFailed.erase(id);
    schedule->SetBlocksLoaded(true);
    schedule->AddPlaylistRefs();
    return true;
}

void CScheduleSync::HandOver(CSchedule* schedule) {
    schedule->SetHandedOver(true);
    if (m_blockQueue) m_blockQueue->Reschedule(schedule);
}

void CScheduleSync::ActivationStep(int64_t serverNow, int64_t now) {
    size_t completeIndex = 0;
    for (size_t i = 0; i < m_schedules.size();) {
        CSchedule* schedule = m_schedules[i].get();
        if (!schedule->IsComplete()) {
            ++i;
            continue;
        }
        int64_t dayStart = schedule->GetDayStartMs();
        if (serverNow > dayStart + kDayMs + kHandOverLeadMs) {
            m_schedules.erase(m_schedules.begin() + static_cast<long>(i));
            continue;
        }
        // Days past the first hundred stay listed but wait until earlier ones have gone.
        // A day to be fetched again is handed over as its new copy.
        if (IsWithinCap(completeIndex++) && serverNow > dayStart - kHandOverLeadMs && !schedule->IsHandedOver() &&
            m_blockQueue && !m_refetch.count(schedule->GetId()) && EnsureBlocksLoaded(schedule, now))
            HandOver(schedule);
        ++i;
    }
}

int CScheduleSync::GetBackgroundVolume(int64_t timeMs) {
    for (const std::shared_ptr<CSchedule>& schedule : m_schedules) {
        int64_t dayStart = schedule->GetDayStartMs();
        if (schedule->IsComplete() && dayStart <= timeMs && timeMs < dayStart + kDayMs)
            return schedule->GetHourlyVolume(timeMs);
    }
    if (m_volumeSchedule) {
        int64_t dayStart = m_volumeSchedule->GetDayStartMs();
        if (dayStart <= timeMs && timeMs < dayStart + kDayMs) return m_volumeSchedule->GetHourlyVolume(timeMs);
        m_volumeSchedule.reset();
    }
    if (m_volumeMissFrom <= timeMs && timeMs < m_volumeMissUntil) return 100;
    if (m_store && m_store->SelectScheduleInfo(this, timeMs / 1000, m_volumeSchedule) && m_volumeSchedule)
        return m_volumeSchedule->GetHourlyVolume(timeMs);
    // Idle, this pass runs twice a second; the database is asked again only when a day could begin.
    m_volumeMissFrom = timeMs;
    m_volumeMissUntil = (timeMs / kQuarterHourMs + 1) * kQuarterHourMs;
    return 100;
}

int64_t CScheduleSync::GetFinishTimestamp() const {
    // The days that can be played: the first hundred complete ones.
    int64_t latest = 0;
    size_t completeIndex = 0;
    for (const std::shared_ptr<CSchedule>& schedule : m_schedules) {
        if (!schedule->IsComplete()) continue;
        if (!IsWithinCap(completeIndex++)) break;
        latest = std::max(latest, schedule->GetDate());
    }
    return latest - GetServerTimeOffsetMs() / 1000 + 86400;
}
