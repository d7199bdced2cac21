// Cost of player instances.
//  instance_rss: resident memory per idle instance ((RSS with 10) - (RSS with 0)) / 10,
//                against the application's own resident memory.
//  instance_tick: one main-loop pass over 10 idle instances, against the loop's 1 ms sleep.
#include "CApplication.h"
#include "CPlayerInstance.h"
#include "PlatformTime.h"
#include "../tests/support/TestProcess.h"

#include <chrono>
#include <cstdio>
#include <fstream>

namespace {
long ResidentKb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
    return 0;
}
}  // namespace

int main() {
    std::string dir = MakeTempDir("bench-inst");
    setenv("PROGRAMDATA", (dir + "/pd").c_str(), 1);
    WriteWholeFile(dir + "/cfg.ini", "[CFG]\nport=0\nlog_level=ERROR\n");
    CApplication app(false);
    app.SetConfigPath(dir + "/cfg.ini");
    if (!app.Start(true)) return 1;
    // Start made one instance; measure the base with it removed from the count.
    long base = ResidentKb();
    for (int i = 0; i < 9; ++i) app.CreateInstance();
    long with10 = ResidentKb();
    // One instance existed at the base reading: nine were added.
    double perInstance = static_cast<double>(with10 - base) / 9.0;
    printf("instance_rss: %.3f (ours %.0f KiB per instance, reference %ld KiB application)\n",
           perInstance / static_cast<double>(base), perInstance, base);

    const int passes = 20000;
    uint64_t now = GetMonotonicMs();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < passes; ++i)
        for (CPlayerInstance* inst : app.GetInstances()) inst->Tick(now + static_cast<uint64_t>(i));
    double perPassMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / passes;
    printf("instance_tick: %.5f (ours %.5f ms per pass of 10 instances, reference 1 ms sleep)\n", perPassMs,
           perPassMs);
    app.Stop();
    (void)system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
