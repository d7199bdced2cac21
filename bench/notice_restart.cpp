// Brevetta waiting for the service, as the real program (offscreen Qt, no service at first).
//  notice_idle_cpu: CPU time of Brevetta while it waits ÷ the wall time waited (60 s by
//    default; first argument in seconds). Target: at most 0.01 (1 % of one core).
//  notice_restart: time from the service starting to listen until Quillane is started ÷ the
//    5 s poll interval. Target: at most 2.2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "../tests/support/TestProcess.h"
#include "BenchTiming.h"

namespace {
void SendFrame(int fd, const char* text) { (void)!send(fd, text, strlen(text) + 1, MSG_NOSIGNAL); }
}  // namespace

int main(int argc, char** argv) {
    const double waitSeconds = (argc > 1 && atof(argv[1]) > 0) ? atof(argv[1]) : 60.0;
    const double pollInterval = 5.0;
    std::string dir = MakeTempDir("bench-notice");
    std::string exe = dir + "/Brevetta";
    if (!CopyExecutable(std::string(MD_BINARY_DIR) + "/notice/Brevetta", exe)) {
        fprintf(stderr, "Brevetta is not built (configure with MD_GUI=ON)\n");
        return 1;
    }
    std::string marker = dir + "/started";
    WriteWholeFile(dir + "/Quillane", "#!/bin/sh\ntouch '" + marker + "'\n");
    chmod((dir + "/Quillane").c_str(), 0755);
    int port = FreeLoopbackPort();
    WriteWholeFile(dir + "/cfg.ini", "[CFG]\nport=" + std::to_string(port) + "\nsvc_host=127.0.0.1\n");
    mkdir((dir + "/run").c_str(), 0700);

    pid_t pid = fork();
    if (pid == 0) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Start-up (loading Qt) is not waiting; measure from a second in.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double cpu0 = ProcessCpuSeconds(pid);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(waitSeconds));
    double cpu = ProcessCpuSeconds(pid) - cpu0;
    double wall = Seconds(t0, std::chrono::steady_clock::now());
    printf("notice_idle_cpu: %.4f (ours %.3f s CPU, reference %.3f s wall)\n", cpu / wall, cpu, wall);

    // The service comes up: a listener that answers like the control server.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener, 4) != 0) {
        perror("listen");
        kill(pid, SIGKILL);
        return 1;
    }
    auto listening = std::chrono::steady_clock::now();
    int client = accept(listener, nullptr, nullptr);
    SendFrame(client, "{\"cmd\":\"INIT\",\"version\":\"1.0.0.1\"}");
    // The answer (INIT, GET_CONFIGS) comes before the settings are sent, as with the service.
    std::string got;
    char buf[512];
    while (std::count(got.begin(), got.end(), '\0') < 2) {
        ssize_t n = recv(client, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    SendFrame(client, "{\"all\":{},\"cmd\":\"SET_CONFIGS\",\"group\":\"all\"}");
    double restart = -1;
    while (Seconds(listening, std::chrono::steady_clock::now()) < 30) {
        if (FileExists(marker)) {
            restart = Seconds(listening, std::chrono::steady_clock::now());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    printf("notice_restart: %.2f (ours %.3f s, reference %.3f s)\n", restart / pollInterval, restart, pollInterval);
    int status = 0;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    close(client);
    close(listener);
    (void)system(("rm -rf '" + dir + "'").c_str());
    return restart >= 0 ? 0 : 1;
}
