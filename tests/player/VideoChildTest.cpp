// The video child process: only this program's own executable in video mode is
// accepted; while it runs the control port is shut; when it ends everything resumes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../support/LoopTime.h"
#include "../support/TestProcess.h"
#include "CControlServer.h"
#include "app/CApplication.h"
#include "instance/CPlayerInstance.h"
#include "sound/AudioSystem.h"
#include "sound/CAudioOutput.h"

namespace {

pid_t Spawn(const std::vector<std::string>& argv, const std::string& programData) {
    // Everything the child needs is made before the fork: in a process with other threads
    // (decoders, SDL) only exec-safe calls may run between fork and exec.
    std::vector<std::string> env{"PROGRAMDATA=" + programData, "SDL_AUDIODRIVER=dummy"};
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("PROGRAMDATA=", 0) != 0 && entry.rfind("SDL_AUDIODRIVER=", 0) != 0) env.push_back(entry);
    }
    std::vector<char*> rawEnv, raw;
    for (auto& e : env) rawEnv.push_back(const_cast<char*>(e.c_str()));
    rawEnv.push_back(nullptr);
    for (auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execve(raw[0], raw.data(), rawEnv.data());
        _exit(127);
    }
    // Wait for the exec to finish, so the pid already shows the new program and its
    // arguments: the executable link changes before the new command line is in place.
    std::string expected = argv[0], cmdline;
    for (auto& a : argv) cmdline += a + '\0';
    WaitFor([&] {
        char buf[4096];
        ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
        return n > 0 && std::string(buf, static_cast<size_t>(n)) == expected &&
               ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline") == cmdline;
    });
    return pid;
}

// What a failed check saw of the child: its executable, its arguments, whether it ended.
std::string ChildState(pid_t pid) {
    char buf[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    std::string state =
        "child " + std::to_string(pid) + " exe: " + (n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?");
    state += ", cmdline: " + ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
        state += WIFEXITED(status) ? ", exited " + std::to_string(WEXITSTATUS(status))
                                   : ", killed by signal " + std::to_string(WTERMSIG(status));
    return state + "\n";
}

class VideoChild : public ::testing::Test {
protected:
    void SetUp() override {
        dir = MakeTempDir("video");
        setenv("PROGRAMDATA", (dir + "/pd").c_str(), 1);
        // The instances' sound devices really open, on the disk driver.
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", (dir + "/capture.raw").c_str(), 1);
        QuitAudio();  // SDL's own choice follows SDL_AUDIODRIVER only when it starts afresh
        // The installed program that the video process must be: a copy with its own cfg.ini.
        (void)system(("mkdir -p '" + dir + "/install'").c_str());
        program = dir + "/install/Merrowdeck";
        ASSERT_TRUE(CopyExecutable(std::string(MD_BINARY_DIR) + "/player/Merrowdeck", program));
        WriteWholeFile(dir + "/install/cfg.ini", "[CFG]\nport=" + std::to_string(FreeLoopbackPort()) + "\n");
        // The probed port can be taken by another test of a parallel run before the
        // application binds it; then try another one.
        for (int attempt = 0; attempt < 5; ++attempt) {
            WriteWholeFile(dir + "/cfg.ini", "[CFG]\nport=" + std::to_string(FreeLoopbackPort()) + "\n");
            app.reset(new CApplication(false));
            app->SetConfigPath(dir + "/cfg.ini");
            app->SetVideoProgramPath(program);
            app->SetClockSource([this] { return now; });
            ASSERT_TRUE(app->Start(true));
            if (app->GetControlServer()->IsListening()) break;
            app->Stop();
        }
        ASSERT_TRUE(app->GetControlServer()->IsListening());
    }
    void TearDown() override {
        app->Stop();
        app.reset();
        QuitAudio();
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
        for (pid_t p : children) KillAndReap(p);
        (void)system(("rm -rf '" + dir + "'").c_str());
    }
    std::string Log() { return ReadLogs(dir + "/pd/Tarnholt/Merrowdeck/logs", "main_"); }

    std::string dir, program;
    std::unique_ptr<CApplication> app;
    uint64_t now = 1000000;
    std::vector<pid_t> children;
};

TEST_F(VideoChild, OwnProgramInVideoModeShutsThePortUntilItEnds) {
    ASSERT_TRUE(app->OpenVideoProcess(0));  // announced: instances pause, the port stays open
    EXPECT_TRUE(app->GetControlServer()->IsListening());
    pid_t child = Spawn({program, "--mode", "video"}, dir + "/pd-child");
    children.push_back(child);
    ASSERT_TRUE(app->OpenVideoProcess(child)) << ChildState(child) << Log();
    EXPECT_FALSE(app->OpenVideoProcess(child));  // one video process at a time
    EXPECT_FALSE(app->GetControlServer()->IsListening());

    // Its end is seen through its descriptor, in a dispatch of the loop.
    kill(child, SIGTERM);
    WaitFor([&] {
        app->RunOnce(20);
        return !app->HasVideoProcess();
    });
    EXPECT_FALSE(app->HasVideoProcess());
    EXPECT_TRUE(app->GetControlServer()->IsListening());
    std::string log = Log();
    EXPECT_NE(log.find("Video process started, ID: " + std::to_string(child)), std::string::npos) << log;
    EXPECT_NE(log.find("Video process is finished"), std::string::npos) << log;
}

// The instances are paused while the video process runs, yet their sound devices close after
// the same 30 s of silence as any paused one's, by the instances' own timers.
TEST_F(VideoChild, ThePausedInstancesCloseTheirSoundDevicesMeanwhile) {
    ASSERT_FALSE(app->GetInstances().empty());
    CAudioOutput* out = app->GetInstances().front()->GetAudioOutput();
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(out->IsDeviceOpen());
    pid_t child = Spawn({program, "--mode", "video"}, dir + "/pd-child");
    children.push_back(child);
    CLoopTime time(app->GetEventLoop(), &app->GetHttpDriver(), GetSystemTimeMs());
    ASSERT_TRUE(app->OpenVideoProcess(child)) << ChildState(child) << Log();
    const int64_t pausedAt = time.Elapsed();  // the silence starts here
    EXPECT_FALSE(time.RunUntil([&] { return !out->IsDeviceOpen(); }, pausedAt + 29900)) << "closed before the 30 s";
    EXPECT_TRUE(time.RunUntil([&] { return !out->IsDeviceOpen(); }, pausedAt + 31000)) << "never closed";
    EXPECT_TRUE(out->IsInStandby());
    EXPECT_FALSE(out->IsDeviceOpen());
    EXPECT_TRUE(app->HasVideoProcess());
}

TEST_F(VideoChild, ForeignProcessesAreRefusedAndPlaybackGoesOn) {
    pid_t sleeper = Spawn({"/usr/bin/sleep", "30"}, dir);
    children.push_back(sleeper);
    // This program, but not in video mode, is refused as well.
    pid_t console = Spawn({program, "--mode", "console"}, dir + "/pd-console");
    children.push_back(console);
    for (pid_t pid : {sleeper, console}) {
        EXPECT_FALSE(app->OpenVideoProcess(pid)) << pid;
        EXPECT_FALSE(app->HasVideoProcess());
        EXPECT_NE(Log().find("Can't open video process, ID: " + std::to_string(pid)), std::string::npos);
    }
    app->RunOnce(0);
    EXPECT_TRUE(app->GetControlServer()->IsListening());
    EXPECT_EQ(kill(sleeper, 0), 0);  // nothing was done to it
}

TEST_F(VideoChild, AnnouncementWithoutAProcessTimesOut) {
    ASSERT_TRUE(app->OpenVideoProcess(0));
    ASSERT_TRUE(app->OpenVideoProcess(0));  // twice: paused twice, no handle
    EXPECT_FALSE(app->HasVideoProcess());
    now += CApplication::kVideoAnnounceTimeoutMs;
    app->CheckVideoAnnouncement();
    EXPECT_TRUE(app->IsVideoAnnounced());
    now += 1;
    app->CheckVideoAnnouncement();
    EXPECT_FALSE(app->IsVideoAnnounced());
    EXPECT_NE(Log().find("[WARNING] Video process was announced but not started; resuming"), std::string::npos);
    EXPECT_EQ(Log().find("Video process started"), std::string::npos);
}

}  // namespace
