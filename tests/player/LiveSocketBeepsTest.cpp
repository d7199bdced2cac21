// A live stream of beeps, sent as a live source sends it (in real time, in messages of many
// sizes, held back while the player does not read), through the live socket into the mixer,
// which the test pulls buffer by buffer on a stepped clock: every beep sounds, whole and exactly
// where the stream puts it, however much sound one message holds. A sender far ahead of real
// time keeps its stream though its server's pings wait behind the sound, and a server that
// falls silent is still ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../common/FakeClock.h"
#include "LiveSocketTestSupport.h"
#include "decode/CStreamDecoder.h"
#include "json/JSONValue.h"
#include "platform/event/CEventLoop.h"
#include "playback/CLiveSocket.h"
#include "time/Clock.h"

namespace {
constexpr int kRate = 44100;
constexpr size_t kBeeps = 20;
// The mixer's buffers: 100 ms.
constexpr int kStepMs = 100;
constexpr size_t kStepFrames = kRate * kStepMs / 1000;
// Half the beeps' peak; the noise under the Vorbis stream stays below a fifth of it.
constexpr int kBeepLevel = 8000;
// What one receive of the websocket client takes from the connection: the messages it holds are
// all delivered, even when the first of them pauses the input.
constexpr size_t kReceiveBytes = 16384;

struct BeepStream {
    std::string format;  // for live_start
    std::vector<uint8_t> bytes;
    // The ffmpeg CLI's decoding of the same file.
    std::vector<int16_t> reference;
    // Ogg: where each page starts.
    std::vector<size_t> pages;
};

// `beeps` beeps of 1000 Hz, 200 ms long, one a second, encoded once per test program.
const BeepStream& Stream(const std::string& kind, size_t beeps = kBeeps) {
    static std::map<std::string, std::unique_ptr<BeepStream>> cache;
    const std::string key = kind + "/" + std::to_string(beeps);
    auto it = cache.find(key);
    if (it != cache.end()) return *it->second;
    auto stream = std::make_unique<BeepStream>();
    CTempDir dir;
    const std::string beep = dir.File("beep.wav"), beepsWav = dir.File("beeps.wav"), noise = dir.File("noise.wav"),
                      mixed = dir.File("mixed.wav"), encoded = dir.File("stream"), ref = dir.File("ref.raw");
    Shell("sox -R -n -r 44100 -c 2 -b 16 '" + beep + "' synth 0.2 sine 1000 vol 0.5 pad 0 0.8");
    Shell("sox -R '" + beep + "' '" + beepsWav + "' repeat " + std::to_string(beeps - 1));
    std::string source = beepsWav, encode;
    if (kind == "vorbis") {
        // Quiet noise under the beeps keeps the bitrate up (some 390 kbit/s): the muxer's pages of
        // a second are about 49 KB, longer than the decoder's first input ring.
        Shell("sox -R -n -r 44100 -c 2 -b 16 '" + noise + "' synth " + std::to_string(beeps) + " whitenoise vol 0.05");
        Shell("sox -R -m -v 1 '" + beepsWav + "' -v 1 '" + noise + "' '" + mixed + "'");
        source = mixed;
        stream->format = "ogg";
        encode = "-c:a libvorbis -q:a 10";
    } else {
        stream->format = "mp3";
        encode = std::string("-c:a libmp3lame -b:a ") + (kind == "mp3_320k" ? "320k" : "128k");
    }
    Shell("ffmpeg -nostdin -v error -y -i '" + source + "' " + encode + " -f " + stream->format + " '" + encoded + "'");
    Shell("ffmpeg -nostdin -v error -y -f " + stream->format + " -i '" + encoded + "' -f s16le -ac 2 -ar 44100 '" +
          ref + "'");
    stream->bytes = ReadAll(encoded);
    stream->reference = ToSamples(ReadAll(ref));
    if (stream->format == "ogg") {
        size_t at = 0, size;
        while ((size = CStreamDecoder::OggPageSize(stream->bytes.data() + at, stream->bytes.size() - at)) > 0) {
            stream->pages.push_back(at);
            at += size;
        }
    }
    return *cache.emplace(key, std::move(stream)).first->second;
}

struct Beep {
    size_t onset;   // first frame beyond the level
    size_t length;  // frames from the first to the last beyond it
};

// The beeps in the left channel: runs of samples beyond kBeepLevel more than 300 ms apart.
std::vector<Beep> FindBeeps(const std::vector<int16_t>& stereo) {
    std::vector<Beep> beeps;
    const size_t gap = kRate * 3 / 10;
    size_t last = 0;
    for (size_t f = 0; 2 * f < stereo.size(); ++f) {
        if (std::abs(stereo[2 * f]) <= kBeepLevel) continue;
        if (beeps.empty() || f - last > gap)
            beeps.push_back({f, 1});
        else
            beeps.back().length = f - beeps.back().onset + 1;
        last = f;
    }
    return beeps;
}

struct BeepCase {
    const char* stream;  // "mp3_128k", "mp3_320k" or "vorbis"
    size_t message;      // bytes per message
    // Vorbis: the first message ends this many bytes into the page that follows the longest
    // page so far, before the new page's header is whole (0: all messages alike).
    size_t intoPage;
};

std::string CaseName(const BeepCase& c) {
    std::string name = std::string(c.stream) + "_" + std::to_string(c.message);
    if (c.intoPage) name += "_first_ends_" + std::to_string(c.intoPage) + "_into_a_page";
    return name;
}

void PrintTo(const BeepCase& c, std::ostream* os) { *os << CaseName(c); }

// The live socket with a scripted connection, the loop's timers and the mixer on one stepped clock.
class SteppedLiveSocket : public ::testing::Test {
protected:
    SteppedLiveSocket() {
        // The loop's timers run on the test's clock, which moves with the mixer's buffers.
        loop.SetClock(+[]() -> uint64_t { return static_cast<uint64_t>(MonotonicMsLocked()); });
        socket = new CLiveSocket(loop, &owner, nullptr, [this](IWebSocketCallback*) {
            return std::unique_ptr<IWebSocketClient>(new CScriptedClient(clients));
        });
        socket->SetAuth("player-7", "0123456789abcdef0123456789abcdef");
    }
    ~SteppedLiveSocket() override {
        socket->Shutdown();
        socket->Release();
    }
    void Text(const std::string& text) { socket->OnTextMessage(text.c_str(), text.size()); }
    // One mixer buffer into `out`; the clocks move on by it.
    void MixStep(std::vector<int16_t>& out) {
        std::vector<uint8_t> buffer(kStepFrames * 4);
        owner.audio.Mix(buffer.data(), static_cast<int>(buffer.size()));
        const std::vector<int16_t> samples = ToSamples(buffer);
        out.insert(out.end(), samples.begin(), samples.end());
        owner.mediaClock.ms += kStepMs;
        clock.Advance(kStepMs);
        owner.audio.DropEndedSources();
    }
    bool PlayedOut() { return !socket->HasDecoder() && owner.audio.IsChannelEmpty(CLiveSocket::kChannel); }

    FakeClock clock{5000000};
    CEventLoop loop;
    ClientLog clients;
    CTestOwner owner;
    CLiveSocket* socket;
};

class LiveSocketBeeps : public SteppedLiveSocket, public ::testing::WithParamInterface<BeepCase> {};

TEST_P(LiveSocketBeeps, EveryBeepSoundsOnTime) {
    const BeepCase& c = GetParam();
    const BeepStream& s = Stream(c.stream);
    ASSERT_GT(s.bytes.size(), 200000u) << "the stream was not made";
    const std::vector<Beep> want = FindBeeps(s.reference);
    ASSERT_EQ(want.size(), kBeeps) << "the reference decoding";
    for (size_t i = 1; i < want.size(); ++i)
        ASSERT_NEAR(static_cast<double>(want[i].onset - want[i - 1].onset), kRate, 2.0) << "the reference, beep " << i;

    // Where each message starts.
    std::vector<size_t> starts{0};
    size_t first = c.message;
    if (c.intoPage) {
        size_t longest = 0, page = 1;
        for (; page < s.pages.size(); ++page) {
            const size_t size = s.pages[page] - s.pages[page - 1];
            if (size > CStreamDecoder::kInputRingSize && size >= longest) break;
            longest = std::max(longest, size);
        }
        ASSERT_LT(page, s.pages.size()) << "no page longer than the input ring";
        first = s.pages[page] + c.intoPage;
    }
    for (size_t at = first; at < s.bytes.size(); at += c.message) starts.push_back(at);
    starts.push_back(s.bytes.size());

    socket->Connect("ws://127.0.0.1:9/live");
    socket->OnConnected();
    Text(R"({"cmd":"live_start","format":")" + s.format + "\"}");
    ASSERT_TRUE(socket->HasDecoder());

    const size_t messages = starts.size() - 1;
    size_t next = 0, maxHeld = 0;
    bool stopSent = false;
    std::vector<int16_t> out;
    const int64_t streamMs = static_cast<int64_t>(kBeeps) * 1000;
    for (int64_t ms = 0; ms < streamMs + 15000; ms += kStepMs) {
        // What woke the loop meanwhile: the mixer making room in the sound ring, a due timer.
        loop.RunOnce(0);
        // The source keeps two seconds and one message ahead of real time (a server relaying a
        // live source with a lead, as they do to start players at once); what the player does
        // not read waits in the connection, bar the rest of the receive under way. So the player
        // never runs dry unless it loses sound, and it has to hold back what it cannot take.
        const size_t due =
            static_cast<size_t>(static_cast<uint64_t>(s.bytes.size()) * (ms + 2000) / streamMs) + c.message;
        while (!clients.inputPaused && !stopSent) {
            size_t taken = 0;
            while (next < messages && starts[next + 1] <= due &&
                   (taken == 0 || taken + starts[next + 1] - starts[next] <= kReceiveBytes)) {
                const size_t n = starts[next + 1] - starts[next];
                socket->OnBinaryMessage(reinterpret_cast<const char*>(s.bytes.data() + starts[next]), n);
                taken += n;
                ++next;
            }
            if (next == messages) {
                Text(R"({"cmd":"live_stop"})");
                stopSent = true;
            }
            if (taken == 0) break;
        }
        maxHeld = std::max(maxHeld, socket->GetHeldBytes());
        if (socket->GetHeldBytes() > 0) {
            EXPECT_TRUE(clients.inputPaused) << "held bytes at " << ms << " ms, yet the input is read";
        }
        // Only the ping time-out (and, after live_stop, the end of the stream) wait on timers:
        // held bytes wait for the mixer to make room, nothing polls for it.
        EXPECT_LE(loop.GetTimerCount(), stopSent ? 2u : 1u) << "at " << ms << " ms";

        MixStep(out);
        if (stopSent && PlayedOut()) break;
    }
    EXPECT_TRUE(stopSent) << next << " of " << messages << " messages sent";
    EXPECT_FALSE(socket->HasDecoder()) << "the stream did not play out";
    EXPECT_FALSE(owner.capture.Has("WARNING", "Live stream data dropped"));

    const std::vector<Beep> got = FindBeeps(out);
    size_t onTime = 0;
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        // Spaced as in the stream to the sample, and each as long as the CLI decodes it.
        EXPECT_EQ(got[i].onset - got[0].onset, want[i].onset - want[0].onset) << "beep " << i;
        EXPECT_EQ(got[i].length, want[i].length) << "beep " << i;
        onTime += got[i].onset - got[0].onset == want[i].onset - want[0].onset && got[i].length == want[i].length;
    }
    EXPECT_EQ(got.size(), want.size());
    std::printf("[ beeps    ] %s: %zu of %zu beeps, %zu on time and whole; %zu messages, at most %zu bytes held\n",
                CaseName(c).c_str(), got.size(), want.size(), onTime, messages, maxHeld);
}

INSTANTIATE_TEST_SUITE_P(
    LiveSocket, LiveSocketBeeps,
    ::testing::Values(BeepCase{"mp3_128k", 1, 0}, BeepCase{"mp3_128k", 1400, 0}, BeepCase{"mp3_128k", 16000, 0},
                      BeepCase{"mp3_128k", 40000, 0}, BeepCase{"mp3_128k", 65000, 0}, BeepCase{"mp3_320k", 1, 0},
                      BeepCase{"mp3_320k", 1400, 0}, BeepCase{"mp3_320k", 16000, 0}, BeepCase{"mp3_320k", 40000, 0},
                      BeepCase{"mp3_320k", 65000, 0}, BeepCase{"vorbis", 1, 0}, BeepCase{"vorbis", 1400, 0},
                      BeepCase{"vorbis", 16000, 0}, BeepCase{"vorbis", 40000, 0}, BeepCase{"vorbis", 65000, 0},
                      BeepCase{"vorbis", 65000, 1}, BeepCase{"vorbis", 16000, 27}),
    [](const ::testing::TestParamInfo<BeepCase>& info) { return CaseName(info.param); });

// A sender four times faster than real time for a minute: a recorded announcement pushed as fast
// as the network goes. Its server pings every 20 s, as servers keep connections alive; the pings
// wait in the connection behind the sound that the player holds back, for minutes. Counting that
// wait as silence would end the stream at the first minute: the time-out counts only while the
// player reads. A server that falls silent with its stream is ended a minute after the player has
// taken in the stream and reads again.
struct AheadCase {
    const char* name;
    // Pings go out every 20 s of the connection before this time (-1: for as long as it lasts).
    int64_t pingsUntilMs;
};

void PrintTo(const AheadCase& c, std::ostream* os) { *os << c.name; }

class LiveSocketAhead : public SteppedLiveSocket, public ::testing::WithParamInterface<AheadCase> {};

TEST_P(LiveSocketAhead, PingsHeldBehindTheSoundKeepTheStream) {
    constexpr size_t kSpeed = 4;
    constexpr size_t kAheadBeeps = 240;
    constexpr size_t kMessage = 1400;
    constexpr int64_t kPingEveryMs = 20000;
    const AheadCase& c = GetParam();
    const BeepStream& s = Stream("mp3_128k", kAheadBeeps);
    const std::vector<Beep> want = FindBeeps(s.reference);
    ASSERT_EQ(want.size(), kAheadBeeps) << "the reference decoding";

    socket->Connect("ws://127.0.0.1:9/live");
    socket->OnConnected();
    Text(R"({"cmd":"live_start","format":"mp3"})");
    ASSERT_TRUE(socket->HasDecoder());

    // What the server has written and the player has not read yet, in order.
    enum class Kind { Sound, Ping, Stop };
    struct Frame {
        Kind kind;
        size_t at, length;
    };
    std::deque<Frame> wire;
    size_t written = 0;
    bool stopWritten = false;
    int64_t nextPingMs = kPingEveryMs, readingSinceMs = -1, disconnectMs = -1;
    std::vector<int16_t> out;
    const int64_t sendMs = static_cast<int64_t>(kAheadBeeps) * 1000 / kSpeed;
    for (int64_t ms = 0; ms < sendMs * static_cast<int64_t>(kSpeed) + 2 * CLiveSocket::kPingTimeoutMs; ms += kStepMs) {
        loop.RunOnce(0);
        if (clients.forcedDisconnects > 0 && disconnectMs < 0) {
            // The client reports the end of the connection it was told to drop.
            disconnectMs = ms;
            socket->OnDisconnected();
            wire.clear();
        }
        if (disconnectMs < 0) {
            const size_t due = std::min(s.bytes.size(), static_cast<size_t>(s.bytes.size() * ms / sendMs));
            for (; written < due; written += kMessage)
                wire.push_back({Kind::Sound, written, std::min(kMessage, s.bytes.size() - written)});
            if (written >= s.bytes.size() && !stopWritten) {
                wire.push_back({Kind::Stop, 0, 0});
                stopWritten = true;
            }
            if (ms >= nextPingMs && (c.pingsUntilMs < 0 || ms < c.pingsUntilMs)) {
                wire.push_back({Kind::Ping, 0, 0});
                nextPingMs += kPingEveryMs;
            }
        }
        // Receive after receive while the input is read; a receive delivers all it took in.
        while (!clients.inputPaused && !wire.empty()) {
            for (size_t taken = 0; !wire.empty() && (taken == 0 || taken + wire.front().length <= kReceiveBytes);) {
                const Frame f = wire.front();
                wire.pop_front();
                taken += f.length + 2;  // and the frame's header
                if (f.kind == Kind::Sound)
                    socket->OnBinaryMessage(reinterpret_cast<const char*>(s.bytes.data() + f.at), f.length);
                else if (f.kind == Kind::Ping)
                    socket->OnPing();
                else
                    Text(R"({"cmd":"live_stop"})");
            }
        }
        if (clients.inputPaused)
            readingSinceMs = -1;
        else if (readingSinceMs < 0)
            readingSinceMs = ms;
        MixStep(out);
        if (stopWritten && PlayedOut() && (c.pingsUntilMs < 0 || disconnectMs >= 0)) break;
    }
    ASSERT_TRUE(stopWritten);
    EXPECT_TRUE(PlayedOut()) << "the stream did not play out";
    const std::vector<Beep> got = FindBeeps(out);
    EXPECT_EQ(got.size(), want.size());
    for (size_t i = 1; i < std::min(got.size(), want.size()); ++i)
        ASSERT_EQ(got[i].onset - got[0].onset, want[i].onset - want[0].onset) << "beep " << i;
    if (c.pingsUntilMs < 0) {
        EXPECT_EQ(disconnectMs, -1) << "the stream was cut at " << disconnectMs << " ms";
        EXPECT_FALSE(owner.capture.Has("WARNING", "Websocket ping timeout"));
    } else {
        // Ended by the time-out, a minute after the player read again with nothing to read.
        ASSERT_GE(disconnectMs, 0) << "the silent server was never ended";
        ASSERT_GE(readingSinceMs, 0);
        EXPECT_GE(disconnectMs, readingSinceMs + CLiveSocket::kPingTimeoutMs);
        EXPECT_LE(disconnectMs, readingSinceMs + CLiveSocket::kPingTimeoutMs + 2 * kStepMs);
        EXPECT_TRUE(owner.capture.Has("WARNING", "Websocket ping timeout, disconnect"));
    }
    std::printf("[ ahead    ] %s: %zu of %zu beeps; disconnected at %lld ms, reading since %lld ms\n", c.name,
                got.size(), want.size(), static_cast<long long>(disconnectMs), static_cast<long long>(readingSinceMs));
}

INSTANTIATE_TEST_SUITE_P(LiveSocket, LiveSocketAhead,
                         ::testing::Values(AheadCase{"pinging", -1}, AheadCase{"silent_after_its_stream", 60000}),
                         [](const ::testing::TestParamInfo<AheadCase>& info) { return info.param.name; });
}  // namespace
