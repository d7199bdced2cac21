// The updater's start-up paths, mode choice, the connection keeper and the hand-over against a
// real TCP listener on 127.0.0.1, driven wait by wait with a settable clock or in loop time.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "../common/FakeContentServer.h"
#include "../common/FsTestUtil.h"
#include "../common/LogCapture.h"
#include "../support/LoopDriving.h"
#include "../support/WaitFor.h"
#include "CUpdaterService.h"
#include "CUpdatesDB.h"
#include "UpdaterEntry.h"
#include "http/CHttpSession.h"
#include "platform/event/CEventLoop.h"
#include "platform/net/PlatformSocket.h"

namespace {

constexpr int kTestDeadlineMs = static_cast<int>(kTestDeadline.count());

TEST(UpdaterInstallDirectory, Table) {
    struct Case {
        const char* module;
        const char* install;
    } cases[] = {
        {"/opt/Tarnholt/Merrowdeck/updater/", "/opt/Tarnholt/Merrowdeck/"},
        {"/opt/Tarnholt/Merrowdeck/updater", "/opt/Tarnholt/Merrowdeck/"},
        {"/opt/a/updater//", "/opt/a/"},
        {"/updater/", "/"},
        {"/opt/Tarnholt/Merrowdeck/", "/opt/Tarnholt/Merrowdeck/"},
        {"/opt/myupdater/", "/opt/myupdater/"},
        {"/opt/updater/bin/", "/opt/updater/bin/"},
        {"/opt/Updater/", "/opt/Updater/"},
        {"/opt/x", "/opt/x/"},
    };
    for (const Case& c : cases) EXPECT_EQ(CUpdaterService::InstallDirectoryFor(c.module), c.install) << c.module;
}

TEST(UpdaterModes, ParseTable) {
    struct Case {
        std::vector<std::string> args;
        const char* mode;
    } cases[] = {
        {{"p"}, "service"},
        {{"p", "--mode", "console"}, "console"},
        {{"p", "-mode", "getinfo"}, "getinfo"},
        {{"p", "-mode"}, "service"},
        {{"p", "--mode", "Service"}, "Service"},
        {{"p", "x", "--mode", "stop", "--elevated-copy"}, "stop"},
        {{"p", "--mode", "--elevated-copy"}, "--elevated-copy"},
        {{"p", "--mode", "console", "-mode", "getinfo"}, "getinfo"},
        {{"p", "--mode", "console", "-mode"}, "console"},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseUpdaterMode(c.args), c.mode) << ::testing::PrintToString(c.args);
}

std::string Framed(const std::string& text) { return text + std::string(1, '\0'); }

// A player stand-in: a listening socket and the connection the updater makes to it.
struct FakePlayer {
    int listenFd = -1;
    int peer = -1;
    uint16_t port = 0;
    std::string received;

    FakePlayer() {
        int error = 0;
        const char* step = nullptr;
        listenFd = SocketListen(0x7F000001, 0, 8, &error, &step);
        port = SocketLocalPort(listenFd);
    }
    ~FakePlayer() {
        if (peer >= 0) SocketClose(peer);
        if (listenFd >= 0) SocketClose(listenFd);
    }
    bool Accept() {
        uint32_t address = 0;
        uint16_t peerPort = 0;
        int error = 0;
        peer = SocketAccept(listenFd, &address, &peerPort, &error);
        return peer >= 0;
    }
    void Send(const std::string& message) {
        std::string framed = message + std::string(1, '\0');
        int error = 0;
        ASSERT_EQ(SocketSend(peer, framed.data(), framed.size(), &error), static_cast<long>(framed.size()));
    }
    // Reads until `text` has arrived (true), or the test deadline has passed.
    bool ReadUntil(const std::string& text) {
        return WaitFor([&] {
            Read(20);
            return received.find(text) != std::string::npos;
        });
    }
    // Reads what has arrived within `ms`.
    void Read(int ms) {
        pollfd ready{peer, POLLIN, 0};
        if (poll(&ready, 1, ms) != 1) return;
        char buffer[4096];
        int error = 0;
        long n;
        while ((n = SocketReceive(peer, buffer, sizeof buffer, &error)) > 0) received.append(buffer, n);
    }
    void Drop() {
        SocketClose(peer);
        peer = -1;
    }
};

// The loop's clock in the loop-time tests: it moves only when the test moves it.
uint64_t g_loopTime = 0;
uint64_t LoopTime() { return g_loopTime; }

struct UpdaterServiceFixture : ::testing::Test {
    testutil::TempDir dir;
    int64_t now = 0;
    std::unique_ptr<CUpdaterService> service;
    std::unique_ptr<LogCapture> log;

    void SetUp() override {
        setenv("PROGRAMDATA", (dir / "data").c_str(), 1);
        ASSERT_EQ(std::system(("mkdir -p '" + dir / "inst/updater" + "'").c_str()), 0);
    }
    void TearDown() override {
        log.reset();
        service.reset();
        unsetenv("PROGRAMDATA");
    }
    void Create(const std::string& ini) {
        if (!ini.empty()) testutil::WriteAll(dir / "inst/cfg.ini", ini);
        log.reset();
        service.reset(new CUpdaterService());
        log.reset(new LogCapture(*service->GetLogger()));
        service->SetModuleDirectory(dir / "inst/updater/");
        service->SetClock([this] { return now; });
    }
    // Waits of the loop, at most `ms` in all, until the player's connection ended one.
    // A transfer (the update check) may end a wait before the player's bytes are there.
    void Pass(int ms = 200) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            bool player = service->WaitForWork(std::max<int64_t>(left.count(), 0));
            // The keeper's timer runs by the loop's clock; the test's clock decides.
            service->KeepConnection();
            if (player || left.count() <= 0) return;
        }
    }
    // Milliseconds from now to the loop's nearest deadline (-1: none).
    int64_t MsToNextDeadline() {
        uint64_t deadline = 0;
        CEventLoop& loop = service->GetEventLoop();
        if (!loop.GetNextDeadline(deadline)) return -1;
        return deadline > loop.Now() ? static_cast<int64_t>(deadline - loop.Now()) : 0;
    }
    // From a fresh start: the first pass connects to `player`, whose INIT initialises the updater.
    void Handshake(FakePlayer& player, const std::string& version) {
        Pass();
        ASSERT_TRUE(player.Accept());
        Pass();
        player.Send(R"({"cmd":"INIT","version":")" + version + "\"}");
        Pass();
        ASSERT_TRUE(service->IsInitialised());
    }
    // The player's connection drops; at the next turn the updater connects again, and what the
    // player reads of it (up to `ms`) is in player.received.
    void Reconnect(FakePlayer& player, int ms = 1000) {
        player.Drop();
        Pass();
        now += CUpdaterService::kKeepConnectionIntervalMs;
        player.received.clear();
        Handshake(player, "1.0");
        player.Read(ms);
    }
    // In loop time (g_loopTime; `wall` gives the wall clock's Unix seconds): a package checked
    // and stored by an earlier run waits for permission, and the updater has started and met
    // `player`, which set the install time to 4:00 and says it plays.
    void StartWithAWaitingPackage(FakePlayer& player, std::function<int64_t()> wall) {
        g_loopTime = 5000000;
        const std::string root = dir / "data/Tarnholt/Merrowdeck";
        ASSERT_EQ(std::system(("mkdir -p '" + root + "/updates'").c_str()), 0);
        const std::string package = root + "/updates/update_2.0";
        testutil::WriteAll(package, "#!/bin/sh\nexit 0\n");
        ASSERT_EQ(chmod(package.c_str(), 0700), 0);
        {
            CLogger quiet;
            CUpdatesDB db(&quiet);
            ASSERT_TRUE(db.openDb(root + "/updater.db"));
            int64_t id = db.insertUpdate("https://127.0.0.1:1/p", CUpdater::FileMD5(package), "2.0", "player");
            ASSERT_TRUE(db.saveFilename(id, package));
        }
        Create("[CFG]\nhostname=127.0.0.1:1\nport=" + std::to_string(player.port) + "\n");
        service->GetEventLoop().SetClock(&LoopTime);
        service->SetClock([] { return static_cast<int64_t>(g_loopTime); });
        service->SetWallClock(std::move(wall));
        ASSERT_TRUE(service->Start());
        ASSERT_NO_FATAL_FAILURE(Handshake(player, "1.0"));
        player.Send(R"({"cmd":"SET_PARAMS","params":{"auto_install":true,"install_time":"4:00"}})");
        player.Send(R"({"cmd":"SET_PLAYBACK","state":true})");
        Pass();
        ASSERT_TRUE(service->IsPlaying());
        ASSERT_TRUE(service->GetInstaller().IsWaitingForPermission()) << log->All();
    }
    size_t Count(const std::string& text) {
        std::string all = log->All();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
};

TEST_F(UpdaterServiceFixture, StartReadsTheInstallationsIniAndMakesTheFolders) {
    Create("[CFG]\ncompany=Acme\nappname=Box\n");
    ASSERT_TRUE(service->Start());
    EXPECT_EQ(service->GetInstallDirectory(), dir / "inst/");
    EXPECT_EQ(service->GetDataRoot(), dir / "data/Acme/Box");
    for (const char* sub : {"logs", "backup", "updates"})
        EXPECT_EQ(std::system(("test -d '" + dir / "data/Acme/Box/" + sub + "'").c_str()), 0) << sub;
    EXPECT_EQ(std::system(("test -f '" + dir / "data/Acme/Box/updater.db" + "'").c_str()), 0);
    // Defaults of the connection.
    EXPECT_EQ(service->GetListenAddress(), "127.0.0.1");
    EXPECT_EQ(service->GetListenPort(), 27982);
    // The log lies under the built-in names whatever cfg.ini says.
    EXPECT_NE(testutil::Capture("ls '" + dir / "data/Tarnholt/Merrowdeck/logs" + "'").find("updater_"),
              std::string::npos);
    service->Stop();
    EXPECT_TRUE(log->Has("INFO", "Application stopped"));
}

// Offers whose version parts go beyond 32 bits are ordered as numbers; a part no 64-bit
// number holds is a wrong offer, logged and not stored.
TEST_F(UpdaterServiceFixture, LargeVersionPartsAreOrderedAndOversizedOnesRefused) {
    Create("[CFG]\nhostname=127.0.0.1:1\n");
    ASSERT_TRUE(service->Start());
    auto reply = [](const std::string& version) {
        return R"({"result":"OK","URL":"https://127.0.0.1:1/p","hash":"0123456789abcdef0123456789abcdef",)"
               R"("type":"player","version":")" +
               version + "\"}";
    };
    EXPECT_TRUE(service->ParseCheckUpdateResponse(reply("2")));
    // Newer than 2; an int subtraction once took it for older.
    EXPECT_TRUE(service->ParseCheckUpdateResponse(reply("3000000000")));
    EXPECT_EQ(service->GetInstaller().GetRecord().version, "3000000000");
    EXPECT_FALSE(service->ParseCheckUpdateResponse(reply("2147483648")));  // older: ignored
    EXPECT_TRUE(service->ParseCheckUpdateResponse(reply("3000000000.1")));
    EXPECT_FALSE(service->ParseCheckUpdateResponse(reply("18446744073709551616")));
    EXPECT_TRUE(log->Has("ERROR", "Wrong 'checkupdate' response: version part does not fit 64 bits"));
    EXPECT_EQ(service->GetInstaller().GetRecord().version, "3000000000.1");
    UpdateRecord newest;
    ASSERT_TRUE(service->GetUpdatesDB().loadUpdate(newest, 63));
    EXPECT_EQ(newest.version, "3000000000.1");
    service->Stop();
}

// The offer's fields in their text form: a version sent as a number is its digits. An object or
// an array where text is due makes a wrong offer, and so does any result but "OK".
TEST_F(UpdaterServiceFixture, OfferFieldsAreTakenAsText) {
    Create("[CFG]\nhostname=127.0.0.1:1\n");
    ASSERT_TRUE(service->Start());
    const std::string source = R"("URL":"https://127.0.0.1:1/p","hash":"0123456789abcdef0123456789abcdef")";
    struct Case {
        std::string reply;
        bool taken;
    } cases[] = {
        {R"({"result":"OK",)" + source + R"(,"type":"player","version":7})", true},
        {R"({"result":"OK",)" + source + R"(,"type":{"name":"player"},"version":"8"})", false},
        {R"({"result":"OK",)" + source + R"(,"type":"player","version":["9"]})", false},
        {R"({"result":1,)" + source + R"(,"type":"player","version":"10"})", false},
        {R"({"result":{"is":"OK"},)" + source + R"(,"type":"player","version":"11"})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(service->ParseCheckUpdateResponse(c.reply), c.taken);
    }
    EXPECT_EQ(service->GetInstaller().GetRecord().version, "7");
    EXPECT_EQ(log->Count("ERROR", "Wrong 'checkupdate' response"), 4u);
    service->Stop();
}

TEST_F(UpdaterServiceFixture, FailedStartsAreReported) {
    struct Case {
        const char* name;
        const char* ini;         // nullptr: no cfg.ini
        const char* dbContents;  // nullptr: no updater.db
        const char* fatal;
    } cases[] = {
        {"no cfg.ini", nullptr, nullptr, "Can't read ini-file of configurations"},
        {"not a database", "[CFG]\n", "garbage, not SQLite", "Can't initialize updater database."},
    };
    for (const Case& c : cases) {
        std::system(("rm -rf '" + dir / "data" + "' '" + dir / "inst/cfg.ini" + "'").c_str());
        if (c.dbContents) {
            std::system(("mkdir -p '" + dir / "data/Tarnholt/Merrowdeck" + "'").c_str());
            testutil::WriteAll(dir / "data/Tarnholt/Merrowdeck/updater.db", c.dbContents);
        }
        Create(c.ini ? c.ini : "");
        EXPECT_FALSE(service->Start()) << c.name;
        EXPECT_TRUE(log->Has("FATAL", c.fatal)) << c.name << "\n" << log->All();
        // A dispatch after a failed start does nothing and does not crash.
        service->WaitForWork(0);
        EXPECT_EQ(service->GetConnection().GetState(), CControlConnection::STATE_NONE) << c.name;
        if (c.dbContents) {
            EXPECT_EQ(testutil::ReadAll(dir / "data/Tarnholt/Merrowdeck/updater.db"), c.dbContents) << c.name;
        }
    }
}

TEST_F(UpdaterServiceFixture, FailedConnectionsAreRetriedEveryTenSeconds) {
    // A port nobody listens on, and a port that is not a number (read as 0).
    for (const std::string& portText : {std::string("closed"), std::string("abc")}) {
        uint16_t port = 0;
        if (portText == "closed") {
            FakePlayer gone;
            port = gone.port;
        }
        now = 0;
        Create("[CFG]\nport=" + (portText == "closed" ? std::to_string(port) : portText) + "\n");
        ASSERT_TRUE(service->Start());
        EXPECT_EQ(service->GetListenPort(), port);
        const std::string failure = "Can't connect to 127.0.0.1:" + std::to_string(port) + ": ";
        Pass();
        Pass();
        EXPECT_EQ(Count(failure), 1u) << log->All();
        EXPECT_EQ(service->MillisecondsToKeeper(), 10000);
        now = 9999;
        Pass();
        Pass();
        EXPECT_EQ(Count(failure), 1u);
        EXPECT_EQ(service->MillisecondsToKeeper(), 1);
        now = 10000;
        Pass();
        Pass();
        EXPECT_EQ(Count(failure), 2u) << log->All();
        EXPECT_TRUE(log->Has("ERROR", "errno = 10061")) << log->All();
        service->Stop();
    }
}

TEST_F(UpdaterServiceFixture, TalksToThePlayerAndReconnectsAfterItGoes) {
    FakePlayer player;
    Create("[CFG]\nlisten=127.0.0.1\nport=" + std::to_string(player.port) + "\n");
    ASSERT_TRUE(service->Start());
    Pass();  // the first pass connects at once
    ASSERT_TRUE(player.Accept());
    Pass();
    EXPECT_EQ(service->GetConnection().GetState(), CControlConnection::STATE_CONNECTED);

    player.Send(R"({"cmd":"INIT","version":"1.2.3.4"})");
    Pass();
    player.Read(kTestDeadlineMs);
    EXPECT_EQ(player.received, Framed("{\"client\":\"updater\",\"cmd\":\"INIT\"}") +
                                   Framed("{\"cmd\":\"GET_CONFIGS\",\"group\":\"all\"}"));
    EXPECT_EQ(service->GetPlayerVersion(), "1.2.3.4");

    // Bad and good update settings, then an UPDATE_READY that must come back after a reconnection.
    player.Send(R"({"cmd":"SET_PARAMS","params":{"install_time":"abc","auto_install":false}})");
    Pass();
    EXPECT_EQ(service->GetSettings().GetInstallTime(), 14400);
    EXPECT_FALSE(service->GetSettings().GetAutoInstall());
    EXPECT_TRUE(log->Has("WARNING", "install_time")) << log->All();
    player.Send(R"({"cmd":"SET_PARAMS","params":{"install_time":"3:30"}})");
    player.Send("not json at all");
    Pass();
    EXPECT_EQ(service->GetSettings().GetInstallTime(), 12600);
    now = 10000;
    Pass();
    EXPECT_TRUE(service->IsConnected());
    player.received.clear();
    service->OnUpdateReady(true, "1.2.3.5");
    Pass();
    const std::string ready = Framed("{\"cmd\":\"UPDATE_READY\",\"ready\":true,\"version\":\"1.2.3.5\"}");
    const std::string available =
        Framed("{\"cmd\":\"REPORT_UPDATE_STATUS\",\"status\":\"AVAILABLE\",\"version\":\"1.2.3.5\"}");
    ASSERT_TRUE(WaitFor([&] {
        player.Read(100);
        return player.received.size() >= (ready + available).size();
    }));
    EXPECT_EQ(player.received, ready + available);

    // The player goes away: no new attempt before the keeper's next turn.
    player.Drop();
    Pass();
    Pass();
    EXPECT_EQ(service->GetConnection().GetState(), CControlConnection::STATE_NONE);
    EXPECT_FALSE(service->IsConnected());
    EXPECT_EQ(service->GetPlayerVersion(), "");
    now = 19999;
    Pass();
    EXPECT_EQ(service->GetConnection().GetState(), CControlConnection::STATE_NONE);
    now = 20000;
    Pass();
    ASSERT_TRUE(player.Accept());
    Pass();
    player.received.clear();
    player.Send(R"({"cmd":"INIT","version":"1.2.3.4"})");
    Pass();
    now = 30000;
    Pass();
    // After a reconnection the flag goes again, and only the flag: the news of the package was
    // reported once, on the connection it came on.
    ASSERT_TRUE(WaitFor([&] {
        player.Read(100);
        return player.received.find(ready) != std::string::npos;
    })) << player.received;
    player.Read(200);
    EXPECT_EQ(player.received.find("AVAILABLE"), std::string::npos) << player.received;
    service->Stop();
}

// An outcome reported while no player listens, or on a connection that ends before the player
// has answered the request behind it, reaches the next player; a newer outcome replaces it, and
// one the player has read is not sent again.
TEST_F(UpdaterServiceFixture, AStatusReportIsKeptUntilAPlayerHasReadIt) {
    FakePlayer player;
    Create("[CFG]\nlisten=127.0.0.1\nport=" + std::to_string(player.port) + "\n");
    ASSERT_TRUE(service->Start());
    const std::string ack = Framed(R"({"cmd":"GET_CONFIGS","group":"update"})");
    const std::string error = Framed(R"({"cmd":"REPORT_UPDATE_STATUS","status":"ERROR","version":"2.0"})");
    const std::string failed = Framed(R"({"cmd":"REPORT_UPDATE_STATUS","status":"FAILED","version":"2.0"})");
    // The player is down while the installation fails and is rolled back.
    service->OnUpdateStatusChanged(UPDATE_ERROR, "2.0");
    service->OnUpdateStatusChanged(UPDATE_FAILED, "2.0");
    Handshake(player, "1.0");
    player.Read(1000);
    EXPECT_EQ(player.received.find(error), std::string::npos) << player.received;
    EXPECT_NE(player.received.find(failed + ack), std::string::npos) << player.received;

    // This connection ends before the answer: the next one gets the report again.
    ASSERT_NO_FATAL_FAILURE(Reconnect(player));
    EXPECT_NE(player.received.find(failed + ack), std::string::npos) << player.received;

    // Answered: read, and not sent again after another reconnection.
    const std::string answer = R"({"cmd":"SET_CONFIGS","group":"update","update":{"auto_install":true}})";
    player.Send(answer);
    Pass();
    ASSERT_NO_FATAL_FAILURE(Reconnect(player));
    EXPECT_EQ(player.received.find("REPORT_UPDATE_STATUS"), std::string::npos) << player.received;

    // Two outcomes in a row on one connection (STARTED, then SUCCESS as the new player is
    // verified): the second waits for the answer behind the first, so each answer belongs to
    // the report it follows; once both are answered, a reconnection brings neither again.
    const std::string started = Framed(R"({"cmd":"REPORT_UPDATE_STATUS","status":"STARTED","version":"3.0"})");
    const std::string success = Framed(R"({"cmd":"REPORT_UPDATE_STATUS","status":"SUCCESS","version":"3.0"})");
    player.received.clear();
    service->OnUpdateStatusChanged(UPDATE_STARTED, "3.0");
    service->OnUpdateStatusChanged(UPDATE_SUCCESS, "3.0");
    ASSERT_TRUE(player.ReadUntil(started + ack)) << player.received;
    player.Read(200);
    EXPECT_EQ(player.received, started + ack);
    player.received.clear();
    player.Send(answer);
    Pass();
    ASSERT_TRUE(player.ReadUntil(success + ack)) << player.received;
    player.Send(answer);
    Pass();
    ASSERT_NO_FATAL_FAILURE(Reconnect(player));
    EXPECT_EQ(player.received.find("REPORT_UPDATE_STATUS"), std::string::npos) << player.received;
    service->Stop();
}

// While a package download waits for data, the loop sleeps until the transfer's own next
// deadline or its data: nothing of the updater steps it.
TEST_F(UpdaterServiceFixture, ADownloadWaitingForDataLetsTheLoopSleep) {
    testutil::FakeContentServer server(R"({"media":{"pkg/one":{"size":300000}}})");
    // 100000 bytes of the package, then silence on an open connection.
    server.AddRule(R"({"endpoint":"/pkg/one","serve":true,"stall_after":100000})");
    Create("[CFG]\nhostname=" + server.Host() + "\nport=1\n");
    ASSERT_TRUE(service->Start());
    std::string body;
    for (int i = 0; i < 300000; ++i) body += static_cast<char>(i % 251);
    testutil::WriteAll(dir / "expected", body);
    std::string hash = CUpdater::FileMD5(dir / "expected");
    ASSERT_TRUE(service->ParseCheckUpdateResponse(R"({"result":"OK","URL":"https://)" + server.Host() +
                                                  R"(/pkg/one","hash":")" + hash +
                                                  R"(","type":"player","version":"2.0"})"));
    const std::string part = service->GetInstaller().PackagePath("2.0") + ".part";
    auto size = [&] { return testutil::ReadAll(part).size(); };
    // One wait of the loop, as long as it chooses.
    auto step = [&] { service->WaitForWork(CUpdaterService::kMaxWaitMs); };
    ASSERT_TRUE(WaitFor([&] {
        step();
        return size() > 0;
    })) << log->All();
    int64_t longest = 0;
    for (int i = 0; i < 5; ++i) {
        step();
        int64_t next = MsToNextDeadline();
        longest = next < 0 ? CUpdaterService::kMaxWaitMs : std::max(longest, next);
    }
    EXPECT_GT(longest, 50);
    EXPECT_LE(size(), 100000u);
    EXPECT_TRUE(service->GetInstaller().HasWorkUnderWay()) << "the download ended";
    service->Stop();
}

// A downloaded package waits while the player plays; nothing wakes the updater for it until the
// install window opens, and in the dispatch where the loop reaches that moment the installer
// asks, is allowed, hands over and runs the package. Driven in loop time with a real player
// stand-in that says it plays.
TEST_F(UpdaterServiceFixture, AnInstallStartsWhenItsWindowOpensWhileThePlayerPlays) {
    setenv("TZ", "UTC", 1);
    tzset();
    const int64_t midnight = int64_t(86400) * 20799;
    int64_t wall = midnight + CUpdateSettings::kDefaultInstallTime - 30;
    FakePlayer player;
    ASSERT_NO_FATAL_FAILURE(StartWithAWaitingPackage(player, [&wall] { return wall; }));

    CEventLoop& loop = service->GetEventLoop();
    auto runDue = [&] {
        for (int i = 0; i < 5; ++i) loop.RunOnce(0);
    };
    // One second before the window: the connection keeper's turn, nothing for the package.
    g_loopTime += 29000;
    wall += 29;
    runDue();
    EXPECT_FALSE(log->Has("INFO", "Allow update start")) << log->All();
    EXPECT_EQ(service->GetInstaller().GetRecord().status, UPDATE_AVAILABLE);
    uint64_t next = 0;
    ASSERT_TRUE(loop.GetNextDeadline(next));
    EXPECT_EQ(next, g_loopTime + 1000) << "the window's opening is the next thing due";

    // The player confirms the hand-over when it is asked for it.
    std::thread handover([&] {
        if (player.ReadUntil("STOP_FOR_UPDATE")) player.Send(R"({"cmd":"STOPPED_FOR_UPDATE"})");
    });
    g_loopTime += 1000;
    wall += 1;
    loop.RunOnce(0);
    handover.join();
    EXPECT_TRUE(log->Has("INFO", "Allow update start: install time.")) << log->All();
    EXPECT_FALSE(log->Has("INFO", "Allow update start: not playback.")) << log->All();
    EXPECT_FALSE(log->Has("WARNING", "did not confirm STOP_FOR_UPDATE")) << log->All();
    EXPECT_NE(service->GetInstaller().GetRecord().status, UPDATE_AVAILABLE) << log->All();
    // The package ends; its process descriptor says so.
    EXPECT_TRUE(RunUntil(loop, [&] { return service->GetInstaller().GetRecord().status == UPDATE_INSTALLED; }))
        << log->All();
    service->Stop();
    unsetenv("TZ");
    tzset();
}

// The wall clock is set 100 s on five minutes before the install window, while the player says
// it plays. The window's timer runs by the monotonic clock: left as the old wall clock set it,
// it would fire 100 s into the window's minute, after the window has closed. Told of the set
// clock as the kernel tells the service, the updater sets it again at once, and the install
// starts inside the window by the new clock. Driven in loop time: each pass moves both clocks
// to the loop's next deadline.
TEST_F(UpdaterServiceFixture, AnInstallStartsInsideItsWindowAfterTheClockWasSetOn) {
    setenv("TZ", "UTC", 1);
    tzset();
    const int64_t window = int64_t(86400) * 20799 + CUpdateSettings::kDefaultInstallTime;
    int64_t wallMs = (window - 300) * 1000;
    FakePlayer player;
    ASSERT_NO_FATAL_FAILURE(StartWithAWaitingPackage(player, [&wallMs] { return wallMs / 1000; }));
    std::thread handover([&] {
        if (player.ReadUntil("STOP_FOR_UPDATE")) player.Send(R"({"cmd":"STOPPED_FOR_UPDATE"})");
    });

    CEventLoop& loop = service->GetEventLoop();
    wallMs += 100000;
    service->OnSystemClockChanged();  // what the kernel's news of the set clock does
    EXPECT_TRUE(log->Has("INFO", "Time change detected")) << log->All();
    int64_t startedAt = -1;  // wall seconds
    for (int pass = 0; pass < 1000 && wallMs / 1000 < window + 600; ++pass) {
        for (int i = 0; i < 5; ++i) loop.RunOnce(0);
        if (service->GetInstaller().GetRecord().status != UPDATE_AVAILABLE) {
            startedAt = wallMs / 1000;
            break;
        }
        uint64_t next = 0;
        ASSERT_TRUE(loop.GetNextDeadline(next));
        if (next <= g_loopTime) continue;
        wallMs += static_cast<int64_t>(next - g_loopTime);
        g_loopTime = next;
    }
    handover.join();
    EXPECT_GE(startedAt, window) << log->All();
    EXPECT_LT(startedAt, window + CUpdaterService::kInstallWindowSeconds) << log->All();
    EXPECT_TRUE(log->Has("INFO", "Allow update start: install time.")) << log->All();
    EXPECT_TRUE(RunUntil(loop, [&] { return service->GetInstaller().GetRecord().status == UPDATE_INSTALLED; }))
        << log->All();
    service->Stop();
    unsetenv("TZ");
    tzset();
}

TEST_F(UpdaterServiceFixture, MayInstallNowTable) {
    // Local time is UTC here, so the window is plain arithmetic on the injected Unix clock.
    setenv("TZ", "UTC", 1);
    tzset();
    const int64_t midnight = int64_t(86400) * 20799;
    int64_t wall = midnight;
    FakePlayer player;
    Create("[CFG]\nport=" + std::to_string(player.port) + "\n");
    service->SetWallClock([&wall] { return wall; });
    ASSERT_TRUE(service->Start());
    ASSERT_NO_FATAL_FAILURE(Handshake(player, "1.0.0.1"));

    struct Case {
        const char* name;
        const char* message;  // sent first (nullptr: none; "drop": the player goes)
        int64_t secondsAfterMidnight;
        bool allowed;
    } cases[] = {
        {"playing, before the window", nullptr, 14399, false},
        {"playing, window opens", nullptr, 14400, true},
        {"playing, last second", nullptr, 14459, true},
        {"playing, window closed", nullptr, 14460, false},
        {"idle player", R"({"cmd":"SET_PLAYBACK","state":false})", 100, true},
        {"auto_install off, idle", R"({"cmd":"SET_PARAMS","params":{"auto_install":false}})", 100, false},
        {"auto_install off, in the window", nullptr, 14400, false},
        {"auto_install on again", R"({"cmd":"SET_PARAMS","params":{"auto_install":true}})", 100, true},
        {"playing again", R"({"cmd":"SET_PLAYBACK","state":true})", 100, false},
        {"other install time", R"({"cmd":"SET_PARAMS","params":{"install_time":"1:00"}})", 3600, true},
        {"disconnected, outside", "drop", 100, false},
        {"disconnected, in the window", nullptr, 3659, true},
    };
    for (const Case& c : cases) {
        if (c.message != nullptr && std::string(c.message) == "drop") {
            player.Drop();
            Pass();
            Pass();
            ASSERT_FALSE(service->IsInitialised());
        } else if (c.message != nullptr) {
            player.Send(c.message);
            Pass();
        }
        wall = midnight + c.secondsAfterMidnight;
        EXPECT_EQ(service->MayInstallNow(), c.allowed) << c.name;
    }
    service->Stop();
    unsetenv("TZ");
    tzset();
}

TEST_F(UpdaterServiceFixture, VerificationWantsThePlayerBackWithTheNewVersion) {
    FakePlayer player;
    Create("[CFG]\nport=" + std::to_string(player.port) + "\n");
    ASSERT_TRUE(service->Start());
    ASSERT_TRUE(service->GetInstaller().addUpdateInfo("https://h/p", std::string(32, 'a'), "2.0.0.1", "player"));
    // The player is not back: wait, then fail after 90 s.
    now = 1000;
    EXPECT_EQ(service->VerifyInstalledUpdate(true), CUpdater::VERIFY_WAIT);
    now = 1000 + 90000;
    EXPECT_EQ(service->VerifyInstalledUpdate(false), CUpdater::VERIFY_WAIT);
    now = 1000 + 90001;
    EXPECT_EQ(service->VerifyInstalledUpdate(false), CUpdater::VERIFY_FAILED);

    // Back, but still the old version (the connection from before, or a package that installed
    // nothing): not verified, and failed at the limit.
    now = 200000;
    Pass();
    ASSERT_TRUE(player.Accept());
    Pass();
    player.Send(R"({"cmd":"INIT","version":"1.0.0.5"})");
    Pass();
    ASSERT_TRUE(service->IsInitialised());
    EXPECT_EQ(service->VerifyInstalledUpdate(true), CUpdater::VERIFY_WAIT);
    now += 1000;
    EXPECT_EQ(service->VerifyInstalledUpdate(false), CUpdater::VERIFY_WAIT);
    now += 90000;
    EXPECT_EQ(service->VerifyInstalledUpdate(false), CUpdater::VERIFY_FAILED);
    EXPECT_TRUE(log->Has("ERROR", "The player reports version 1.0.0.5 after installing 2.0.0.1")) << log->All();

    // Back with the new version (no notifier runs): verified at once.
    player.Drop();
    Pass();
    Pass();
    now += 10000;
    Pass();
    ASSERT_TRUE(player.Accept());
    Pass();
    player.Send(R"({"cmd":"INIT","version":"2.0.0.1"})");
    Pass();
    EXPECT_EQ(service->VerifyInstalledUpdate(true), CUpdater::VERIFY_WAIT);
    EXPECT_EQ(service->VerifyInstalledUpdate(false), CUpdater::VERIFY_OK);
    service->Stop();
}

TEST_F(UpdaterServiceFixture, AWakeEndsTheWaitAtOnce) {
    Create("[CFG]\nport=1\n");
    ASSERT_TRUE(service->Start());
    now = 0;
    // The first pass and the keeper's first turn (its connect to port 1 is refused at once).
    ASSERT_TRUE(WaitFor([&] {
        service->WaitForWork(20);
        return service->GetConnection().GetState() == CControlConnection::STATE_ERROR && MsToNextDeadline() >= 5000;
    }));
    now = 5;  // the next keeper turn is ~10 s away
    const auto deadline = std::chrono::milliseconds(MsToNextDeadline());
    ASSERT_GE(deadline, std::chrono::seconds(5));
    std::thread waker([this] {
        // The wake comes while the loop waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        service->Wake();
    });
    auto begin = std::chrono::steady_clock::now();
    service->WaitForWork();
    auto waited = std::chrono::steady_clock::now() - begin;
    waker.join();
    // Ended by the wake, not by its deadline (how soon after the wake: bench_event_loop).
    EXPECT_LT(waited, deadline);
    service->Stop();
}

TEST_F(UpdaterServiceFixture, AWakeDuringTheStopForUpdateWaitIsKeptForTheLoop) {
    // The service's stop may arrive while the installer waits for the player's confirmation:
    // that wait must not swallow it, or the stop would wait for the loop's next deadline.
    FakePlayer player;
    Create("[CFG]\nport=" + std::to_string(player.port) + "\n");
    ASSERT_TRUE(service->Start());
    ASSERT_NO_FATAL_FAILURE(Handshake(player, "1.0.0.1"));
    // Let the update check (to a server that does not exist) end, so nothing else is due soon.
    ASSERT_TRUE(WaitFor([&] {
        Pass(20);
        return MsToNextDeadline() >= 5000;
    }));
    // What would end the final wait if the wake were lost.
    const auto deadline = std::chrono::milliseconds(MsToNextDeadline());

    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        service->Wake();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        player.Send(R"({"cmd":"STOPPED_FOR_UPDATE"})");
    });
    EXPECT_TRUE(service->StopPlayerForUpdate());
    other.join();
    EXPECT_TRUE(service->IsStoppedForUpdate());
    player.Read(kTestDeadlineMs);
    EXPECT_NE(player.received.find("\"cmd\":\"STOP_FOR_UPDATE\""), std::string::npos) << player.received;

    auto begin = std::chrono::steady_clock::now();
    service->WaitForWork();
    // The kept wake ends the wait at once, long before its deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, deadline);
    service->Stop();
}

}  // namespace
