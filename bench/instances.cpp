// Cost of player instances.
//  instance_rss: resident memory per idle instance ((RSS with 10) - (RSS with 0)) / 10,
//                against the application's own resident memory.
//  instance_tick: one main-loop pass over 10 idle instances, against the loop's 1 ms sleep.
//  instance_start_unreachable_server: from the start of the service with three instances (two
//                logging in, one with a stored token) until a control client holds INIT, with a
//                content server that accepts and never answers, against the same with a server
//                that refuses (nothing listens: every request fails at once).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "../tests/support/TestProcess.h"
#include "app/CApplication.h"
#include "db/CConfigsDB.h"
#include "instance/CPlayerInstance.h"
#include "json/JSONValue.h"
#include "platform/system/PlatformTime.h"

namespace {
long ResidentKb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
    return 0;
}
int Listener(uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(sa.sin_port);
    return fd;
}

// Milliseconds from the application's start until a control client has read its INIT.
double MsToInit(const std::string& dir, uint16_t serverPort) {
    (void)system(("mkdir -p '" + dir + "'").c_str());
    uint16_t controlPort = 0;
    int probe = Listener(controlPort);
    close(probe);
    WriteWholeFile(dir + "/cfg.ini", "[CFG]\nport=" + std::to_string(controlPort) +
                                         "\nlog_level=ERROR\nhostname=127.0.0.1:" + std::to_string(serverPort) +
                                         "\nbase_uri=/api/\n");
    const std::string data = dir + "/pd/Tarnholt/Merrowdeck";
    JSONValue items = MakeJSONArray();
    for (int n = 1; n <= 3; ++n) {
        const std::string path = data + "/" + std::to_string(n);
        (void)system(("mkdir -p '" + path + "'").c_str());
        CConfigsDB configs(nullptr);
        configs.Open(false, path + "/configs.db");
        if (n < 3) {
            configs.SetValue(JSONValue("demo"), "account", "login");
            configs.SetValue(JSONValue("secret"), "account", "password");
        } else {
            configs.SetValue(JSONValue("loc-3"), "auth", "identity");
            configs.SetValue(JSONValue("0123456789abcdefghijklmnopqrstuvwxyzABCDEF"), "auth", "token");
        }
        configs.Close();
        JSONValue item = MakeJSONObject();
        item["id"] = std::to_string(n);
        item["data_path"] = path;
        items.GetArray().PushBack(item);
    }
    JSONValue list = MakeJSONObject();
    list["items"] = items;
    CConfigsDB main(nullptr);
    main.Open(false, data + "/main_cfg.db");
    main.SetValue(JSONValue(SerializeJSON(list)), "instance", "instances");
    main.Close();
    setenv("PROGRAMDATA", (dir + "/pd").c_str(), 1);

    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now(), initAt = start;
    std::thread client([&] {
        while (!done) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(controlPort);
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
                std::string got;
                char buffer[4096];
                ssize_t n;
                while (got.find('\0') == std::string::npos && (n = recv(fd, buffer, sizeof buffer, 0)) > 0)
                    got.append(buffer, static_cast<size_t>(n));
                if (got.compare(0, 14, "{\"cmd\":\"INIT\"") == 0 || got.find("\"INIT\"") != std::string::npos) {
                    initAt = std::chrono::steady_clock::now();
                    done = true;
                }
            }
            close(fd);
            if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    {
        CApplication app(false);
        app.SetConfigPath(dir + "/cfg.ini");
        start = std::chrono::steady_clock::now();
        if (!app.Start(true))
            fprintf(stderr, "the application did not start\n");
        else {
            while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(300)) app.RunOnce(1000);
            app.Stop();
        }
        done = true;
    }
    client.join();
    (void)system(("rm -rf '" + dir + "/pd'").c_str());
    return std::chrono::duration<double, std::milli>(initAt - start).count();
}
}  // namespace

int main() {
    std::string dir = MakeTempDir("bench-inst");
    setenv("PROGRAMDATA", (dir + "/pd").c_str(), 1);
    WriteWholeFile(dir + "/cfg.ini", "[CFG]\nport=0\nlog_level=ERROR\n");
    {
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
            for (CPlayerInstance* inst : app.GetInstances()) inst->StepPlayback(now + static_cast<uint64_t>(i));
        double perPassMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / passes;
        printf("instance_tick: %.5f (ours %.5f ms per pass of 10 instances, reference 1 ms sleep)\n", perPassMs,
               perPassMs);
        app.Stop();
    }

    {
        uint16_t silentPort = 0;
        int silent = Listener(silentPort);
        // Connections wait in the backlog, accepted by the kernel and never answered.
        uint16_t refusingPort = 0;
        close(Listener(refusingPort));
        double ours = MsToInit(dir + "/silent", silentPort);
        double reference = MsToInit(dir + "/refusing", refusingPort);
        close(silent);
        printf(
            "instance_start_unreachable_server: %.3f (ours %.1f ms to INIT, reference %.1f ms with a refusing "
            "server)\n",
            ours / reference, ours, reference);
    }
    (void)system(("rm -rf '" + dir + "'").c_str());
    return 0;
}
