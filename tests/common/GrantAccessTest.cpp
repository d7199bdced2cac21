/*
 * Checks that GrantEveryoneAccess opens the database file and its -wal companion to everyone and
 * makes the folder sticky and writable for all, while leaving sibling files and subfolders alone
 * and refusing folders, empty paths and missing paths.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/desktop/PlatformAccess.h"

namespace {
// Keeps the permission, set-id and sticky bits; a path that cannot be stat'ed reads as 0.
mode_t ModeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

void MakeFile(const std::string& path, mode_t mode) {
    std::ofstream(path) << "x";
    chmod(path.c_str(), mode);
}
}  // namespace

TEST(ServiceManager, GrantEveryoneAccessTouchesOnlyTheDatabase) {
    char tmpl[] = "/tmp/grant-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    // The folder starts at 0755, so the 01777 check proves the call changed it.
    chmod(dir.c_str(), 0755);
    std::string db = dir + "/configs.db";
    MakeFile(db, 0644);
    MakeFile(db + "-wal", 0600);
    MakeFile(dir + "/other.db", 0600);
    mkdir((dir + "/sub").c_str(), 0700);

    EXPECT_TRUE(GrantEveryoneAccess(db));
    EXPECT_EQ(ModeOf(db), 0666u);
    EXPECT_EQ(ModeOf(db + "-wal"), 0666u);
    EXPECT_EQ(ModeOf(dir), 01777u) << "the journal is created beside the database";
    EXPECT_EQ(ModeOf(dir + "/other.db"), 0600u);
    EXPECT_EQ(ModeOf(dir + "/sub"), 0700u);

    // Never a whole tree, never an empty or missing path.
    EXPECT_FALSE(GrantEveryoneAccess(dir + "/sub"));
    EXPECT_EQ(ModeOf(dir + "/sub"), 0700u);
    EXPECT_FALSE(GrantEveryoneAccess(""));
    EXPECT_FALSE(GrantEveryoneAccess(dir + "/missing.db"));

    // A folder already writable for all keeps its mode.
    chmod(dir.c_str(), 0777);
    EXPECT_TRUE(GrantEveryoneAccess(db));
    EXPECT_EQ(ModeOf(dir), 0777u);
    std::system(("rm -rf '" + dir + "'").c_str());
}
