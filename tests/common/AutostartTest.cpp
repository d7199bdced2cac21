// The autostart desktop entry: quoting of the program path and rewriting only on change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "FsTestUtil.h"
#include "platform/desktop/PlatformAutostart.h"

namespace {

// Streams the whole file into a string; a file that cannot be opened yields empty text, so the
// later find checks fail instead of the test crashing.
std::string Read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Inside the double quotes, each of ", $ and ` gains one backslash, and a single backslash in the
// path becomes four backslashes in the Exec line (the eight-backslash C++ literal holds four).
TEST(Autostart, ExecQuotesThePath) {
    struct Case {
        const char* program;
        const char* exec;
    } cases[] = {
        {"/opt/md/Quillane", "\"/opt/md/Quillane\" --minimized"},
        {"/opt/Tarnholt Merrowdeck/Quillane", "\"/opt/Tarnholt Merrowdeck/Quillane\" --minimized"},
        {"/opt/a\"b$c`d/Q", "\"/opt/a\\\"b\\$c\\`d/Q\" --minimized"},
        {"/opt/a\\b/Q", "\"/opt/a\\\\\\\\b/Q\" --minimized"},
    };
    for (const Case& c : cases) EXPECT_EQ(FormatAutostartCommand(c.program, "--minimized"), c.exec) << c.program;
}

TEST(Autostart, EntryIsWrittenOnceAndRewrittenOnlyWhenItDiffers) {
    testutil::TempDir dir;
    // The space in the directory name means the entry path must work with a space in it.
    std::string config = dir.Path() + "/config home";
    // The entry path is built from XDG_CONFIG_HOME, as the expected value on the next lines shows;
    // it is unset at the end of the test.
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    std::string path = GetAutostartEntryPath("Quillane");
    EXPECT_EQ(path, config + "/autostart/Quillane.desktop");

    ASSERT_EQ(SetAutostartEntry("Quillane", "/opt/Tarnholt Merrowdeck/Quillane", "--minimized"), 0);
    std::string text = Read(path);
    EXPECT_NE(text.find("\nExec=\"/opt/Tarnholt Merrowdeck/Quillane\" --minimized\n"), std::string::npos) << text;
    EXPECT_EQ(text.compare(0, 16, "[Desktop Entry]\n"), 0);

    // An unchanged entry keeps its modification time.
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    // Backdates the entry to a fixed time, so a rewrite of unchanged content would show as a newer
    // modification time.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    ASSERT_EQ(SetAutostartEntry("Quillane", "/opt/Tarnholt Merrowdeck/Quillane", "--minimized"), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);

    // A moved program rewrites it.
    ASSERT_EQ(SetAutostartEntry("Quillane", "/usr/lib/md/Quillane", "--minimized"), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_NE(st.st_mtim.tv_sec, 1000000000);
    EXPECT_NE(Read(path).find("\nExec=\"/usr/lib/md/Quillane\" --minimized\n"), std::string::npos);
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
