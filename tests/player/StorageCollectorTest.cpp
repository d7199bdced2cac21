// The stored-file collector on a real storage.db (seeded and inspected with the sqlite3 CLI)
// and a real media folder, driven through its phases by a test clock.
#include <gtest/gtest.h>

#include "../common/LogCapture.h"
#include "../support/SqliteCli.h"
#include "../support/TestProcess.h"
#include "content/CStorageDB.h"
#include "instance/CStorageCollector.h"
#include "log/CLogger.h"

namespace {

std::string Sqlite(const std::string& db, const std::string& sql) { return QuerySqlite(db, sql); }

const int64_t kNowSec = 1780000000;  // a fixed server time

class StorageCollector : public ::testing::Test {
protected:
    void SetUp() override {
        dir = MakeTempDir("gc");
        media = dir + "/media";
        (void)system(("mkdir -p '" + media + "'").c_str());
        db.reset(new CStorageDB(&logger));
        ASSERT_TRUE(db->Open(dir + "/storage.db"));
        std::string old = std::to_string(kNowSec - 400000), recent = std::to_string(kNowSec - 1000);
        Sqlite(dir + "/storage.db",
               "INSERT INTO schedules(id,hash,date,bg_volume,downloaded) VALUES('old','h'," + old +
                   ",'',1),('today','h'," + recent +
                   ",'',1);"
                   "INSERT INTO blocks VALUES('today',0,'pl-used',0,1000,0);"
                   "INSERT INTO playlists(id,hash,downloaded) VALUES('pl-used','h',1),('pl-unused','h',1);"
                   "INSERT INTO media(file_name,title,hash,duration) VALUES('a.mp3','','',1),('b.mp3','','',1),"
                   "('c.mp3','','',1),('kept.mp3','','',1),('../escape.mp3','','',1);"
                   "INSERT INTO media2playlist(playlist_id,file_name,\"index\") VALUES('pl-used','kept.mp3',0);"
                   "INSERT INTO history(file_name,title,type,duration,timestamp,sent) VALUES"
                   "('x','',0,1," +
                   std::to_string(kNowSec - 900000) + ",1),('y','',0,1," + std::to_string(kNowSec - 900000) +
                   ",0),('z','',0,1," + recent + ",1);");
        for (const char* f : {"a.mp3", "b.mp3", "kept.mp3"}) WriteWholeFile(media + "/" + f, "data");
        WriteWholeFile(dir + "/escape.mp3", "outside");  // c.mp3 is already gone from disk
    }
    void TearDown() override {
        db.reset();
        (void)system(("rm -rf '" + dir + "'").c_str());
    }
    std::unique_ptr<CStorageCollector> Make(bool confirmed) {
        return std::unique_ptr<CStorageCollector>(new CStorageCollector(
            logger, [this] { return db.get(); }, [this] { return media; }, [confirmed] { return confirmed; },
            [] { return kNowSec * 1000; }));
    }
    std::string Q(const std::string& sql) { return Sqlite(dir + "/storage.db", sql); }

    std::string dir, media;
    CLogger logger;
    std::unique_ptr<CStorageDB> db;
};

TEST_F(StorageCollector, WalksThePhasesAndDeletesOnlyUnusedFilesInTheMediaFolder) {
    LogCapture capture(logger);
    auto gc = Make(true);
    int64_t t = 100000;
    gc->Tick(t);  // phase 0: unused schedules
    EXPECT_EQ(Q("select id from schedules order by id"), "today");
    gc->Tick(t + CStorageCollector::kPeriodMs);  // not more than the period: nothing
    EXPECT_EQ(gc->GetPhase(), 1);
    t += CStorageCollector::kPeriodMs + 1;
    gc->Tick(t);  // phase 1: unused playlists
    EXPECT_EQ(Q("select id from playlists order by id"), "pl-used");
    t += CStorageCollector::kPeriodMs + 1;
    gc->Tick(t);  // phase 2: list the unused media
    EXPECT_EQ(gc->GetWaitingCount(), 4u);
    EXPECT_EQ(gc->GetPeriod(), CStorageCollector::kFilePeriodMs);

    // A file referenced again between listing and deletion stays.
    Q("INSERT INTO media2block(schedule_id,block_index,file_name,type,\"index\") VALUES('today',1,'b.mp3',1,0);");
    int runs = 0;
    while (gc->GetPhase() == 3 && runs < 10) {
        t += CStorageCollector::kFilePeriodMs + 1;
        gc->Tick(t);
        ++runs;
    }
    EXPECT_EQ(runs, 4);  // one name per run
    EXPECT_EQ(gc->GetPeriod(), CStorageCollector::kPeriodMs);
    EXPECT_FALSE(FileExists(media + "/a.mp3"));
    EXPECT_TRUE(FileExists(media + "/b.mp3"));
    EXPECT_TRUE(FileExists(media + "/kept.mp3"));
    EXPECT_TRUE(FileExists(dir + "/escape.mp3"));  // never outside media/
    // Rows: a gone, c (already missing on disk) gone, b and kept used, the escaping name kept.
    EXPECT_EQ(Q("select file_name from media order by file_name"), "../escape.mp3\nb.mp3\nkept.mp3");
    EXPECT_TRUE(capture.Has("ERROR", "../escape.mp3"));

    t += CStorageCollector::kPeriodMs + 1;
    gc->Tick(t);  // phase 4: sent history older than ten days
    EXPECT_EQ(Q("select file_name from history order by file_name"), "y\nz");
    EXPECT_EQ(gc->GetPhase(), 0);
}

TEST_F(StorageCollector, UnconfirmedServerClockDeletesNothingByAge) {
    auto gc = Make(false);
    int64_t t = 100000;
    for (int i = 0; i < 5; ++i) {
        gc->Tick(t);
        t += (gc->GetPhase() == 3 ? CStorageCollector::kFilePeriodMs : CStorageCollector::kPeriodMs) + 1;
    }
    EXPECT_EQ(Q("select count(*) from schedules"), "2");
    EXPECT_EQ(Q("select count(*) from playlists"), "2");
    EXPECT_EQ(Q("select count(*) from history"), "3");
}

TEST_F(StorageCollector, FileThatCannotBeDeletedKeepsItsRow) {
    auto gc = Make(true);
    // Tests run as root, for whom folder modes do not stop a deletion; a non-empty folder in
    // place of the file cannot be deleted as a file by anyone.
    unlink((media + "/a.mp3").c_str());
    (void)system(("mkdir -p '" + media + "/a.mp3/inner'").c_str());
    int64_t t = 100000;
    for (int i = 0; i < 3; ++i, t += CStorageCollector::kPeriodMs + 1) gc->Tick(t);
    while (gc->GetPhase() == 3) gc->Tick(t += CStorageCollector::kFilePeriodMs + 1);
    EXPECT_NE(Q("select file_name from media").find("a.mp3"), std::string::npos);
    EXPECT_TRUE(IsDirectory(media + "/a.mp3"));
}

}  // namespace
