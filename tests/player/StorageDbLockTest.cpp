// storage.db held for a moment by another process (an operator's sqlite3, the video
// process) must not make the storage set-up fail.
#include <gtest/gtest.h>

#include "../support/TestProcess.h"
#include "../support/WaitFor.h"
#include "content/CStorageDB.h"
#include "log/CLogger.h"

namespace {

TEST(StorageDbLock, OpenWaitsForABriefLockHeldByAnotherProcess) {
    std::string dir = MakeTempDir("dblock");
    std::string db = dir + "/storage.db";
    std::string ready = dir + "/locked";
    // A second process takes an exclusive lock and keeps it for 100 ms.
    std::string script =
        "import sqlite3,time,sys\n"
        "c=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
        "c.execute('CREATE TABLE IF NOT EXISTS t(x)')\n"
        "c.execute('BEGIN EXCLUSIVE')\n"
        "open(sys.argv[2],'w').close()\n"
        "time.sleep(0.1)\n"
        "c.execute('COMMIT')\n";
    WriteWholeFile(dir + "/hold.py", script);
    pid_t pid = fork();
    if (pid == 0) {
        execlp("python3", "python3", (dir + "/hold.py").c_str(), db.c_str(), ready.c_str(), (char*)nullptr);
        _exit(127);
    }
    WaitFor([&] { return FileExists(ready); });
    ASSERT_TRUE(FileExists(ready));
    CLogger logger;
    CStorageDB storage(&logger);
    EXPECT_TRUE(storage.Open(db));
    EXPECT_TRUE(storage.IsOpen());
    if (!WaitForExit(pid)) KillAndReap(pid);
    (void)system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
