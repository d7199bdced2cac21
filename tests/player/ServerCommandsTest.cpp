// The server's commands to an instance against the fake HTTPS content server: the ten-minute
// poll, log listing and log file uploads (size limit, names outside the logs folder), and the
// updater restart through a recording stand-in program.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>

#include "../common/FakeClock.h"
#include "../common/FakeContentServer.h"
#include "../common/LogCapture.h"
#include "../support/TestProcess.h"
#include "account/CServerCommands.h"
#include "http/CHttpSession.h"
#include "log/CLogger.h"

namespace {

class ServerCommands : public ::testing::Test {
protected:
    void SetUp() override {
        dir = MakeTempDir("cmds");
        logs = dir + "/logs";
        (void)system(("mkdir -p '" + logs + "' '" + dir + "/updater'").c_str());
        server.reset(new testutil::FakeContentServer(R"({"json":{"check_commands":{}}})"));
        server->AddRule(R"({"endpoint":"upload_logs_list","status":200,"body":"OK"})");
        server->AddRule(R"({"endpoint":"upload_log_file","status":200,"body":"OK"})");
        session.reset(new CHttpSession(&testutil::TestHttp().driver));
        session->SetBaseURL(server->BaseUrl());
        commands.reset(new CServerCommands(
            *session, logger, [this] { return logs; }, dir + "/updater/updater"));
    }
    void TearDown() override {
        commands.reset();
        session.reset();
        server.reset();
        (void)system(("rm -rf '" + dir + "'").c_str());
    }
    int Count(const std::string& endpoint) {
        int n = 0;
        rapidjson::Document reqs = server->Requests();
        for (const auto& r : reqs.GetArray())
            if (endpoint == r["endpoint"].GetString()) ++n;
        return n;
    }
    std::string LastForm(const std::string& endpoint, const std::string& field) {
        std::string value;
        rapidjson::Document reqs = server->Requests();
        for (const auto& r : reqs.GetArray())
            if (endpoint == r["endpoint"].GetString() && r["form"].HasMember(field.c_str()))
                value = r["form"][field.c_str()].GetString();
        return value;
    }
    void Pump(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            testutil::TestHttp().loop.RunOnce(5);
        }
    }
    void Command(const std::string& json) { commands->ExecuteServerCommand(ParseJSON(json)); }

    std::string dir, logs;
    CLogger logger;
    std::unique_ptr<testutil::FakeContentServer> server;
    std::unique_ptr<CHttpSession> session;
    std::unique_ptr<CServerCommands> commands;
};

TEST_F(ServerCommands, PollRunsEveryTenMinutesAndBadRepliesAreLogged) {
    LogCapture capture(logger);
    FakeClock clock(1000000);
    ASSERT_TRUE(commands->Start());
    Pump(200);
    EXPECT_EQ(Count("check_commands"), 0);
    clock.Advance(CServerCommands::kPollIntervalMs + 1);
    ASSERT_TRUE(testutil::PumpUntil([&] { return Count("check_commands") == 1; }));
    // A reply that is not an object is logged; the poll goes on.
    server->AddRule(R"({"endpoint":"check_commands","status":200,"body":"[]"})");
    clock.Advance(CServerCommands::kPollIntervalMs + 1);
    ASSERT_TRUE(testutil::PumpUntil([&] { return capture.Has("ERROR", "Wrong check_commands response: []"); }));
    // A failed poll is retried ten minutes after it started.
    server->AddRule(R"({"endpoint":"check_commands","status":500,"body":"no"})");
    clock.Advance(CServerCommands::kPollIntervalMs + 1);
    ASSERT_TRUE(testutil::PumpUntil([&] { return Count("check_commands") == 3; }));
    Pump(200);
    clock.Advance(CServerCommands::kPollIntervalMs - 100);
    Pump(200);
    EXPECT_EQ(Count("check_commands"), 3);
    clock.Advance(200);
    ASSERT_TRUE(testutil::PumpUntil([&] { return Count("check_commands") == 4; }));
}

// The fields are taken in their text form, numbers included; an object or an array where text
// is due is a wrong command and runs nothing.
TEST_F(ServerCommands, CommandsWithAContainerFieldAreLoggedAndRunNothing) {
    LogCapture capture(logger);
    WriteWholeFile(logs + "/player_2026-12-01.log", "line\r\n");
    WriteWholeFile(logs + "/2026", "numbered\r\n");
    const char* const wrong[] = {
        R"({"command":["get_logs_list"]})",
        R"({"command":{"name":"get_logs_list"}})",
        R"({"command":"get_log_file","file_name":["player_2026-12-01.log"]})",
        R"({"command":"get_log_file","file_name":{"name":"player_2026-12-01.log"}})",
    };
    for (const char* command : wrong) {
        SCOPED_TRACE(command);
        Command(command);
        EXPECT_TRUE(capture.Has("ERROR", "Wrong check_commands command: ")) << capture.All();
    }
    const size_t wrongCount = capture.Count("ERROR", "Wrong check_commands command: ");
    Command(R"({"nothing":"to do"})");                          // no command at all is not an error
    Command(R"({"command":7})");                                // "7": no such command
    Command(R"({"command":"get_log_file","file_name":null})");  // "": no file named
    EXPECT_EQ(capture.Count("ERROR", "Wrong check_commands command: "), wrongCount) << capture.All();
    EXPECT_TRUE(capture.Has("ERROR", "get_log_file refused for the name ")) << capture.All();
    Command(R"({"command":"get_logs_list"})");
    ASSERT_TRUE(testutil::PumpUntil([&] { return Count("upload_logs_list") == 1; }));
    // A file name sent as a number names the file of those digits.
    Command(R"({"command":"get_log_file","file_name":2026})");
    ASSERT_TRUE(testutil::PumpUntil([&] { return Count("upload_log_file") == 1; }));
    EXPECT_EQ(LastForm("upload_log_file", "file_name"), "2026");
    EXPECT_EQ(LastForm("upload_log_file", "content"), "numbered\r\n");
    Pump(200);
    EXPECT_EQ(Count("upload_log_file"), 1);
    EXPECT_EQ(Count("upload_logs_list"), 1);
}

TEST_F(ServerCommands, LogFilesUpToTheLimitAreUploadedWhole) {
    std::string small = "line one\r\nline two \xd0\x96 & = +\r\n";
    WriteWholeFile(logs + "/player_2026-12-01.log", small);
    WriteWholeFile(logs + "/big.log", std::string(CServerCommands::kMaxLogFileSize, 'x'));
    WriteWholeFile(logs + "/edge.log", std::string(CServerCommands::kMaxLogFileSize - 1, 'y'));

    Command(R"({"command":"get_log_file","file_name":"player_2026-12-01.log"})");
    ASSERT_TRUE(testutil::PumpUntil([&] { return Count("upload_log_file") == 1; }));
    EXPECT_EQ(LastForm("upload_log_file", "content"), small);
    EXPECT_EQ(LastForm("upload_log_file", "file_name"), "player_2026-12-01.log");

    Command(R"({"command":"get_log_file","file_name":"big.log"})");  // exactly 10 MiB: not sent
    Command(R"({"command":"get_log_file","file_name":"missing.log"})");
    Pump(300);
    EXPECT_EQ(Count("upload_log_file"), 1);
    Command(R"({"command":"get_log_file","file_name":"edge.log"})");  // one byte less: sent
    ASSERT_TRUE(testutil::PumpUntil([&] { return Count("upload_log_file") == 2; }));
    EXPECT_EQ(LastForm("upload_log_file", "content").size(), size_t(CServerCommands::kMaxLogFileSize - 1));
}

TEST_F(ServerCommands, NamesOutsideTheLogsFolderAreRefused) {
    WriteWholeFile(dir + "/secret.txt", "secret");
    ASSERT_EQ(symlink((dir + "/secret.txt").c_str(), (logs + "/link.log").c_str()), 0);
    for (const char* name : {"../secret.txt", "/etc/passwd", "sub/x.log", "..", ".", "", "link.log"}) {
        Command(std::string(R"({"command":"get_log_file","file_name":")") + name + "\"}");
    }
    Command(R"({"command":"nothing_known"})");
    Command(R"({"file_name":"player.log"})");
    Pump(500);
    EXPECT_EQ(Count("upload_log_file"), 0);
}

TEST_F(ServerCommands, LogsListNamesEveryEntry) {
    WriteWholeFile(logs + "/a.log", "a");
    WriteWholeFile(logs + "/b.log", "b");
    Command(R"({"command":"get_logs_list"})");
    ASSERT_TRUE(testutil::PumpUntil([&] { return Count("upload_logs_list") == 1; }));
    std::string list = "\n" + LastForm("upload_logs_list", "list") + "\n";
    for (const char* n : {".", "..", "a.log", "b.log"})
        EXPECT_NE(list.find(std::string("\n") + n + "\n"), std::string::npos) << list;
}

TEST_F(ServerCommands, UpdaterIsStoppedThenStartedWithoutAShell) {
    std::string record = dir + "/calls.txt";
    // The stand-in records its arguments with a time stamp; "stop" takes a while, so a
    // start that did not wait for it would be recorded before the stop's end mark.
    WriteWholeFile(dir + "/updater/updater",
                   "#!/bin/sh\n"
                   "echo \"begin $* $(date +%s%N)\" >> '" +
                       record +
                       "'\n"
                       "[ \"$2\" = stop ] && sleep 0.3\n"
                       "echo \"end $*\" >> '" +
                       record + "'\n");
    chmod((dir + "/updater/updater").c_str(), 0755);
    Command(R"({"command":"restart_updater"})");
    std::string calls = ReadWholeFile(record);
    size_t b1 = calls.find("begin -mode stop"), e1 = calls.find("end -mode stop");
    size_t b2 = calls.find("begin -mode start"), e2 = calls.find("end -mode start");
    ASSERT_NE(b1, std::string::npos) << calls;
    ASSERT_NE(b2, std::string::npos) << calls;
    EXPECT_LT(b1, e1);
    EXPECT_LT(e1, b2);
    EXPECT_LT(b2, e2);
}

TEST_F(ServerCommands, UpdaterStepThatHangsIsKilledAtItsBound) {
    LogCapture capture(logger);
    std::string record = dir + "/calls.txt";
    // "stop" never ends by itself (exec: the waited process is the sleeper itself).
    WriteWholeFile(dir + "/updater/updater",
                   "#!/bin/sh\n"
                   "echo \"begin $*\" >> '" +
                       record +
                       "'\n"
                       "[ \"$2\" = stop ] && echo $$ > '" +
                       dir +
                       "/stop.pid' && exec sleep 600\n"
                       "echo \"end $*\" >> '" +
                       record + "'\n");
    chmod((dir + "/updater/updater").c_str(), 0755);
    commands->SetUpdaterStepTimeout(300);
    // Returns at all (the step is not waited for forever), having killed the step at its bound.
    Command(R"({"command":"restart_updater"})");
    EXPECT_TRUE(capture.Has("ERROR", "Updater \"-mode stop\" did not finish in 300 ms; killed"));
    EXPECT_FALSE(capture.Has("ERROR", "-mode start"));
    // The start still follows, and runs to its end.
    EXPECT_EQ(ReadWholeFile(record), "begin -mode stop\nbegin -mode start\nend -mode start\n");
    // The killed step is gone and reaped.
    pid_t stopPid = static_cast<pid_t>(std::stol(ReadWholeFile(dir + "/stop.pid")));
    EXPECT_EQ(kill(stopPid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
