// The MD5 check of a downloaded update package runs on a worker thread while the loop goes on:
// a real download from the fake HTTPS content server, a check held at a gate the test opens,
// and what happens when the check ends, is superseded by a newer offer, or is stopped. And a
// newer offer made while a package is installed is downloaded once that installation succeeded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>

#include "../common/FakeContentServer.h"
#include "../common/FsTestUtil.h"
#include "../common/LogCapture.h"
#include "../support/WaitFor.h"
#include "CFileHashWorker.h"
#include "CUpdater.h"
#include "CUpdatesDB.h"
#include "crypto/CMD5.h"
#include "http/CHttpSession.h"

namespace {

std::string Md5Of(const std::string& text) {
    CMD5 md5;
    md5.Update(text.data(), text.size());
    md5.Finalize();
    return md5.HexDigest();
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// Holds the package check until the test opens it (or the updater asks the check to stop,
// unless `ignoreStop`: a read that does not come back).
struct HashGate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    bool ignoreStop = false;
    int entered = 0;
    int finished = 0;

    CFileHashWorker::HashFunction Function() {
        return [this](const std::string& path, const std::atomic<bool>& stop) {
            {
                std::unique_lock<std::mutex> l(lock);
                ++entered;
                changed.notify_all();
                while (!open && !(stop && !ignoreStop)) changed.wait_for(l, std::chrono::milliseconds(5));
            }
            std::string md5 = CFileHashWorker::FileMD5(path, &stop);
            std::lock_guard<std::mutex> l(lock);
            ++finished;
            changed.notify_all();
            return md5;
        };
    }
    void Open() {
        std::lock_guard<std::mutex> l(lock);
        open = true;
        changed.notify_all();
    }
    int Entered() {
        std::lock_guard<std::mutex> l(lock);
        return entered;
    }
    bool WaitFinished(int n, int limitMs) {
        std::unique_lock<std::mutex> l(lock);
        return changed.wait_for(l, std::chrono::milliseconds(limitMs), [&] { return finished >= n; });
    }
};

// One updater with its own database and folders, downloading from the shared fake server.
// Declared after the gate it uses, so the gate outlives the updater's worker.
struct Rig {
    testutil::TempDir dir;
    CLogger logger;
    LogCapture log{logger};
    CUpdatesDB db{&logger};
    testutil::HttpLoop http;
    CHttpSession session{&http.driver};
    std::unique_ptr<CUpdater> updater;
    std::vector<std::string> ready;

    Rig(testutil::FakeContentServer& server, HashGate& gate) {
        EXPECT_TRUE(db.openDb(dir / "updater.db"));
        session.SetBaseURL(server.BaseUrl(), true, true);
        session.SetHttpsOnly(true);
        updater.reset(new CUpdater(http.loop, &logger, db));
        updater->SetClock([] { return int64_t(0); });
        updater->SetSession(&session);
        updater->SetPackageHashFunction(gate.Function());
        CUpdater::SCallbacks callbacks;
        callbacks.mayInstallNow = [] { return false; };
        callbacks.updateReady = [this](bool isReady, const std::string& version) {
            ready.push_back((isReady ? "ready " : "not ready ") + version);
        };
        updater->SetCallbacks(callbacks);
        EXPECT_TRUE(updater->init({dir / "logs", dir / "backup", dir / "updates", dir / "inst/"}));
    }
    // Dispatches of the loop until `done`: the request's completion and the check's descriptor
    // call the installer, nothing else does.
    bool PassUntil(const std::function<bool()>& done) { return testutil::PumpUntil(http.driver, done); }
    std::string Temp(const std::string& version) { return updater->PackagePath(version) + ".part"; }
};

struct PackageCheck : ::testing::Test {
    testutil::FakeContentServer server;
    const std::string body = std::string(300000, 'p') + "package";

    void SetUp() override { server.SetContent(R"({"media":{"pkg/one":{"text":")" + body + R"("}}})"); }
    std::string Url() const { return "https://" + server.Host() + "/pkg/one"; }
};

TEST_F(PackageCheck, TheCheckRunsBesideTheLoopAndEndsInThePassThatSeesItDone) {
    struct Case {
        const char* name;
        std::string hash;
        bool stored;
    } cases[] = {
        {"matching hash", Md5Of(body), true},
        {"matching hash in capitals", Upper(Md5Of(body)), true},
        {"another file's hash", Md5Of(body + "x"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HashGate gate;
        Rig rig(server, gate);
        ASSERT_TRUE(rig.updater->addUpdateInfo(Url(), c.hash, "2.0", "player"));
        ASSERT_TRUE(rig.PassUntil([&] { return gate.Entered() == 1; })) << rig.log.All();
        // The transfer is over and the check is held: the download is still in progress.
        for (int i = 0; i < 5; ++i) {
            rig.http.loop.RunOnce(0);
            rig.updater->step();
            EXPECT_TRUE(rig.updater->HasWorkUnderWay());
            EXPECT_TRUE(rig.updater->GetRecord().filename.empty());
            EXPECT_TRUE(Exists(rig.Temp("2.0")));
        }
        EXPECT_TRUE(rig.ready.empty());
        gate.Open();
        ASSERT_TRUE(rig.PassUntil([&] { return !rig.updater->HasWorkUnderWay(); })) << rig.log.All();
        EXPECT_FALSE(Exists(rig.Temp("2.0")));
        UpdateRecord stored;
        ASSERT_TRUE(rig.db.loadUpdate(stored, UPDATE_AVAILABLE));
        if (c.stored) {
            EXPECT_EQ(rig.updater->GetRecord().filename, rig.updater->PackagePath("2.0"));
            EXPECT_EQ(stored.filename, rig.updater->PackagePath("2.0"));
            EXPECT_EQ(testutil::ReadAll(rig.updater->PackagePath("2.0")), body);
            EXPECT_TRUE(
                rig.log.Has("INFO", "Update package successfully downloaded: " + rig.updater->PackagePath("2.0")));
            EXPECT_EQ(rig.ready, std::vector<std::string>{"ready 2.0"});
        } else {
            EXPECT_TRUE(rig.updater->GetRecord().filename.empty());
            EXPECT_TRUE(stored.filename.empty());
            EXPECT_FALSE(Exists(rig.updater->PackagePath("2.0")));
            EXPECT_TRUE(rig.log.Has("ERROR", "Wrong hash " + Md5Of(body) + " of file " + rig.Temp("2.0")))
                << rig.log.All();
            EXPECT_TRUE(rig.ready.empty());
        }
        EXPECT_EQ(rig.updater->GetRecord().status, UPDATE_AVAILABLE);
    }
}

TEST_F(PackageCheck, ANewerOfferDuringTheCheckDropsTheCheckedFile) {
    HashGate gate;
    Rig rig(server, gate);
    ASSERT_TRUE(rig.updater->addUpdateInfo(Url(), Md5Of(body), "2.0", "player"));
    ASSERT_TRUE(rig.PassUntil([&] { return gate.Entered() == 1; })) << rig.log.All();
    ASSERT_TRUE(rig.updater->addUpdateInfo(Url(), Md5Of(body), "3.0", "player"));
    EXPECT_EQ(rig.updater->GetRecord().version, "3.0");
    // The gate stays shut: only the updater's stop request lets the check go.
    ASSERT_TRUE(rig.PassUntil([&] { return !Exists(rig.Temp("2.0")); })) << rig.log.All();
    EXPECT_TRUE(gate.WaitFinished(1, static_cast<int>(kTestDeadline.count())));
    EXPECT_FALSE(Exists(rig.updater->PackagePath("2.0")));
    EXPECT_FALSE(rig.log.Has("INFO", "successfully downloaded")) << rig.log.All();
    EXPECT_FALSE(rig.log.Has("ERROR", "Wrong hash")) << rig.log.All();
    EXPECT_EQ(rig.updater->GetRecord().version, "3.0");
    EXPECT_EQ(rig.updater->GetRecord().status, UPDATE_AVAILABLE);
    EXPECT_TRUE(rig.updater->GetRecord().filename.empty());
    EXPECT_TRUE(rig.ready.empty());
}

// A server that sends a package without a length and never stops is cut off once what has
// arrived passes the package limit (looked at when the download's speed limit would let it get
// there first); the partial file goes and the offer waits for its next download.
TEST_F(PackageCheck, AnEndlessPackageIsStoppedAtItsSizeLimit) {
    server.AddRule(R"({"endpoint":"/pkg/one","endless_body":true})");
    HashGate gate;
    gate.Open();
    Rig rig(server, gate);
    rig.updater->SetMaxPackageBytes(1048576);
    ASSERT_TRUE(rig.updater->addUpdateInfo(Url(), Md5Of(body), "2.0", "player"));
    ASSERT_TRUE(rig.PassUntil([&] {
        return rig.log.Has("ERROR", "Update download is larger than 1048576 bytes; stopped: " + Url());
    })) << rig.log.All();
    EXPECT_FALSE(rig.updater->HasWorkUnderWay());
    EXPECT_FALSE(Exists(rig.Temp("2.0")));
    EXPECT_EQ(rig.updater->GetRecord().status, UPDATE_AVAILABLE);
    EXPECT_TRUE(rig.updater->GetRecord().filename.empty());
    EXPECT_EQ(gate.Entered(), 0) << "a cut-off package was checked";
}

TEST_F(PackageCheck, StoppingDuringTheCheckEndsItAndRemovesTheFile) {
    for (bool stuck : {false, true}) {
        SCOPED_TRACE(stuck ? "a read that does not come back" : "the check sees the stop");
        HashGate gate;
        gate.ignoreStop = stuck;
        {
            Rig rig(server, gate);
            ASSERT_TRUE(rig.updater->addUpdateInfo(Url(), Md5Of(body), "2.0", "player"));
            ASSERT_TRUE(rig.PassUntil([&] { return gate.Entered() == 1; })) << rig.log.All();
            rig.updater->close();
            EXPECT_FALSE(rig.updater->HasWorkUnderWay());
            EXPECT_FALSE(Exists(rig.Temp("2.0")));
            EXPECT_FALSE(Exists(rig.updater->PackagePath("2.0")));
            EXPECT_EQ(rig.log.Has("WARNING", "did not stop in time"), stuck) << rig.log.All();
            if (!stuck) {
                EXPECT_TRUE(gate.WaitFinished(1, 0));
            }
        }
        // The updater is gone; the stuck worker still finishes without touching it.
        gate.Open();
        EXPECT_TRUE(gate.WaitFinished(1, static_cast<int>(kTestDeadline.count())));
    }
}

// A newer version offered while a package runs, or while its installation waits for the player
// to come back with it, is stored and waits; once the installation has succeeded, the same
// updater (no restart) goes on to the stored offer and downloads its package.
TEST_F(PackageCheck, ANewerOfferDuringAnInstallationIsDownloadedOnceItHasSucceeded) {
    enum When { PACKAGE_RUNS, INSTALLED };
    struct Case {
        const char* name;
        When when;
        int status;  // of the installation when the newer version is offered
    } cases[] = {
        {"offered while the package runs", PACKAGE_RUNS, UPDATE_STARTED},
        {"offered while the installation is verified", INSTALLED, UPDATE_INSTALLED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HashGate gate;
        gate.Open();
        Rig rig(server, gate);
        ASSERT_EQ(std::system(("mkdir -p '" + rig.dir / "inst" + "'").c_str()), 0);
        testutil::WriteAll(rig.dir / "inst/merrowdeck", "old\n");
        // The package runs until the test lets it end, through a pipe it reads from.
        const std::string go = rig.dir / "go";
        ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
        auto letThePackageEnd = [&go] {
            int fd = -1;
            // Opened once the package reads from it.
            EXPECT_TRUE(WaitFor([&] { return (fd = open(go.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
            EXPECT_EQ(write(fd, "go\n", 3), 3);
            close(fd);
        };
        const std::string script = "#!/bin/sh\nread line < '" + go + "'\nexit 0\n";
        const std::string next = "#!/bin/sh\necho 1.0.0.3\nexit 0\n";
        testutil::WriteAll(rig.dir / "v2", script);
        testutil::WriteAll(rig.dir / "v3", next);
        server.SetContent(R"({"media":{"pkg/v2":{"path":")" + rig.dir / "v2" + R"("},"pkg/v3":{"path":")" +
                          rig.dir / "v3" + R"("}}})");
        const std::string base = "https://" + server.Host() + "/pkg/";
        int64_t now = 0;
        bool mayInstall = false, verified = false;
        rig.updater->SetClock([&now] { return now; });
        CUpdater::SCallbacks callbacks;
        callbacks.mayInstallNow = [&] { return mayInstall; };
        callbacks.verify = [&](bool) {
            return static_cast<int>(verified ? CUpdater::VERIFY_OK : CUpdater::VERIFY_WAIT);
        };
        callbacks.updateReady = [&](bool isReady, const std::string& version) {
            rig.ready.push_back((isReady ? "ready " : "not ready ") + version);
        };
        rig.updater->SetCallbacks(callbacks);

        ASSERT_TRUE(rig.updater->addUpdateInfo(base + "v2", Md5Of(script), "1.0.0.2", "player"));
        ASSERT_TRUE(rig.PassUntil([&] { return !rig.updater->GetRecord().filename.empty(); })) << rig.log.All();
        // The install window opens long after the download (so the next download is not held
        // back by the spacing between attempts).
        now += CUpdater::kDownloadSpacingMs;
        mayInstall = true;
        rig.updater->Poke();
        ASSERT_TRUE(rig.PassUntil([&] { return rig.updater->GetRecord().status == UPDATE_STARTED; })) << rig.log.All();
        mayInstall = false;
        if (c.when == INSTALLED) {
            letThePackageEnd();
            ASSERT_TRUE(rig.PassUntil([&] { return rig.updater->GetRecord().status == UPDATE_INSTALLED; }))
                << rig.log.All();
        }
        ASSERT_TRUE(rig.updater->addUpdateInfo(base + "v3", Md5Of(next), "1.0.0.3", "player"));
        EXPECT_EQ(rig.updater->GetRecord().version, "1.0.0.2") << "the installation under way was left";
        EXPECT_EQ(rig.updater->GetRecord().status, c.status);
        if (c.when == PACKAGE_RUNS) letThePackageEnd();
        verified = true;
        ASSERT_TRUE(rig.PassUntil([&] {
            UpdateRecord done;
            return rig.db.loadUpdate(done, UPDATE_SUCCESS) && done.version == "1.0.0.2";
        })) << rig.log.All();

        // The stored offer goes ahead: its package is downloaded, checked and offered for install.
        ASSERT_TRUE(rig.PassUntil([&] { return !rig.updater->GetRecord().filename.empty(); })) << rig.log.All();
        EXPECT_EQ(rig.updater->GetRecord().version, "1.0.0.3");
        EXPECT_EQ(rig.updater->GetRecord().status, UPDATE_AVAILABLE);
        EXPECT_EQ(testutil::ReadAll(rig.updater->PackagePath("1.0.0.3")), next);
        EXPECT_TRUE(rig.log.Has("INFO", "Start update download: " + base + "v3")) << rig.log.All();
        EXPECT_EQ(rig.ready.back(), "ready 1.0.0.3");
        rig.updater->close();
    }
}

}  // namespace
