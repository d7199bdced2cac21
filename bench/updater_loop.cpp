// Costs of the updater's loop and of its database.
//  loop_pass_connected: one dispatch of the loop that finds nothing ready while a player is
//    connected ÷ the same while none is. Target: no more than 2.
//  load_update_10000: loadUpdate over 10,000 rows ÷ over 10 rows.
//  download_longest_pass_vs_idle: the longest dispatch of the loop (its thread's CPU time, so
//    the wait is left out) while the updater downloads a 200 MiB package from a loopback HTTPS
//    server through its own path (offer, transfer, MD5 check, rename) until the package is
//    stored ÷ the longest dispatch of the same updater while idle. download_longest_pass_ms
//    gives the longest download dispatch against its target of at most 10 ms.
//  idle_cpu: CPU time of an idle console run of the real updater ÷ its wall time (60 s, or the
//    seconds given as the first argument). Target: no more than 0.01 (1% of one core).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "../tests/support/TestProcess.h"
#include "BenchTiming.h"
#include "CUpdaterService.h"
#include "CUpdatesDB.h"
#include "http/CHttpDriver.h"
#include "http/CHttpSession.h"
#include "http/IAsyncRequest.h"
#include "platform/event/CEventLoop.h"
#include "platform/net/PlatformSocket.h"
#include "platform/system/PlatformThreadTime.h"
#include "platform/system/PlatformTime.h"

namespace {
// A started updater in its own installation under `dir`, pointed at `port`, on a clock that
// stands still (so the connection keeper does not run between the measured passes).
std::unique_ptr<CUpdaterService> MakeService(const std::string& dir, int port, const std::string& moreCfg = "") {
    std::system(("mkdir -p '" + dir + "/updater'").c_str());
    WriteWholeFile(dir + "/cfg.ini", "[CFG]\nport=" + std::to_string(port) + "\n" + moreCfg);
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
        idle->WaitForWork(20);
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
        ours = std::min(ours, BestMicros(3, 20000, [&] { connected->WaitForWork(0); }));
        reference = std::min(reference, BestMicros(3, 20000, [&] { idle->WaitForWork(0); }));
    }
    std::printf("loop_pass_connected: %.2f (ours %.3f us, reference %.3f us)\n", ours / reference, ours, reference);
    SocketClose(peer);
    SocketClose(listenFd);
    connected->Stop();
    idle->Stop();
}

constexpr size_t kPackageBytes = size_t(200) << 20;

// The python fake content server serving one file, trusted through its own test CA.
class PackageServer {
public:
    PackageServer(const std::string& dir, const std::string& file) {
        std::string work = dir + "/server";
        std::string scenario = dir + "/scenario.json";
        WriteWholeFile(scenario, "{\"media\": {\"pkg/update.bin\": {\"path\": \"" + file + "\"}}}");
        std::string script = std::string(MD_SOURCE_DIR) + "/tests/support/fake_content_server.py";
        m_pid = fork();
        if (m_pid == 0) {
            if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(127);
            execlp("python3", "python3", script.c_str(), "--workdir", work.c_str(), "--scenario", scenario.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 2000 && m_port == 0; ++i) {
            std::string ports = ReadWholeFile(work + "/ports.json");
            size_t at = ports.find("\"https\": ");
            if (at != std::string::npos) {
                m_port = std::atoi(ports.c_str() + at + 9);
                setenv("CURL_CA_BUNDLE", (work + "/ca.pem").c_str(), 1);
                break;
            }
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            Sleep(10);
        }
    }
    ~PackageServer() {
        unsetenv("CURL_CA_BUNDLE");
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }
    int Port() const { return m_port; }

private:
    pid_t m_pid = -1;
    int m_port = 0;
};

// A package of pseudo-random bytes, so that nothing on the way can shortcut it.
bool WritePackage(const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(20240501);
    std::vector<uint64_t> block((size_t(1) << 20) / sizeof(uint64_t));
    for (size_t written = 0; written < kPackageBytes; written += block.size() * sizeof(uint64_t)) {
        for (uint64_t& word : block) word = random();
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    return static_cast<bool>(out);
}

// One wait of the loop and its dispatch; the thread's CPU time of it, in ms (the wait itself
// costs none).
double DispatchMs(CUpdaterService& service, int64_t maxWaitMs) {
    uint64_t before = GetThreadCpuMicros();
    service.WaitForWork(maxWaitMs);
    return static_cast<double>(GetThreadCpuMicros() - before) / 1000.0;
}

void DownloadPassIn(const std::string& dir) {
    std::string package = dir + "/update.bin";
    if (!WritePackage(package)) {
        std::printf("download_longest_pass_vs_idle: package not written\n");
        return;
    }
    std::string hash = CUpdater::FileMD5(package);
    PackageServer server(dir, package);
    if (server.Port() == 0) {
        std::printf("download_longest_pass_vs_idle: content server did not start\n");
        return;
    }
    std::string host = "127.0.0.1:" + std::to_string(server.Port());
    // No player listens on port 1: the updater decides alone, and never installs on its own
    // outside its install window, which the wall clock below avoids.
    std::unique_ptr<CUpdaterService> service = MakeService(dir + "/inst", 1, "hostname=" + host + "\nbase_uri=/api/\n");
    if (!service) {
        std::printf("download_longest_pass_vs_idle: start failed\n");
        return;
    }
    // A running updater has spoken HTTPS before any download: its update check goes to the same
    // server. That first exchange also pays the TLS library's one-time set-up, which belongs to
    // the check, not to the download measured here.
    {
        CEventLoop loop;
        CHttpDriver driver(loop);
        CHttpSession check(&driver);
        check.SetBaseURL("https://" + host + "/api/");
        IAsyncRequest* request = nullptr;
        if (check.CreateRequestRef(&request) && request->SetOutputString() && request->Get("gettime")) {
            for (int i = 0; i < 1000 && request->IsRunning(); ++i) {
                loop.RunOnce(5);
            }
        }
        if (request) request->Release();
    }
    int64_t wall = 1700000000;
    service->SetWallClock([&wall] { return wall; });
    for (int i = 0; i < 48 && service->MayInstallNow(); ++i) wall += 1800;

    // Idle: dispatches of the settled updater, at the pace a transfer's timers would set.
    for (int i = 0; i < 10; ++i) service->WaitForWork(20);
    double idleLongest = 0;
    for (int i = 0; i < 200; ++i) idleLongest = std::max(idleLongest, DispatchMs(*service, 50));

    // The offer as the "checkupdate" reply brings it; the passes then download, check and store.
    std::string offer = "{\"result\":\"OK\",\"URL\":\"https://" + host + "/pkg/update.bin\",\"hash\":\"" + hash +
                        "\",\"version\":\"99.0.0.1\",\"type\":\"player\"}";
    if (!service->ParseCheckUpdateResponse(offer)) {
        std::printf("download_longest_pass_vs_idle: offer refused\n");
        return;
    }
    double downloadLongest = 0;
    int passes = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto limit = t0 + std::chrono::seconds(240);
    while (service->GetInstaller().GetRecord().filename.empty() && std::chrono::steady_clock::now() < limit) {
        downloadLongest = std::max(downloadLongest, DispatchMs(*service, -1));
        ++passes;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (service->GetInstaller().GetRecord().filename.empty()) {
        std::printf("download_longest_pass_vs_idle: package not stored after %.0f s\n", seconds);
        return;
    }
    std::printf("download_longest_pass_vs_idle: %.2f (ours %.3f ms, reference %.3f ms)\n",
                downloadLongest / idleLongest, downloadLongest, idleLongest);
    // The same longest pass against its absolute target.
    std::printf("download_longest_pass_ms: %.3f (ours %.3f ms, reference 10 ms; target at most 10 ms)\n",
                downloadLongest, downloadLongest);
    std::printf("  (%d dispatches, %zu MiB in %.1f s)\n", passes, kPackageBytes >> 20, seconds);
    service->Stop();
}

void DownloadPass() {
    std::string dir = MakeTempDir("bench-updater-download");
    DownloadPassIn(dir);
    // Two copies of the package: not left behind.
    std::system(("rm -rf '" + dir + "'").c_str());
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
    DownloadPass();
    LoadUpdate();
    IdleCpu(runSeconds);
    return 0;
}
