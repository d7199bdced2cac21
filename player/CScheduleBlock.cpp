/*
 * Holds one block of a day's schedule: its window as start and end offsets from a day base, its
 * media items, and an optional repeatable shuffle order built from a random text. File blocks have
 * a fixed item list and work out their end from the item durations. Other blocks repeat their
 * items without end, either in order or through m_order, which grows one pass at a time. Any
 * change to the items or the random text clears m_order, and GetItem rebuilds it on demand.
 * FindItemAt walks the items from the block start to find the one playing at a given time.
 */
#include "CScheduleBlock.h"

#include <algorithm>
#include <atomic>

#include "CSchedule.h"
#include "IBlockHost.h"
#include "JSONValue.h"

namespace {
// Process-wide counter shared by all blocks. It is atomic, so blocks built on different threads
// still get distinct ids. It is incremented before use, so the first block gets 1.
std::atomic<uint32_t> g_lastBlockSequence{0};

// A hex digit's value; any other character counts as the low four bits of its byte.
uint8_t NibbleOf(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return static_cast<uint8_t>(static_cast<unsigned char>(c) & 0x0F);
}
}  // namespace

CScheduleBlock::CScheduleBlock(IBlockHost* host, CSchedule* schedule)
    : m_sequenceId(++g_lastBlockSequence), m_host(host), m_schedule(schedule) {}

CScheduleBlock::CScheduleBlock(IBlockHost* host, CSchedule* schedule, const std::string& playlistId)
    : m_sequenceId(++g_lastBlockSequence), m_host(host), m_schedule(schedule), m_playlistId(playlistId) {}

CScheduleBlock::~CScheduleBlock() = default;

// When the count reaches zero the block deletes itself, so a caller must not touch it after its
// last Release. Returns the new count.
long CScheduleBlock::Release() {
    long n = --m_refs;
    if (n == 0) delete this;
    return n;
}

// Offsets are stored as given. For a file block, an end of 0 means GetEndOffset should compute it
// from the items.
void CScheduleBlock::SetTimes(int64_t dayBaseMs, int32_t startOffset, int32_t endOffset) {
    m_dayBase = dayBaseMs;
    m_startOffset = startOffset;
    m_endOffset = endOffset;
}

// The end of a file block is computed lazily as start plus the sum of item durations, then cached
// in m_endOffset. Example: start 1000 with items of 30 and 15 gives 1045.
int32_t CScheduleBlock::GetEndOffset() {
    if (IsFileBlock() && m_endOffset == 0) {
        int64_t end = m_startOffset;
        for (const CMediaItem& item : m_items) end += item.duration;
        m_endOffset = static_cast<int32_t>(end);
    }
    return m_endOffset;
}

// The item type passed to FromJson depends on the block kind: ITEM_AD for file blocks, ITEM_BKG
// otherwise. JSON that FromJson rejects adds nothing and returns false.
bool CScheduleBlock::AddItemFromJson(const JSONValue& json) {
    CMediaItem item;
    if (!item.FromJson(json, IsFileBlock() ? ITEM_AD : ITEM_BKG)) return false;
    AddItem(item);
    return true;
}

// Clearing m_order makes the next shuffled GetItem rebuild the order over the new item count.
void CScheduleBlock::AddItem(const CMediaItem& item) {
    m_items.push_back(item);
    m_order.clear();
    if (IsFileBlock()) m_endOffset = 0;  // recomputed from the new durations
}

// Items are taken only from a block of the same playlist whose hash differs. An equal hash means
// the contents are unchanged, so nothing is copied.
void CScheduleBlock::ReloadItems(const CScheduleBlock& other) {
    if (other.m_playlistId != m_playlistId || other.m_playlistHash == m_playlistHash) return;
    m_playlistHash = other.m_playlistHash;
    m_items = other.m_items;
    m_order.clear();
}

// Two characters make one byte, high nibble first. A trailing odd character becomes a byte of its
// own. Example: "a3f" gives 0xA3, 0x0F. Empty text turns shuffling off.
void CScheduleBlock::SetRandom(const std::string& text) {
    m_shuffle = !text.empty();
    m_random.clear();
    size_t i = 0;
    for (; i + 1 < text.size(); i += 2)
        m_random.push_back(static_cast<uint8_t>((NibbleOf(text[i]) << 4) | NibbleOf(text[i + 1])));
    if (i < text.size()) m_random.push_back(NibbleOf(text[i]));
    m_order.clear();
}

// Swaps each position i of the range with one of the count-i positions from i onward, chosen by
// the next byte modulo that count, cycling through the bytes. The same bytes and count always give
// the same order. Example: count 3 with bytes {5,2}: 5%3=2 swaps positions 0 and 2, then 2%2=0
// leaves position 1.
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
    // The new pass starts as a copy of the last n entries, which form the previous pass.
    for (size_t i = 0; i < n; ++i) m_order.push_back(m_order[base - n + i]);
    // With fewer than 5 items every later pass repeats the previous one unchanged. With 7 items
    // the halves are 3 and 4 long.
    if (n >= 5) {
        ShuffleRange(base, n / 2);
        ShuffleRange(base + n / 2, n - n / 2);
    }
}

// File blocks end after their last item. Other blocks wrap around: unshuffled, index 7 of 3 items
// gives item 1. Shuffled, m_order is extended pass by pass until it covers the index.
const CMediaItem* CScheduleBlock::GetItem(int32_t index) {
    const size_t n = m_items.size();
    if (n == 0 || index < 0) return nullptr;
    if (IsFileBlock() && static_cast<size_t>(index) >= n) return nullptr;
    if (!m_shuffle) return &m_items[static_cast<size_t>(index) % n];
    while (m_order.size() <= static_cast<size_t>(index)) ExtendShuffle();
    return &m_items[m_order[static_cast<size_t>(index)]];
}

// Leaves m_index on the item found. Example: start 100 with durations 30 and 20, t=140: the first
// item ends at 130, so the second is returned with itemStart 130 and m_index 1. A t before the
// start yields the first item.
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
