/*
 * Keeps two start-ordered queues of schedule blocks, one of file blocks and one of playlist
 * blocks. Tick plays them through the audio output, and BuildPlaylist writes a JSON text view of
 * what plays and what comes next. Enqueue and Reschedule insert blocks without overlap; Tick lets
 * the front block of each queue advance and drops it once Update reports it done; DueIn gives the
 * next wake-up. m_viewGeneration counts queue and cache changes, and with the tracker's started
 * and finished counts it forms the stamp that lets BuildPlaylist skip an unchanged view.
 * m_upcoming caches each block's coming items.
 */
#include "playback/CBlockEngine.h"

#include <algorithm>
#include <ctime>

#include "content/CSchedule.h"
#include "content/CScheduleBlock.h"
#include "content/IPlaybackContext.h"
#include "playback/CPlaybackTracker.h"
#include "sound/CAudioOutput.h"
#include "time/Clock.h"

namespace {
// Milliseconds to whole seconds, a remainder above 500 ms rounding up.
int64_t RoundedSeconds(int64_t ms) { return ms / 1000 + (ms % 1000 > 500 ? 1 : 0); }

// Local midnight (ms) of the day that holds the time, on the system's time zone.
int64_t LocalDayBase(int64_t ms) {
    struct tm local;
    // When the local time can't be computed, this falls back to UTC midnight; FloorDiv keeps
    // negative times on the earlier day, so -1 ms gives -86400000.
    if (!LocalTimeOfUnix(FloorDiv(ms, 1000), local)) return FloorDiv(ms, 86400000) * 86400000;
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    // -1 lets the conversion decide daylight saving for midnight itself, which may differ from
    // that of the original time.
    local.tm_isdst = -1;
    return LocalTimeToUnixLocked(local) * 1000;
}
}  // namespace

CBlockEngine::CBlockEngine(IPlaybackContext* context, CAudioOutput* output, CPlaybackTracker* tracker)
    : m_context(context), m_output(output), m_tracker(tracker) {}

CBlockEngine::~CBlockEngine() { Clear(); }

bool CBlockEngine::Enqueue(std::shared_ptr<CScheduleBlock> block, int64_t now) {
    if (!block) return false;
    if (block->IsFileBlock()) {
        // A file block whose start has passed is refused outright, while a playlist block is
        // accepted until its end and joins late.
        if (block->GetStartTime() < now) return false;
        return EnqueueInto(m_fileQueue, std::move(block), now);
    }
    if (block->GetEndTime() <= now) return false;
    return EnqueueInto(m_playlistQueue, std::move(block), now);
}

bool CBlockEngine::EnqueueInto(BlockQueue& queue, std::shared_ptr<CScheduleBlock> block, int64_t now) {
    // Ordering uses the effective start, so a playlist block that is already running sorts as if
    // it began now.
    const int64_t t = std::max(block->GetStartTime(), now);
    const int64_t end = block->GetEndTime();
    auto position = queue.end();
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        CScheduleBlock* queued = it->get();
        // Walks to the first queued block that starts after t. Any earlier-starting block that
        // ends at or after this block's end contains it, and the block is refused. With queued
        // 0–100, new 10–90 is refused, and new 10–120 goes after it.
        if (queued->GetStartTime() > t) {
            // A file block must be over before the next one begins.
            if (block->IsFileBlock() && end > queued->GetStartTime()) return false;
            position = it;
            break;
        }
        // It lies inside a block that is already queued.
        if (queued->GetEndTime() >= end) return false;
    }
    // Inserting before the first later-starting block keeps the queue sorted by start.
    queue.insert(position, std::move(block));
    ++m_viewGeneration;
    return true;
}

void CBlockEngine::RemoveBlock(BlockQueue& queue, size_t index) {
    // The upcoming cache is keyed by raw pointer, so its entry is erased before the block can be
    // freed and its address reused.
    m_upcoming.erase(queue[index].get());
    // The last holder of a block that has played out, or of one its schedule no longer has.
    queue.erase(queue.begin() + static_cast<long>(index));
    ++m_viewGeneration;
}

void CBlockEngine::Reschedule(CSchedule* schedule) { Reschedule(schedule, ServerNowMs()); }

void CBlockEngine::Reschedule(CSchedule* schedule, int64_t now) {
    if (!schedule) return;
    const std::string& id = schedule->GetId();
    for (size_t i = 0; i < m_playlistQueue.size();) {
        CScheduleBlock* queued = m_playlistQueue[i].get();
        if (queued->GetScheduleId() != id) {
            ++i;
            continue;
        }
        // Blocks of this schedule that have not begun are dropped; their replacements come from
        // the schedule's blocks below.
        if (!queued->IsStarted()) {
            RemoveBlock(m_playlistQueue, i);
            continue;
        }
        // What plays now goes on when the new schedule keeps it; otherwise it ends
        // shortly, with its fade-out, and the new schedule takes over.
        CScheduleBlock* same = schedule->FindPlaylistBlock(now);
        if (same && same->GetPlaylistId() == queued->GetPlaylistId() &&
            same->GetStartOffset() == queued->GetStartOffset()) {
            const int64_t newEnd = same->GetEndTime();
            queued->SetTimes(queued->GetDayBase(), queued->GetStartOffset(),
                             static_cast<int32_t>(newEnd - queued->GetDayBase()));
            // Its cached upcoming list is dropped because the end, and so the cut of its last
            // item, has changed.
            m_upcoming.erase(queued);
        } else if (queued->GetEndTime() > now + kCutShortMs) {
            queued->SetTimes(queued->GetDayBase(), queued->GetStartOffset(),
                             static_cast<int32_t>(now + kCutShortMs - queued->GetDayBase()));
            m_upcoming.erase(queued);
        }
        ++i;
    }
    for (size_t i = 0; i < m_fileQueue.size();) {
        // Only file blocks that have not started are removed; a started one plays out.
        if (m_fileQueue[i]->GetScheduleId() == id && !m_fileQueue[i]->IsStarted())
            RemoveBlock(m_fileQueue, i);
        else
            ++i;
    }
    for (const std::shared_ptr<CScheduleBlock>& block : schedule->GetBlocks()) {
        // Blocks without a schedule id take this schedule's id, so a later Reschedule finds them.
        if (block->GetScheduleId().empty()) block->SetScheduleId(id);
        // The new copy of a block kept playing above is refused here: the kept block now ends at
        // the same time and so contains it.
        Enqueue(block, now);
    }
    // Notified once, after all changes.
    if (m_queueChanged) m_queueChanged();
}

void CBlockEngine::ReloadPlaylist(CScheduleBlock* block) {
    if (!block) return;
    for (const std::shared_ptr<CScheduleBlock>& queued : m_playlistQueue) {
        // Skips the block itself and blocks of other playlists; every other queued block of the
        // same playlist takes its items.
        if (queued.get() == block || queued->GetPlaylistId() != block->GetPlaylistId()) continue;
        queued->ReloadItems(*block);
        m_upcoming.erase(queued.get());
    }
    if (m_queueChanged) m_queueChanged();
}

bool CBlockEngine::Tick() { return Tick(ServerNowMs()); }

bool CBlockEngine::Tick(int64_t now) {
    if (!m_output) return true;
    // File blocks are updated first. In each queue a finished front block is removed and the next
    // one updated in the same tick, so several short blocks can end at once.
    for (BlockQueue* queue : {&m_fileQueue, &m_playlistQueue}) {
        while (!queue->empty() && queue->front()->Update(m_output, now)) RemoveBlock(*queue, 0);
    }
    return true;
}

int64_t CBlockEngine::DueIn(int64_t now) {
    if (!m_output) return -1;
    // -1 means no wake-up is needed; the nearest non-negative front-block time wins, so 500 and
    // 200 give 200.
    int64_t due = -1;
    for (BlockQueue* queue : {&m_fileQueue, &m_playlistQueue}) {
        if (queue->empty()) continue;
        int64_t ms = queue->front()->DueIn(now);
        if (ms >= 0 && (due < 0 || ms < due)) due = ms;
    }
    return due;
}

std::string CBlockEngine::GetCurrentBlockId() {
    // A playlist block, even one not yet started, is reported ahead of a file block.
    if (!m_playlistQueue.empty()) return m_playlistQueue.front()->GetScheduleId();
    if (!m_fileQueue.empty()) return m_fileQueue.front()->GetScheduleId();
    return std::string();
}

bool CBlockEngine::IsPlaying() const {
    if (!m_fileQueue.empty() && m_fileQueue.front()->IsStarted()) return true;
    return !m_playlistQueue.empty() && m_playlistQueue.front()->IsStarted();
}

void CBlockEngine::Clear() {
    while (!m_fileQueue.empty()) RemoveBlock(m_fileQueue, m_fileQueue.size() - 1);
    while (!m_playlistQueue.empty()) RemoveBlock(m_playlistQueue, m_playlistQueue.size() - 1);
    m_upcoming.clear();
    ++m_viewGeneration;
}

void CBlockEngine::ClearUpcomingLists() {
    m_upcoming.clear();
    ++m_viewGeneration;
}

const std::vector<PlaybackRecord>& CBlockEngine::BuildUpcoming(CScheduleBlock* block, int64_t now, bool* rebuilt) {
    Upcoming& upcoming = m_upcoming[block];
    // Coming items start at the end of the current item when one plays; otherwise at the block's
    // start, or at now if that is later.
    int64_t reference = block->IsStarted() && block->GetCurrentIndex() >= 0 ? block->GetItemEnd()
                                                                            : std::max(block->GetStartTime(), now);
    // A cache hit needs the same reference, playlist hash and item count; any change rebuilds the
    // list and bumps the view generation.
    if (upcoming.stamp == reference && upcoming.hash == block->GetPlaylistHash() &&
        upcoming.itemCount == block->GetItemCount())
        return upcoming.list;
    *rebuilt = true;
    ++m_viewGeneration;
    upcoming.stamp = reference;
    upcoming.hash = block->GetPlaylistHash();
    upcoming.itemCount = block->GetItemCount();
    upcoming.list.clear();
    const int32_t zoneOffset = m_context ? m_context->GetTimeZoneOffset() : 0;
    const int64_t serverOffset = GetServerTimeOffsetMs();
    const int64_t blockEnd = block->GetEndTime();
    const bool fileBlock = block->IsFileBlock();
    upcoming.cut = false;
    // Starts after the current item, so index 0 is reached only when nothing has played yet
    // (current index -1).
    for (int32_t index = block->GetCurrentIndex() + 1;; ++index) {
        const CMediaItem* item = block->GetItem(index);
        // A file block plays each of its items once, even those of unknown (0) duration
        // that leave its end at its start.
        if (!item || (!fileBlock && reference >= blockEnd)) break;
        if (upcoming.list.size() >= kMaxUpcoming) {
            upcoming.cut = true;
            break;
        }
        PlaybackRecord entry(*item, block->GetSequenceId(), zoneOffset);
        // Only the first item gets start times; the view places later ones after their
        // predecessors.
        if (index == 0) {
            entry.serverStart = RoundedSeconds(reference);
            entry.localStart = RoundedSeconds(reference - serverOffset);
        }
        entry.blockEnd = blockEnd;
        reference += item->duration;
        // An item running past the block end is shortened to that end and ends the list: reference
        // 9000, duration 3000 and block end 10000 give reference 12000 and duration 1000.
        const bool last = reference > blockEnd;
        if (last) entry.item.duration -= static_cast<int32_t>(reference - blockEnd);
        upcoming.list.push_back(entry);
        if (last) break;
    }
    return upcoming.list;
}

// Writes the entries of the view one after the other, with gap entries and day
// separators between them.
class CBlockEngine::ViewWriter {
public:
    ViewWriter(std::string& out, int32_t zoneOffset) : m_out(out), m_zoneOffset(zoneOffset) {
        m_serverOffset = GetServerTimeOffsetMs();
    }

    void Write(const PlaybackRecord& record, int64_t startMs, int64_t endMs, int64_t dayBase) {
        // A gap entry is written only after a first entry, and only when the silence exceeds
        // kGapMs.
        if (m_haveEnd && startMs - m_lastEnd > kGapMs) WriteGap(m_lastEnd, startMs, dayBase);
        record.AppendPlaylistText(m_out, m_count++, m_files, startMs, m_zoneOffset, m_serverOffset);
        m_lastEnd = endMs;
        m_haveEnd = true;
        m_lastOffset = record.timeZoneOffset;
    }

    int64_t LastEnd() const { return m_haveEnd ? m_lastEnd : 0; }

private:
    void Comma() {
        // Separators and entries share this counter, so m_count is the running entry index, gaps
        // and date entries included.
        if (m_count++ > 0) m_out += ',';
    }

    void WriteGap(int64_t startMs, int64_t endMs, int64_t dayBaseMs) {
        const int64_t gapStart = startMs / 1000, gapEnd = endMs / 1000;
        // A day base of -1, as tracked records have, means unknown, so the local midnight of the
        // gap end is used instead.
        int64_t d = (dayBaseMs >= 0 ? dayBaseMs : LocalDayBase(endMs)) / 1000;
        while (d > gapEnd) d -= 86400;
        // The day base is stepped back a day at a time to at or before the gap end. The gap
        // crosses midnight when that midnight still lies after the gap start: a gap of 86000–86500
        // s with base 86400 crosses.
        const bool crossesMidnight = d > gapStart;
        Comma();
        // sst is the start on the server clock and st the start less the server offset, as in
        // PlaybackRecord; the type depends on crossesMidnight.
        m_out += "{\"O\":" + std::to_string(m_lastOffset) + ",\"sst\":" + std::to_string(RoundedSeconds(startMs)) +
                 ",\"st\":" + std::to_string(RoundedSeconds(startMs - m_serverOffset)) +
                 ",\"sp\":0,\"T\":" + (crossesMidnight ? "11" : "10") + ",\"title\":\"\"}";
        if (!crossesMidnight) return;
        // The date of the new day, on the instance's clock.
        const int64_t days = FloorDiv(gapEnd + m_lastOffset, 86400);
        time_t dayStart = static_cast<time_t>(days * 86400);
        struct tm date;
        gmtime_r(&dayStart, &date);
        char title[32];
        snprintf(title, sizeof(title), "%d-%02d-%02d", date.tm_year + 1900, date.tm_mon + 1, date.tm_mday);
        Comma();
        m_out += "{\"O\":0,\"sst\":0,\"st\":0,\"sp\":0,\"T\":12,\"title\":\"";
        m_out += title;
        m_out += "\"}";
    }

    std::string& m_out;
    int32_t m_zoneOffset;
    int64_t m_serverOffset = 0;
    size_t m_count = 0;
    std::map<std::string, size_t> m_files;
    int64_t m_lastEnd = 0;
    bool m_haveEnd = false;
    int32_t m_lastOffset = 0;
};

bool CBlockEngine::BuildPlaylist(std::string& out, int64_t& position) {
    constexpr int bits = kStampBits;
    constexpr uint64_t mask = kStampMask;
    ViewStamp stamp;
    if (position > 0) {
        // Positions are stored plus one so that 0 means no stamp; three fields of kStampBits each
        // are unpacked.
        uint64_t packed = static_cast<uint64_t>(position - 1);
        stamp.valid = true;
        stamp.generation = static_cast<uint32_t>((packed >> (2 * bits)) & mask);
        stamp.started = static_cast<uint32_t>((packed >> bits) & mask);
        stamp.finished = static_cast<uint32_t>(packed & mask);
    }
    if (!BuildPlaylist(out, &stamp)) return false;
    // Packs the generation and the started and finished counts, each masked to kStampBits, into
    // one number.
    uint64_t packed = (static_cast<uint64_t>(stamp.generation & mask) << (2 * bits)) |
                      (static_cast<uint64_t>(stamp.started & mask) << bits) | (stamp.finished & mask);
    position = static_cast<int64_t>(packed) + 1;
    return true;
}

bool CBlockEngine::BuildPlaylist(std::string& out, ViewStamp* stamp) {
    const int64_t now = ServerNowMs();
    bool changed = false;
    std::vector<Entry> background;
    std::vector<std::vector<Entry>> groups;
    std::map<uint32_t, size_t> groupOf;
    auto addToGroup = [&](const PlaybackRecord* record, int64_t blockEnd, int64_t dayBase) {
        auto found = groupOf.find(record->blockSequenceId);
        if (found == groupOf.end()) {
            found = groupOf.emplace(record->blockSequenceId, groups.size()).first;
            groups.emplace_back();
        }
        groups[found->second].push_back({record, blockEnd, dayBase});
    };

    if (m_tracker) {
        for (const PlaybackRecord* record : m_tracker->GetRecords()) {
            // Tracked background records go on the background line; all other tracked records are
            // grouped by their block's sequence id.
            if (record->item.type == ITEM_BKG) {
                // A block still queued ends what it plays at its own end.
                Entry entry{record, 0, -1};
                for (const std::shared_ptr<CScheduleBlock>& block : m_playlistQueue) {
                    if (block->GetSequenceId() != record->blockSequenceId) continue;
                    entry.blockEnd = block->GetEndTime();
                    break;
                }
                background.push_back(entry);
            } else {
                if (record->playing) changed = true;  // its position moves on
                addToGroup(record, 0, -1);
            }
        }
        // The stable sort keeps the tracked order among equal starts; records with start 0 sort
        // first.
        std::stable_sort(background.begin(), background.end(),
                         [](const Entry& a, const Entry& b) { return a.record->serverStart < b.record->serverStart; });
    }
    // The background and the file blocks are capped apart: a long block of short items
    // must not crowd out the jingles and advertisements queued within its span.
    size_t taken = 0;
    bool backgroundCut = false;
    // Stops after kMaxUpcoming entries in all, or after the first playlist block whose list was
    // cut, so later blocks add nothing.
    for (const std::shared_ptr<CScheduleBlock>& block : m_playlistQueue) {
        if (backgroundCut) break;
        for (const PlaybackRecord& entry : BuildUpcoming(block.get(), now, &changed)) {
            if (taken >= kMaxUpcoming) {
                backgroundCut = true;
                break;
            }
            ++taken;
            background.push_back({&entry, block->GetEndTime(), block->GetDayBase()});
        }
        if (m_upcoming[block.get()].cut) backgroundCut = true;
    }
    taken = 0;
    // File blocks are capped separately, at kMaxUpcoming entries over all of them.
    for (const std::shared_ptr<CScheduleBlock>& block : m_fileQueue) {
        for (const PlaybackRecord& entry : BuildUpcoming(block.get(), now, &changed)) {
            if (taken++ >= kMaxUpcoming) break;
            addToGroup(&entry, block->GetEndTime(), block->GetDayBase());
        }
    }

    if (stamp) {
        // The counts are masked like the packed stamp, so values read back from a position compare
        // equal.
        const uint32_t started = (m_tracker ? m_tracker->GetStartedCount() : 0) & kStampMask;
        const uint32_t finished = (m_tracker ? m_tracker->GetFinishedCount() : 0) & kStampMask;
        const uint32_t generation = m_viewGeneration & kStampMask;
        const bool same =
            stamp->valid && stamp->started == started && stamp->finished == finished && stamp->generation == generation;
        // Nothing has changed since the caller's stamp: out is left untouched, and false tells the
        // caller to keep its view.
        if (same && !changed) return false;
        stamp->valid = true;
        stamp->started = started;
        stamp->finished = finished;
        stamp->generation = generation;
    }

    ViewWriter writer(out, m_context ? m_context->GetTimeZoneOffset() : 0);
    auto groupStart = [&](size_t g) -> int64_t {
        // A group starts at its first entry with a known start; a group with none follows whatever
        // was written last.
        for (const Entry& e : groups[g])
            if (e.record->serverStart) return e.record->serverStart * 1000;
        return writer.LastEnd();
    };
    // A group's entries follow one another from its first start; returns where it ends.
    auto writeGroup = [&](size_t g) -> int64_t {
        int64_t t = groupStart(g);
        for (const Entry& e : groups[g]) {
            // Each entry lasts its duration less the part already played: 30000 ms with 10000
            // played gives 20000.
            const int64_t end = t + e.record->item.duration - e.record->startPosition;
            writer.Write(*e.record, t, end, e.dayBase);
            t = end;
        }
        return t;
    };
    // Groups with no known start sort last, through INT64_MAX.
    std::stable_sort(groups.begin(), groups.end(), [](const std::vector<Entry>& a, const std::vector<Entry>& b) {
        auto first = [](const std::vector<Entry>& group) {
            for (const Entry& e : group)
                if (e.record->serverStart) return e.record->serverStart;
            return INT64_MAX;
        };
        return first(a) < first(b);
    });

    size_t g = 0;
    int64_t running = 0;
    bool haveRunning = false;
    for (size_t i = 0; i < background.size(); ++i) {
        const Entry& e = background[i];
        const PlaybackRecord& record = *e.record;
        // A background entry ends no later than where the next one with a known start begins.
        const int64_t nextStart = i + 1 < background.size() && background[i + 1].record->serverStart
                                      ? background[i + 1].record->serverStart * 1000
                                      : INT64_MAX;
        // Where a piece of this entry that starts at `from` at position `sp` ends.
        auto endOf = [&](int64_t from, int32_t sp) {
            int64_t end = from + record.item.duration - sp;
            if (e.blockEnd && end > e.blockEnd) end = e.blockEnd;
            return std::min(end, nextStart);
        };
        // An entry with an unknown start follows the previous background entry, or now for the
        // first one.
        int64_t start = record.serverStart ? record.serverStart * 1000 : (haveRunning ? running : now);
        // Jingles and advertisements that begin first (or at the same moment) come first;
        // a coming item waits for them.
        while (g < groups.size() && groupStart(g) <= start) start = std::max(start, writeGroup(g++));
        if (e.blockEnd && start >= e.blockEnd) {
            // Jingles kept it waiting until its block had ended (a jingle over midnight): it
            // never plays.
            running = start;
            haveRunning = true;
            continue;
        }
        int64_t end = endOf(start, record.startPosition);
        PlaybackRecord piece = record;
        // The written piece drops its decoder pointer; the copy serves the view only.
        piece.decoder = nullptr;
        bool pending = true;
        // Each group that starts before this entry ends splits it: the part before the group is
        // written, then the group itself.
        while (g < groups.size() && groupStart(g) < end) {
            const int64_t interruption = groupStart(g);
            const bool groupBegan = groups[g].front().record->playing || groups[g].front().record->finished;
            writer.Write(piece, start, interruption, e.dayBase);
            const int64_t groupEnd = writeGroup(g++);
            // A group that runs to or past the entry's end takes up the rest of it.
            if (groupEnd >= end) {
                pending = false;
                end = groupEnd;
                break;
            }
            // The rest of the background item plays after the interruption, from where it stopped.
            piece.startPosition += static_cast<int32_t>(interruption - start);
            // When the interrupting group had not started, the resumed part is shown as not
            // playing, at position 0.
            if (!groupBegan) {
                piece.position = 0;
                piece.playing = false;
            }
            start = groupEnd;
            // max keeps end from falling before start when the next background start or the block
            // end has already passed.
            end = std::max(start, endOf(start, piece.startPosition));
        }
        if (pending) writer.Write(piece, start, end, e.dayBase);
        running = end;
        haveRunning = true;
    }
    // Past the end of a background cut short by the cap nothing is known of what plays.
    while (g < groups.size() && !(backgroundCut && groupStart(g) >= running)) writeGroup(g++);
    return true;
}
