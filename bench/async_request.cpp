// The cost of the loop's passes while a request hangs on a server that never answers.
//  async_request_pump_while_hung: mean time of one pass of the loop that runs the HTTP driver
//  (a dispatch of whatever is ready, no waiting) while a request is connected to a local server
//  that accepts and then says nothing, against the same pass with no request running. A pass
//  that blocked on the silent peer would show up as a ratio in the thousands; about 1 means the
//  wait costs the loop nothing. The slowest single pass of each side is printed on its own line.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "BenchRatio.h"
#include "BenchTiming.h"
#include "http/CAsyncRequest.h"
#include "http/CHttpDriver.h"
#include "http/CHttpSession.h"
#include "platform/event/CEventLoop.h"

namespace {

// A listener on 127.0.0.1 that the kernel accepts connections for and nobody ever reads.
class SilentServer {
public:
    SilentServer() {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(m_fd, 16);
        socklen_t length = sizeof(address);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~SilentServer() { close(m_fd); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/api/"; }

private:
    int m_fd = -1;
    int m_port = 0;
};

constexpr int kPumps = 2000;

// Mean and slowest microseconds of kPumps passes of `loop`.
void Pumps(CEventLoop& loop, double& meanUs, double& slowestUs) {
    slowestUs = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPumps; ++i) {
        auto before = std::chrono::steady_clock::now();
        loop.RunOnce(0);
        slowestUs = std::max(slowestUs, Seconds(before, std::chrono::steady_clock::now()) * 1e6);
    }
    meanUs = Seconds(t0, std::chrono::steady_clock::now()) * 1e6 / kPumps;
}

}  // namespace

int main() {
    SilentServer server;
    CEventLoop loop;
    CHttpDriver driver(loop);
    CHttpSession session(&driver);
    session.SetBaseURL(server.Url());
    double bestHung = 1e30, bestIdle = 1e30, slowestHung = 0, slowestIdle = 0;
    for (int round = 0; round < 5; ++round) {
        CAsyncRequest* request = nullptr;
        if (!session.CreateRequest(&request)) return 1;
        request->SetOutputString();
        request->SetTimeout(60000);
        request->Get("gettime");
        // Let the connection be made, so the passes below wait on the silent peer itself.
        for (int i = 0; i < 50; ++i) loop.RunOnce(0);
        if (session.GetActiveRequestCount() == 0) {
            fprintf(stderr, "the request ended before the measurement: %s\n", request->GetErrorText().c_str());
            request->Release();
            return 1;
        }
        double mean = 0, slowest = 0;
        Pumps(loop, mean, slowest);
        bestHung = std::min(bestHung, mean);
        slowestHung = std::max(slowestHung, slowest);
        request->Cancel();
        while (session.GetActiveRequestCount() != 0) loop.RunOnce(0);
        request->Release();

        Pumps(loop, mean, slowest);
        bestIdle = std::min(bestIdle, mean);
        slowestIdle = std::max(slowestIdle, slowest);
    }
    benchratio::Print("async_request_pump_while_hung", bestHung / bestIdle, bestHung, bestIdle, "us/pump");
    printf("slowest pump: hung %.3f ms, idle %.3f ms\n", slowestHung / 1e3, slowestIdle / 1e3);
    return 0;
}
