// Costs of the updater's loop and of its database.
//  loop_pass_connected: one loop pass (work only, without the wait that follows it) while a
//    player is connected ÷ the same pass while none is. Target: no more than 2.
//  load_update_10000: loadUpdate over 10,000 rows ÷ over 10 rows.
//  idle_cpu: CPU time of an idle console run of the real updater ÷ its wall time (60 s, or the
//    seconds given as the first argument). Target: no more than 0.01 (1% of one core).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "../tests/support/TestProcess.h"
#include "BenchTiming.h"
#include "CUpdaterService.h"
#include "CUpdatesDB.h"
#include "PlatformSocket.h"
#include "PlatformTime.h"

namespace {
// A started updater in its own installation under `dir`, pointed at `port`, on a clock that
// stands still (so the connection keeper does not run between the measured passes).
std::unique_ptr<CUpdaterService> MakeService(const std::string& dir, int port) {
    std::system(("mkdir -p '" + dir + "/updater'").c_str());
    WriteWholeFile(dir + "/cfg.ini", "[CFG]\nport=" + std::to_string(port) + "\n");
    setenv("PROGRAMDATA", (dir + "/pd").c_str(), 1);
    std::unique_ptr<CUpdaterService> service(new CUpdaterService());
    service->GetLogger()->SetLevel("disabled");
    service->SetModuleDirectory(dir + "/updater/");
    service->SetClock([] { return int64_t(1000000); });
    if (!service->Start()) return nullptr;
    return service;
}

void LoopPass() {
    std::string dir = MakeTempDir("bench-updater-loop");
    int error = 0;
    const char* step = nullptr;
    int listenFd = SocketListen(0x7F000001, 0, 4, &error, &step);
    std::unique_ptr<CUpdaterService> connected = MakeService(dir + "/a", SocketLocalPort(listenFd));
    std::unique_ptr<CUpdaterService> idle = MakeService(dir + "/b", 1);
    if (!connected || !idle) {
        std::printf("loop_pass_connected: start failed\n");
        return;
    }
    // Connect the one and let the other's attempt fail, then settle both.
    for (int i = 0; i < 20; ++i) {
        connected->WaitForWork(20);
        connected->RunPass();
        idle->WaitForWork(20);
        idle->RunPass();
    }
    uint32_t address = 0;
    uint16_t peerPort = 0;
    int peer = SocketAccept(listenFd, &address, &peerPort, &error);
    if (connected->GetConnection().GetState() != CControlConnection::STATE_CONNECTED || peer < 0) {
        std::printf("loop_pass_connected: no connection\n");
        return;
    }
    double ours = 1e300, reference = 1e300;
    for (int round = 0; round < 5; ++round) {
        ours = std::min(ours, BestMicros(3, 20000, [&] { connected->RunPass(); }));
        reference = std::min(reference, BestMicros(3, 20000, [&] { idle->RunPass(); }));
    }
    std::printf("loop_pass_connected: %.2f (ours %.3f us, reference %.3f us)\n", ours / reference, ours, reference);
    SocketClose(peer);
    SocketClose(listenFd);
    connected->Stop();
    idle->Stop();
}

double LoadMicros(const std::string& path, int rows) {
    CLogger logger;
    logger.SetLevel("disabled");
    CUpdatesDB db(&logger);
    db.openDb(path);
    int64_t now = 1700000000;
    db.SetClock([&now] { return now; });
    for (int i = 0; i < rows; ++i) {
        int64_t id = db.insertUpdate("https://example/p" + std::to_string(i), "0123456789abcdef",
                                     "1.0." + std::to_string(i), "player");
        db.saveStatus(id, i % 2 ? UPDATE_SUCCESS : UPDATE_FAILED);
        ++now;
    }
    UpdateRecord record;
    return BestMicros(5, 200, [&] { db.loadUpdate(record, 63); });
}

void LoadUpdate() {
    std::string dir = MakeTempDir("bench-updater-db");
    double small = LoadMicros(dir + "/small.db", 10);
    double large = LoadMicros(dir + "/large.db", 10000);
    std::printf("load_update_10000: %.2f (ours %.3f us, reference %.3f us)\n", large / small, large, small);
}

void IdleCpu(double runSeconds) {
    std::string dir = MakeTempDir("bench-updater-idle");
    std::system(("mkdir -p '" + dir + "/updater'").c_str());
    std::string exe = dir + "/updater/updater";
    CopyExecutable(std::string(MD_BINARY_DIR) + "/updater/updater", exe);
    // A player to stay connected to, so the run is the idle steady state.
    int error = 0;
    const char* step = nullptr;
    int listenFd = SocketListen(0x7F000001, 0, 4, &error, &step);
    WriteWholeFile(dir + "/cfg.ini", "[CFG]\nport=" + std::to_string(SocketLocalPort(listenFd)) + "\n");
    pid_t pid = fork();
    if (pid == 0) {
        setenv("PROGRAMDATA", (dir + "/pd").c_str(), 1);
        execl(exe.c_str(), exe.c_str(), "--mode", "console", static_cast<char*>(nullptr));
        _exit(127);
    }
    auto t0 = std::chrono::steady_clock::now();
    Sleep(static_cast<uint32_t>(runSeconds * 1000));
    double cpu = ProcessCpuSeconds(pid);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    SocketClose(listenFd);
    std::printf("idle_cpu: %.4f (ours %.3f s CPU, reference %.3f s wall)\n", cpu / wall, cpu, wall);
}
}  // namespace

int main(int argc, char** argv) {
    double runSeconds = (argc > 1 && atof(argv[1]) > 0) ? atof(argv[1]) : 60.0;
    LoopPass();
    LoadUpdate();
    IdleCpu(runSeconds);
    return 0;
}
