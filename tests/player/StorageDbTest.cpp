// storage.db on real files, inspected with the sqlite3 tool.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ScheduleTestSupport.h"
#include "StorageTestSupport.h"
#include "app/CApplication.h"
#include "content/CMediaItem.h"
#include "content/CStorageDB.h"
#include "instance/CPlayerInstance.h"
#include "platform/fs/PlatformFiles.h"
#include "util/CIniFile.h"

using storagetest::ParsedSchedule;
using storagetest::Sqlite;
using testutil::Capture;
using testutil::TempDir;

namespace {

// Tests the storage database class on real files in a temporary folder, reading the results back
// through the sqlite3 command-line tool so that checks compare query output text, not in-process
// state. Each fixture test opens its own storage.db, builds schedules from JSON through
// ParsedSchedule with a fake owner whose log is captured, saves them and compares rows. The cases
// cover schema creation and migration, complete and `_tmp` incomplete copies, rollback and reopen
// after a failed statement, age borders for cleanup, file records and history paging. A final test
// checks that a player instance opens its storage and removes leftover partial downloads.
const char* const kScheduleJson =
    R"({"date":1800000000,"random":"a1b2","volume":[10,-1,30],)"
    R"("schedule":[{"playlist_id":"p1","start_time":"08:00","stop_time":"12:00","shuffle":true},)"
    R"({"playlist_id":"p2","start_time":"12:00","stop_time":"18:00"}],)"
    R"("blocks":[{"start_time":"10:00","files":[{"name":"ads/one.mp3","duration":15000,"campaign":77,"volume":80},)"
    R"({"name":"jingle's.mp3","duration":5000,"type":"jingle"}]}]})";

// Gives each test a fresh temporary folder and a storage object that is not yet opened, so each
// test calls Open itself and may prepare the file with sqlite3 beforehand.
class StorageDbTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir / "storage.db";
        // The storage logs through the fake owner's logger, so owner.capture sees its INFO and
        // ERROR lines.
        db.reset(new CStorageDB(&owner.logger));
    }
    std::shared_ptr<CSchedule> Parse(const std::string& id, const std::string& hash,
                                     const std::string& json = kScheduleJson) {
        // A parse failure is reported by EXPECT_NE but still returns null, so callers that
        // dereference it must already expect a valid schedule.
        std::shared_ptr<CSchedule> schedule = ParsedSchedule(&owner, id, hash, json);
        EXPECT_NE(schedule, nullptr);
        return schedule;
    }
    // Uses a separate sqlite3 process, so rows are only visible here once the storage has
    // committed them.
    std::string Query(const std::string& sql) { return Sqlite(path, sql); }

    TempDir dir;
    std::string path;
    FakeScheduleOwner owner;
    std::unique_ptr<CStorageDB> db;
};

TEST_F(StorageDbTest, FreshFileHasTheExactSchema) {
    ASSERT_TRUE(db->Open(path));
    // AUTOINCREMENT brings sqlite_sequence; SQLite keeps each CREATE text without "IF NOT EXISTS".
    const std::string expected =
        "CREATE TABLE `schedules`(`id` TEXT PRIMARY KEY, `hash` TEXT, `date` INTEGER, `bg_volume` TEXT, "
        "`downloaded` INTEGER DEFAULT 1, `random_str` TEXT DEFAULT '');\n"
        "CREATE TABLE `playlists`(`id` TEXT PRIMARY KEY, `hash` TEXT, `downloaded` INTEGER DEFAULT 1, `save_time` "
        "INTEGER DEFAULT 0);\n"
        "CREATE TABLE `blocks`(`schedule_id` TEXT, `index` INTEGER, `playlist_id` TEXT, `start_time` INTEGER, "
        "`stop_time` INTEGER, `shuffle` INTEGER DEFAULT 0,UNIQUE(`schedule_id`,`index`));\n"
        "CREATE UNIQUE INDEX `block_index` ON `blocks` (`schedule_id`,`index`);\n"
        "CREATE TABLE `media`(`file_name` TEXT PRIMARY KEY, `title` TEXT, `hash` TEXT, `duration` "
        "INTEGER,`encryption_key` TEXT DEFAULT '');\n"
        "CREATE TABLE `media2playlist`(`id` INTEGER PRIMARY KEY AUTOINCREMENT, `playlist_id` TEXT, `file_name` TEXT, "
        "`index` INTEGER);\n"
        "CREATE TABLE sqlite_sequence(name,seq);\n"
        "CREATE TABLE `media2block`(`schedule_id` TEXT, `block_index` INTEGER, `file_name` TEXT, `type` INTEGER, "
        "`campaign` INTEGER DEFAULT 0, `index` INTEGER, `volume` INTEGER DEFAULT 100);\n"
        "CREATE INDEX `media2block_index` ON `media2block` (`schedule_id`,`block_index`);\n"
        "CREATE TABLE `history`(`id` INTEGER PRIMARY KEY AUTOINCREMENT, `file_name` TEXT, `title` TEXT, `type` "
        "INTEGER, `duration` INTEGER, `campaign` INTEGER DEFAULT 0, `timestamp` INTEGER, `sent` INTEGER DEFAULT 0);";
    // The trailing newline ends the dot-command for the sqlite3 tool.
    EXPECT_EQ(Query(".schema\n"), expected);
    // Opening again changes nothing.
    ASSERT_TRUE(db->Open(path));
    EXPECT_EQ(Query(".schema\n"), expected);
}

TEST_F(StorageDbTest, OldFileIsMigratedWithItsRowsKept) {
    // Builds a file with the older, narrower tables and no blocks table, so Open must add the
    // missing columns and tables without losing these rows.
    Query(
        "CREATE TABLE `schedules`(`id` TEXT PRIMARY KEY, `hash` TEXT, `date` INTEGER);"
        "CREATE TABLE `playlists`(`id` TEXT PRIMARY KEY, `hash` TEXT);"
        "CREATE TABLE `media`(`file_name` TEXT PRIMARY KEY, `title` TEXT, `hash` TEXT, `duration` INTEGER);"
        "CREATE TABLE `media2block`(`schedule_id` TEXT, `block_index` INTEGER, `file_name` TEXT, `type` INTEGER, "
        "`campaign` INTEGER DEFAULT 0, `index` INTEGER);"
        "INSERT INTO schedules VALUES('s1','h1',1800000000);"
        "INSERT INTO playlists VALUES('p1','ph');"
        "INSERT INTO media VALUES('a.mp3','A','ha',1000);"
        "INSERT INTO media2block VALUES('s1',0,'a.mp3',2,5,0);");
    ASSERT_TRUE(db->Open(path)) << owner.capture.All();
    // Added columns take their declared defaults: downloaded becomes 1 and random_str becomes '',
    // while bg_volume has no default and stays NULL.
    EXPECT_EQ(Query("SELECT id, hash, date, quote(bg_volume), downloaded, quote(random_str) FROM schedules;"),
              "s1|h1|1800000000|NULL|1|''");
    EXPECT_EQ(Query("SELECT id, hash, downloaded, save_time FROM playlists;"), "p1|ph|1|0");
    EXPECT_EQ(Query("SELECT file_name, title, hash, duration, quote(encryption_key) FROM media;"),
              "a.mp3|A|ha|1000|''");
    // The old media2block row gains volume 100 as its seventh column.
    EXPECT_EQ(Query("SELECT * FROM media2block;"), "s1|0|a.mp3|2|5|0|100");
    EXPECT_EQ(Query("SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%' ORDER BY name;"),
              "block_index\nmedia2block_index");
    EXPECT_NE(Query(".schema blocks\n").find("CREATE TABLE `blocks`"), std::string::npos);

    // The migrated file works like a fresh one.
    auto schedule = Parse("s1", "h2");
    // Saving a new hash over the migrated row proves the added columns are writable: random_str
    // takes "a1b2" from the JSON.
    ASSERT_TRUE(db->SaveSchedule(schedule.get(), true));
    schedule.reset();
    EXPECT_EQ(Query("SELECT hash, random_str, downloaded FROM schedules;"), "h2|a1b2|1");
}

TEST_F(StorageDbTest, SavedScheduleLoadsBackWithItsBlocksAndFiles) {
    ASSERT_TRUE(db->Open(path));
    auto schedule = Parse("s1", "h1");
    ASSERT_TRUE(db->SaveSchedule(schedule.get(), true));
    // The volume list [10,-1,30] is stored with -1 as 255 and every unlisted entry as 100.
    EXPECT_EQ(Query("SELECT * FROM schedules;"),
              "s1|h1|1800000000|10,255,30,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,"
              "100,100|1|a1b2");
    // Block index 2 is the file block: 10:00 + 20 s of files.
    EXPECT_EQ(Query("SELECT schedule_id, `index`, quote(playlist_id), start_time, stop_time, shuffle FROM blocks "
                    "ORDER BY `index`;"),
              "s1|0|'p1'|28800000|43200000|1\ns1|1|'p2'|43200000|64800000|0\ns1|2|NULL|36000000|36020000|0");
    // A file with no type is stored as type 2 and a "jingle" as type 1; campaign defaults to 0 and
    // volume to 100, and the quote in the name is kept as is.
    EXPECT_EQ(Query("SELECT * FROM media2block ORDER BY `index`;"),
              "s1|2|ads/one.mp3|2|77|0|80\ns1|2|jingle's.mp3|1|0|1|100");

    // Keys are stored with the media row, not the block, and are joined in when blocks load.
    ASSERT_TRUE(db->SaveFile("ads/one.mp3", "h-one", "One", 15000, "k1k1k1k1k1k1k1k1"));
    ASSERT_TRUE(db->SaveFile("jingle's.mp3", "h-j", "J", 5000, "k2k2k2k2k2k2k2k2"));
    ASSERT_TRUE(db->SaveFile("m/p1a.mp3", "h-p", "P", 60000, "k3k3k3k3k3k3k3k3"));
    CScheduleBlock* p1 = schedule->GetBlocks()[0].get();
    CMediaItem item;
    item.fileName = "m/p1a.mp3";
    p1->AddItem(item);
    p1->SetPlaylistHash("ph1");
    // Only the first playlist block gets items and a hash, so the second should load empty.
    ASSERT_TRUE(db->SavePlaylist(p1, true, 1800000100));

    std::shared_ptr<CSchedule> loaded;
    // One hour after the day's date falls inside it, so the lookup finds s1.
    ASSERT_TRUE(db->SelectScheduleInfo(&owner, 1800000000 + 3600, loaded));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->GetId(), "s1");
    EXPECT_EQ(loaded->GetRandomString(), "a1b2");
    EXPECT_EQ(loaded->GetVolumeAt(1), 255);
    ASSERT_TRUE(db->LoadScheduleBlocks(loaded.get()));
    ASSERT_EQ(loaded->GetBlocks().size(), 3u);
    CScheduleBlock* lp1 = loaded->GetBlocks()[0].get();
    EXPECT_EQ(lp1->GetPlaylistId(), "p1");
    EXPECT_TRUE(lp1->IsShuffled());
    EXPECT_EQ(lp1->GetPlaylistHash(), "ph1");
    ASSERT_EQ(lp1->GetItemCount(), 1u);
    // The key reaches the item through media2playlist to media, the row saved by SaveFile above.
    EXPECT_EQ(lp1->Items()[0].key, "k3k3k3k3k3k3k3k3");
    EXPECT_EQ(loaded->GetBlocks()[1]->GetItemCount(), 0u);  // p2 is not stored yet
    CScheduleBlock* files = loaded->GetBlocks()[2].get();
    EXPECT_TRUE(files->IsFileBlock());
    ASSERT_EQ(files->GetItemCount(), 2u);
    EXPECT_EQ(files->Items()[0].fileName, "ads/one.mp3");
    EXPECT_EQ(files->Items()[0].campaign, 77);
    EXPECT_EQ(files->Items()[0].volume, 80);
    EXPECT_EQ(files->Items()[0].key, "k1k1k1k1k1k1k1k1");
    EXPECT_EQ(files->Items()[1].type, ITEM_JINGLE);
    // The file block ends at 10:00 = 36000000 ms plus 15000 + 5000 ms of files.
    EXPECT_EQ(files->GetEndOffset(), 36020000);
    loaded.reset();

    // A day that starts after the time holds nothing.
    std::shared_ptr<CSchedule> none;
    // One second before the stored date no day is selected and the output pointer stays null.
    EXPECT_FALSE(db->SelectScheduleInfo(&owner, 1800000000 - 1, none));
    EXPECT_EQ(none, nullptr);
}

TEST_F(StorageDbTest, IncompleteVersionLivesBesideTheCompleteOneUntilItReplacesIt) {
    ASSERT_TRUE(db->Open(path));
    auto v1 = Parse("s1", "h1");
    ASSERT_TRUE(db->SaveSchedule(v1.get(), true));
    const std::string completeRows = Query("SELECT * FROM blocks WHERE schedule_id='s1'; SELECT * FROM media2block;");

    // A different day for the same id: one playlist block and one file block, hence two rows under
    // s1_tmp below.
    auto v2 = Parse("s1", "h2",
                    R"({"date":1800000000,"schedule":[{"playlist_id":"p9","start_time":0,"stop_time":1000}],)"
                    R"("blocks":[{"start_time":"09:00","files":[{"name":"new.mp3","duration":1000}]}]})");
    // An incomplete save goes to a separate row with id "s1_tmp" and downloaded 0, leaving every
    // s1 row exactly as saved before.
    ASSERT_TRUE(db->SaveSchedule(v2.get(), false));
    EXPECT_EQ(Query("SELECT id, hash, downloaded FROM schedules ORDER BY id;"), "s1|h1|1\ns1_tmp|h2|0");
    EXPECT_EQ(Query("SELECT * FROM blocks WHERE schedule_id='s1'; SELECT * FROM media2block WHERE schedule_id='s1';"),
              completeRows);
    EXPECT_EQ(Query("SELECT count(*) FROM blocks WHERE schedule_id='s1_tmp';"), "2");
    std::vector<std::shared_ptr<CSchedule>> list;
    ASSERT_TRUE(db->SchedulesList(&owner, list, 0));
    ASSERT_EQ(list.size(), 1u);  // only complete days are listed
    EXPECT_EQ(list[0]->GetHash(), "h1");

    // Completing the save replaces s1 with the new hash and rows, and removes the s1_tmp row and
    // its blocks.
    ASSERT_TRUE(db->SaveSchedule(v2.get(), true));
    EXPECT_EQ(Query("SELECT id, hash, downloaded FROM schedules;"), "s1|h2|1");
    EXPECT_EQ(Query("SELECT DISTINCT schedule_id FROM blocks; SELECT schedule_id, file_name FROM media2block;"),
              "s1\ns1|new.mp3");

    // Playlists follow the same rule.
    CScheduleBlock* block = v2->GetBlocks()[0].get();
    CMediaItem a, b;
    a.fileName = "a.mp3";
    b.fileName = "b.mp3";
    block->AddItem(a);
    block->SetPlaylistHash("old");
    ASSERT_TRUE(db->SavePlaylist(block, true, 100));
    block->AddItem(b);
    block->SetPlaylistHash("new");
    // The incomplete playlist copies all its items under "p9_tmp", so both a.mp3 rows exist side
    // by side until completion.
    ASSERT_TRUE(db->SavePlaylist(block, false, 200));
    EXPECT_EQ(Query("SELECT id, hash, downloaded, save_time FROM playlists ORDER BY id;"),
              "p9|old|1|100\np9_tmp|new|0|200");
    EXPECT_EQ(Query("SELECT playlist_id, file_name, `index` FROM media2playlist ORDER BY id;"),
              "p9|a.mp3|0\np9_tmp|a.mp3|0\np9_tmp|b.mp3|1");
    // On completion the p9 items are replaced by the two p9_tmp items and the tmp row is gone.
    ASSERT_TRUE(db->SavePlaylist(block, true, 300));
    EXPECT_EQ(Query("SELECT id, hash, downloaded FROM playlists;"), "p9|new|1");
    EXPECT_EQ(Query("SELECT playlist_id, file_name, `index` FROM media2playlist ORDER BY id;"),
              "p9|a.mp3|0\np9|b.mp3|1");
}

TEST_F(StorageDbTest, FailedSaveLeavesStorageUnchangedAndTheNextCallReopens) {
    ASSERT_TRUE(db->Open(path));
    auto v1 = Parse("s1", "h1");
    ASSERT_TRUE(db->SaveSchedule(v1.get(), true));
    auto tmp = Parse("s1", "h-tmp");
    // After this, s1 and s1_tmp each already hold three blocks, so the trigger below refuses every
    // further block insert for either id.
    ASSERT_TRUE(db->SaveSchedule(tmp.get(), false));
    // The third row of a save into `blocks` is refused, like a full disk or a broken file would.
    Query(
        "CREATE TRIGGER fail_third BEFORE INSERT ON blocks WHEN (SELECT count(*) FROM blocks WHERE "
        "schedule_id = NEW.schedule_id) >= 2 BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
    // A full text dump taken before the failing save lets the test prove the save left no partial
    // change behind.
    const std::string before = Query(".dump\n");

    auto v2 = Parse("s1", "h2");
    // SQLite reports RAISE(ABORT) as a constraint failure, step result 19; the storage then closes
    // its connection.
    EXPECT_FALSE(db->SaveSchedule(v2.get(), true));
    EXPECT_EQ(Query(".dump\n"), before);
    EXPECT_TRUE(owner.capture.Has("ERROR", "Can't save schedule block into DB, step result: 19"));
    EXPECT_TRUE(owner.capture.Has("INFO", "Storage DB connection closed."));
    EXPECT_FALSE(db->IsOpen());

    // Playlists too: the complete copy and its files stay.
    Query(
        "DROP TRIGGER fail_third;"
        "INSERT INTO playlists VALUES('p1','ph',1,5); INSERT INTO media2playlist(playlist_id,file_name,`index`) "
        "VALUES('p1','keep.mp3',0);"
        "CREATE TRIGGER fail_m2p BEFORE INSERT ON media2playlist WHEN NEW.file_name='bad.mp3' BEGIN "
        "SELECT RAISE(ABORT, 'injected failure'); END;");
    const std::string beforePlaylist = Query(".dump\n");
    CScheduleBlock* block = v2->GetBlocks()[0].get();
    CMediaItem good, bad;
    good.fileName = "good.mp3";
    bad.fileName = "bad.mp3";
    block->AddItem(good);
    block->AddItem(bad);
    // The storage is closed at this point, so this call first reopens it, which the "restored" log
    // line below confirms.
    EXPECT_FALSE(db->SavePlaylist(block, true, 10));
    EXPECT_TRUE(owner.capture.Has("INFO", "Storage DB connection restored: " + path));
    EXPECT_TRUE(owner.capture.Has("ERROR", "Error of execution of 'InsertMedia2Playlist' statement: 19"));
    EXPECT_EQ(Query(".dump\n"), beforePlaylist);

    Query("DROP TRIGGER fail_m2p;");
    // With both triggers gone the reopened storage saves normally, and the earlier s1_tmp row no
    // longer remains.
    ASSERT_TRUE(db->SaveSchedule(v2.get(), true));
    EXPECT_EQ(Query("SELECT id, hash FROM schedules;"), "s1|h2");
}

TEST_F(StorageDbTest, UnusedSchedulesAndPlaylistsGoAtTheirDateBorders) {
    ASSERT_TRUE(db->Open(path));
    const int64_t now = 1800000000;
    struct Case {
        const char* id;
        int64_t age;
        int downloaded;
        bool kept;
    } cases[] = {
        {"complete-2d+1s", 172801, 1, false}, {"complete-2d", 172800, 1, true}, {"complete-1d", 86400, 1, true},
        {"partial-3d+1s", 259201, 0, false},  {"partial-3d", 259200, 0, true},  {"partial-2.5d", 216000, 0, true},
    };
    std::string sql, expected;
    for (const Case& c : cases) {
        sql += "INSERT INTO schedules(id,hash,date,downloaded) VALUES('" + std::string(c.id) + "','h'," +
               std::to_string(now - c.age) + "," + std::to_string(c.downloaded) + ");";
        sql += "INSERT INTO blocks(schedule_id,`index`,playlist_id) VALUES('" + std::string(c.id) + "',0,'pl-" + c.id +
               "');";
        // Each schedule gets a block and a media2block row so the test can check that deletion
        // carries through to both child tables.
        sql += "INSERT INTO media2block(schedule_id,block_index,file_name) VALUES('" + std::string(c.id) + "',0,'f');";
        if (c.kept) expected += std::string(expected.empty() ? "" : "\n") + c.id;
    }
    Query(sql);
    ASSERT_TRUE(db->SelectUnusedSchedules(now));
    EXPECT_EQ(Query("SELECT id FROM schedules ORDER BY rowid;"), expected);
    EXPECT_EQ(Query("SELECT schedule_id FROM blocks ORDER BY rowid;"), expected);
    EXPECT_EQ(Query("SELECT schedule_id FROM media2block ORDER BY rowid;"), expected);
    // The log lists the removed ids quoted and comma-separated, in insertion order.
    EXPECT_TRUE(owner.capture.Has("INFO", "Delete unused schedules: 'complete-2d+1s','partial-3d+1s'"));

    // Playlists: unreferenced ones go when complete, or when saved more than 3 days ago.
    Query(
        "INSERT INTO playlists VALUES('pl-complete-2d',  'h',1,0);"  // referenced by a kept block
        "INSERT INTO playlists VALUES('free-complete',   'h',1," +
        std::to_string(now) +
        ");"
        "INSERT INTO playlists VALUES('free-partial-old','h',0," +
        std::to_string(now - 259201) +
        ");"
        "INSERT INTO playlists VALUES('free-partial-3d', 'h',0," +
        std::to_string(now - 259200) +
        ");"
        "INSERT INTO media2playlist(playlist_id,file_name,`index`) VALUES('free-complete','x',0);");
    // free-complete goes despite being saved now, because it is complete and unreferenced; of the
    // partial ones only the one 259201 s old goes.
    ASSERT_TRUE(db->SelectUnusedPlaylists(now));
    EXPECT_EQ(Query("SELECT id FROM playlists ORDER BY rowid;"), "pl-complete-2d\nfree-partial-3d");
    // The media2playlist row of the removed free-complete playlist is removed with it.
    EXPECT_EQ(Query("SELECT count(*) FROM media2playlist;"), "0");

    // Nothing qualifies: nothing is executed or logged.
    ASSERT_TRUE(db->SelectUnusedSchedules(now));
}

TEST_F(StorageDbTest, FilesAreCheckedRecordedAndFoundUnused) {
    ASSERT_TRUE(db->Open(path));
    ASSERT_TRUE(db->SaveFile("a.mp3", "ha", "Old title", 1000, "key-a-0123456789"));
    ASSERT_TRUE(db->SaveFile("b.mp3", "hb", "B", 2000, "key-b-0123456789"));
    std::vector<CMediaItem> items(3);
    items[0].fileName = "a.mp3";
    items[0].title = "New title";
    items[1].fileName = "missing.mp3";
    items[2].fileName = "a.mp3";
    items[2].title = "New title";
    int missing = -1;
    // Stored items get stored set and their key copied, and a differing title is written back to
    // the media row; the name repeated at index 2 is handled the same as index 0.
    ASSERT_TRUE(db->CheckFile(items, missing));
    EXPECT_EQ(missing, 1);
    EXPECT_TRUE(items[0].stored);
    EXPECT_EQ(items[0].key, "key-a-0123456789");
    EXPECT_FALSE(items[1].stored);
    EXPECT_TRUE(items[2].stored);
    EXPECT_EQ(Query("SELECT title FROM media WHERE file_name='a.mp3';"), "New title");

    // A media2block reference marks a.mp3 as used; b.mp3 has no reference from any block or
    // playlist and is the only unused name.
    Query("INSERT INTO media2block(schedule_id,block_index,file_name) VALUES('s',0,'a.mp3');");
    std::vector<std::string> unused;
    ASSERT_TRUE(db->SelectUnusedMedia(unused));
    EXPECT_EQ(unused, std::vector<std::string>{"b.mp3"});
    EXPECT_TRUE(db->SelectFile2Blocks("a.mp3"));
    EXPECT_FALSE(db->SelectFile2Blocks("b.mp3"));

    CMediaItem b;
    ASSERT_TRUE(db->SelectMedia("b.mp3", b));
    EXPECT_EQ(b.duration, 2000);
    EXPECT_EQ(b.key, "key-b-0123456789");
    // Names are data, never SQL.
    ASSERT_TRUE(db->SaveFile("x'); DROP TABLE media; --", "h", "t", 1, "k"));
    ASSERT_TRUE(db->DeleteMedia("b.mp3"));
    EXPECT_FALSE(db->SelectMedia("b.mp3", b));
    EXPECT_EQ(Query("SELECT file_name FROM media ORDER BY file_name;"), "a.mp3\nx'); DROP TABLE media; --");
}

TEST_F(StorageDbTest, HistoryIsReadTenAtATimeAndOldSentRowsGo) {
    ASSERT_TRUE(db->Open(path));
    const int64_t now = 1800000000;
    for (int i = 0; i < 12; ++i) {
        HistoryRow row;
        row.fileName = "f" + std::to_string(i) + ".mp3";
        row.title = "T";
        row.type = ITEM_AD;
        row.duration = 1000;
        // A campaign above the 32-bit range checks that the column is read back as 64-bit.
        row.campaign = 5000000000LL;
        // The first two rows are 864001 s old, one second past ten days, so only they qualify for
        // deletion once sent.
        row.timestamp = i < 2 ? now - 864001 : now;
        ASSERT_TRUE(db->InsertHistoryRecord(row));
    }
    std::vector<HistoryRow> rows;
    // At most ten unsent rows come back per call, here f0 to f9 in insertion order.
    ASSERT_TRUE(db->SelectHistoryRecords(rows));
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[0].campaign, 5000000000LL);
    for (const HistoryRow& row : rows) ASSERT_TRUE(db->UpdateHistorySent(row.id));
    rows.clear();
    ASSERT_TRUE(db->SelectHistoryRecords(rows));
    EXPECT_EQ(rows.size(), 2u);
    // Only f0 and f1 are both sent and old enough, leaving 10 rows of which f2 to f9, 8 in all,
    // are marked sent.
    ASSERT_TRUE(db->DeleteOldHistory(now));
    EXPECT_TRUE(owner.capture.Has("INFO", "Count of deleted history rows: 2"));
    EXPECT_EQ(Query("SELECT count(*), sum(sent) FROM history;"), "10|8");
}

TEST_F(StorageDbTest, AStatementFailureClosesAndTheNextOperationReopens) {
    ASSERT_TRUE(db->Open(path));
    // Dropping the table under the open connection makes the next insert fail with SQLITE_ERROR,
    // code 1.
    Query("DROP TABLE history;");
    HistoryRow row;
    row.fileName = "a.mp3";
    EXPECT_FALSE(db->InsertHistoryRecord(row));
    EXPECT_TRUE(owner.capture.Has("ERROR", "Error of execution of 'InsertHistoryRecord' statement: 1"));
    EXPECT_FALSE(db->IsOpen());
    // Reopening checks the schema again, so the table is back.
    EXPECT_TRUE(db->InsertHistoryRecord(row));
    EXPECT_TRUE(owner.capture.Has("INFO", "Storage DB connection restored: " + path));
    EXPECT_EQ(Query("SELECT file_name FROM history;"), "a.mp3");

    // An explicit Close is treated as final, unlike a close caused by a failure.
    db->Close();
    EXPECT_FALSE(db->InsertHistoryRecord(row));  // closed for good: no reopen
    EXPECT_EQ(Query("SELECT count(*) FROM history;"), "1");
}

}  // namespace

// The instance opens its storage with the full schema and drops what killed downloads left.
TEST(StorageDb, InstanceStorageOpenCreatesTablesAndDropsPartialFiles) {
    TempDir dir;
    // Points PROGRAMDATA into the temporary folder so the application writes its shared data
    // there.
    setenv("PROGRAMDATA", (dir / "pd").c_str(), 1);
    const std::string data = dir / "one";
    Capture("mkdir -p '" + data + "/partial' '" + data + "/media/sub'");
    testutil::WriteAll(data + "/partial/3-99.part", "half a file");
    testutil::WriteAll(data + "/media/sub/keep.mp3", "stored");
    CApplication app(false);
    const CIniFile ini;
    // The instance is created with a raw pointer and deleted only after Stop, so Stop can be
    // checked apart from destruction.
    CPlayerInstance* instance = new CPlayerInstance("1", &app, true, data, ini);
    ASSERT_NE(instance->GetStorage(), nullptr);
    // Eight tables: the seven declared in the schema plus sqlite_sequence brought by
    // AUTOINCREMENT.
    EXPECT_EQ(Sqlite(data + "/storage.db", "SELECT count(*) FROM sqlite_master WHERE type='table';"), "8");
    // The .part file under partial/ is removed while the finished file under media/ keeps its
    // bytes.
    EXPECT_FALSE(FileExistsUtf8(data + "/partial/3-99.part"));
    EXPECT_EQ(testutil::ReadAll(data + "/media/sub/keep.mp3"), "stored");
    instance->Stop();
    // After Stop the instance no longer hands out a storage pointer.
    EXPECT_EQ(instance->GetStorage(), nullptr);
    delete instance;
    unsetenv("PROGRAMDATA");
}
