// Idle cost of Quillane connected to a running service.
//  quillane_idle_cpu: CPU time of the real Quillane (offscreen, window shown, connected to a real
//  Merrowdeck installed through its own service manager) ÷ the wall time it ran (30 s, or the
//  first argument). The target is at most 0.005: it waits on its socket and timers.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "../tests/support/TestProcess.h"
#include "BenchTiming.h"
#include "platform/system/PlatformTime.h"

namespace {}  // namespace

int main(int argc, char** argv) {
    double runSeconds = (argc > 1 && atof(argv[1]) > 0) ? atof(argv[1]) : 30.0;
    std::string quillane = std::string(MD_BINARY_DIR) + "/operator/Quillane";
    if (!FileExists(quillane)) {
        printf("quillane_idle_cpu: not built (MD_GUI=OFF)\n");
        return 1;
    }
    std::string dir = MakeTempDir("bench-quillane");
    for (const char* d : {"/pd", "/config", "/runtime"}) mkdir((dir + d).c_str(), 0700);
    CopyExecutable(std::string(MD_BINARY_DIR) + "/player/Merrowdeck", dir + "/Merrowdeck");
    CopyExecutable(quillane, dir + "/Quillane");
    WriteWholeFile(dir + "/cfg.ini", "[CFG]\nport=" + std::to_string(FreeLoopbackPort()) + "\nlog_level=ERROR\n");
    std::vector<std::pair<std::string, std::string>> env = {{"PROGRAMDATA", dir + "/pd"},
                                                            {"XDG_CONFIG_HOME", dir + "/config"},
                                                            {"XDG_RUNTIME_DIR", dir + "/runtime"},
                                                            {"SDL_AUDIODRIVER", "dummy"},
                                                            {"QT_QPA_PLATFORM", "offscreen"}};
    if (RunTestProcess({dir + "/Merrowdeck", "--mode", "install"}, env, 60000).exitCode != 0) {
        printf("quillane_idle_cpu: the service could not be installed (needs root)\n");
        return 1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        for (auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        execl((dir + "/Quillane").c_str(), (dir + "/Quillane").c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Start-up (fonts, the first connection) is not idle time.
    Sleep(5000);
    double cpu0 = ProcessCpuSeconds(pid);
    auto t0 = std::chrono::steady_clock::now();
    Sleep(static_cast<uint32_t>(runSeconds * 1000));
    double cpu = ProcessCpuSeconds(pid) - cpu0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    RunTestProcess({dir + "/Merrowdeck", "--mode", "stop"}, env, 60000);
    printf("quillane_idle_cpu: %.4f (ours %.3f s CPU, reference %.3f s wall)\n", cpu / wall, cpu, wall);
    (void)system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
