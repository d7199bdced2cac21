#include "content/CScheduleBlock.h"

#include <algorithm>
#include <atomic>

#include "content/CPlaylistDownload.h"
#include "content/CSchedule.h"
#include "content/CStorageDB.h"
#include "content/IFileReloader.h"
#include "content/IItemStartListener.h"
#include "content/IPlaybackContext.h"
#include "decode/CFileDecoder.h"
#include "json/JSONValue.h"
#include "log/CLogger.h"
#include "sound/CAudioOutput.h"
#include "time/Clock.h"
#include "video/CVideoWindow.h"

namespace {
std::atomic<uint32_t> g_lastBlockSequence{0};

// A hex digit's value; any other character counts as the low four bits of its byte.
uint8_t NibbleOf(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return static_cast<uint8_t>(static_cast<unsigned char>(c) & 0x0F);
}
}  // namespace

CScheduleBlock::CScheduleBlock(IPlaybackContext* context, CSchedule* schedule)
    : m_sequenceId(++g_lastBlockSequence), m_context(context), m_schedule(schedule) {}

CScheduleBlock::CScheduleBlock(IPlaybackContext* context, CSchedule* schedule, const std::string& playlistId)
    : m_sequenceId(++g_lastBlockSequence), m_context(context), m_schedule(schedule), m_playlistId(playlistId) {}

CScheduleBlock::~CScheduleBlock() {
    DestroyPlaylistDownload();
    ReleaseDecoder();
}

void CScheduleBlock::SetTimes(int64_t dayBaseMs, int32_t startOffset, int32_t endOffset) {
    m_dayBase = dayBaseMs;
    m_startOffset = startOffset;
    m_endOffset = endOffset;
}

int32_t CScheduleBlock::GetEndOffset() {
    if (IsFileBlock() && m_endOffset == 0) {
        int64_t end = m_startOffset;
        for (const CMediaItem& item : m_items) end += item.duration;
        m_endOffset = static_cast<int32_t>(end);
    }
    return m_endOffset;
}

bool CScheduleBlock::AddItemFromJson(const JSONValue& json) {
    CMediaItem item;
    if (!item.FromJson(json, IsFileBlock() ? ITEM_AD : ITEM_BKG)) return false;
    AddItem(item);
    return true;
}

void CScheduleBlock::AddItem(const CMediaItem& item) {
    m_items.push_back(item);
    m_order.clear();
    if (IsFileBlock()) m_endOffset = 0;  // recomputed from the new durations
}

void CScheduleBlock::ReloadItems(const CScheduleBlock& other) {
    if (other.m_playlistId != m_playlistId || other.m_playlistHash == m_playlistHash) return;
    m_playlistHash = other.m_playlistHash;
    DestroyPlaylistDownload();
    m_items = other.m_items;
    m_order.clear();
}

void CScheduleBlock::SetRandom(const std::string& text) {
    m_shuffle = !text.empty();
    m_random.clear();
    size_t i = 0;
    for (; i + 1 < text.size(); i += 2)
        m_random.push_back(static_cast<uint8_t>((NibbleOf(text[i]) << 4) | NibbleOf(text[i + 1])));
    if (i < text.size()) m_random.push_back(NibbleOf(text[i]));
    m_order.clear();
}

void CScheduleBlock::ShuffleRange(size_t base, size_t count) {
    if (m_random.empty() || count < 2) return;
    size_t k = 0;
    for (size_t i = 0; i + 1 < count; ++i) {
        size_t j = m_random[k] % (count - i);
        if (j != 0) std::swap(m_order[base + i], m_order[base + i + j]);
        k = (k + 1) % m_random.size();
    }
}

void CScheduleBlock::ExtendShuffle() {
    const size_t n = m_items.size();
    if (m_order.empty()) {
        for (size_t i = 0; i < n; ++i) m_order.push_back(static_cast<uint32_t>(i));
        ShuffleRange(0, n);
        return;
    }
    // Each later pass starts from the previous one; long lists get their halves
    // mixed separately, so an item never comes back right after itself.
    const size_t base = m_order.size();
    m_order.reserve(base + n);
    for (size_t i = 0; i < n; ++i) m_order.push_back(m_order[base - n + i]);
    if (n >= 5) {
        ShuffleRange(base, n / 2);
        ShuffleRange(base + n / 2, n - n / 2);
    }
}

const CMediaItem* CScheduleBlock::GetItem(int32_t index) {
    const size_t n = m_items.size();
    if (n == 0 || index < 0) return nullptr;
    if (IsFileBlock() && static_cast<size_t>(index) >= n) return nullptr;
    if (!m_shuffle) return &m_items[static_cast<size_t>(index) % n];
    while (m_order.size() <= static_cast<size_t>(index)) ExtendShuffle();
    return &m_items[m_order[static_cast<size_t>(index)]];
}

const CMediaItem* CScheduleBlock::FindItemAt(int64_t t, int64_t* itemStart) {
    if (m_items.empty()) return nullptr;
    m_index = 0;
    int64_t s = GetStartTime();
    // A playlist does not advance while the day's jingles and advertisements
    // play. A file block is itself one of those, so it is not shifted.
    if (m_schedule && !IsFileBlock()) s += m_schedule->FileBlocksDuration(s, t);
    for (int32_t step = 0; step < kFindItemMaxSteps; ++step) {
        const CMediaItem* item = GetItem(m_index);
        if (!item) return nullptr;
        if (t < s + item->duration) {
            if (itemStart) *itemStart = s;
            return item;
        }
        s += item->duration;
        ++m_index;
    }
    // Items without duration would never reach t: give up after a bounded walk.
    const CMediaItem* item = GetItem(m_index);
    if (item && itemStart) *itemStart = s;
    return item;
}

// Server milliseconds to whole seconds, a remainder above 500 ms rounding up.
static int64_t RoundedSeconds(int64_t ms) { return ms / 1000 + (ms % 1000 > 500 ? 1 : 0); }

CLogger* CScheduleBlock::Logger() const { return m_context ? m_context->GetLogger() : nullptr; }

void CScheduleBlock::ReleaseDecoder() { m_decoder.reset(); }

void CScheduleBlock::Reset() {
    ReleaseDecoder();
    m_index = -1;
    m_started = false;
    m_retryAt = 0;
    m_backgroundFaded = false;
}

bool CScheduleBlock::Update(CAudioOutput* output, int64_t now) {
    if (m_items.empty() && IsFileBlock()) {
        Reset();
        return true;
    }
    if (now + kPreRollMs < GetStartTime()) {
        Reset();
        return false;
    }
    if (m_started) {
        Continue(output, now);
        return !m_started;
    }
    if (GetEndTime() >= now + (IsFileBlock() ? 0 : kPreRollMs)) {
        Start(output, now);
        return false;
    }
    if (CLogger* log = Logger())
        log->Log(LL_WARNING) << (IsFileBlock() ? "Block" : "Playlist") << " skipped, time: " << now
                             << ", block time: " << GetStartTime() << " - " << GetEndTime();
    return true;
}

int64_t CScheduleBlock::DueIn(int64_t now) {
    if (m_items.empty() && IsFileBlock()) return 0;
    if (!m_started) return std::max<int64_t>(GetStartTime() - kPreRollMs - now, 0);
    int64_t due = -1;
    auto consider = [&due, now](int64_t at) {
        int64_t ms = std::max<int64_t>(at - now, 0);
        if (due < 0 || ms < due) due = ms;
    };
    if (!IsFileBlock()) consider(GetEndTime() - kPreRollMs);
    if (m_retryAt)
        consider(m_retryAt);
    else if (!m_decoder || m_decoder->IsIdle())
        consider(m_itemStart);
    return due;
}

void CScheduleBlock::FadeOutBackgroundBefore(CAudioOutput* output, int64_t now, int64_t delay) {
    // The background is silent when the first file starts.
    const int64_t left = GetEndTime() - now;
    const int64_t length = left > kBackgroundFadeMs - 1 ? kBackgroundFadeMs : std::max<int64_t>(left, 1);
    output->FadeOutBackground(static_cast<int32_t>(length), static_cast<int32_t>(delay - length));
    m_backgroundFaded = true;
}

void CScheduleBlock::Start(CAudioOutput* output, int64_t now) {
    const int channel = Channel();
    const int64_t fading = output->FadeOutRemainingMs(channel);
    int64_t itemStart = 0;
    const CMediaItem* item = FindItemAt(now + fading, &itemStart);
    if (!item) {
        if (IsFileBlock())
            if (CLogger* log = Logger())
                log->Log(LL_WARNING) << "Start block failed, time: " << now << ", block start time: " << GetStartTime();
        Reset();
        return;
    }
    const int64_t delay = std::max(itemStart - now, fading);
    const int64_t offset = std::max<int64_t>(now - itemStart, 0);
    m_itemStart = now + delay;
    m_started = true;
    m_retryAt = 0;
    if (!StartItem(output, *item, static_cast<int32_t>(offset), now, now + delay)) {
        ItemFailed(*item, now, now + std::max<int64_t>(delay, kRetryDelayMs));
        return;
    }
    if (IsFileBlock()) {
        if (!output->IsOverlayEmpty())
            if (CLogger* log = Logger()) log->Log(LL_WARNING) << "Another block is still playing";
        FadeOutBackgroundBefore(output, now, delay);
    } else if (output->IsOverlayEmpty()) {
        // Joining a file part-way fades it in; a file that starts at its beginning just starts.
        output->FadeInBackground(offset > 0 ? kBackgroundFadeMs : 1, static_cast<int32_t>(delay));
    }
    output->Play(channel, m_decoder, static_cast<int32_t>(delay), item->volume / 100.0f);
    m_itemEnd = now + delay + item->duration - offset;
}

void CScheduleBlock::Continue(CAudioOutput* output, int64_t now) {
    const int channel = Channel();
    if (!IsFileBlock() && GetEndTime() - now < kPreRollMs) {
        const int64_t left = GetEndTime() - now;
        const int64_t length = left > kBackgroundFadeMs - 1 ? kBackgroundFadeMs : left;
        output->FadeOutBackground(static_cast<int32_t>(length), static_cast<int32_t>(left - length));
        if (m_decoder) output->StopAfter(0, m_decoder.get(), static_cast<int32_t>(left + 2000));
        Reset();
        return;
    }
    if (m_retryAt) {
        // An item could not be played: nothing new is opened before the pause is over.
        if (now >= m_retryAt) StartAfterFailure(output, now);
        return;
    }
    if (m_decoder && !m_decoder->IsIdle()) return;
    // The next item is prepared once the current one is due: a short file is
    // decoded at once, and decoders would otherwise pile up far ahead of the sound.
    if (now < m_itemStart) return;
    int64_t buffered = 0;
    if (m_decoder) {
        buffered = m_decoder->BufferedMs();
        if (m_decoder->IsFailed()) {
            // The next item waits at least 2000 ms, so a second failure cannot come sooner.
            if (const CMediaItem* failed = GetItem(m_index)) ReportFailure(*failed, kRetryDelayMs);
            buffered = std::max<int64_t>(buffered, kRetryDelayMs);
        }
    }
    const CMediaItem* next = GetItem(++m_index);
    if (!next) {
        Finish(output);
    } else {
        m_itemStart = now + buffered;
        if (!StartItem(output, *next, 0, now, now + buffered)) {
            ItemFailed(*next, now, now + std::max<int64_t>(buffered, kRetryDelayMs));
            return;
        }
        // Follows the current item without a gap.
        output->Queue(channel, m_decoder, next->volume / 100.0f);
        m_itemEnd = now + buffered + next->duration;
    }
    if (!IsFileBlock() && m_index == -1 && !m_items.empty()) Start(output, now);
}

// After the pause that follows an item that could not be played: a playlist block starts
// again from the item due now; a file block goes on with its next item (fading the
// background out first if it has not yet).
void CScheduleBlock::StartAfterFailure(CAudioOutput* output, int64_t now) {
    m_retryAt = 0;
    if (!IsFileBlock()) {
        // A playlist keeps to its timetable (the one the playlist view shows): it goes on
        // with the item due now, not with the one after the item that failed.
        ReleaseDecoder();
        m_index = -1;
        Start(output, now);
        return;
    }
    const CMediaItem* next = GetItem(++m_index);
    if (!next) {
        Finish(output);
        return;
    }
    const int64_t delay = (IsFileBlock() && !m_backgroundFaded) ? kBackgroundFadeMs : 0;
    m_itemStart = now + delay;
    if (!StartItem(output, *next, 0, now, now + delay)) {
        ItemFailed(*next, now, now + kRetryDelayMs);
        return;
    }
    if (IsFileBlock() && !m_backgroundFaded) FadeOutBackgroundBefore(output, now, delay);
    output->Play(Channel(), m_decoder, static_cast<int32_t>(delay), next->volume / 100.0f);
    m_itemEnd = now + delay + next->duration;
}

// No further item: a file block brings the background back and is done; a
// playlist block starts over from the item due.
void CScheduleBlock::Finish(CAudioOutput* output) {
    if (IsFileBlock()) {
        if (m_backgroundFaded) {
            if (output->IsOverlayEmpty()) {
                output->FadeInBackground(kBackgroundFadeMs, 0);
            } else {
                // The background comes back over 3000 ms once the last file has ended.
                output->FadeInBackground(1, 0);
                output->FadeInAfterOverlay();
            }
        }
        Reset();
    } else {
        ReleaseDecoder();
        m_index = -1;
    }
}

bool CScheduleBlock::StartItem(CAudioOutput* output, const CMediaItem& item, int32_t offsetMs, int64_t now,
                               int64_t startTime) {
    ReleaseDecoder();
    if (!m_context || !(m_decoder = m_context->CreateDecoder())) return false;
    // The file may have been fetched again since this item was read (a reload after it failed,
    // here or in the other process), scrambled with a new key: the stored row names the key of
    // the file that is on disk now.
    std::string key = item.key;
    if (CStorageDB* storage = m_context->GetStorage()) {
        CMediaItem stored;
        if (storage->SelectMedia(item.fileName, stored) && stored.key != key) {
            key = stored.key;
            for (CMediaItem& own : m_items)
                if (own.fileName == item.fileName) own.key = key;
        }
    }
    if (!m_decoder->Open(kStereoChannelMask, EPcmFormat::S16, output->GetFrequency(), std::max(offsetMs, 0),
                         m_context->GetMediaDirectory() + item.fileName, key)) {
        ReleaseDecoder();
        return false;
    }
    // A file block's picture goes over the background's, as its sound does.
    if (CVideoWindow* window = m_context->GetVideoWindow()) window->AddSource(m_decoder, IsFileBlock() ? 1 : 0);
    if (IItemStartListener* listener = m_context->GetItemStartListener()) {
        const int64_t serverStart = RoundedSeconds(std::max(now, startTime));
        const int64_t localStart = serverStart - GetServerTimeOffsetMs() / 1000;
        listener->OnItemStarted(item, m_decoder, localStart, serverStart, m_sequenceId);
    }
    return true;
}

// An item whose file could not be opened: nothing new is opened before retryAt.
void CScheduleBlock::ItemFailed(const CMediaItem& item, int64_t now, int64_t retryAt) {
    ReleaseDecoder();
    m_retryAt = std::max(retryAt, now + 1);
    ReportFailure(item, m_retryAt - now);
}

void CScheduleBlock::ReportFailure(const CMediaItem& item, int64_t pauseMs) {
    if (CLogger* log = Logger())
        log->Log(LL_WARNING) << "Can't play file " << item.fileName << ", next item in " << pauseMs << " ms";
    // One reload per file and block: the synchroniser keeps retrying a failed download itself.
    if (m_reloadAsked.insert(item.fileName).second && m_context)
        if (IFileReloader* reloader = m_context->GetFileReloader()) reloader->ReloadFile(item);
}

bool CScheduleBlock::StartPlaylistDownload(IDownloadContext* context, bool force) {
    if (!m_download) m_download = std::make_unique<CPlaylistDownload>(this, context);
    return m_download->Step(force);
}

void CScheduleBlock::DestroyPlaylistDownload() {
    m_download.reset();  // cancels what runs
}

void CScheduleBlock::ClearItems() {
    m_items.clear();
    m_order.clear();
    if (IsFileBlock()) m_endOffset = 0;
}

void CScheduleBlock::RemoveItemsNamed(const std::string& fileName) {
    m_items.erase(std::remove_if(m_items.begin(), m_items.end(),
                                 [&fileName](const CMediaItem& item) { return item.fileName == fileName; }),
                  m_items.end());
    m_order.clear();
    if (IsFileBlock()) m_endOffset = 0;
}
