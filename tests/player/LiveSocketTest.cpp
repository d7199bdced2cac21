// The live socket's protocol, timing and playback, driven through its websocket callbacks
// with a scripted client in place of the connection, a settable clock, and a real mixer
// (without a device) whose output is read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "../common/FakeClock.h"
#include "../common/LogCapture.h"
#include "../media/MediaTestSupport.h"
#include "../support/LoopDriving.h"
#include "../support/StalledLookup.h"
#include "../support/WaitFor.h"
#include "LiveSocketTestSupport.h"
#include "json/JSONValue.h"
#include "log/CLogger.h"
#include "net/IWebSocketClient.h"
#include "platform/event/CEventLoop.h"
#include "platform/system/PlatformTime.h"
#include "playback/CLiveSocket.h"
#include "playback/ILiveStreamResources.h"
#include "sound/CAudioOutput.h"
#include "time/Clock.h"

namespace {
// The stereo frames of `pcm` other than (level, level): what sounded over a constant background.
std::vector<int16_t> WithoutFrames(const std::vector<int16_t>& pcm, int16_t level) {
    std::vector<int16_t> rest;
    for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
        if (pcm[i] == level && pcm[i + 1] == level) continue;
        rest.push_back(pcm[i]);
        rest.push_back(pcm[i + 1]);
    }
    return rest;
}

class LiveSocketTest : public ::testing::Test {
protected:
    LiveSocketTest() {
        socket = new CLiveSocket(loop, &owner, nullptr, [this](IWebSocketCallback*) {
            return std::unique_ptr<IWebSocketClient>(new CScriptedClient(clients));
        });
        socket->SetAuth("player-7", "0123456789abcdef0123456789abcdef");
    }
    ~LiveSocketTest() override {
        socket->Shutdown();
        socket->Release();
    }
    // What the socket's timers do when they fire, at the test clock's `now`.
    void Tick(int64_t now) {
        clock.SetMonotonic(now);
        socket->CheckReconnect();
        socket->CheckPingTimeout();
        socket->FeedHeldBytes();
        socket->CheckDrained();
    }
    void Text(const std::string& text) { socket->OnTextMessage(text.c_str(), text.size()); }
    JSONValue Sent(size_t i) { return i < clients.sent.size() ? ParseJSON(clients.sent[i]) : JSONValue(); }

    FakeClock clock{5000000};
    CEventLoop loop;
    ClientLog clients;
    CTestOwner owner;
    CLiveSocket* socket;
};

TEST_F(LiveSocketTest, GreetsAndAnswersTheSaltWithTheTokenDigest) {
    EXPECT_EQ(CLiveSocket::LoginToken("c0ffee-salt", "0123456789abcdef0123456789abcdef"),
              "39d20ebab249ff765ed256134324b04b");
    socket->Connect("ws://127.0.0.1:9/live");
    ASSERT_EQ(clients.urls, std::vector<std::string>{"ws://127.0.0.1:9/live"});
    socket->OnConnected();
    EXPECT_TRUE(socket->IsConnected());
    ASSERT_EQ(clients.sent.size(), 1u);
    EXPECT_EQ(Sent(0)["cmd"].AsString(), "init_connection");
    EXPECT_EQ(Sent(0)["type"].AsString(), "player");
    Text(R"({"cmd":"get_auth","salt":"c0ffee-salt"})");
    ASSERT_EQ(clients.sent.size(), 2u);
    EXPECT_EQ(Sent(1)["cmd"].AsString(), "login");
    EXPECT_EQ(Sent(1)["identity"].AsString(), "player-7");
    EXPECT_EQ(Sent(1)["token"].AsString(), "39d20ebab249ff765ed256134324b04b");
    // Unknown commands and texts that are not objects are ignored.
    Text(R"({"cmd":"reboot"})");
    Text("[1,2]");
    Text("not json");
    EXPECT_EQ(clients.sent.size(), 2u);
    EXPECT_TRUE(owner.capture.Has("INFO", "Websocket connected ws://127.0.0.1:9/live"));
}

TEST_F(LiveSocketTest, ReconnectDelayGrowsByHalfUpToFiveMinutes) {
    socket->Connect("ws://127.0.0.1:9/live");
    const int64_t expected[] = {15000, 22500, 33750, 50625, 75937, 113905, 170857, 256285, 300000, 300000};
    for (int64_t delay : expected) {
        size_t before = clients.urls.size();
        socket->OnError();
        ASSERT_TRUE(socket->IsReconnectPending());
        EXPECT_EQ(socket->GetReconnectDelayMs(), delay);
        int64_t due = socket->GetAttemptTimeMs() + delay;
        Tick(due - 1);
        EXPECT_EQ(clients.urls.size(), before) << "not before " << delay << " ms";
        Tick(due);
        EXPECT_EQ(clients.urls.size(), before + 1);
    }
    // A connection that worked starts the sequence again.
    socket->OnConnected();
    socket->OnDisconnected();
    EXPECT_EQ(socket->GetReconnectDelayMs(), 15000);
    EXPECT_TRUE(owner.capture.Has("ERROR", "Websocket connection error refused"));
    EXPECT_TRUE(owner.capture.Has("WARNING", "Websocket disconnected"));
}

TEST_F(LiveSocketTest, SilentServerIsDroppedAfterOneMinute) {
    socket->Connect("ws://127.0.0.1:9/live");
    socket->OnConnected();
    int64_t t = clock.MonotonicMs();
    EXPECT_EQ(loop.GetTimerCount(), 1u) << "the ping time-out is a timer";
    Tick(t + 30000);
    EXPECT_EQ(clients.forcedDisconnects, 0);
    socket->OnPing();
    Tick(t + 60001);
    EXPECT_EQ(clients.forcedDisconnects, 0) << "the minute counts from the last ping";
    Tick(t + 90000);
    EXPECT_EQ(clients.forcedDisconnects, 0) << "a ping counts as a sign of life";
    Tick(t + 90001);
    EXPECT_EQ(clients.forcedDisconnects, 1);
    EXPECT_TRUE(owner.capture.Has("WARNING", "Websocket ping timeout, disconnect"));
}

struct LiveFormatCase {
    const char* message;
    const char* format;
    bool opens;
};

TEST_F(LiveSocketTest, OnlyAudioStreamFormatsStart) {
    const LiveFormatCase cases[] = {
        {R"({"cmd":"live_start"})", "mp3", true},
        {R"({"cmd":"live_start","format":"ogg"})", "ogg", true},
        {R"({"cmd":"live_start","format":"adts"})", "adts", true},
        {R"({"cmd":"live_start","format":"flac"})", "flac", true},
        {R"({"cmd":"live_start","format":"hls"})", "hls", false},
        {R"({"cmd":"live_start","format":"concat"})", "concat", false},
        {R"({"cmd":"live_start","format":"tee"})", "tee", false},
    };
    socket->Connect("ws://127.0.0.1:9/live");
    socket->OnConnected();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Text(c.message);
        EXPECT_EQ(socket->HasDecoder(), c.opens);
        EXPECT_EQ(socket->IsStreaming(), c.opens);
        EXPECT_EQ(owner.audio.IsChannelEmpty(CLiveSocket::kChannel), !c.opens);
        EXPECT_EQ(
            owner.capture.Has("ERROR", std::string("Initialization of the live decoder failed, format: ") + c.format),
            !c.opens);
        socket->OnDisconnected();  // stops the stream
        EXPECT_FALSE(socket->HasDecoder());
        uint8_t buffer[4608];
        owner.audio.Mix(buffer, sizeof(buffer));
        EXPECT_TRUE(owner.audio.IsChannelEmpty(CLiveSocket::kChannel));
    }
}

TEST_F(LiveSocketTest, SecondLiveStartKeepsTheRunningStream) {
    socket->Connect("ws://127.0.0.1:9/live");
    socket->OnConnected();
    Text(R"({"cmd":"live_start"})");
    ASSERT_TRUE(socket->HasDecoder());
    Text(R"({"cmd":"live_start","format":"ogg"})");
    EXPECT_FALSE(owner.capture.Has("INFO", "Start live stream ogg"));
    EXPECT_TRUE(socket->IsStreaming());
}

// The stream replaces the background on channel 3 once a second is buffered; after live_stop
// what was buffered plays out, then channel 3 is freed and the background returns.
TEST_F(LiveSocketTest, StreamPlaysOverTheBackgroundAndPlaysOutAfterStop) {
    CTempDir dir;
    std::string wav = dir.File("tone.wav"), mp3 = dir.File("tone.mp3");
    ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 3 sine 440 vol 0.5"), 0);
    ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -i '" + wav + "' -c:a libmp3lame -b:a 128k '" + mp3 + "'"), 0);
    std::vector<uint8_t> bytes = ReadAll(mp3);
    CTestReader* background = CTestReader::Constant(-1, 1000, 1000);
    owner.audio.Queue(0, background, 1.0f);
    background->Release();

    socket->Connect("ws://127.0.0.1:9/live");
    socket->OnConnected();
    // Bytes before live_start are not for any stream.
    socket->OnBinaryMessage(reinterpret_cast<const char*>(bytes.data()), 1000);
    Text(R"({"cmd":"live_start"})");
    ASSERT_TRUE(socket->HasDecoder());
    std::vector<int16_t> out;
    // 3840 frames: a little less than the 87.5 ms that one 1400-byte message of 128 kbit/s holds.
    std::vector<uint8_t> buffer(3840 * 4);
    auto mix = [&] {
        owner.audio.Mix(buffer.data(), static_cast<int>(buffer.size()));
        std::vector<int16_t> s = ToSamples(buffer);
        out.insert(out.end(), s.begin(), s.end());
    };
    // Fewer than 4096 bytes: stored, not decoded; the background still plays.
    socket->OnBinaryMessage(reinterpret_cast<const char*>(bytes.data()), 4000);
    EXPECT_EQ(socket->Read(buffer.data(), 64), 0);
    mix();
    size_t at = 4000;
    while (at < bytes.size()) {
        size_t n = std::min<size_t>(1400, bytes.size() - at);
        socket->OnBinaryMessage(reinterpret_cast<const char*>(bytes.data() + at), n);
        at += n;
        mix();  // as in real time
    }
    Text(R"({"cmd":"live_stop"})");
    EXPECT_FALSE(socket->IsStreaming());
    EXPECT_TRUE(socket->HasDecoder()) << "plays out what it holds";
    for (int i = 0; i < 60 && socket->HasDecoder(); ++i) {
        mix();
        Tick(clock.MonotonicMs());
    }
    EXPECT_FALSE(socket->HasDecoder());
    mix();
    EXPECT_TRUE(owner.audio.IsChannelEmpty(CLiveSocket::kChannel));
    mix();
    // The beginning is background, then the tone, then background again.
    ASSERT_GT(out.size(), 4u);
    EXPECT_EQ(out[0], 1000);
    EXPECT_EQ(out[out.size() - 2], 1000) << "the background is back";
    ToneStats st = MeasureTone(WithoutFrames(out, 1000), 44100);
    EXPECT_NEAR(st.frequency, 440.0, 5.0);
    EXPECT_NEAR(st.seconds, 3.0, 0.1) << "the whole stream played";
}

// A message larger than the decoder's 32 KiB input ring (the codec takes up to 512 KiB) goes
// in piece by piece as decoding drains the ring: the whole stream plays, nothing is dropped.
struct BigMessageCase {
    const char* format;
    const char* encode;  // ffmpeg output options
    size_t bytesPerSecond;
    size_t later;  // size of the messages after the first 40,000-byte one
};

void PrintTo(const BigMessageCase& c, std::ostream* os) { *os << c.format; }

class LiveSocketBigMessage : public LiveSocketTest, public ::testing::WithParamInterface<BigMessageCase> {};

TEST_P(LiveSocketBigMessage, IsFedInPiecesAndPlaysWhole) {
    const BigMessageCase& c = GetParam();
    CTempDir dir;
    std::string wav = dir.File("tone.wav"), stream = dir.File(std::string("stream.") + c.format);
    ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 3 sine 440 vol 0.5"), 0);
    ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -i '" + wav + "' " + c.encode + " '" + stream + "'"), 0);
    std::vector<uint8_t> bytes = ReadAll(stream);
    ASSERT_GT(bytes.size(), 80000u);
    socket->Connect("ws://127.0.0.1:9/live");
    socket->OnConnected();
    Text(std::string(R"({"cmd":"live_start","format":")") + c.format + "\"}");
    ASSERT_TRUE(socket->HasDecoder());
    std::vector<int16_t> out;
    std::vector<uint8_t> buffer(3840 * 4);
    size_t mixedFrames = 0;
    auto mix = [&] {
        owner.audio.Mix(buffer.data(), static_cast<int>(buffer.size()));
        std::vector<int16_t> s = ToSamples(buffer);
        out.insert(out.end(), s.begin(), s.end());
        mixedFrames += 3840;
        Tick(clock.MonotonicMs());
    };
    size_t at = 0;
    while (at < bytes.size()) {
        size_t n = std::min<size_t>(at == 0 ? 40000 : c.later, bytes.size() - at);
        socket->OnBinaryMessage(reinterpret_cast<const char*>(bytes.data() + at), n);
        at += n;
        ASSERT_TRUE(socket->HasDecoder()) << "the stream ended after " << at << " bytes";
        // The device plays on as the messages come, about 1.2 s behind them.
        while (mixedFrames * c.bytesPerSecond / 44100 + c.bytesPerSecond * 6 / 5 < at) mix();
    }
    Text(R"({"cmd":"live_stop"})");
    for (int i = 0; i < 200 && socket->HasDecoder(); ++i) mix();
    EXPECT_FALSE(socket->HasDecoder());
    EXPECT_FALSE(owner.capture.Has("ERROR", "Initialization of the live decoder failed"));
    EXPECT_FALSE(owner.capture.Has("WARNING", "Live stream data dropped"));
    ToneStats st = MeasureTone(WithoutFrames(out, 0), 44100);
    EXPECT_NEAR(st.frequency, 440.0, 5.0);
    EXPECT_NEAR(st.seconds, 3.0, 0.1) << "the whole stream played";
}

INSTANTIATE_TEST_SUITE_P(LiveSocket, LiveSocketBigMessage,
                         ::testing::Values(BigMessageCase{"wav", "-c:a pcm_s16le", 176400, 40000},
                                           BigMessageCase{"mp3", "-c:a libmp3lame -b:a 320k", 40000, 1400}),
                         [](const ::testing::TestParamInfo<BigMessageCase>& info) { return info.param.format; });

TEST_F(LiveSocketTest, UndecodableStreamStopsWithAnError) {
    socket->Connect("ws://127.0.0.1:9/live");
    socket->OnConnected();
    Text(R"({"cmd":"live_start"})");
    std::vector<char> zeros(8000, 0);
    for (int i = 0; i < 10 && socket->HasDecoder(); ++i) socket->OnBinaryMessage(zeros.data(), zeros.size());
    EXPECT_FALSE(socket->HasDecoder());
    EXPECT_FALSE(socket->IsStreaming());
    EXPECT_TRUE(owner.capture.Has("ERROR", "Initialization of the live decoder failed, format: mp3"));
    uint8_t buffer[4608];
    owner.audio.Mix(buffer, sizeof(buffer));
    EXPECT_TRUE(owner.audio.IsChannelEmpty(CLiveSocket::kChannel));
}

struct UrlReplyCase {
    bool transferOk;
    long httpCode;
    const char* body;
    int64_t nextMs;
    const char* log;  // "" : no error
    int newClients;
};

TEST_F(LiveSocketTest, LiveUrlRepliesAndTheirRetries) {
    socket->Connect("ws://127.0.0.1:9/live");
    const UrlReplyCase cases[] = {
        {false, 0, "", 30000, "get_live_url failed", 0},
        {true, 500, "oops", 30000, "get_live_url failed", 0},
        {true, 200, "<html>", 30000, "Wrong get_live_url response <html>", 0},
        {true, 200, R"({"result":"DENIED"})", 30000, "get_live_url error, result = DENIED", 0},
        {true, 200, R"({"result":"OK","live_url":"ftp://127.0.0.1:9/x"})", 30000, "Wrong get_live_url response", 0},
        {true, 200, R"({"result":"OK","live_url":"ws://127.0.0.1:9/live"})", 1200000, "", 0},
        {true, 200, R"({"result":"OK","live_url":"wss://127.0.0.1:10/live"})", 1200000, "", 1},
        // The websocket client takes http and https like ws and wss.
        {true, 200, R"({"result":"OK","live_url":"http://127.0.0.1:11/live"})", 1200000, "", 1},
        {true, 200, R"({"result":"OK","live_url":"HTTPS://127.0.0.1:12/live"})", 1200000, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        int before = clients.clients;
        EXPECT_EQ(socket->OnLiveUrlReply(c.transferOk, c.httpCode, "boom", c.body), c.nextMs);
        EXPECT_EQ(clients.clients - before, c.newClients);
        if (*c.log) {
            EXPECT_TRUE(owner.capture.Has("ERROR", c.log));
        }
    }
    EXPECT_EQ(owner.saved, (std::vector<std::string>{"wss://127.0.0.1:10/live", "http://127.0.0.1:11/live",
                                                     "HTTPS://127.0.0.1:12/live"}));
    EXPECT_EQ(socket->GetUrl(), "HTTPS://127.0.0.1:12/live");
    EXPECT_EQ(clients.urls.back(), "HTTPS://127.0.0.1:12/live");
    EXPECT_FALSE(owner.capture.Has("ERROR", "Wrong live URL"));
}
}  // namespace

namespace {
std::string ReadText(const std::string& path) {
    std::vector<uint8_t> b = ReadAll(path);
    return std::string(b.begin(), b.end());
}

// The python3-websockets peer streaming a 440 Hz MP3 tone of `seconds`, started in the
// background; its port and the file it writes what it saw to.
void StartStreamPeer(CTempDir& dir, int seconds, std::string& port, std::string& resultFile) {
    std::string wav = dir.File("tone.wav"), mp3 = dir.File("tone.mp3");
    ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth " + std::to_string(seconds) + " sine 440 vol 0.5"),
              0);
    ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -i '" + wav + "' -c:a libmp3lame -b:a 128k '" + mp3 + "'"), 0);
    const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    const std::string portFile = dir.File("port");
    resultFile = dir.File("result");
    ASSERT_EQ(std::system((python + " '" MD_SOURCE_DIR "/tests/player/live_stream_peer.py' '" + portFile + "' '" + mp3 +
                           "' 0123456789abcdef0123456789abcdef '" + resultFile + "' >/dev/null 2>&1 &")
                              .c_str()),
              0);
    WaitFor([&] { return !((port = ReadText(portFile)).empty()); });
    ASSERT_FALSE(port.empty()) << "the peer did not start";
}

// Against a real server (python3-websockets) over the real websocket client: greeting, login,
// a stream sent in real time, and its end; the mixer is pulled at the pace of a device.
TEST(LiveSocketPeer, StreamFromARealServerPlaysOnChannelThree) {
    CTempDir dir;
    std::string port, resultFile;
    ASSERT_NO_FATAL_FAILURE(StartStreamPeer(dir, 2, port, resultFile));

    CTestOwner owner;
    CTestReader* background = CTestReader::Constant(-1, 1000, 1000);
    owner.audio.Queue(0, background, 1.0f);
    background->Release();
    CEventLoop loop;
    CLiveSocket* socket = new CLiveSocket(loop, &owner);
    socket->SetAuth("player-7", "0123456789abcdef0123456789abcdef");
    socket->Connect("ws://127.0.0.1:" + port + "/live");
    ASSERT_NE(socket->GetClient(), nullptr);
    std::vector<int16_t> out;
    std::vector<uint8_t> buffer(4608 * 4);
    uint64_t begin = GetMonotonicMs(), mixed = 0;
    bool started = false;
    while (GetMonotonicMs() - begin < static_cast<uint64_t>(kTestDeadline.count())) {
        // The socket's events and timers; a short wait, as the sound device asks in real time.
        loop.RunOnce(2);
        started |= socket->HasDecoder();
        // One buffer of 4608 frames (104.5 ms) whenever a device would ask for it.
        if ((GetMonotonicMs() - begin) * 44100 / 1000 >= mixed) {
            owner.audio.Mix(buffer.data(), static_cast<int>(buffer.size()));
            std::vector<int16_t> s = ToSamples(buffer);
            out.insert(out.end(), s.begin(), s.end());
            mixed += 4608;
        }
        if (started && !socket->HasDecoder() && owner.audio.IsChannelEmpty(CLiveSocket::kChannel)) break;
    }
    EXPECT_TRUE(started);
    EXPECT_FALSE(socket->HasDecoder()) << "the stream ended and played out";
    socket->Shutdown();
    socket->Release();
    EXPECT_EQ(ReadText(resultFile), "hello /live init_connection player\nlogin player-7 ok\nstopped\n");
    ToneStats st = MeasureTone(WithoutFrames(out, 1000), 44100);
    EXPECT_NEAR(st.frequency, 440.0, 5.0);
    EXPECT_NEAR(st.seconds, 2.0, 0.1) << "the whole stream played";
    EXPECT_TRUE(owner.capture.Has("INFO", "Start live stream mp3"));
    EXPECT_TRUE(owner.capture.Has("INFO", "Stop live stream"));
}
}  // namespace

namespace {
// The live URL names a host whose lookup stalls: the main loop goes on with its work (every
// round trip asked of it completes while the lookup waits), and once the answer is in, the
// socket connects, greets and logs in, and the stream starts.
TEST(LiveSocketPeer, ConnectsOnceAStalledLookupCompletes) {
    CTempDir dir;
    std::string port, resultFile;
    ASSERT_NO_FATAL_FAILURE(StartStreamPeer(dir, 1, port, resultFile));

    StalledLookup lookup;
    CTestOwner owner;
    CEventLoop loop;
    CLiveSocket* socket = new CLiveSocket(loop, &owner);
    socket->SetAuth("player-7", "0123456789abcdef0123456789abcdef");
    const std::string url = "ws://live.stalled.test:" + port + "/live";
    socket->Connect(url);
    ASSERT_TRUE(lookup.WaitStarted(1));
    LoopPingPong work(loop);
    work.Start(500);
    ASSERT_TRUE(RunUntil(loop, [&] { return work.Done(); }));
    EXPECT_EQ(work.Rounds(), 500);
    EXPECT_FALSE(socket->IsConnected());
    EXPECT_FALSE(socket->IsReconnectPending()) << "the lookup was taken for a failure";

    lookup.Release();
    ASSERT_TRUE(RunUntil(loop, [&] { return socket->HasDecoder(); })) << owner.capture.All();
    EXPECT_TRUE(socket->IsConnected());
    socket->Shutdown();
    socket->Release();
    std::string result;
    ASSERT_TRUE(WaitFor([&] { return !(result = ReadText(resultFile)).empty(); }));
    EXPECT_EQ(result.rfind("hello /live init_connection player\nlogin player-7 ok\n", 0), 0u) << result;
    EXPECT_TRUE(owner.capture.Has("INFO", "Websocket connected " + url)) << owner.capture.All();
    EXPECT_EQ(lookup.Names(), std::vector<std::string>{"live.stalled.test"});
}
}  // namespace

namespace {
// The main loop feeding messages while the mixer's thread reads (scripts/tsan.sh runs "Tsan"):
// the decoder is fed outside the socket's lock, and every byte is still read in order.
TEST(LiveSocketTsan, MessagesFedWhileTheMixerReads) {
    CTempDir dir;
    std::string wav = dir.File("tone.wav"), mp3 = dir.File("tone.mp3");
    ASSERT_EQ(Shell("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 3 sine 440 vol 0.5"), 0);
    ASSERT_EQ(Shell("ffmpeg -nostdin -v error -y -i '" + wav + "' -c:a libmp3lame -b:a 128k '" + mp3 + "'"), 0);
    const std::vector<uint8_t> bytes = ReadAll(mp3);
    CEventLoop loop;
    ClientLog clients;
    CTestOwner owner;
    CLiveSocket* socket = new CLiveSocket(loop, &owner, nullptr, [&clients](IWebSocketCallback*) {
        return std::unique_ptr<IWebSocketClient>(new CScriptedClient(clients));
    });
    socket->SetAuth("player-7", "token");
    socket->Connect("ws://127.0.0.1:9/live");
    socket->OnConnected();
    const std::string start = R"({"cmd":"live_start"})";
    socket->OnTextMessage(start.c_str(), start.size());
    ASSERT_TRUE(socket->HasDecoder());
    std::atomic<bool> done{false};
    std::vector<uint8_t> pcm;
    std::thread mixer([&] {
        std::vector<uint8_t> buffer(1000 * 4 + 2);  // odd sizes leave leftovers
        while (!done.load()) {
            int32_t n = socket->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
            pcm.insert(pcm.end(), buffer.begin(), buffer.begin() + n);
            if (n == 0) std::this_thread::yield();
        }
        int32_t n;
        while ((n = socket->Read(buffer.data(), static_cast<int32_t>(buffer.size()))) > 0)
            pcm.insert(pcm.end(), buffer.begin(), buffer.begin() + n);
    });
    for (size_t at = 0; at < bytes.size(); at += 1400) {
        socket->OnBinaryMessage(reinterpret_cast<const char*>(bytes.data() + at),
                                std::min<size_t>(1400, bytes.size() - at));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string stop = R"({"cmd":"live_stop"})";
    socket->OnTextMessage(stop.c_str(), stop.size());
    RunUntil(loop, [&] { return !socket->HasDecoder(); });
    done = true;
    mixer.join();
    EXPECT_FALSE(socket->HasDecoder());
    socket->Shutdown();
    socket->Release();
    ToneStats st = MeasureTone(ToSamples(pcm), 44100);
    EXPECT_NEAR(st.frequency, 440.0, 5.0);
    EXPECT_GE(st.seconds, 2.9);
}
}  // namespace

namespace {
// What the socket keeps on the loop: nothing without a connection, the ping time-out while
// connected, the reconnect after an end; and an activity report for its owner at each change.
TEST_F(LiveSocketTest, TimersFollowTheConnection) {
    int activity = 0;
    socket->Shutdown();
    socket->Release();
    socket = new CLiveSocket(
        loop, &owner, [&activity] { ++activity; },
        [this](IWebSocketCallback*) { return std::unique_ptr<IWebSocketClient>(new CScriptedClient(clients)); });
    socket->SetAuth("player-7", "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(loop.GetTimerCount(), 0u) << "no connection, nothing pending";
    socket->Connect("ws://127.0.0.1:9/live");
    EXPECT_EQ(loop.GetTimerCount(), 0u);
    socket->OnConnected();
    EXPECT_EQ(activity, 1);
    EXPECT_EQ(loop.GetTimerCount(), 1u) << "the ping time-out";
    const uint64_t before = GetMonotonicMs();
    socket->OnDisconnected();
    EXPECT_EQ(activity, 2);
    ASSERT_TRUE(socket->IsReconnectPending());
    EXPECT_EQ(loop.GetTimerCount(), 1u) << "only the reconnect";
    // The reconnect is due one delay after the disconnect, read on either side of it.
    const uint64_t after = GetMonotonicMs();
    EXPECT_GE(socket->GetReconnectDeadline(), before + socket->GetReconnectDelayMs());
    EXPECT_LE(socket->GetReconnectDeadline(), after + socket->GetReconnectDelayMs());
    Text(R"({"cmd":"live_stop"})");
    EXPECT_EQ(activity, 3);
}
}  // namespace
