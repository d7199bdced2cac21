// The live stream's receive path. Decodes masked binary frames of 4 KiB and 64 KiB (64 MiB in
// all) from memory through the websocket codec, in the 16 KiB pieces the TCP client reads,
// against a memcpy of the same bytes in the same pieces: the codec must unmask and copy at
// least a quarter as fast as a plain copy (ratio >= 0.25). Also times a Poll of an upgraded
// websocket connection with nothing to read, against the bare zero-time-out poll of its socket
// (the pass must stay under 2 us).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "BenchTiming.h"
#include "net/CWebSocketClient.h"
#include "net/CWebSocketCodec.h"
#include "platform/event/CEventLoop.h"
#include "platform/net/PlatformSocket.h"

namespace {
constexpr size_t kTotal = size_t(64) << 20;
constexpr size_t kPiece = 16384;

std::string BuildFrames(size_t frameSize) {
    std::string payload(frameSize, '\0');
    for (size_t i = 0; i < frameSize; ++i) payload[i] = static_cast<char>(i * 31 + 7);
    std::string frames;
    frames.reserve(kTotal + kTotal / frameSize * 16);
    const uint8_t mask[4] = {0x12, 0x9a, 0x3c, 0xe5};
    while (frames.size() < kTotal)
        CWebSocketCodec::AppendFrame(frames, CWebSocketCodec::OP_BINARY, true, payload.data(), payload.size(), mask);
    return frames;
}

void CodecRatio(const char* name, size_t frameSize) {
    const std::string frames = BuildFrames(frameSize);
    std::vector<char> sink(kPiece);
    volatile size_t checksum = 0;
    size_t decoded = 0;
    auto ours = [&] {
        CWebSocketCodec codec;
        decoded = 0;
        size_t sum = 0;
        for (size_t pos = 0; pos < frames.size(); pos += kPiece) {
            codec.SetInput(frames.data() + pos, std::min(kPiece, frames.size() - pos));
            CWebSocketCodec::SEvent ev;
            while (codec.Next(ev)) {
                decoded += ev.length;
                sum += static_cast<uint8_t>(ev.data[ev.length / 2]);
            }
        }
        checksum = checksum + sum;
    };
    auto reference = [&] {
        size_t sum = 0;
        for (size_t pos = 0; pos < frames.size(); pos += kPiece) {
            size_t n = std::min(kPiece, frames.size() - pos);
            std::memcpy(sink.data(), frames.data() + pos, n);
            sum += static_cast<uint8_t>(sink[n / 2]);
        }
        checksum = checksum + sum;
    };
    double oursS = 0, refS = 0;
    benchratio::BestOf(5, ours, reference, oursS, refS);
    if (decoded + decoded / frameSize * 14 < kTotal)
        std::fprintf(stderr, "%s: only %zu bytes decoded\n", name, decoded);
    const double mib = double(frames.size()) / (1 << 20);
    benchratio::Print(name, refS / oursS, mib / oursS, mib / refS, "MiB/s");
}

class Quiet : public IWebSocketCallback {
public:
    void OnConnected() override { upgraded = true; }
    void OnDisconnected() override {}
    void OnError() override {}
    void OnIOError() override {}
    void OnBinaryMessage(const char*, size_t) override {}
    void OnTextMessage(const char*, size_t) override {}
    void OnPing() override {}
    void OnPong(int64_t) override {}
    bool upgraded = false;
};

// An upgraded connection to a peer in this process that answers the handshake and then stays
// silent; returns false when it cannot be set up.
bool IdlePoll() {
    int err = 0;
    const char* step = "";
    int listenFd = SocketListen(0x7F000001, 0, 4, &err, &step);
    if (listenFd < 0) return false;
    Quiet owner;
    CEventLoop loop;
    CWebSocketClient client(loop, &owner);
    if (!client.Connect("127.0.0.1", SocketLocalPort(listenFd))) return false;
    int peer = -1;
    std::string request;
    for (int i = 0; i < 2000000 && !owner.upgraded; ++i) {
        loop.RunOnce(0);
        if (peer < 0) {
            uint32_t a = 0;
            uint16_t p = 0;
            peer = SocketAccept(listenFd, &a, &p, &err);
            continue;
        }
        char buf[4096];
        long n = SocketReceive(peer, buf, sizeof buf, &err);
        if (n > 0) request.append(buf, static_cast<size_t>(n));
        size_t end = request.find("\r\n\r\n");
        size_t at = request.find("Sec-WebSocket-Key: ");
        if (end == std::string::npos || at == std::string::npos) continue;
        std::string key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
        std::string reply =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            CWebSocketClient::AcceptValue(key) + "\r\n\r\n";
        SocketSend(peer, reply.data(), reply.size(), &err);
        request.clear();
        request.push_back('x');  // answered
    }
    if (!owner.upgraded) return false;
    const int fd = client.GetSocket();
    // An idle dispatch of the loop that holds the upgraded connection.
    double ours = BestMicros(7, 200000, [&] { loop.RunOnce(0); });
    double reference = BestMicros(7, 200000, [&] {
        bool failed = false;
        int e = 0;
        SocketPollOnce(fd, SOCK_EV_READ, &failed, &e);
    });
    benchratio::Print("websocket_idle_poll_vs_bare_poll", ours / reference, ours, reference, "us");
    std::printf("websocket_idle_poll: %.3f us per pass (must stay under 2 us)\n", ours);
    SocketClose(peer);
    SocketClose(listenFd);
    return true;
}
}  // namespace

int main() {
    CodecRatio("websocket_decode_4k_frames_vs_memcpy", 4096);
    CodecRatio("websocket_decode_64k_frames_vs_memcpy", 65536);
    if (!IdlePoll()) {
        std::fprintf(stderr, "could not set up an upgraded loopback connection\n");
        return 1;
    }
    return 0;
}
