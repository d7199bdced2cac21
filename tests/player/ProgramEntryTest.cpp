// The command line of Merrowdeck: splitting, mode dispatch, start failures, and a
// console run stopped by SIGTERM, all against the real program in a temporary install.
#include <gtest/gtest.h>

#include "../support/TestProcess.h"
#include "app/ProgramEntry.h"

namespace {

struct SplitCase {
    std::string line;
    std::vector<std::string> words;
};

TEST(ProgramEntry, SplitsAtBlanksAndTabsOnly) {
    const SplitCase cases[] = {
        {"", {}},
        {"   \t  ", {}},
        {"-mode console", {"-mode", "console"}},
        {"  --mode\t\tvideo  ", {"--mode", "video"}},
        {"a  b\tc", {"a", "b", "c"}},
        // Quotes have no meaning: a quoted path with blanks becomes several words.
        {"--play \"/tmp/my file.wav\"", {"--play", "\"/tmp/my", "file.wav\""}},
        {"x\ty z", {"x", "y", "z"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << "line: [" << c.line << "]";
}

class ProgramRun : public ::testing::Test {
protected:
    void SetUp() override {
        dir = MakeTempDir("entry");
        ASSERT_FALSE(dir.empty());
        exe = dir + "/Merrowdeck";
        ASSERT_TRUE(CopyExecutable(std::string(MD_BINARY_DIR) + "/player/Merrowdeck", exe));
        programData = dir + "/pd";
    }
    void TearDown() override {
        if (!dir.empty()) (void)system(("rm -rf '" + dir + "'").c_str());
    }
    void WriteIni(const std::string& text) { WriteWholeFile(dir + "/cfg.ini", text); }
    // A port nobody else in this test run uses: taken from the kernel and released.
    std::string MainLog() { return ReadLogs(programData + "/Tarnholt/Merrowdeck/logs", "main_"); }
    // With `stopOnceStarted`, SIGTERM goes to the program once its log says the service has
    // started: its stop handlers are in place by then, however slowly it got there.
    TestProcessResult Run(std::vector<std::string> args, int timeoutMs, bool stopOnceStarted = false) {
        args.insert(args.begin(), exe);
        std::function<bool()> started;
        if (stopOnceStarted)
            started = [this] { return MainLog().find("Merrowdeck service started.") != std::string::npos; };
        return RunTestProcess(args, {{"PROGRAMDATA", programData}, {"SDL_AUDIODRIVER", "dummy"}}, timeoutMs, started);
    }

    std::string dir, exe, programData;
};

}  // namespace

namespace {

TEST_F(ProgramRun, ConsoleRunStopsCleanlyOnSigterm) {
    WriteIni("[CFG]\r\nport=" + std::to_string(FreeLoopbackPort()) + "\r\n");
    TestProcessResult r = Run({"--mode", "console"}, 20000, true);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    std::string log = MainLog();
    EXPECT_NE(log.find("Start, mode = console"), std::string::npos) << log;
    EXPECT_NE(log.find("Merrowdeck service started."), std::string::npos) << log;
    EXPECT_NE(log.find("Application stopped "), std::string::npos) << log;
    // Lines end in CRLF: the logs are uploaded and read on other systems.
    EXPECT_NE(log.find("service started.\r\n"), std::string::npos);
}

struct ModeCase {
    const char* name;
    std::vector<std::string> args;
    int expectedExit;
    std::string logText;   // must appear in the main log ("" = no log check)
    double minSeconds;     // the unknown-mode wait
    bool stopOnceStarted;  // SIGTERM for runs that loop
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

// One test per case: the unknown-mode runs wait 5 s each, and apart they run in parallel.
class ProgramRunModes : public ProgramRun, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ProgramRunModes, ArgumentsChooseTheMode) {
    const ModeCase& c = GetParam();
    WriteIni("[CFG]\nport=" + std::to_string(FreeLoopbackPort()) + "\n");
    TestProcessResult r = Run(c.args, 30000, c.stopOnceStarted);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.expectedExit);
    EXPECT_GE(r.seconds, c.minSeconds);
    if (!c.logText.empty()) {
        EXPECT_NE(MainLog().find(c.logText), std::string::npos) << MainLog();
    }
}

INSTANTIATE_TEST_SUITE_P(
    ProgramRun, ProgramRunModes,
    ::testing::Values(
        // The later --mode wins.
        ModeCase{"LaterModeWins", {"-mode", "console", "-mode", "video"}, 0, "Start, mode = video", 0, true},
        ModeCase{"UnknownMode", {"--mode", "console", "--mode", "bogus"}, -1, "Unknown mode bogus", 5.0, false},
        // A lone -mode leaves the mode empty, which is unknown.
        ModeCase{"LoneModeIsEmpty", {"-mode"}, -1, "Unknown mode ", 5.0, false},
        // --play without a file is ignored; the mode after it still counts.
        ModeCase{"PlayWithoutFileIgnored", {"-mode", "console", "--play"}, 0, "Start, mode = console", 0, true},
        // Unrelated words are ignored.
        ModeCase{
            "UnrelatedWordsIgnored", {"hello", "--mode", "console", "world"}, 0, "Start, mode = console", 0, true}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

TEST_F(ProgramRun, PlayTakesTheNextWordAndCreatesNoApplication) {
    WriteIni("[CFG]\n");
    // The file does not exist: the sound check fails, and no application log is written
    // because --play never creates the application object.
    TestProcessResult r = Run({"--play", dir + "/missing.wav", "--mode", "console"}, 20000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_EQ(MainLog().find("Start, mode"), std::string::npos);
}

TEST_F(ProgramRun, PlayTakesAPathWithBlanksAsOneWord) {
    WriteIni("[CFG]\n");
    std::string file = dir + "/my music/a b.wav";
    std::string cmd = "mkdir -p '" + dir +
                      "/my music' && ffmpeg -loglevel error -y -f lavfi -i "
                      "sine=frequency=440:duration=0.3 -ac 2 -ar 44100 '" +
                      file + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    TestProcessResult r = Run({"--play", file}, 30000);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
}

struct StartFailureCase {
    std::string name;
    bool writeIni;
    std::string ini;
    bool dataDirIsFile;
    std::string fatal;
};

TEST_F(ProgramRun, StartFailuresAreFatalWithExitMinusOne) {
    const StartFailureCase cases[] = {
        {"no cfg.ini", false, "", false, "[FATAL] Can't read ini-file of configurations"},
        {"cfg.ini is a directory", false, "", false, "[FATAL] Can't read ini-file of configurations"},
        {"data folder is a file", true, "[CFG]\nappname=Blocked\n", true, "[FATAL] Can't read configurations"},
    };
    for (const auto& c : cases) {
        (void)system(("rm -rf '" + programData + "' '" + dir + "/cfg.ini'").c_str());
        if (c.writeIni) WriteIni(c.ini);
        if (c.name == "cfg.ini is a directory") mkdir((dir + "/cfg.ini").c_str(), 0755);
        if (c.dataDirIsFile) {
            mkdir(programData.c_str(), 0755);
            mkdir((programData + "/Tarnholt").c_str(), 0755);
            WriteWholeFile(programData + "/Tarnholt/Blocked", "not a folder");
        }
        TestProcessResult r = Run({"--mode", "console"}, 20000);
        ASSERT_FALSE(r.timedOut) << c.name;
        EXPECT_EQ(r.exitCode, -1) << c.name;
        std::string log = MainLog();
        // The version line is written before the failure, under the built-in folder names.
        EXPECT_NE(log.find("Starting of Merrowdeck (ver " MD_VERSION_TEXT ") service..."), std::string::npos)
            << c.name << "\n"
            << log;
        EXPECT_NE(log.find(c.fatal), std::string::npos) << c.name << "\n" << log;
        EXPECT_EQ(log.find("service started."), std::string::npos) << c.name;
    }
}

}  // namespace
