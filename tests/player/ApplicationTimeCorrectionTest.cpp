// The server clock correction kept in main_cfg.db: read at start as a 64-bit integer, saved back
// when it changes; checked in the real file with the sqlite3 CLI.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../support/SqliteCli.h"
#include "../support/TestProcess.h"
#include "app/CApplication.h"
#include "time/Clock.h"

namespace {

TEST(ApplicationTimeCorrection, ReadAtStartAsSixtyFourBitsAndSavedBack) {
    // Starting applies the stored correction to the process-wide clock: put it back after.
    struct OffsetGuard {
        ~OffsetGuard() { SetServerTimeOffsetMs(0); }
    } guard;
    std::string dir = MakeTempDir("app-time");
    setenv("PROGRAMDATA", (dir + "/pd").c_str(), 1);
    WriteWholeFile(dir + "/cfg.ini", "[CFG]\nport=0\n");
    std::string db;
    {
        CApplication first(false);
        first.SetConfigPath(dir + "/cfg.ini");
        ASSERT_TRUE(first.Start(true));
        EXPECT_EQ(first.GetTimeCorrection(), 0);  // nothing stored yet
        db = first.GetDataDirectory() + "/main_cfg.db";
        first.Stop();
    }
    // Beyond 32 bits, as another run of the service would have stored it.
    RunSqlite(db, "INSERT INTO configs VALUES('time','correction','-1234567890123');");
    {
        CApplication second(false);
        second.SetConfigPath(dir + "/cfg.ini");
        ASSERT_TRUE(second.Start(true));
        EXPECT_EQ(second.GetTimeCorrection(), -1234567890123);
        second.SaveTimeCorrection(5000000000);
        EXPECT_EQ(second.GetTimeCorrection(), 5000000000);
        second.Stop();
    }
    EXPECT_EQ(RunSqlite(db, "SELECT value FROM configs WHERE `group`='time' AND name='correction';"), "5000000000\n");
    EXPECT_EQ(RunSqlite(db, "SELECT count(*) FROM configs WHERE `group`='time';"), "1\n");
    (void)system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
