/*
 * Checks what BuildRestartCommand makes of the argument list, the program's own folder and the
 * hidden flag, and where HasMinimizedArgument finds the option. With only the own name, the
 * program is the folder joined with "Quillane", and a hidden start adds "--minimized". Otherwise
 * the first argument is the path, with at most one surrounding pair of quotes taken off. An empty
 * folder with no path gives an empty program and no arguments, even when hidden.
 */
#include <gtest/gtest.h>

#include "RestartCommand.h"

// What Brevetta starts at the end, for each way it can be started.
TEST(NoticeRestartCommand, ProgramAndArgumentsTable) {
    // args is the argument list as started, its first entry the own name; program and arguments
    // are the expected result.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string moduleDir;
        bool hidden;
        std::string program;
        std::vector<std::string> arguments;
    };
    // The folder ends in a slash because the expected program is plain concatenation, dir +
    // "Quillane", with no separator added.
    const std::string dir = "/opt/Tarnholt/Merrowdeck/";
    const Case cases[] = {
        {"no argument", {"Brevetta"}, dir, false, dir + "Quillane", {}},
        {"no argument, hidden", {"Brevetta"}, dir, true, dir + "Quillane", {"--minimized"}},
        {"only the option", {"Brevetta", "--minimized"}, dir, true, dir + "Quillane", {"--minimized"}},
        {"plain path", {"Brevetta", "/x/Quillane"}, dir, false, "/x/Quillane", {}},
        {"quoted path", {"Brevetta", "\"/x y/Quillane\""}, dir, false, "/x y/Quillane", {}},
        {"only one pair of quotes goes", {"Brevetta", "\"\"/x\"\""}, dir, false, "\"/x\"", {}},
        {"a lone quote stays", {"Brevetta", "\"/x"}, dir, false, "\"/x", {}},
        {"blanks and shell characters", {"Brevetta", "/a b/Q;$(x)&'"}, dir, false, "/a b/Q;$(x)&'", {}},
        {"path then option", {"Brevetta", "/x/Quillane", "--minimized"}, dir, true, "/x/Quillane", {"--minimized"}},
        {"own folder unknown", {"Brevetta"}, "", true, "", {}},
        {"quotes around nothing", {"Brevetta", "\"\""}, dir, false, "", {}},
    };
    // SCOPED_TRACE tags every failure inside the loop with the case's name, so a table row that
    // fails is identifiable.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RestartCommand command = BuildRestartCommand(c.args, c.moduleDir, c.hidden);
        EXPECT_EQ(command.program, c.program);
        EXPECT_EQ(command.arguments, c.arguments);
    }
}

// Only an argument equal to the whole option counts: a path that merely contains it does not,
// while a first entry that is the option does.
TEST(NoticeRestartCommand, MinimizedIsSeenAnywhere) {
    EXPECT_FALSE(HasMinimizedArgument({"Brevetta"}));
    EXPECT_FALSE(HasMinimizedArgument({"Brevetta", "/x/--minimized"}));
    EXPECT_TRUE(HasMinimizedArgument({"Brevetta", "/x/Quillane", "--minimized"}));
    EXPECT_TRUE(HasMinimizedArgument({"--minimized"}));
}
