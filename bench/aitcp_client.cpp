// Costs of the NUL-framed client, each against a reference measured in the same run:
//  pieces_1k_vs_128k: framing one 1 MiB message fed in 1 KiB pieces vs in 128 KiB pieces
//    (a rescan of the pending text on every piece would make the small pieces quadratic;
//    the target is at most 3).
//  burst_1000_one_poll_vs_1000_polls: 1,000 small messages waiting on the socket delivered by
//    one Poll vs the same messages arriving one per Poll (also prints how many one Poll delivered).
//  poll_max_bytes_vs_bound: the most bytes one Poll read while 16 MiB streamed in, against the
//    4 MiB bound (at most 1).
//  send_to_stalled_peer_vs_reading_peer: a SendString and Poll of a small message while the
//    peer has stopped reading (the client's own queue holds what the kernel will not take) vs
//    the same while the peer reads. A call that waited for the peer would make it thousands;
//    the slowest single call of each side is printed too.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "BenchRatio.h"
#include "net/CAITCPClient.h"
#include "platform/process/PlatformProcess.h"

namespace {

class CountingClient : public CAITCPClient {
public:
    size_t delivered = 0;
    size_t bytes = 0;

protected:
    void OnMessage(const std::string& text) override {
        ++delivered;
        bytes += text.size();
    }
    // The over-long message is dropped on purpose here.
    void OnFault(const std::string&) override { ++faults; }

public:
    size_t faults = 0;
};

// A connected pair: the client under test and the accepted server end.
struct Pair {
    CountingClient client;
    int listenFd = -1;
    int server = -1;

    Pair() {
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(listenFd, 4);
        socklen_t len = sizeof sa;
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
        client.Connect("127.0.0.1", ntohs(sa.sin_port));
        server = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        while (!client.IsConnected() && client.Poll()) std::this_thread::yield();
    }
    ~Pair() {
        client.Close();
        close(server);
        close(listenFd);
    }
    void Send(const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = send(server, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    // Gives loopback time to carry what was just sent.
    void WaitReadable() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }
};

void PiecesRatio() {
    const std::string message(CAITCPClient::kMaxPendingText - 1, 'm');
    const std::string framed = message + std::string(1, '\0');
    auto feed = [&](size_t piece) {
        CountingClient c;
        for (size_t off = 0; off < framed.size(); off += piece)
            c.ProcessReceivedString(framed.data() + off, std::min(piece, framed.size() - off));
        if (c.GetPendingTextSize() != 0) std::printf("pieces: message not complete\n");
    };
    double ours = 0, reference = 0;
    benchratio::BestOf(
        7, [&] { feed(1024); }, [&] { feed(131072); }, ours, reference);
    benchratio::Print("pieces_1k_vs_128k", ours / reference, ours * 1e3, reference * 1e3, "ms");
}

void BurstRatio() {
    using Clock = std::chrono::steady_clock;
    const int kMessages = 1000;
    const std::string one = std::string("{\"cmd\":\"SET_STATE\",\"instance\":\"1\",\"state\":{\"volume\":0.5}}") + '\0';
    std::string burst;
    for (int i = 0; i < kMessages; ++i) burst += one;
    Pair pair;
    // Only the Poll calls are timed; the messages are on the socket before each timed call.
    double ours = 1e30;
    size_t deliveredInOnePoll = 0;
    for (int round = 0; round < 5; ++round) {
        pair.client.delivered = 0;
        pair.Send(burst);
        pair.WaitReadable();
        auto t0 = Clock::now();
        pair.client.Poll();
        ours = std::min(ours, std::chrono::duration<double>(Clock::now() - t0).count());
        deliveredInOnePoll = pair.client.delivered;
        while (pair.client.delivered < static_cast<size_t>(kMessages)) pair.client.Poll();
    }
    double reference = 0;
    for (int i = 0; i < kMessages; ++i) {
        size_t before = pair.client.delivered;
        pair.Send(one);
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        auto t0 = Clock::now();
        while (pair.client.delivered == before) pair.client.Poll();
        reference += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    benchratio::Print("burst_1000_one_poll_vs_1000_polls", ours / reference, ours * 1e3, reference * 1e3, "ms");
    std::printf("burst_1000_delivered_in_one_poll: %zu of %d\n", deliveredInOnePoll, kMessages);
}

void PollBound() {
    Pair pair;
    const std::string block(16 << 20, 'b');
    // Longer than a message may be: dropped up to its NUL, then "end" arrives.
    std::thread writer([&] { pair.Send(block + std::string("\0end\0", 5)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double most = 0;
    for (;;) {
        uint64_t before = pair.client.GetBytesReceived();
        if (!pair.client.Poll() || pair.client.delivered > 0) break;
        most = std::max(most, static_cast<double>(pair.client.GetBytesReceived() - before));
    }
    writer.join();
    // At most 1: one Poll never reads more than its bound, however much is waiting.
    benchratio::Print("poll_max_bytes_vs_bound", most / CAITCPClient::kMaxReadPerPoll, most / 1048576.0,
                      CAITCPClient::kMaxReadPerPoll / 1048576.0, "MiB");
}

// Mean seconds per SendString + Poll of `count` small messages, and the slowest call.
void SendCalls(bool peerReads, double& mean, double& slowest) {
    int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(listenFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(listenFd, 4);
    socklen_t len = sizeof sa;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
    CountingClient client;
    client.SetSendBufferSize(4096);
    client.Connect("127.0.0.1", ntohs(sa.sin_port));
    int server = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    while (!client.IsConnected() && client.Poll()) std::this_thread::yield();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char buf[65536];
        while (peerReads && !done.load())
            if (recv(server, buf, sizeof buf, MSG_DONTWAIT) <= 0) std::this_thread::yield();
    });
    const int count = 10000;
    slowest = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        std::string text = "{\"cmd\":\"SET_VOLUME\",\"volume\":" + std::to_string(i) + "}";
        auto c0 = std::chrono::steady_clock::now();
        client.SendString(text.c_str(), static_cast<int>(text.size() + 1));
        client.Poll();
        slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count());
    }
    mean = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / count;
    done = true;
    reader.join();
    client.Close();
    close(server);
    close(listenFd);
}

void StalledPeer() {
    double ours = 1e30, reference = 1e30, slowestOurs = 0, slowestReference = 0;
    for (int round = 0; round < 5; ++round) {
        double mean = 0, slowest = 0;
        SendCalls(false, mean, slowest);
        ours = std::min(ours, mean);
        slowestOurs = std::max(slowestOurs, slowest);
        SendCalls(true, mean, slowest);
        reference = std::min(reference, mean);
        slowestReference = std::max(slowestReference, slowest);
    }
    benchratio::Print("send_to_stalled_peer_vs_reading_peer", ours / reference, ours * 1e6, reference * 1e6, "us/call");
    std::printf("send_slowest_call: stalled peer %.3f ms, reading peer %.3f ms\n", slowestOurs * 1e3,
                slowestReference * 1e3);
}

}  // namespace

int main() {
    WsaStartup();
    PiecesRatio();
    BurstRatio();
    PollBound();
    StalledPeer();
    return 0;
}
