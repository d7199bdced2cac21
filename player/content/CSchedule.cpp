/*
 * Holds one day's schedule. ParseJson turns a "get_schedule" reply into playlist blocks (from
 * "schedule") and file blocks (from "blocks"), plus 24 hourly volumes. Download runs in three
 * phases on repeated calls: it posts the request, stores the parsed day as incomplete, then steps
 * each block's playlist download in order through m_blockIndex before storing the day as complete.
 * m_request, m_downloading and m_blockIndex tell the phases apart. Playlist references in the
 * owner's registry are taken once the day is complete and released when a new download starts or
 * the schedule is destroyed.
 */
#include "content/CSchedule.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <new>

#include "content/CMediaItem.h"
#include "content/CPlaylistDownload.h"
#include "content/CScheduleBlock.h"
#include "content/CStorageDB.h"
#include "content/IDownloadContext.h"
#include "http/CHttpSession.h"
#include "http/IAsyncRequest.h"
#include "http/UrlHelpers.h"
#include "json/CJSONFields.h"
#include "json/JSONValue.h"
#include "log/CLogger.h"
#include "time/Clock.h"
#include "time/TimeParse.h"
#include "util/StringUtils.h"

// Allocation failure returns false and leaves holder untouched.
bool CSchedule::Create(int64_t date, bool complete, const std::string& id, const std::string& hash,
                       IScheduleResources* owner, std::shared_ptr<CSchedule>& holder) {
    CSchedule* schedule = new (std::nothrow) CSchedule(date, complete, id, hash, owner);
    if (!schedule) return false;
    // The holder has the new schedule before the one it held goes.
    holder.reset(schedule);
    return true;
}

CSchedule::CSchedule(int64_t date, bool complete, const std::string& id, const std::string& hash,
                     IScheduleResources* owner)
    : m_id(id), m_hash(hash), m_complete(complete), m_date(date), m_owner(owner) {
    // Every hour starts at full volume, 100.
    std::fill(std::begin(m_volume), std::end(m_volume), 100);
}

// The running block download is cancelled first, while m_blockIndex still points at its block; the
// blocks are detached last.
CSchedule::~CSchedule() {
    CancelDownload();
    ReleasePlaylistRefs();
    ClearBlocks();
}

CLogger* CSchedule::Logger() const { return m_owner ? m_owner->GetLogger() : nullptr; }

bool CSchedule::Fail(const char* message, const std::string& response) {
    if (CLogger* log = Logger()) log->Log(LL_ERROR) << message << LogExcerpt(response);
    return false;
}

void CSchedule::AddBlock(std::shared_ptr<CScheduleBlock> block) {
    block->SetSchedule(this);
    m_blocks.push_back(std::move(block));
}

// Resets m_blocksLoaded, because the blocks it vouched for are gone.
void CSchedule::ClearBlocks() {
    // A block still queued or playing lives on without its schedule.
    for (const std::shared_ptr<CScheduleBlock>& block : m_blocks) block->SetSchedule(nullptr);
    m_blocks.clear();
    m_blocksLoaded = false;
}

// m_date is in seconds. For example, 1700000000 becomes 1700000000000 ms. An overflowing product
// is clamped to plus or minus 2^60, with the sign of m_date.
int64_t CSchedule::GetDayStartMs() const {
    int64_t ms = 0;
    // Far enough from the int64 limits that a day or two can still be added.
    const int64_t limit = int64_t(1) << 60;
    if (__builtin_mul_overflow(m_date, int64_t(1000), &ms)) return m_date < 0 ? -limit : limit;
    return std::max(-limit, std::min(ms, limit));
}

// Text is read as a time of day in ms; any other value is taken as an integer as it stands.
int32_t CSchedule::ParseTimeValue(const JSONValue& value) {
    if (value.IsString()) return static_cast<int32_t>(ParseTimeOfDayMs(value.AsString()));
    return value.AsInt();
}

// Every check comes before m_date, m_random or the blocks change, so a rejected reply leaves the
// schedule as it was.
bool CSchedule::ParseJson(const std::string& response) {
    // Stored as the whole day: a reply cut short must not pass as a shorter day.
    JSONValue root;
    if (!ParseJSONChecked(response, root, nullptr, m_owner ? m_owner->GetLogger() : nullptr) || !root.IsObject())
        return Fail("Can't parse JSON from get_schedule response: ", response);
    const CJSONFields fields(root);
    if (!fields.GetArray("schedule") || !fields.GetArray("blocks"))
        return Fail("Wrong schedule JSON, response: ", response);
    if (!fields.Has("date")) return Fail("Wrong schedule JSON, date is not set, response: ", response);
    JSONObject obj = root.GetObject();

    // Each field is read with the conversion its meaning needs, whatever JSON type the server
    // wrote it in; only a value with no such reading (an object or an array) makes the day wrong.
    const JSONValue& date = obj["date"];
    if (!CJSONFields::IsScalar(date)) return Fail("Wrong schedule JSON, response: ", response);
    // Integer text and numbers are read as Unix seconds; only text that is not an integer is read
    // as a calendar date.
    int64_t day = date.AsInt64();  // a fraction of a second is cut off
    if (date.IsString() && !CJSONFields::ToInt64(date, day)) {
        // A calendar date: the schedule starts at local midnight of that day. The
        // conversion decides whether daylight saving time is in force then.
        struct tm midnight = {};
        // A date that does not parse leaves tm_year at 0, which is 1900, so the range check below
        // rejects it.
        ParseDate(date.AsString(), midnight);
        if (midnight.tm_year < 2000 - 1900 || midnight.tm_year >= 2200 - 1900)
            return Fail("Wrong schedule JSON, date is out of range, response: ", response);
        midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
        midnight.tm_isdst = -1;
        day = LocalTimeToUnixLocked(midnight);
    }
    if (!IsPlausibleServerTime(day)) return Fail("Wrong schedule JSON, date is out of range, response: ", response);

    // The shuffle bytes come from the text, so a number is taken in its decimal form.
    std::string random;
    if (const JSONValue* value = fields.Find("random"); value && !CJSONFields::ToText(*value, random))
        return Fail("Wrong schedule JSON, response: ", response);

    // Anything but an array leaves every hour at 100. Of an array, the first 24 elements are
    // read as numbers (a text by its leading digits), so none of them may be a container.
    const JSONArray* volume = fields.GetArray("volume");
    // At most 24 elements are read; extra hours are ignored.
    const size_t volumeHours = volume ? std::min<size_t>(volume->Size(), 24) : 0;
    for (size_t h = 0; h < volumeHours; ++h)
        if (!CJSONFields::IsScalar((*volume)[h])) return Fail("Wrong schedule JSON, response: ", response);

    m_date = day;
    m_random = random;

    // The old blocks are detached before the new ones are built, so a block still in use no longer
    // points at this schedule.
    ClearBlocks();
    IPlaybackContext* context = m_owner ? m_owner->GetPlaybackContext() : nullptr;
    const int64_t dayBase = GetDayStartMs();
    JSONArray schedule = obj["schedule"].GetArray();
    for (size_t i = 0; i < schedule.Size(); ++i) {
        const JSONValue& element = schedule[i];
        // Entries that are not objects are skipped without failing the day.
        if (!element.IsObject()) continue;
        JSONObject e = element.GetObject();
        auto block = std::make_shared<CScheduleBlock>(context, this, e["playlist_id"].AsString());
        block->SetScheduleId(m_id);
        const int32_t start = ParseTimeValue(e["start_time"]);
        const int32_t stop = ParseTimeValue(e["stop_time"]);
        // A stop before the start gives an empty block: for example, start 3600000 and stop 0 give
        // an end of 3600000. A file block gets 0 as its end argument.
        block->SetTimes(dayBase, start, block->IsFileBlock() ? 0 : std::max(stop, start));
        // A shuffled block gets the schedule's "random" text.
        if (e["shuffle"].AsBool()) block->SetRandom(m_random);
        AddBlock(std::move(block));
    }
    JSONArray blocks = obj["blocks"].GetArray();
    for (size_t i = 0; i < blocks.Size(); ++i) {
        const JSONValue& element = blocks[i];
        if (!element.IsObject()) continue;
        JSONObject e = element.GetObject();
        // A "blocks" entry is a file block with its own file list and only a start time.
        auto block = std::make_shared<CScheduleBlock>(context, this);
        block->SetScheduleId(m_id);
        block->SetTimes(dayBase, ParseTimeValue(e["start_time"]), 0);
        JSONArray files = e["files"].GetArray();
        for (size_t f = 0; f < files.Size(); ++f) block->AddItemFromJson(files[f]);
        AddBlock(std::move(block));
    }

    std::fill(std::begin(m_volume), std::end(m_volume), 100);
    for (size_t h = 0; h < volumeHours; ++h) {
        const int32_t v = (*volume)[h].AsInt();
        // Negative values become kVolumeUnset, and values above 100 are capped: -1 is unset, 150
        // is 100.
        m_volume[h] = v < 0 ? kVolumeUnset : static_cast<uint8_t>(std::min(v, 100));
    }
    return true;
}

// Returns the first playlist block, in m_blocks order, whose start is at or before timeMs and
// whose end is after it.
CScheduleBlock* CSchedule::FindPlaylistBlock(int64_t timeMs) const {
    for (const std::shared_ptr<CScheduleBlock>& block : m_blocks) {
        if (block->IsFileBlock()) continue;
        const int64_t base = block->GetDayBase();
        if (timeMs >= base + block->GetStartOffset() && timeMs < base + block->GetEndOffset()) return block.get();
    }
    return nullptr;
}

// Each overlapping file block counts from the later of its start and the window start, up to its
// own end. For example, a block from 10 to 20 with a window from 15 to 30 adds 5.
int64_t CSchedule::FileBlocksDuration(int64_t windowStartMs, int64_t windowEndMs) {
    int64_t total = 0;
    for (const std::shared_ptr<CScheduleBlock>& block : m_blocks) {
        if (!block->IsFileBlock()) continue;
        const int64_t start = block->GetStartTime();
        const int64_t end = block->GetEndTime();
        if (end > windowStartMs && start < windowEndMs) total += end - std::max(start, windowStartMs);
    }
    return total;
}

// Every block with that playlist id reloads its items from source, including blocks that share the
// id.
void CSchedule::UpdatePlaylistBlocks(const CScheduleBlock& source) {
    for (const std::shared_ptr<CScheduleBlock>& block : m_blocks)
        if (block->GetPlaylistId() == source.GetPlaylistId()) block->ReloadItems(source);
}

// Only hash, key and duration are copied; title and stored flags stay as they were.
void CSchedule::UpdateMediaInfo(const CMediaItem& source) {
    for (const std::shared_ptr<CScheduleBlock>& block : m_blocks)
        for (CMediaItem& item : block->Items())
            if (item.fileName == source.fileName) {
                item.hash = source.hash;
                item.key = source.key;
                item.duration = source.duration;
            }
}

// m_refsTaken keeps this to one pass per download. Each playlist block pushes one entry, so two
// blocks with one id push it twice and also raise its count once more.
void CSchedule::AddPlaylistRefs() {
    if (m_refsTaken || !m_owner) return;
    m_refsTaken = true;
    PlaylistRegistry& registry = m_owner->GetPlaylistRegistry();
    for (const std::shared_ptr<CScheduleBlock>& block : m_blocks) {
        if (block->IsFileBlock()) continue;
        PlaylistRef*& entry = registry[block->GetPlaylistId()];
        if (!entry) {
            entry = new PlaylistRef;
            entry->playlistId = block->GetPlaylistId();
            entry->playlistHash = block->GetPlaylistHash();
        } else {
            ++entry->refs;
        }
        m_playlistRefs.push_back(entry);
    }
}

// Each pushed entry is released once; at zero it is erased from the registry and freed. A
// non-empty list implies m_owner was set when the refs were taken.
void CSchedule::ReleasePlaylistRefs() {
    m_refsTaken = false;
    if (m_playlistRefs.empty()) return;
    PlaylistRegistry& registry = m_owner->GetPlaylistRegistry();
    for (PlaylistRef* entry : m_playlistRefs) {
        if (--entry->refs > 0) continue;
        registry.erase(entry->playlistId);
        delete entry;
    }
    m_playlistRefs.clear();
}

// Always 24 values joined by commas, for example "100,100,...,80", with kVolumeUnset written as
// its number.
std::string CSchedule::VolumeToString() const {
    std::string text;
    for (int h = 0; h < 24; ++h) {
        if (h) text += ',';
        text += std::to_string(m_volume[h]);
    }
    return text;
}

// Hours past the last value stay at 100, and an empty piece reads as 0: "50,,70" gives 50, 0, 70
// and then 100 for the rest.
void CSchedule::VolumeFromString(const std::string& text) {
    std::fill(std::begin(m_volume), std::end(m_volume), 100);
    if (text.empty()) return;
    size_t pos = 0;
    for (int h = 0; h < 24 && pos <= text.size(); ++h) {
        size_t comma = text.find(',', pos);
        m_volume[h] = static_cast<uint8_t>(std::atoi(text.substr(pos, comma - pos).c_str()));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
}

int CSchedule::GetHourlyVolume(int64_t timeMs) const {
    // Seconds since the start of the day; the hour index is clamped, so times before the day read
    // hour 0 and times after it read hour 23.
    const int32_t seconds = static_cast<int32_t>(timeMs / 1000 - m_date);
    const int index = std::clamp(seconds / 3600, 0, 23);
    if (m_volume[index] != kVolumeUnset) return m_volume[index];
    int before = -1, after = -1;
    for (int h = index - 1; h >= 0 && before < 0; --h)
        if (m_volume[h] != kVolumeUnset) before = h;
    for (int h = index + 1; h < 24 && after < 0; ++h)
        if (m_volume[h] != kVolumeUnset) after = h;
    if (before < 0 && after < 0) return 100;
    if (before < 0) return m_volume[after];
    if (after < 0) return m_volume[before];
    // No interpolation: the value steps at the middle of the unset gap, a tie
    // going to the later hour.
    const int64_t sinceBefore = static_cast<int64_t>(seconds) - (before + 1) * 3600;
    const int64_t untilAfter = static_cast<int64_t>(after) * 3600 - seconds;
    return sinceBefore < untilAfter ? m_volume[before] : m_volume[after];
}

bool CSchedule::Download(int64_t /*now*/) {
    // A complete schedule needs nothing more.
    if (m_complete) return true;
    IDownloadContext* context = m_owner ? m_owner->GetDownloadContext() : nullptr;
    if (!context) return false;
    CLogger* log = Logger();

    // First phase: drop the old blocks, post the request, and give up the playlist refs of the day
    // being replaced.
    if (!m_downloading) {
        ClearBlocks();
        m_blockIndex = 0;
        CHttpSession* session = context->GetSession();
        if (!session || !session->CreateRequestRef(&m_request)) return false;
        // The user data is the download context itself, not this schedule.
        m_request->SetUserCallback(&CSchedule::OnRequestEnded, context);
        m_request->SetTimeout(CPlaylistDownload::kRequestTimeoutMs);
        m_request->SetOutputString();
        const std::string body = "id=" + URLEncode(m_id);
        if (!m_request->Post("get_schedule", &body)) {
            m_request->Release();
            m_request = nullptr;
            return false;
        }
        m_downloading = true;
        ReleasePlaylistRefs();
        if (log) log->Log(LL_INFO) << "Start download of schedule " << m_id;
        return true;
    }

    // Second phase: the parsed day is stored as incomplete before any file is fetched.
    if (m_request) {
        if (m_request->IsRunning()) return true;
        if (m_request->HasError() || m_request->GetHttpCode() != 200) {
            if (log) log->Log(LL_ERROR) << m_request->GetErrorText();
            m_downloading = false;
        } else if (!ParseJson(m_request->GetBody())) {
            m_downloading = false;
        } else {
            CStorageDB* storage = context->GetStorage();
            if (!storage || !storage->SaveSchedule(this, false)) {
                if (log) log->Log(LL_ERROR) << "Can't store downloaded schedule " << m_id;
                m_downloading = false;
            }
        }
        m_request->Release();
        m_request = nullptr;
        // On any failure the half-parsed blocks are dropped, so the next call starts over from the
        // first phase.
        if (!m_downloading) {
            ClearBlocks();
            m_blockIndex = -1;
            return false;
        }
        return true;
    }

    const int32_t count = static_cast<int32_t>(m_blocks.size());
    // Third phase: one block per call; a block that fails to start its download fails the whole
    // schedule download.
    if (m_blockIndex >= 0 && m_blockIndex < count) {
        CScheduleBlock* block = m_blocks[static_cast<size_t>(m_blockIndex)].get();
        CPlaylistDownload* download = block->GetPlaylistDownload();
        if (download && download->IsFinished()) {
            ++m_blockIndex;
        } else if (!block->StartPlaylistDownload(context, false)) {
            ClearBlocks();
            m_blockIndex = -1;
            m_downloading = false;
            return false;
        }
    }
    // All blocks are done: the day is stored as complete, then the playlist refs are taken.
    if (m_blockIndex >= count) {
        // Complete only once storage has it: the files are already stored, so a retry
        // costs one "get_schedule" and the storage checks.
        CStorageDB* storage = context->GetStorage();
        if (!storage || !storage->SaveSchedule(this, true)) {
            if (log) log->Log(LL_ERROR) << "Can't store downloaded schedule " << m_id;
            ClearBlocks();
            m_blockIndex = -1;
            m_downloading = false;
            return false;
        }
        m_blocksLoaded = true;
        m_complete = true;
        m_downloading = false;
        m_blockIndex = -1;
        AddPlaylistRefs();
    }
    return true;
}

// context is the IDownloadContext registered in Download's first phase.
void CSchedule::OnRequestEnded(IAsyncRequest* /*request*/, void* context) {
    static_cast<IDownloadContext*>(context)->OnDownloadRequestEnded();
}

// Waits either on the schedule request or on the current block's download.
bool CSchedule::IsDownloadWaiting() const {
    if (m_request) return m_request->IsRunning();
    if (m_blockIndex < 0 || m_blockIndex >= static_cast<int32_t>(m_blocks.size())) return false;
    CPlaylistDownload* download = m_blocks[static_cast<size_t>(m_blockIndex)]->GetPlaylistDownload();
    return download && download->IsWaiting();
}

// Only the download of the block at m_blockIndex is destroyed; downloads of earlier blocks stay.
void CSchedule::CancelDownload() {
    if (m_request) {
        m_request->Cancel();
        m_request->Release();
        m_request = nullptr;
    }
    if (m_blockIndex >= 0 && m_blockIndex < static_cast<int32_t>(m_blocks.size()))
        m_blocks[static_cast<size_t>(m_blockIndex)]->DestroyPlaylistDownload();
    m_blockIndex = -1;
    m_downloading = false;
}
