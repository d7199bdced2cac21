// Control server costs, each against a reference measured in the same run:
//  rtt_p50_100 / rtt_p99_100 / rtt_p50_1000 / rtt_p99_1000: GET_PLAYLIST round trip with 100 or
//    1000 idle clients connected vs with none besides the caller. The server's reply stands in for
//    the playlist handler; framing, parsing, dispatch, poll and sockets are the real ones.
//  poll_1000_idle: one Poll pass with 1000 idle clients vs with none.
//  rtt_flood_p50: client A's round trip while client B floods without pause vs while B is idle,
//    with passes back to back (the whole pass that reads B's 1 MiB counts); rtt_flood_p50_service_loop:
//    the same with the main loop's 1 ms sleep between passes.
//  framing_64k_vs_100: bytes per second framed and dispatched, 64 KiB messages vs 100-byte ones.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "CControlServer.h"
#include "IControlApplication.h"
#include "json/JSONValue.h"
#include "platform/event/CEventLoop.h"
#include "platform/net/PlatformSocket.h"

namespace {

using Clock = std::chrono::steady_clock;

class BenchApplication : public IControlApplication {
public:
    std::string GetVersionText() override { return "1.0.0.1"; }
    std::string GetCurrentInstanceId() override { return "1"; }
    JSONValue GetInstanceListJson(const std::string&) override {
        JSONArray a;
        a.Create();
        return JSONValue(a);
    }
};

// A control server whose GET_PLAYLIST answers with a fixed playlist of a typical size.
class BenchServer : public CControlServer {
public:
    BenchServer(CEventLoop& loop, IControlApplication* app) : CControlServer(loop, app, nullptr) {
        std::string items;
        for (int i = 0; i < 20; ++i)
            items += std::string(i ? "," : "") + "{\"id\":" + std::to_string(i) + ",\"title\":\"Track " +
                     std::to_string(i) + "\",\"duration\":180000}";
        m_reply = "{\"cmd\":\"SET_PLAYLIST\",\"items\":[" + items + "]}";
    }
    long received = 0;

protected:
    void OnMessage(const char* text, size_t length, CAITCPClientRecord* client) override {
        ++received;
        CControlServer::OnMessage(text, length, client);
        if (length > 5 && !strncmp(text, "{\"cmd\":\"GET_PLAYLIST\"", 21)) SendText(client, m_reply);
    }

private:
    std::string m_reply;
};

int Connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Rig {
    BenchApplication app;
    CEventLoop loop;
    BenchServer server{loop, &app};
    std::vector<int> idle;
    std::string inbox;

    Rig() { server.CAITCPServer::Start(0, ""); }
    ~Rig() {
        for (int fd : idle) close(fd);
    }
    // A client that has read its INIT and answered it.
    int Join() {
        int fd = Connect(server.GetListenPort());
        std::string buf;
        char tmp[4096];
        while (fd >= 0 && buf.find('\0') == std::string::npos) {
            loop.RunOnce(0);
            ssize_t n = recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
            if (n > 0) buf.append(tmp, static_cast<size_t>(n));
            if (n == 0) {
                fprintf(stderr, "client refused (descriptor limit or client cap)\n");
                exit(1);
            }
        }
        const char init[] = "{\"cmd\":\"INIT\",\"client\":\"monitor\"}";
        send(fd, init, sizeof init, MSG_NOSIGNAL);
        loop.RunOnce(0);
        return fd;
    }
    void AddIdle(size_t count) {
        while (idle.size() < count) idle.push_back(Join());
        loop.RunOnce(0);
    }
    // One request and its whole reply; `between` runs before each server pass.
    double RoundTrip(int fd, const std::function<void()>& between) {
        static const char req[] = "{\"cmd\":\"GET_PLAYLIST\",\"instance\":\"1\"}";
        char tmp[65536];
        auto t0 = Clock::now();
        send(fd, req, sizeof req, MSG_NOSIGNAL);
        for (;;) {
            if (between) between();
            loop.RunOnce(0);
            ssize_t n = recv(fd, tmp, sizeof tmp, MSG_DONTWAIT);
            if (n > 0 && tmp[n - 1] == '\0') break;
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }
};

struct Percentiles {
    double p50, p99;
};

Percentiles Measure(Rig& rig, int fd, int samples, const std::function<void()>& between = nullptr) {
    std::vector<double> t;
    for (int i = 0; i < samples / 10; ++i) rig.RoundTrip(fd, between);
    for (int i = 0; i < samples; ++i) t.push_back(rig.RoundTrip(fd, between));
    std::sort(t.begin(), t.end());
    return {t[t.size() / 2], t[t.size() * 99 / 100]};
}

double PollPassMicros(Rig& rig, int passes) {
    auto t0 = Clock::now();
    for (int i = 0; i < passes; ++i) rig.loop.RunOnce(0);
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / passes;
}

void Line(const char* name, double ours, double reference, const char* unit) {
    printf("%s: %.3f (ours %.2f %s, reference %.2f %s)\n", name, ours / reference, ours, unit, reference, unit);
}

void BM_PollPass(benchmark::State& state) {
    Rig rig;
    rig.AddIdle(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(rig.loop.RunOnce(0));
}
BENCHMARK(BM_PollPass)->Arg(0)->Arg(999);

void RoundTrips() {
    Rig rig;
    int a = rig.Join();
    Percentiles base = Measure(rig, a, 2000);
    rig.AddIdle(100);
    Percentiles p100 = Measure(rig, a, 2000);
    rig.AddIdle(999);  // the caller plus 999: the full 1000
    Percentiles p1000 = Measure(rig, a, 2000);
    Line("rtt_p50_100", p100.p50, base.p50, "us");
    Line("rtt_p99_100", p100.p99, base.p99, "us");
    Line("rtt_p50_1000", p1000.p50, base.p50, "us");
    Line("rtt_p99_1000", p1000.p99, base.p99, "us");

    Rig empty;
    double none = PollPassMicros(empty, 20000);
    double full = PollPassMicros(rig, 20000);
    Line("poll_1000_idle", full, none, "us");
    close(a);
}

void Flood() {
    Rig rig;
    int a = rig.Join();
    int b = rig.Join();
    Percentiles idle = Measure(rig, a, 1000);
    // B writes small commands as fast as its socket takes them.
    std::string burst;
    while (burst.size() < 256 * 1024) burst += std::string("{\"cmd\":\"SET_VOLUME\",\"volume\":50}") + '\0';
    size_t off = 0;
    auto flood = [&] {
        ssize_t n = send(b, burst.data() + off, burst.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) off = (off + static_cast<size_t>(n)) % burst.size();
    };
    long before = rig.server.received;
    auto t0 = Clock::now();
    Percentiles flooded = Measure(rig, a, 1000, flood);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    Line("rtt_flood_p50", flooded.p50, idle.p50, "us");
    printf("(flood: %.0f messages/s from B)\n", (rig.server.received - before) / secs);
    // The same at the service's own cadence: its main loop sleeps 1 ms after every pass.
    auto pause = [] { usleep(1000); };
    Percentiles idleLoop = Measure(rig, a, 300, pause);
    Percentiles floodLoop = Measure(rig, a, 300, [&] {
        flood();
        usleep(1000);
    });
    Line("rtt_flood_p50_service_loop", floodLoop.p50, idleLoop.p50, "us");
    close(a);
    close(b);
}

double FramingRate(size_t messageSize) {
    Rig rig;
    int fd = rig.Join();
    std::string msg = "{\"cmd\":\"NOOP\",\"p\":\"" + std::string(messageSize - 22, 'x') + "\"}";
    msg += '\0';
    std::string burst;
    while (burst.size() < 1024 * 1024) burst += msg;
    size_t total = 0;
    long before = rig.server.received;
    auto t0 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t0).count() < 1.0) {
        size_t off = 0;
        while (off < burst.size()) {
            ssize_t n = send(fd, burst.data() + off, burst.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) off += static_cast<size_t>(n);
            rig.loop.RunOnce(0);
        }
        total += burst.size();
    }
    while (rig.server.received - before < static_cast<long>(total / msg.size())) rig.loop.RunOnce(0);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    close(fd);
    return total / secs / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    RaiseOpenFileLimit(8192);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    RoundTrips();
    Flood();
    double small = FramingRate(100);
    double large = FramingRate(65536);
    Line("framing_64k_vs_100", large, small, "MB/s");
    return 0;
}
