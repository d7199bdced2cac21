// The installer's pieces on real files and real processes: version order, offer checks, file
// MD5, the backup and the restore of a tree (contents, modes, symlinks, added and removed
// entries, the excluded folder), the package process and its group, and restart recovery on a
// real updater.db.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../common/FsTestUtil.h"
#include "../common/LogCapture.h"
#include "../common/TestHttpLoop.h"
#include "../support/WaitFor.h"
#include "CTreeCopier.h"
#include "CUpdater.h"
#include "CUpdatesDB.h"
#include "db/CSQLiteDB.h"
#include "http/CHttpSession.h"
#include "platform/event/CEventLoop.h"
#include "platform/process/CInstallerProcess.h"

namespace {

std::string Sh(const std::string& command) { return testutil::Capture(command); }

TEST(UpdateInstaller, CompareVersionsTable) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"1.2.3.4", "1.2.3.4", 0},
        {"1.2.3.5", "1.2.3.4", 1},
        {"1.2.3.4", "1.2.3.5", -1},
        {"1.10.0.0", "1.9.9.9", 1},
        {"2.0", "1.99.99.99", 1},
        {"1.2.3", "1.2.3.0", -1},
        {"1.2.3.0", "1.2.3", 1},
        {"1.2.4", "1.2.3.9", 1},
        {"01.2", "1.2", 0},
        {"", "1", -1},
        {"1", "", 1},
        {"0.0.0.1", "0.0.0.0", 1},
        // Parts beyond a 32-bit int: compared as unsigned 64-bit numbers, never wrapped.
        {"3000000000", "2", 1},
        {"2", "3000000000", -1},
        {"2147483648", "2147483647", 1},
        {"1.2147483648", "1.1", 1},
        {"1.4294967296", "1.4294967295", 1},
        {"18446744073709551615", "18446744073709551614", 1},
        {"18446744073709551615.1", "18446744073709551615.0", 1},
        {"000000000000000000000000001.5", "1.4", 1},
    };
    for (const Case& c : cases) {
        int r = CUpdater::CompareVersions(c.a, c.b);
        int sign = r > 0 ? 1 : (r < 0 ? -1 : 0);
        EXPECT_EQ(sign, c.sign) << c.a << " vs " << c.b;
    }
}

TEST(UpdateInstaller, OfferValidationTable) {
    const std::string hash = "0123456789abcdefABCDEF0123456789";
    const std::string url = "https://127.0.0.1:8443/p/update.bin";
    struct Case {
        std::string url, hash, version;
        bool ok;
    } cases[] = {
        {url, hash, "1.2.3.4", true},
        {"HTTPS://host/x", hash, "10", true},
        {url, hash, "../../etc/passwd", false},
        {url, hash, "1.2\"; rm -rf /", false},
        {url, hash, "1..2", false},
        {url, hash, ".1", false},
        {url, hash, "1.", false},
        {url, hash, "", false},
        {url, hash, "1.2 3", false},
        {url, hash.substr(1), "1.2", false},
        {url, hash + "0", "1.2", false},
        {url, "0123456789abcdef0123456789abcdeg", "1.2", false},
        {"http://host/x", hash, "1.2", false},
        {"file:///etc/passwd", hash, "1.2", false},
        {"https://", hash, "1.2", false},
        {"https://host/a b", hash, "1.2", false},
        {"ftp://host/x", hash, "1.2", false},
        {url, hash, "3000000000.1", true},
        {url, hash, "18446744073709551615", true},
        {url, hash, "0000000000000000000000000001", true},
        // A part that no unsigned 64-bit number holds cannot be ordered against other versions.
        {url, hash, "18446744073709551616", false},
        {url, hash, "1.99999999999999999999", false},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(CUpdater::ValidateOffer(c.url, c.hash, c.version, &why), c.ok)
            << c.url << " " << c.hash << " " << c.version;
        EXPECT_EQ(why.empty(), c.ok) << c.version;
    }
}

TEST(UpdateInstaller, FileMD5MatchesMd5sumAndAnUnreadableFileHasNoHash) {
    testutil::TempDir dir;
    ASSERT_EQ(std::system(("head -c 9000000 /dev/urandom > '" + dir / "big" + "'").c_str()), 0);
    testutil::WriteAll(dir / "empty", "");
    EXPECT_EQ(CUpdater::FileMD5(dir / "big"), Sh("md5sum '" + dir / "big" + "' | cut -d' ' -f1"));
    EXPECT_EQ(CUpdater::FileMD5(dir / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(CUpdater::FileMD5(dir / "missing"), "");
    EXPECT_EQ(CUpdater::FileMD5(dir.Path()), "");  // a directory cannot be read as a file
}

// A listing of every entry below `root` with its type, mode and link target, for comparing
// trees beyond what diff shows.
std::string ModeListing(const std::string& root) {
    return Sh("cd '" + root + "' && find . -printf '%y %m %p -> %l\\n' | sort");
}

struct TreeFixture : ::testing::Test {
    testutil::TempDir dir;
    CLogger logger;
    CUpdatesDB db{&logger};
    CTreeCopier copier{&logger};
    CEventLoop loop;
    std::unique_ptr<CUpdater> updater;
    std::string inst, backup;

    void SetUp() override {
        inst = dir / "inst";
        backup = dir / "backup";
        ASSERT_EQ(std::system(("mkdir -p '" + inst + "/sub/deep' '" + inst + "/updater' '" + inst + "/gone'").c_str()),
                  0);
        testutil::WriteAll(inst + "/merrowdeck", "#!/bin/sh\necho old\n");
        testutil::WriteAll(inst + "/cfg.ini", "[CFG]\nport=1\n");
        testutil::WriteAll(inst + "/sub/data.bin", std::string(70000, 'x'));
        testutil::WriteAll(inst + "/sub/deep/secret", "s");
        testutil::WriteAll(inst + "/gone/file", "g");
        testutil::WriteAll(inst + "/updater/updater", "updater binary");
        chmod((inst + "/merrowdeck").c_str(), 0755);
        chmod((inst + "/sub/deep/secret").c_str(), 0600);
        chmod((inst + "/sub/deep").c_str(), 0750);
        ASSERT_EQ(symlink("sub/data.bin", (inst + "/link").c_str()), 0);
        ASSERT_EQ(symlink("missing-target", (inst + "/dangling").c_str()), 0);
        copier.AddExclusion("updater");
        updater.reset(new CUpdater(loop, &logger, db));
        updater->AddExclusion("updater");
    }
};

TEST_F(TreeFixture, RestoreUndoesEveryKindOfChangeAndLeavesTheUpdaterFolderAlone) {
    ASSERT_TRUE(copier.CopyTree(inst, backup, false));
    // The backup is the tree without the excluded folder, modes and links included.
    EXPECT_EQ(Sh("diff -r --no-dereference '" + inst + "' '" + backup + "' 2>&1"), "Only in " + inst + ": updater");
    std::string before = ModeListing(inst);

    // What an installer might do.
    const char* changes =
        "cd '%s' && echo new > merrowdeck && chmod 700 merrowdeck && echo added > added.txt && "
        "mkdir -p newdir/x && echo y > newdir/x/y && rm -rf gone && rm sub/deep/secret && "
        "chmod 755 sub/deep && rm link && ln -s cfg.ini link && rm dangling && mkdir dangling && "
        "rm sub/data.bin && ln -s ../cfg.ini sub/data.bin && echo changed > updater/updater && "
        "echo mine > updater/extra";
    char command[1024];
    std::snprintf(command, sizeof command, changes, inst.c_str());
    ASSERT_EQ(std::system(command), 0);

    ASSERT_TRUE(copier.CopyTree(backup, inst, true));
    EXPECT_EQ(Sh("diff -r --no-dereference '" + backup + "' '" + inst + "' 2>&1"), "Only in " + inst + ": updater");
    // Modes, types and link targets: the listing minus the excluded folder is as before.
    std::string after = ModeListing(inst);
    auto withoutUpdater = [](const std::string& listing) {
        std::string out, line;
        std::istringstream in(listing);
        while (std::getline(in, line))
            if (line.find("./updater") == std::string::npos) out += line + "\n";
        return out;
    };
    EXPECT_EQ(withoutUpdater(after), withoutUpdater(before));
    // The excluded folder keeps what the installer put there.
    EXPECT_EQ(testutil::ReadAll(inst + "/updater/updater"), "changed\n");
    EXPECT_EQ(testutil::ReadAll(inst + "/updater/extra"), "mine\n");
    // No temporary names are left behind.
    EXPECT_EQ(Sh("find '" + inst + "' -name '*.mdreplace'"), "");
}

TEST_F(TreeFixture, RestoreReplacesARunningProgram) {
    // A copy of sleep runs from the installation: writing it in place would fail with ETXTBSY.
    ASSERT_EQ(std::system(("cp /bin/sleep '" + inst + "/worker'").c_str()), 0);
    ASSERT_TRUE(copier.CopyTree(inst, backup, false));
    // The installed copy differs (ELF ignores trailing bytes) and is running.
    ASSERT_EQ(std::system(("printf x >> '" + inst + "/worker'").c_str()), 0);
    CInstallerProcess running;
    int error = 0;
    ASSERT_TRUE(running.Start({inst + "/worker", "100"}, &error)) << error;
    ASSERT_EQ(running.Poll(), CInstallerProcess::RUNNING);
    EXPECT_TRUE(copier.CopyTree(backup, inst, true));
    EXPECT_EQ(Sh("cmp '" + backup + "/worker' '" + inst + "/worker' && echo same"), "same");
    // The program that ran from the replaced file was ended first.
    CInstallerProcess::EState state = CInstallerProcess::RUNNING;
    WaitFor([&] { return (state = running.Poll()) != CInstallerProcess::RUNNING; });
    EXPECT_EQ(state, CInstallerProcess::FAILED);
    if (state == CInstallerProcess::RUNNING) running.Terminate(0);
}

TEST(InstallerProcess, OwnGroupNullStdinAndTheWholeGroupIsEnded) {
    testutil::TempDir dir;
    std::string script = dir / "pkg";
    std::string out = dir / "out";
    // Records its stdin, its pid and its group, then leaves a grandchild behind and hangs.
    testutil::WriteAll(script,
                       "#!/bin/sh\n"
                       "echo \"$(readlink /proc/$$/fd/0) $$ $(cut -d' ' -f5 /proc/$$/stat)\" > '" +
                           out + "'\nsleep 300 &\necho $! >> '" + out + "'\nsleep 300\n");
    chmod(script.c_str(), 0700);
    CInstallerProcess process;
    int error = 0;
    ASSERT_TRUE(process.Start({script, "/VERYSILENT"}, &error)) << error;
    WaitFor([&] { return Sh("cat '" + out + "' 2>/dev/null | wc -l") == "2"; });
    std::string first = Sh("head -1 '" + out + "'");
    std::string grandchild = Sh("tail -1 '" + out + "'");
    std::string pid = std::to_string(process.GetPid());
    EXPECT_EQ(first, "/dev/null " + pid + " " + pid);
    EXPECT_EQ(process.Poll(), CInstallerProcess::RUNNING);
    EXPECT_TRUE(process.GroupAlive());
    process.Terminate(2000);
    EXPECT_FALSE(process.GroupAlive());
    // Gone, or ended and waiting to be reaped by whoever adopted it.
    std::string grandState = Sh("cut -d')' -f2 /proc/" + grandchild + "/stat 2>/dev/null | cut -d' ' -f2");
    EXPECT_TRUE(grandState.empty() || grandState == "Z") << "grandchild survived: " << grandState;

    // Exit codes are read without waiting.
    CInstallerProcess quick;
    ASSERT_TRUE(quick.Start({"/bin/sh", "-c", "exit 3"}, &error));
    CInstallerProcess::EState state;
    WaitFor([&] { return (state = quick.Poll()) != CInstallerProcess::RUNNING; });
    EXPECT_EQ(state, CInstallerProcess::EXITED);
    EXPECT_EQ(quick.GetExitCode(), 3);

    CInstallerProcess missing;
    EXPECT_FALSE(missing.Start({dir / "no-such-program"}, &error));
    EXPECT_NE(error, 0);
}

// What may be handed to the package process: every refused kind would have failed only after
// the backup and the player's stop; every accepted one really runs.
TEST(InstallerProcess, RunnableFileTable) {
    testutil::TempDir dir;
    std::string elf = testutil::ReadAll("/bin/true");
    ASSERT_GT(elf.size(), 64u);
    auto patched = [&](size_t at, const std::string& bytes) {
        std::string copy = elf;
        copy.replace(at, bytes.size(), bytes);
        return copy;
    };
    struct Case {
        const char* name;
        std::string contents;
        mode_t mode;
        bool runnable;
    } cases[] = {
        {"script", "#!/bin/sh\nexit 0\n", 0700, true},
        {"script-blank", "#! /bin/sh -e\nexit 0\n", 0700, true},
        {"program", elf, 0700, true},
        {"empty", "", 0700, false},
        {"no-exec-bit", "#!/bin/sh\nexit 0\n", 0600, false},
        {"text", "echo hello\n", 0700, false},
        {"fake-elf",
         "\x7f"
         "ELF but not a program\n",
         0700, false},
        {"cut-elf", elf.substr(0, 40), 0700, false},
        {"elf-bad-class", patched(4, "\x03"), 0700, false},
        {"elf-relocatable", patched(16, std::string("\x01\x00", 2)), 0700, false},
        {"elf-other-machine", patched(18, std::string("\x28\x00", 2)), 0700, false},  // 32-bit ARM
        {"missing-interpreter", "#!/no/such/shell\nexit 0\n", 0700, false},
        {"empty-interpreter", "#!\nexit 0\n", 0700, false},
    };
    for (const Case& c : cases) {
        std::string path = dir / c.name;
        testutil::WriteAll(path, c.contents);
        chmod(path.c_str(), c.mode);
        std::string why;
        EXPECT_EQ(CInstallerProcess::IsRunnableFile(path, &why), c.runnable) << c.name << ": " << why;
        EXPECT_EQ(why.empty(), c.runnable) << c.name << ": " << why;
        if (!c.runnable) continue;
        CInstallerProcess process;
        int error = 0;
        ASSERT_TRUE(process.Start({path}, &error)) << c.name << ": " << error;
        ASSERT_TRUE(WaitFor([&] { return process.Poll() != CInstallerProcess::RUNNING; })) << c.name;
        EXPECT_EQ(process.Poll(), CInstallerProcess::EXITED) << c.name;
        EXPECT_EQ(process.GetExitCode(), 0) << c.name;
    }
    std::string why;
    EXPECT_FALSE(CInstallerProcess::IsRunnableFile(dir / "missing", &why));
    EXPECT_FALSE(CInstallerProcess::IsRunnableFile(dir.Path(), &why));
}

// A package group left by an earlier run of the updater is found again by its id and start
// time, reported running while any member lives, and ended as a whole; a different start
// time (the id reused) or a group that is gone is not taken.
TEST(InstallerProcess, AdoptsTheRecordedGroupOnlyAndEndsIt) {
    testutil::TempDir dir;
    std::string script = dir / "pkg";
    std::string out = dir / "child";
    // The leader leaves a child in its group and exits at once: the group lives on without it.
    testutil::WriteAll(script, "#!/bin/sh\nsleep 300 &\necho $! > '" + out + "'\nexec sleep 300\n");
    chmod(script.c_str(), 0700);
    CInstallerProcess first;
    int error = 0;
    ASSERT_TRUE(first.Start({script}, &error)) << error;
    const int group = first.GetPid();
    const uint64_t ticks = first.GetStartTicks();
    ASSERT_GT(ticks, 0u);
    ASSERT_TRUE(WaitFor([&] { return testutil::ReadAll(out).size() > 1; }));
    int64_t ms = CInstallerProcess::MsSinceStart(ticks);
    EXPECT_GE(ms, 0);

    CInstallerProcess wrongTime;
    EXPECT_FALSE(wrongTime.Adopt(group, ticks + 1));
    EXPECT_FALSE(wrongTime.IsStarted());
    CInstallerProcess own;
    EXPECT_FALSE(own.Adopt(getpgrp(), ticks));

    CInstallerProcess adopted;
    ASSERT_TRUE(adopted.Adopt(group, ticks));
    EXPECT_TRUE(adopted.IsAdopted());
    EXPECT_EQ(adopted.Poll(), CInstallerProcess::RUNNING);
    adopted.Terminate(2000);
    EXPECT_FALSE(adopted.GroupAlive());
    EXPECT_EQ(adopted.Poll(), CInstallerProcess::FAILED);
    // The leader was our child here: reaped by the one that started it.
    EXPECT_NE(first.Poll(), CInstallerProcess::RUNNING);
    first.Reset();

    CInstallerProcess gone;
    EXPECT_FALSE(gone.Adopt(group, ticks));
}

TEST(UpdateInstaller, RestartRecoveryByType) {
    struct Case {
        const char* type;
        int status;
    } cases[] = {{"updater", UPDATE_INSTALLED},
                 {"player_notifier", UPDATE_INSTALLED},
                 {"player", UPDATE_ERROR},
                 {"notifier", UPDATE_ERROR}};
    for (const Case& c : cases) {
        testutil::TempDir dir;
        CLogger logger;
        CUpdatesDB db(&logger);
        ASSERT_TRUE(db.openDb(dir / "updater.db"));
        int64_t id = db.insertUpdate("https://h/p", std::string(32, 'a'), "2.0.0.1", c.type);
        ASSERT_NE(id, 0);
        ASSERT_TRUE(db.saveStatus(id, UPDATE_STARTED));
        ASSERT_EQ(std::system(("mkdir -p '" + dir / "updates" + "' '" + dir / "inst" + "'").c_str()), 0);
        testutil::WriteAll(dir / "updates/update_2.0.0.1", "package");
        std::vector<std::pair<int, std::string>> reported;
        CEventLoop loop;
        CUpdater updater(loop, &logger, db);
        CUpdater::SCallbacks callbacks;
        callbacks.statusChanged = [&](int s, const std::string& v) { reported.emplace_back(s, v); };
        updater.SetCallbacks(callbacks);
        ASSERT_TRUE(updater.init({dir / "logs", dir / "backup", dir / "updates", dir / "inst/"}));
        EXPECT_EQ(updater.GetRecord().status, c.status) << c.type;
        UpdateRecord stored;
        ASSERT_TRUE(db.loadUpdate(stored, 127));
        EXPECT_EQ(stored.status, c.status) << c.type;
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0].first, c.status);
        EXPECT_EQ(Sh("ls -A '" + dir / "updates" + "'"), "") << c.type;
        EXPECT_EQ(Sh("stat -c %a '" + dir / "updates" + "'"), "700");
    }
}

}  // namespace

namespace {

// An installation in ERROR with its backup, as a failed package leaves it.
struct RollbackFixture : TreeFixture {
    std::vector<std::string> calls;
    int64_t now = 1000;

    void Prepare() {
        ASSERT_TRUE(db.openDb(dir / "updater.db"));
        int64_t id = db.insertUpdate("https://h/p", std::string(32, 'a'), "2.0.0.1", "player");
        ASSERT_TRUE(copier.CopyTree(inst, backup, false));
        ASSERT_TRUE(db.saveBackupPath(id, backup));
        ASSERT_TRUE(db.saveStatus(id, UPDATE_ERROR));
        ASSERT_EQ(std::system(("cd '" + inst + "' && echo new > merrowdeck && echo a > added").c_str()), 0);
        CUpdater::SCallbacks callbacks;
        callbacks.stopPlayerService = [this] { return calls.push_back("stop service"), true; };
        callbacks.startPlayerService = [this] { return calls.push_back("start service"), true; };
        callbacks.statusChanged = [this](int s, const std::string&) { calls.push_back(std::to_string(s)); };
        updater->SetCallbacks(callbacks);
        updater->SetClock([this] { return now; });
        ASSERT_TRUE(updater->init({dir / "logs", dir / "backups", dir / "updates", inst + "/"}));
        ASSERT_EQ(updater->GetRecord().status, UPDATE_ERROR);
    }
};

TEST_F(RollbackFixture, RestoresBetweenServiceStopAndStartAndRemovesTheBackup) {
    LogCapture log(logger);
    Prepare();
    updater->step();
    EXPECT_EQ(calls, (std::vector<std::string>{"stop service", "32", "start service"}));
    EXPECT_EQ(updater->GetRecord().status, UPDATE_FAILED);
    EXPECT_EQ(testutil::ReadAll(inst + "/merrowdeck"), "#!/bin/sh\necho old\n");
    EXPECT_FALSE(std::ifstream(inst + "/added").good());
    // The updater's own folder is not in the backup, and the rollback leaves it in place.
    EXPECT_EQ(testutil::ReadAll(inst + "/updater/updater"), "updater binary");
    EXPECT_NE(std::system(("test -e '" + backup + "'").c_str()), 0) << "backup not removed";
    EXPECT_TRUE(log.Has("INFO", "Start rollback: ")) << log.All();
}

TEST_F(RollbackFixture, AFailedRestoreKeepsTheBackup) {
    LogCapture log(logger);
    Prepare();
    // A directory in the way of the temporary name makes one file impossible to restore.
    ASSERT_EQ(std::system(("mkdir -p '" + inst + "/merrowdeck.mdreplace/x'").c_str()), 0);
    updater->step();
    EXPECT_EQ(updater->GetRecord().status, UPDATE_FAILED);
    EXPECT_EQ(calls.back(), "start service");
    EXPECT_TRUE(log.Has("ERROR", "Rollback finished with errors.")) << log.All();
    EXPECT_TRUE(log.Has("ERROR", "Backup kept after a failed rollback: " + backup)) << log.All();
    EXPECT_EQ(std::system(("test -f '" + backup + "/merrowdeck'").c_str()), 0) << "the last good copy is gone";
    // Everything else was restored.
    EXPECT_FALSE(std::ifstream(inst + "/added").good());
}

TEST_F(RollbackFixture, AStatusWriteThatMustWaitFinishesTheRollbackOnceStored) {
    LogCapture log(logger);
    Prepare();
    {
        // Another connection holds the write lock longer than a write waits for it.
        CSQLiteDB other;
        ASSERT_TRUE(other.Open(dir / "updater.db", false));
        ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE;", nullptr));
        updater->step();
        EXPECT_TRUE(log.Has("ERROR", "Can't write status into updates DB: ")) << log.All();
        EXPECT_EQ(calls, (std::vector<std::string>{"stop service"}));
        EXPECT_EQ(std::system(("test -d '" + backup + "'").c_str()), 0) << "backup gone before FAILED was stored";
        ASSERT_TRUE(other.Exec("COMMIT;", nullptr));
    }
    updater->step();
    // The stored change brings the player back and the backup goes, as an unhindered rollback does.
    EXPECT_EQ(calls, (std::vector<std::string>{"stop service", "32", "start service"}));
    EXPECT_EQ(updater->GetRecord().status, UPDATE_FAILED);
    EXPECT_NE(std::system(("test -e '" + backup + "'").c_str()), 0) << "backup not removed";
    updater->step();
    EXPECT_EQ(calls.size(), 3u) << "the rest of the rollback ran twice";
}

// A package that exits 0 while its INSTALLED write has to wait: the package file goes once the
// status is stored, not never.
TEST_F(TreeFixture, AnInstalledWriteThatMustWaitStillRemovesThePackage) {
    LogCapture log(logger);
    const std::string updates = dir / "updates";
    ASSERT_EQ(std::system(("mkdir -p '" + updates + "'").c_str()), 0);
    const std::string package = updates + "/update_2.0.0.1";
    testutil::WriteAll(package, "#!/bin/sh\nexit 0\n");
    ASSERT_TRUE(db.openDb(dir / "updater.db"));
    int64_t id = db.insertUpdate("https://h/p", CUpdater::FileMD5(package), "2.0.0.1", "player");
    ASSERT_TRUE(db.saveFilename(id, package));
    ASSERT_TRUE(updater->init({dir / "logs", dir / "backups", updates, inst + "/"}));
    updater->step();  // backs up and starts the package
    ASSERT_EQ(updater->GetRecord().status, UPDATE_STARTED) << log.All();
    {
        CSQLiteDB other;
        ASSERT_TRUE(other.Open(dir / "updater.db", false));
        ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE;", nullptr));
        WaitFor([&] {
            updater->step();
            return log.Has("ERROR", "Can't write status into updates DB: ");
        });
        ASSERT_TRUE(log.Has("ERROR", "Can't write status into updates DB: ")) << log.All();
        EXPECT_TRUE(std::ifstream(package).good()) << "removed before INSTALLED was stored";
        ASSERT_TRUE(other.Exec("COMMIT;", nullptr));
    }
    updater->step();
    EXPECT_NE(updater->GetRecord().status, UPDATE_STARTED);
    EXPECT_FALSE(std::ifstream(package).good()) << "the package stayed after INSTALLED was stored";
}

// While the package runs, the loop holds its process descriptor and one timer, its time-out:
// the loop sleeps until the package ends, and the end wakes it at once. The time-out is set
// to the test deadline, so an end that went unseen shows as a time-out, not as a hang.
TEST_F(TreeFixture, ARunningPackageCostsTheLoopItsDescriptorAndItsTimeOut) {
    LogCapture log(logger);
    const std::string updates = dir / "updates";
    ASSERT_EQ(std::system(("mkdir -p '" + updates + "'").c_str()), 0);
    const std::string package = updates + "/update_2.0.0.1";
    // Lets the loop settle into its wait before it ends.
    testutil::WriteAll(package, "#!/bin/sh\nsleep 1\nexit 0\n");
    ASSERT_TRUE(db.openDb(dir / "updater.db"));
    int64_t id = db.insertUpdate("https://h/p", CUpdater::FileMD5(package), "2.0.0.1", "player");
    ASSERT_TRUE(db.saveFilename(id, package));
    CUpdater::SCallbacks callbacks;
    callbacks.verify = [](bool) { return static_cast<int>(CUpdater::VERIFY_WAIT); };
    updater->SetCallbacks(callbacks);
    updater->SetInstallTimeout(kTestDeadline.count());
    ASSERT_TRUE(updater->init({dir / "logs", dir / "backups", updates, inst + "/"}));
    updater->step();  // backs up and starts the package
    ASSERT_EQ(updater->GetRecord().status, UPDATE_STARTED) << log.All();
    // The step that follows a new status runs at the end of the next dispatch, at no wait.
    loop.RunOnce(0);
    ASSERT_EQ(updater->GetRecord().status, UPDATE_STARTED) << log.All();

    EXPECT_EQ(loop.GetTimerCount(), 1u);
    uint64_t deadline = 0;
    ASSERT_TRUE(loop.GetNextDeadline(deadline));
    EXPECT_GT(deadline, loop.Now() + static_cast<uint64_t>(kTestDeadline.count()) / 2);
    const uint64_t waitsBefore = loop.GetWaitCount();
    // Unbounded waits: only the package's end (or its time-out) can end one.
    while (updater->GetRecord().status == UPDATE_STARTED) loop.RunOnce(-1);
    const uint64_t waits = loop.GetWaitCount() - waitsBefore;
    EXPECT_EQ(updater->GetRecord().status, UPDATE_INSTALLED) << log.All();
    EXPECT_FALSE(log.Has("ERROR", "Installation timed out")) << log.All();
    // One wait ended by the package's end; a busy machine may interrupt one now and then.
    EXPECT_LE(waits, 3u);
    // Nothing of the run is left on the loop.
    EXPECT_EQ(loop.GetTimerCount(), 0u);
    updater->close();
}

// A version whose installation failed for a passing reason (no room for the backup) is taken
// again when the next check offers it; one that failed on its own account is not.
TEST(UpdateInstaller, OnlyAPassingFailureLetsTheSameVersionBeTriedAgain) {
    struct Case {
        const char* name;
        bool retried;
    } cases[] = {{"backup", true}, {"hash", false}, {"not-runnable", false}, {"installer", false}};
    for (const Case& c : cases) {
        testutil::TempDir dir;
        CLogger logger;
        LogCapture log(logger);
        CUpdatesDB db(&logger);
        ASSERT_TRUE(db.openDb(dir / "updater.db"));
        const std::string updates = dir / "updates", inst = dir / "inst", backups = dir / "backups";
        ASSERT_EQ(std::system(("mkdir -p '" + updates + "' '" + inst + "'").c_str()), 0);
        testutil::WriteAll(inst + "/merrowdeck", "old\n");
        const std::string package = updates + "/update_2.0.0.1";
        const std::string script =
            std::string("#!/bin/sh\n") + (c.name == std::string("installer") ? "exit 1\n" : "exit 0\n");
        testutil::WriteAll(package, c.name == std::string("not-runnable") ? "no program\n" : script);
        const std::string hash = CUpdater::FileMD5(package);
        int64_t id = db.insertUpdate("https://h/p", hash, "2.0.0.1", "player");
        ASSERT_TRUE(db.saveFilename(id, package));
        if (c.name == std::string("backup")) testutil::WriteAll(backups, "a file where the backups go");
        if (c.name == std::string("hash")) testutil::WriteAll(package, script + "# changed\n");
        CEventLoop loop;
        CUpdater updater(loop, &logger, db);
        std::vector<int> reported;
        CUpdater::SCallbacks callbacks;
        callbacks.statusChanged = [&](int s, const std::string&) { reported.push_back(s); };
        updater.SetCallbacks(callbacks);
        ASSERT_TRUE(updater.init({dir / "logs", backups, updates, inst + "/"}));
        ASSERT_TRUE(WaitFor([&] {
            updater.step();
            return updater.GetRecord().status == UPDATE_FAILED;
        })) << c.name
            << ": " << log.All();
        if (c.name == std::string("backup")) {
            EXPECT_TRUE(log.Has("ERROR", "Can't create backup.")) << log.All();
            // The space is back by the next check.
            ASSERT_EQ(std::system(("rm -f '" + backups + "'").c_str()), 0);
        }
        EXPECT_EQ(updater.addUpdateInfo("https://h/p", hash, "2.0.0.1", "player"), c.retried) << c.name;
        UpdateRecord newest;
        ASSERT_TRUE(db.loadUpdate(newest, 63));
        EXPECT_EQ(newest.status, c.retried ? UPDATE_AVAILABLE : UPDATE_FAILED) << c.name;
        EXPECT_EQ(updater.GetRecord().status, newest.status) << c.name;
        EXPECT_EQ(newest.version, "2.0.0.1");
        // Taken once: a further offer while it waits again is not stored a second time.
        EXPECT_FALSE(updater.addUpdateInfo("https://h/p", hash, "2.0.0.1", "player")) << c.name;
        updater.close();
    }
}

TEST(UpdateInstaller, TheFirstDownloadStartsAtOnceAndRetriesAreSpaced) {
    testutil::TempDir dir;
    CLogger logger;
    LogCapture log(logger);
    CUpdatesDB db(&logger);
    ASSERT_TRUE(db.openDb(dir / "updater.db"));
    testutil::HttpLoop http;
    CHttpSession session(&http.driver);
    session.SetBaseURL("https://127.0.0.1:1/", true, true);
    session.SetHttpsOnly(true);
    CUpdater updater(http.loop, &logger, db);
    int64_t now = 0;  // a machine that has just booted
    updater.SetClock([&now] { return now; });
    updater.SetSession(&session);
    ASSERT_TRUE(updater.init({dir / "logs", dir / "backup", dir / "updates", dir / "inst/"}));
    ASSERT_TRUE(updater.addUpdateInfo("https://127.0.0.1:1/p", std::string(32, 'a'), "2.0", "player"));
    // Not newer than the newest known offer: ignored.
    EXPECT_FALSE(updater.addUpdateInfo("https://127.0.0.1:1/p", std::string(32, 'a'), "2.0", "player"));
    EXPECT_FALSE(updater.addUpdateInfo("https://127.0.0.1:1/p", std::string(32, 'a'), "1.9.9.9", "player"));
    auto starts = [&log] {
        std::string all = log.All();
        size_t n = 0;
        for (size_t at = all.find("Start update download"); at != std::string::npos;
             at = all.find("Start update download", at + 1))
            ++n;
        return n;
    };
    updater.step();
    EXPECT_EQ(starts(), 1u);
    testutil::PumpUntil(http.driver, [&] {
        updater.step();
        return !updater.HasWorkUnderWay();
    });
    EXPECT_TRUE(log.Has("ERROR", "Update download failed")) << log.All();
    now = CUpdater::kDownloadSpacingMs - 1;
    updater.step();
    EXPECT_EQ(starts(), 1u);
    now = CUpdater::kDownloadSpacingMs;
    updater.step();
    EXPECT_EQ(starts(), 2u);
    EXPECT_EQ(updater.GetRecord().status, UPDATE_AVAILABLE);
    updater.close();
}

}  // namespace
