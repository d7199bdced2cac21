// Live socket timing. Prints "name: ratio (ours X, reference Y)" lines:
// - send-to-sound latency: a python3-websockets peer streams an MP3 tone in real time to a live
//   socket on the real websocket client, whose channel 3 plays through SDL's disk driver; from
//   the peer's first binary message to the first loud sample written to the capture, against
//   the 1000 ms of audio the decoder buffers before it lets anything play;
// - the longest the audio callback's Read waits while the main loop hands binary messages to
//   OnBinaryMessage, against the callback period of 4608 samples at 44.1 kHz; and, for scale, the
//   longest single OnBinaryMessage, which is what that wait would be if decoding ran under the
//   socket's lock.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchRatio.h"
#include "decode/CStreamDecoder.h"
#include "ffmpeg/DecoderLog.h"
#include "log/CLogger.h"
#include "net/IWebSocketClient.h"
#include "platform/event/CEventLoop.h"
#include "platform/system/PlatformTime.h"
#include "playback/CLiveSocket.h"
#include "playback/ILiveStreamResources.h"
#include "sound/AudioSystem.h"
#include "sound/CAudioOutput.h"
#include "time/Clock.h"

namespace {
const char* const kToken = "0123456789abcdef0123456789abcdef";
constexpr double kBufferMs = 1000.0;  // what the stream decoder holds back before playing
constexpr int kCallbackSamples = 4608;

int Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

long long FileSize(const std::string& path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    return f ? static_cast<long long>(f.tellg()) : 0;
}

// Byte offset of the first 16-bit sample louder than a whisper at or after `from`; -1: none.
long long FirstLoud(const std::string& path, long long from) {
    std::vector<uint8_t> data = ReadAll(path);
    for (size_t i = static_cast<size_t>(from) & ~size_t(1); i + 1 < data.size(); i += 2) {
        int v = static_cast<int16_t>(data[i] | (data[i + 1] << 8));
        if (v > 1000 || v < -1000) return static_cast<long long>(i);
    }
    return -1;
}

class Owner : public ILiveStreamResources {
public:
    Owner() : audio(&logger) {}
    CLogger* GetLogger() override { return &logger; }
    CAudioOutput* GetAudioOutput() override { return &audio; }
    CHttpSession* GetLiveSession() override { return nullptr; }
    void SaveLiveUrl(const std::string&) override {}

    CLogger logger;
    CAudioOutput audio;
};

// A connection that carries nothing: the messages are handed to the socket directly.
class SilentClient : public IWebSocketClient {
public:
    bool Connect(const char*, int) override { return true; }
    void Disconnect(bool) override {}
    size_t SendBinary(const void*, size_t length) override { return length; }
    std::string GetHost() const override { return "127.0.0.1"; }
    std::string GetLastErrorText() const override { return ""; }
    bool SetSendBufferSize(int) override { return true; }
    int GetSendBufferSize() const override { return 0; }
    bool SetRecvBufferSize(int) override { return true; }
    int GetRecvBufferSize() const override { return 0; }
    bool ConnectUrl(const std::string&) override { return true; }
    bool Send(const void*, size_t, bool, bool) override { return true; }
    bool Ping() override { return true; }
    void SetInputPaused(bool) override {}
};

void BenchLatency(const std::string& dir, const std::string& mp3) {
    const std::string capture = dir + "/capture.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
    if (!InitAudio(nullptr, "SDL Disk")) {
        std::printf("live_send_to_sound_latency_over_buffer_time: skipped (no disk audio)\n");
        return;
    }
    const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    const std::string portFile = dir + "/port", resultFile = dir + "/result", goFile = dir + "/go";
    std::ofstream(goFile).close();
    if (std::system((python + " '" MD_SOURCE_DIR "/tests/player/live_stream_peer.py' '" + portFile + "' '" + mp3 +
                     "' " + kToken + " '" + resultFile + "' '" + goFile + "' >/dev/null 2>&1 &")
                        .c_str()) != 0)
        return;
    std::string port;
    for (int i = 0; i < 1000 && (port = ReadText(portFile)).empty(); ++i) Sleep(10);
    if (port.empty()) {
        std::printf("live_send_to_sound_latency_over_buffer_time: skipped (no python3-websockets peer)\n");
        return;
    }

    Owner owner;
    owner.audio.Configure(AudioDeviceSettings());
    if (!owner.audio.OpenDevice() || !owner.audio.Start()) return;
    CEventLoop loop;
    CLiveSocket* socket = new CLiveSocket(loop, &owner);
    socket->SetAuth("player-7", kToken);
    socket->Connect("ws://127.0.0.1:" + port + "/live");
    // When each size of the capture was first seen: the write time of the buffer holding the onset.
    std::vector<std::pair<double, long long>> sizes;
    const double begin = Now();
    bool started = false;
    while (Now() - begin < 30) {
        loop.RunOnce(1);
        started |= socket->HasDecoder();
        long long size = FileSize(capture);
        if (sizes.empty() || sizes.back().second != size) sizes.emplace_back(Now(), size);
        if (started && !socket->HasDecoder() && owner.audio.IsChannelEmpty(CLiveSocket::kChannel)) break;
    }
    socket->Shutdown();
    socket->Release();
    owner.audio.Pause();
    owner.audio.CloseDevice();
    QuitAudio();

    double firstSend = 0;
    if (std::sscanf(ReadText(goFile + ".sent").c_str(), "%lf", &firstSend) != 1 || sizes.empty()) {
        std::printf("live_send_to_sound_latency_over_buffer_time: skipped (the stream did not arrive)\n");
        return;
    }
    long long onset = FirstLoud(capture, 0);
    double heard = 0;
    for (const auto& s : sizes)
        if (onset >= 0 && s.second > onset) {
            heard = s.first;
            break;
        }
    if (heard == 0) {
        std::printf("live_send_to_sound_latency_over_buffer_time: skipped (nothing was heard)\n");
        return;
    }
    double ours = (heard - firstSend) * 1000;
    benchratio::Print("live_send_to_sound_latency_over_buffer_time", ours / kBufferMs, ours, kBufferMs, "ms");
}

void BenchLockHold(const std::string& mp3) {
    const std::vector<uint8_t> bytes = ReadAll(mp3);
    if (bytes.empty()) return;
    Owner owner;
    owner.audio.Configure(AudioDeviceSettings());
    CEventLoop loop;
    CLiveSocket* socket = new CLiveSocket(loop, &owner, nullptr, [](IWebSocketCallback*) {
        return std::unique_ptr<IWebSocketClient>(new SilentClient());
    });
    socket->SetAuth("player-7", kToken);
    socket->Connect("ws://127.0.0.1:9/live");
    socket->OnConnected();
    const std::string start = R"({"cmd":"live_start"})";
    socket->OnTextMessage(start.c_str(), start.size());
    if (!socket->HasDecoder()) return;
    std::atomic<bool> done{false};
    double worstRead = 0;
    // The audio callback asks for one device buffer at a time.
    std::thread mixer([&] {
        std::vector<uint8_t> buffer(kCallbackSamples * 4);
        while (!done.load()) {
            double t0 = Now();
            socket->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
            worstRead = std::max(worstRead, Now() - t0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    double worstMessage = 0;
    // Four times real time, so the chunk ring keeps filling and emptying for the whole stream.
    for (size_t at = 0; at < bytes.size(); at += 1400) {
        size_t n = std::min<size_t>(1400, bytes.size() - at);
        double t0 = Now();
        socket->OnBinaryMessage(reinterpret_cast<const char*>(bytes.data() + at), n);
        worstMessage = std::max(worstMessage, Now() - t0);
        std::this_thread::sleep_for(std::chrono::microseconds(1400LL * 8 * 1000000 / 128000 / 4));
    }
    done = true;
    mixer.join();
    socket->Shutdown();
    socket->Release();
    const double period = kCallbackSamples / 44100.0;
    benchratio::Print("live_worst_read_wait_over_callback_period", worstRead / period, worstRead * 1000, period * 1000,
                      "ms");
    benchratio::Print("live_worst_binary_message_over_callback_period", worstMessage / period, worstMessage * 1000,
                      period * 1000, "ms");
}
}  // namespace

int main() {
    char templ[] = "/tmp/md_bench_live_XXXXXX";
    const char* dir = mkdtemp(templ);
    if (!dir) return 1;
    SetDecoderLogLevel(EDecoderLogLevel::Errors);
    const std::string wav = std::string(dir) + "/tone.wav", mp3 = std::string(dir) + "/tone.mp3";
    if (Shell("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 4 sine 440 vol 0.5") != 0 ||
        Shell("ffmpeg -nostdin -v error -y -i '" + wav + "' -c:a libmp3lame -b:a 128k '" + mp3 + "'") != 0) {
        std::printf("live_send_to_sound_latency_over_buffer_time: skipped (no sox/ffmpeg)\n");
        return 0;
    }
    BenchLockHold(mp3);
    BenchLatency(dir, mp3);
    Shell(std::string("rm -rf '") + dir + "'");
    return 0;
}
