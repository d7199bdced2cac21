// Idle cost of the main loop.
//  idle_cpu: CPU time of an idle console run ÷ its wall time (the real program, 10 s).
//  loop_rate: idle main-loop passes per second (each pass and its wait for work) ÷ the passes a
//             loop that slept 1 ms per pass would make on this machine.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "../tests/support/TestProcess.h"
#include "BenchTiming.h"
#include "app/CApplication.h"
#include "platform/system/PlatformTime.h"

namespace {}  // namespace

int main(int argc, char** argv) {
    double runSeconds = (argc > 1 && atof(argv[1]) > 0) ? atof(argv[1]) : 10.0;
    std::string dir = MakeTempDir("bench-idle");
    std::string exe = dir + "/Merrowdeck";
    CopyExecutable(std::string(MD_BINARY_DIR) + "/player/Merrowdeck", exe);
    WriteWholeFile(dir + "/cfg.ini", "[CFG]\nport=0\nlog_level=ERROR\n");

    pid_t pid = fork();
    if (pid == 0) {
        setenv("PROGRAMDATA", (dir + "/pd").c_str(), 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        execl(exe.c_str(), exe.c_str(), "--mode", "console", static_cast<char*>(nullptr));
        _exit(127);
    }
    auto t0 = std::chrono::steady_clock::now();
    Sleep(static_cast<uint32_t>(runSeconds * 1000));
    double cpu = ProcessCpuSeconds(pid);
    double wall = Seconds(t0, std::chrono::steady_clock::now());
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    printf("idle_cpu: %.4f (ours %.3f s CPU, reference %.3f s wall)\n", cpu / wall, cpu, wall);

    // Sleep granularity: what one Sleep(1) really takes here.
    auto s0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 500; ++i) Sleep(1);
    double perSleep = Seconds(s0, std::chrono::steady_clock::now()) / 500.0;

    setenv("PROGRAMDATA", (dir + "/pd2").c_str(), 1);
    {
        CApplication app(false);
        app.SetConfigPath(dir + "/cfg.ini");
        if (app.Start(true)) {
            auto l0 = std::chrono::steady_clock::now();
            long passes = 0;
            while (Seconds(l0, std::chrono::steady_clock::now()) < 2.0) {
                app.RunOnce(2000);
                ++passes;
            }
            double rate = passes / Seconds(l0, std::chrono::steady_clock::now());
            printf("loop_rate: %.3f (ours %.1f passes/s, reference %.1f passes/s)\n", rate * perSleep, rate,
                   1.0 / perSleep);
            app.Stop();
        }
    }
    (void)system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
