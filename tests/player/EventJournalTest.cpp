/*
 * Tests CEventJournal, a bounded record store in which Add gives each record the next sequence id
 * and GetNext reads forward from a position the caller holds. On a hit, GetNext fills the record
 * and moves the position to that record's id. The tests expect only the newest 100 records to be
 * kept. A position that was evicted or never existed restarts reading at the oldest kept record.
 * Ids wrap from the largest uint32 to 1, and concurrent writers with one reader must see strictly
 * increasing ids.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "journal/CEventJournal.h"

namespace {

TEST(EventJournal, KeepsTheNewestHundredAndReadsOnFromAPosition) {
    CEventJournal j;
    uint32_t pos = 0;
    JournalRecord r;
    EXPECT_FALSE(j.GetNext(pos, r));  // empty journal
    // With a cap of 100, these 150 adds evict ids 1 to 50, so the oldest kept record is 51.
    for (int i = 1; i <= 150; ++i) j.Add("SERVICE_STARTED", "d" + std::to_string(i));
    EXPECT_EQ(j.Size(), 100u);

    struct Case {
        uint32_t from;
        bool found;
        uint32_t id;
    } cases[] = {
        {0, true, 51},                        // from the start: the oldest kept
        {10, true, 51},                       // evicted position: the oldest kept
        {51, true, 52},                       // the following record
        {149, true, 150}, {150, false, 150},  // the newest: nothing, position unchanged
        {9999, true, 51},                     // unknown id behaves like an evicted one
    };
    for (const auto& c : cases) {
        pos = c.from;
        EXPECT_EQ(j.GetNext(pos, r), c.found) << c.from;
        // On a miss the position stays at the value given, so reading from 150 leaves it at 150.
        EXPECT_EQ(pos, c.id) << c.from;
        if (c.found) {
            EXPECT_EQ(r.sequenceId, c.id);
            EXPECT_EQ(r.detail, "d" + std::to_string(c.id));
            EXPECT_STREQ(r.eventName, "SERVICE_STARTED");
        }
    }
}

TEST(EventJournal, IdAfterTheLargestIsOne) {
    CEventJournal j;
    // The next ids are therefore 4294967295, then 1 (0 is skipped), then 2.
    j.SetLastSequenceId(4294967294u);
    j.Add("A", "");
    j.Add("B", "");
    j.Add("C", "");
    uint32_t pos = 0;
    JournalRecord r;
    std::vector<uint32_t> ids;
    while (j.GetNext(pos, r)) ids.push_back(r.sequenceId);
    EXPECT_EQ(ids, (std::vector<uint32_t>{4294967295u, 1u, 2u}));
}

TEST(EventJournal, StaysBoundedWithoutAReader) {
    CEventJournal j;
    for (int i = 0; i < 1000000; ++i) j.Add("FILE_PLAYBACK_FAILED", "x");
    EXPECT_EQ(j.Size(), 100u);
    uint32_t pos = 0;
    JournalRecord r;
    ASSERT_TRUE(j.GetNext(pos, r));
    // One million adds keep ids 999901 through 1000000, so the first read from 0 yields 999901.
    EXPECT_EQ(r.sequenceId, 1000000u - 99u);
}

TEST(EventJournalTsan, ConcurrentWritersAndAReaderSeeIncreasingIds) {
    CEventJournal j;
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&j] {
            for (int i = 0; i < 20000; ++i) j.Add("PLAYLIST_UPDATED", "w");
        });
    std::vector<uint32_t> seen;
    std::thread reader([&] {
        uint32_t pos = 0;
        JournalRecord r;
        // The drain after this loop catches records added between the reader's last pass and the
        // moment done was set.
        while (!done.load()) {
            while (j.GetNext(pos, r)) seen.push_back(r.sequenceId);
        }
        while (j.GetNext(pos, r)) seen.push_back(r.sequenceId);
    });
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    ASSERT_FALSE(seen.empty());
    // Four writers of 20000 adds each give ids 1 to 80000, so the newest id read must be 80000.
    EXPECT_EQ(seen.back(), 80000u);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]) << i;
}

}  // namespace
