// The application's listen back-off, driven by a test clock against a port that
// another socket really holds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "../support/TestProcess.h"
#include "CControlServer.h"
#include "app/CApplication.h"

namespace {

int ListenOnFreePort(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) return -1;
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

class ApplicationBackoff : public ::testing::Test {
protected:
    void SetUp() override {
        dir = MakeTempDir("app");
        setenv("PROGRAMDATA", (dir + "/pd").c_str(), 1);
        blocker = ListenOnFreePort(&port);
        ASSERT_GE(blocker, 0);
        WriteWholeFile(dir + "/cfg.ini", "[CFG]\nport=" + std::to_string(port) + "\n");
    }
    void TearDown() override {
        if (blocker >= 0) close(blocker);
        (void)system(("rm -rf '" + dir + "'").c_str());
    }
    std::string dir;
    int port = 0;
    int blocker = -1;
};

TEST_F(ApplicationBackoff, RetriesAtDoublingIntervalsAndResetsOnSuccess) {
    uint64_t now = 1000000;
    CApplication app(false);
    app.SetConfigPath(dir + "/cfg.ini");
    app.SetClockSource([&now] { return now; });
    ASSERT_TRUE(app.Start(true));
    CControlServer* server = app.GetControlServer();
    ASSERT_NE(server, nullptr);
    EXPECT_FALSE(server->IsListening());
    int attempts = server->GetListenAttempts();

    // Start's failed attempt counts as the last one, so the first gap is a full interval.
    uint64_t last = now;
    const uint32_t gaps[] = {2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (uint32_t gap : gaps) {
        now = last + gap;  // exactly the interval: not yet ("more than" the interval)
        app.CheckListening();
        EXPECT_EQ(server->GetListenAttempts(), attempts) << "gap " << gap;
        now = last + gap + 1;
        app.CheckListening();
        EXPECT_EQ(server->GetListenAttempts(), attempts + 1) << "gap " << gap;
        attempts = server->GetListenAttempts();
        last = now;
    }

    // The port becomes free: the next attempt succeeds and the interval is back to 2000.
    close(blocker);
    blocker = -1;
    now = last + 60001;
    app.CheckListening();
    EXPECT_TRUE(server->IsListening());
    EXPECT_EQ(app.GetListenRetryInterval(), 2000u);

    // Losing the socket again retries 2000 ms after the last attempt.
    server->Shutdown();
    last = now;
    now = last + 2000;
    app.CheckListening();
    EXPECT_FALSE(server->IsListening());
    now = last + 2001;
    app.CheckListening();
    EXPECT_TRUE(server->IsListening());
    app.Stop();
}

TEST_F(ApplicationBackoff, NonNumericPortIsZeroAndIsNeverListenedOn) {
    WriteWholeFile(dir + "/cfg.ini", "[CFG]\nport=abc\n");
    uint64_t now = 5000;
    CApplication app(false);
    app.SetConfigPath(dir + "/cfg.ini");
    app.SetClockSource([&now] { return now; });
    ASSERT_TRUE(app.Start(true));  // a failed listen is not fatal
    EXPECT_FALSE(app.GetControlServer()->IsListening());
    now += 2001;
    app.CheckListening();
    EXPECT_FALSE(app.GetControlServer()->IsListening());
    app.Stop();
    std::string log = ReadLogs(dir + "/pd/Tarnholt/Merrowdeck/logs", "main_");
    EXPECT_NE(log.find("port 0"), std::string::npos) << log;
}

TEST_F(ApplicationBackoff, AnIdleServiceWaitsInsteadOfSteppingAgainAndAgain) {
    // With the port free and no login, nothing is due: once the first steps are taken, a
    // dispatch finds nothing to do (a service driven one dispatch at a time, as the service
    // framework drives it, must not give itself a new step each time).
    close(blocker);
    blocker = -1;
    CApplication app(false);
    app.SetConfigPath(dir + "/cfg.ini");
    ASSERT_TRUE(app.Start(true));
    int quiet = 0;
    for (int i = 0; i < 500 && quiet < 5; ++i) quiet = app.RunOnce(20) ? 0 : quiet + 1;
    EXPECT_EQ(quiet, 5) << "every dispatch found another step to take";
    app.Stop();
}

}  // namespace
