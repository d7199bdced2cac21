// The websocket client: its frame codec on bytes in memory, the handshake's known answer, and
// whole connections against a python3-websockets server and a raw socket peer that breaks the
// protocol on purpose (tests/common/ws_peers.py).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../support/StalledLookup.h"
#include "FakeClock.h"
#include "LogCapture.h"
#include "WebSocketTestPeers.h"
#include "net/CWebSocketClient.h"
#include "net/CWebSocketCodec.h"
#include "platform/net/PlatformSocket.h"

using wstest::GetPeers;
using wstest::PollUntil;
using wstest::RecordingOwner;

namespace {

// Every event the codec gives for `bytes`, fed in pieces of `piece` bytes.
std::vector<std::string> Decode(const std::string& bytes, size_t piece) {
    CWebSocketCodec codec;
    std::vector<std::string> out;
    for (size_t pos = 0; pos < bytes.size(); pos += piece) {
        // The same codec gets every piece, so a frame split across pieces has to be stitched
        // together by the codec, and Next drains each event the bytes so far complete.
        codec.SetInput(bytes.data() + pos, std::min(piece, bytes.size() - pos));
        CWebSocketCodec::SEvent ev;
        while (codec.Next(ev)) {
            switch (ev.type) {
                case CWebSocketCodec::EEvent::TEXT:
                    out.push_back("text:" + std::string(ev.data, ev.length));
                    break;
                case CWebSocketCodec::EEvent::BINARY:
                    out.push_back("binary:" + std::string(ev.data, ev.length));
                    break;
                case CWebSocketCodec::EEvent::PING:
                    out.push_back("ping:" + std::string(ev.data, ev.length));
                    break;
                case CWebSocketCodec::EEvent::PONG:
                    out.push_back("pong:" + std::string(ev.data, ev.length));
                    break;
                case CWebSocketCodec::EEvent::CLOSE:
                    out.push_back("close:" + std::to_string(ev.code) + ":" + ev.text);
                    break;
                case CWebSocketCodec::EEvent::FAIL:
                    out.push_back("fail:" + std::to_string(ev.code) + ":" + ev.text);
                    break;
            }
        }
    }
    return out;
}

// Builds one frame with AppendFrame; masked frames use the fixed mask, and unmasked ones pass a
// null mask.
std::string Frame(int opcode, const std::string& payload, bool final = true, bool masked = true) {
    std::string out;
    const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    CWebSocketCodec::AppendFrame(out, opcode, final, payload.data(), payload.size(), masked ? mask : nullptr);
    return out;
}

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    // The i / 251 term shifts the sequence so the bytes do not simply repeat every 256.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return s;
}

// Swaps in its own logger as g_pLogger for the scope and puts the previous one back on
// destruction; m_logger is declared before m_capture, so it is built before the capture that is
// attached to it.
class LoggerScope {
public:
    LoggerScope() : m_capture(m_logger), m_previous(g_pLogger) { g_pLogger = &m_logger; }
    ~LoggerScope() { g_pLogger = m_previous; }
    const LogCapture& Capture() const { return m_capture; }

private:
    CLogger m_logger;
    LogCapture m_capture;
    CLogger* m_previous;
};

}  // namespace

TEST(WebSocket, HandshakeAcceptKnownAnswer) {
    // AcceptValue turns a handshake key into its accept value; this fixed pair is a known answer.
    EXPECT_EQ(CWebSocketClient::AcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketCodec, FramesOfEveryLengthFormRoundTripInAnyPieces) {
    // 125/126 and 65535/65536 are the edges between the 7-, 16- and 64-bit length forms.
    for (size_t length :
         {size_t(0), size_t(1), size_t(125), size_t(126), size_t(65535), size_t(65536), size_t(300000)}) {
        for (bool masked : {true, false}) {
            std::string payload = Pattern(length);
            std::string bytes = Frame(CWebSocketCodec::OP_BINARY, payload, true, masked);
            // Feeds each frame one byte at a time, 7 bytes at a time and whole. Byte-at-a-time is
            // skipped above 70000 bytes, so the 300000-byte frame is fed only in 7-byte pieces and
            // whole.
            for (size_t piece : {size_t(1), size_t(7), bytes.size()}) {
                if (piece == 1 && length > 70000) continue;
                std::vector<std::string> events = Decode(bytes, piece);
                // One frame gives exactly one event whatever the piece size.
                ASSERT_EQ(events.size(), 1u) << length << " " << piece;
                EXPECT_TRUE(events[0] == "binary:" + payload) << length << " masked " << masked << " piece " << piece;
            }
        }
    }
}

TEST(WebSocketCodec, EventsOfFrameSequences) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> expected;
    };
    const std::string bigText(70000, 't');
    std::string sixtyFour;
    // Text opcode first, continuations after, and only the 64th frame is final: the most fragments
    // one message may have.
    for (int i = 0; i < 64; ++i) sixtyFour += Frame(i == 0 ? 1 : 0, "x", i == 63);
    std::string sixtyFive;
    // 65 frames with none final, so the count limit is hit at the 65th before any message ends.
    for (int i = 0; i < 65; ++i) sixtyFive += Frame(i == 0 ? 1 : 0, "x", false);
    std::string overMessage;
    // Three non-final 400000-byte fragments: 800000 bytes still fit under 1 MiB (1048576), and the
    // third, reaching 1200000, fails.
    for (int i = 0; i < 3; ++i) overMessage += Frame(i == 0 ? 1 : 0, std::string(400000, 'm'), false);
    // Text fragments are joined into one event, while each binary fragment is delivered as it
    // comes. A ping inside a fragmented message is reported at once, and a close with no payload
    // reads as code 1000. Control-frame errors carry 1002, other failures 0, and after a failure
    // the codec yields nothing more.
    const Case cases[] = {
        {"text in three frames joins",
         Frame(1, "Hel", false) + Frame(0, "lo, ", false) + Frame(0, "world"),
         {"text:Hello, world"}},
        {"binary in two frames is two events", Frame(2, "ab", false) + Frame(0, "cd"), {"binary:ab", "binary:cd"}},
        {"an empty final continuation only ends the message",
         Frame(2, "ab", false) + Frame(0, "cd", false) + Frame(0, "") + Frame(2, ""),
         {"binary:ab", "binary:cd", "binary:"}},
        {"ping inside a fragmented text",
         Frame(1, "ab", false) + Frame(9, "xy") + Frame(0, "cd"),
         {"ping:xy", "text:abcd"}},
        {"pong and close",
         Frame(10, "zz") + Frame(8, std::string("\x03\xe9", 2) + "going away"),
         {"pong:zz", "close:1001:going away"}},
        {"close without payload is 1000", Frame(8, ""), {"close:1000:"}},
        {"64 frames are one message", sixtyFour, {"text:" + std::string(64, 'x')}},
        {"a 65th frame fails", sixtyFive, {"fail:0:Websocket: number of frames in a message exceeded the maximum"}},
        {"a message over 1 MiB fails", overMessage, {"fail:0:Websocket: a message size exceeded the maximum"}},
        {"a long text", Frame(1, bigText), {"text:" + bigText}},
        {"fragmented control frame", Frame(9, "xy", false), {"fail:1002:Protocol error: control frame is fragmented"}},
        {"control frame over 125 bytes",
         Frame(9, std::string(126, 'p')),
         {"fail:1002:Protocol error: control frame is too long"}},
        {"600000-byte frame",
         std::string("\x82\x7f\x00\x00\x00\x00\x00\x09\x27\xc0", 10),
         {"fail:0:frame payload of 600000 bytes exceeds the maximum"}},
        {"64-bit length with its top half set",
         std::string("\x82\x7f\x00\x00\x00\x01\x00\x00\x00\x0a", 10),
         {"fail:0:frame length with the upper 32 bits set"}},
        {"continuation without a message", Frame(0, "x"), {"fail:0:continuation frame without a message"}},
        {"binary inside a text message",
         Frame(1, "a", false) + Frame(2, "b"),
         {"fail:0:data frame of another type inside a fragmented message"}},
        {"reserved opcode", std::string("\x83\x00", 2), {"fail:0:invalid opcode 3"}},
        {"reserved bit", std::string("\xc2\x00", 2), {"fail:0:reserved bits set in a frame header"}},
        {"nothing after a failure",
         Frame(9, "xy", false) + Frame(1, "lost"),
         {"fail:1002:Protocol error: control frame is fragmented"}},
    };
    for (const Case& c : cases) {
        // Decoding whole and in 3-byte pieces must give the same events, which exercises headers
        // split across pieces.
        EXPECT_EQ(Decode(c.bytes, c.bytes.size()), c.expected) << c.name;
        EXPECT_EQ(Decode(c.bytes, 3), c.expected) << c.name << " (3-byte pieces)";
    }
}

TEST(WebSocketCodec, CloseFrameCarriesCodeAndAtMost123BytesOfReason) {
    std::string out;
    // A null mask means no masking, so the header is 2 bytes.
    CWebSocketCodec::AppendCloseFrame(out, 1002, std::string(200, 'r'), nullptr);
    // A control frame's payload holds at most 125 bytes: 2 for the code and 123 of the 200-byte
    // reason.
    ASSERT_EQ(out.size(), 2u + 125u);
    EXPECT_EQ(static_cast<uint8_t>(out[0]), 0x88);
    // Bytes 2 and 3 hold the code high byte first: 0x03 * 256 + 0xEA = 1002.
    EXPECT_EQ(static_cast<uint8_t>(out[2]), 0x03);
    EXPECT_EQ(static_cast<uint8_t>(out[3]), 0xEA);
}

TEST(WebSocket, WssUrlIsPlainTcpToPort443WithAWarning) {
    LoggerScope log;
    RecordingOwner owner;
    CWebSocketClient* client = new CWebSocketClient(owner.loop, &owner);
    owner.client = client;
    // A wss URL is accepted and defaults to port 443, but the connection is plain TCP; the path
    // keeps its query.
    ASSERT_TRUE(client->ConnectUrl("wss://127.0.0.1/live/stream?x=1"));
    EXPECT_EQ(client->GetPath(), "/live/stream?x=1");
    EXPECT_TRUE(log.Capture().Has("WARNING", "plain TCP to port 443")) << log.Capture().All();
    ASSERT_TRUE(PollUntil(owner, [&] { return owner.Ended(); }));
    EXPECT_EQ(owner.Joined(), "error");
    // The warning memory outlives each client: the first URL warned already, so its two repeats
    // add nothing, and the new URL adds one, giving 2 warnings in all.
    delete owner.client;
    // Reconnecting to the same URL says it no more; another URL is said once.
    for (const char* url : {"wss://127.0.0.1/live/stream?x=1", "wss://127.0.0.1/live/stream?x=1",
                            "wss://127.0.0.1:9/other", "wss://127.0.0.1:9/other"}) {
        RecordingOwner again;
        again.client = new CWebSocketClient(again.loop, &again);
        ASSERT_TRUE(again.client->ConnectUrl(url));
        ASSERT_TRUE(PollUntil(again, [&] { return again.Ended(); }));
        delete again.client;
    }
    EXPECT_EQ(log.Capture().Count("WARNING", "without TLS"), 2u) << log.Capture().All();
}

TEST(WebSocket, UnusableUrlsAreRefusedWithoutCallingTheOwner) {
    LoggerScope log;
    RecordingOwner owner;
    CWebSocketClient client(owner.loop, &owner);
    // Both refusals happen inside ConnectUrl: it returns false and logs an error, with no socket,
    // and no owner callback even after a loop turn.
    EXPECT_FALSE(client.ConnectUrl("ws://"));
    EXPECT_FALSE(client.ConnectUrl("ftp://127.0.0.1/x"));
    EXPECT_TRUE(log.Capture().Has("ERROR", "cannot parse the URL ws://")) << log.Capture().All();
    EXPECT_TRUE(log.Capture().Has("ERROR", "unsupported URL scheme \"ftp\"")) << log.Capture().All();
    EXPECT_TRUE(owner.events.empty()) << owner.Joined();
    EXPECT_LT(client.GetSocket(), 0);
    owner.loop.RunOnce(0);
    EXPECT_TRUE(owner.events.empty()) << owner.Joined();
}

// A name the resolver does not know is looked up in the background like any other, and ends
// in one error from the loop, with the resolver's number in the text.
TEST(WebSocket, UnknownHostEndsInOneError) {
    LoggerScope log;
    RecordingOwner owner;
    owner.client = new CWebSocketClient(owner.loop, &owner);
    // ConnectUrl returns true and reports nothing synchronously; the lookup failure arrives later
    // through the loop.
    ASSERT_TRUE(owner.client->ConnectUrl("ws://host.invalid./"));
    EXPECT_TRUE(owner.events.empty()) << owner.Joined();
    ASSERT_TRUE(PollUntil(owner, [&] { return owner.Ended(); }));
    // Extra loop turns after the end show that no second report follows.
    for (int i = 0; i < 5; ++i) owner.loop.RunOnce(0);
    EXPECT_EQ(owner.Joined(), "error");
    EXPECT_EQ(owner.client->GetLastErrorText().rfind("getaddrinfo failed, errno = 1100", 0), 0u)
        << owner.client->GetLastErrorText();
    EXPECT_TRUE(log.Capture().Has("ERROR", "Websocket: connect to host.invalid.:80 failed: getaddrinfo failed"))
        << log.Capture().All();
    delete owner.client;
}

// Ending an attempt whose name is still looked up: by the owner, by its destruction, or by the
// handshake's time-out (which counts from the start of the lookup). Each ends in at most one
// report; the late answer is dropped.
TEST(WebSocket, AttemptsThatEndDuringALookup) {
    // StalledLookup holds every lookup until Release, and the FakeClock lets the test cross the
    // handshake deadline by hand. Each case ends the attempt while the lookup is held, then lets
    // the answer come in late.
    enum Way { DISCONNECT, DESTROY, TIME_OUT };
    struct Case {
        const char* name;
        Way way;
        const char* events;
        const char* error;
    } cases[] = {
        {"the owner disconnects", DISCONNECT, "error", "closed while connecting"},
        {"the owner destroys the client", DESTROY, "", ""},
        {"the handshake times out", TIME_OUT, "error", "Websocket: no upgrade from stalled.test:80 within 30000 ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoggerScope log;
        FakeClock clock;
        StalledLookup lookup;
        RecordingOwner owner;
        owner.client = new CWebSocketClient(owner.loop, &owner);
        ASSERT_TRUE(owner.client->ConnectUrl("ws://stalled.test/live"));
        EXPECT_TRUE(owner.client->IsResolving());
        EXPECT_TRUE(owner.client->IsHandshakeTimerPending());
        // Waiting until the lookup has started makes sure the attempt is ended while the lookup is
        // truly in progress.
        ASSERT_TRUE(lookup.WaitStarted(1));
        // Disconnect during the lookup reports one error; destroying the client reports nothing at
        // all.
        if (c.way == DISCONNECT) owner.client->Disconnect(false);
        if (c.way == DESTROY) {
            delete owner.client;
            owner.client = nullptr;
        }
        if (c.way == TIME_OUT) {
            // Only the clock moved since ConnectUrl, so the deadline counts from the start of the
            // lookup: 1 ms short does nothing, and 1 ms past ends the attempt.
            clock.Advance(CWebSocketClient::kHandshakeTimeoutMs - 1);
            owner.client->CheckHandshakeTimeout();
            EXPECT_TRUE(owner.events.empty()) << owner.Joined();
            EXPECT_TRUE(owner.client->IsResolving());
            clock.Advance(2);
            owner.client->CheckHandshakeTimeout();
        }
        lookup.Release();
        // Waits until the held lookup has finished and no worker still holds it, so the late
        // answer has had its chance to reach the client.
        ASSERT_TRUE(PollUntil(owner, [&] { return lookup.Finished() == 1 && lookup.WorkersHolding() == 0; }));
        for (int i = 0; i < 5; ++i) owner.loop.RunOnce(0);
        EXPECT_EQ(owner.Joined(), c.events);
        // Only when the client survived: it is no longer resolving, has no socket and keeps the
        // case's error text.
        if (owner.client != nullptr) {
            EXPECT_FALSE(owner.client->IsResolving());
            EXPECT_LT(owner.client->GetSocket(), 0);
            if (c.way == TIME_OUT) {
                EXPECT_FALSE(owner.client->IsHandshakeTimerPending());
            }
            EXPECT_EQ(owner.client->GetLastErrorText(), c.error);
        }
        delete owner.client;
    }
}

// ---------------------------------------------------------------- against python3-websockets

class WebSocketLive : public ::testing::Test {
protected:
    // Every live test needs the local peers; tests may replace or delete owner.client, and
    // TearDown deletes whatever is left.
    void SetUp() override {
        ASSERT_NE(GetPeers().wsPort, 0) << "websocket peers are not running";
        owner.client = new CWebSocketClient(owner.loop, &owner);
    }
    void TearDown() override { delete owner.client; }
    bool Open(const std::string& path) {
        return owner.client->ConnectUrl("ws://127.0.0.1:" + std::to_string(GetPeers().wsPort) + path);
    }
    LoggerScope log;
    RecordingOwner owner;
};

TEST_F(WebSocketLive, EchoesTextAndBinaryOfEverySize) {
    const std::string big = Pattern(200000);
    // Runs inside the connected callback, so the sends go out right after the upgrade.
    owner.onConnected = [&](RecordingOwner& o) {
        EXPECT_TRUE(o.client->Send("hello", 5, false, true));
        EXPECT_EQ(o.client->SendBinary("\x00\x01\x02", 3), 3u);
        // A text sent in two frames comes back as one message.
        EXPECT_TRUE(o.client->Send("split ", 6, false, false));
        EXPECT_TRUE(o.client->Send("text", 4, false, true));
        // Binary messages are recorded as their byte count, so 200000 here stands for the whole
        // large message coming back.
        EXPECT_EQ(o.client->SendBinary(big.data(), big.size()), big.size());
    };
    ASSERT_TRUE(Open("/echo"));
    ASSERT_TRUE(PollUntil(owner, [&] { return owner.events.size() >= 5; })) << owner.Joined();
    EXPECT_EQ(owner.Joined(), "connected,text:hello,binary:3,text:split text,binary:200000");
    // A deliberate disconnect ends with exactly one "disconnected" and no error.
    owner.client->Disconnect(false);
    ASSERT_TRUE(PollUntil(owner, [&] { return owner.Ended(); })) << owner.Joined();
    EXPECT_EQ(owner.Count("disconnected"), 1);
    EXPECT_EQ(owner.Count("error"), 0);
}

TEST_F(WebSocketLive, FragmentedTextArrivesAsOneMessage) {
    ASSERT_TRUE(Open("/fragmented"));
    ASSERT_TRUE(PollUntil(owner, [&] { return owner.events.size() >= 2; })) << owner.Joined();
    EXPECT_EQ(owner.Joined(), "connected,text:Hello, world");
}

TEST_F(WebSocketLive, BinaryInTwoFramesArrivesAsTwoCalls) {
    ASSERT_TRUE(Open("/binary-two-frames"));
    ASSERT_TRUE(PollUntil(owner, [&] { return owner.events.size() >= 3; })) << owner.Joined();
    EXPECT_EQ(owner.Joined(), "connected,binary:3,binary:2");
}

TEST_F(WebSocketLive, ServerPingIsAnsweredWithItsPayload) {
    // The server only says "pong ok" when the pong carried the payload of its ping.
    ASSERT_TRUE(Open("/ping"));
    ASSERT_TRUE(PollUntil(owner, [&] { return owner.events.size() >= 3; })) << owner.Joined();
    // The ping is reported to the owner, and the client answers it; the server replies "pong ok"
    // only if that answer carried its payload.
    EXPECT_EQ(owner.Joined(), "connected,ping,text:pong ok");
}

TEST_F(WebSocketLive, OwnPingGetsPong) {
    owner.onConnected = [](RecordingOwner& o) { EXPECT_TRUE(o.client->Ping()); };
    ASSERT_TRUE(Open("/hold"));
    ASSERT_TRUE(PollUntil(owner, [&] { return owner.events.size() >= 2; })) << owner.Joined();
    EXPECT_EQ(owner.Joined(), "connected,pong");
}

TEST_F(WebSocketLive, ServerCloseWith1001IsAnsweredAndEndsOnce) {
    const std::string id = wstest::UniqueId("close1001");
    // The unique id names this run's record at the peer, which tells what the client sent back.
    ASSERT_TRUE(Open("/close1001/" + id));
    ASSERT_TRUE(PollUntil(owner, [&] { return owner.Ended(); })) << owner.Joined();
    EXPECT_EQ(owner.Joined(), "connected,disconnected");
    // The client answered the server's close with the same code and reason.
    EXPECT_EQ(wstest::WaitPeerRecord(id), "close 1001 going away\n");
    EXPECT_TRUE(log.Capture().Has("INFO", "closes the connection, code 1001 going away")) << log.Capture().All();
}

TEST_F(WebSocketLive, RefusedConnectEndsInOneError) {
    delete owner.client;
    // A fresh client, then Connect with an address and port instead of a URL, pointed at a port
    // where no one listens.
    owner.client = new CWebSocketClient(owner.loop, &owner);
    ASSERT_TRUE(owner.client->Connect("127.0.0.1", wstest::ClosedPort()));
    ASSERT_TRUE(PollUntil(owner, [&] { return owner.Ended(); })) << owner.Joined();
    EXPECT_EQ(owner.Joined(), "error");
    EXPECT_NE(owner.client->GetLastErrorText().find("10061 (WSAECONNREFUSED)"), std::string::npos)
        << owner.client->GetLastErrorText();
}

// The websocket's host name stalls in its lookup: the loop goes on with its work, and the
// connection is made, upgraded and used once the answer is in. The request names the host.
TEST_F(WebSocketLive, ConnectsOnceAStalledLookupCompletes) {
    StalledLookup lookup;
    owner.onConnected = [](RecordingOwner& o) { EXPECT_TRUE(o.client->Send("after the lookup", 16, false, true)); };
    ASSERT_TRUE(owner.client->ConnectUrl("ws://stalled.test:" + std::to_string(GetPeers().wsPort) + "/echo"));
    EXPECT_TRUE(owner.client->IsResolving());
    ASSERT_TRUE(lookup.WaitStarted(1));
    LoopPingPong work(owner.loop);
    // Other loop work goes on and completes while the lookup is held; the client is still
    // resolving and has reported nothing.
    work.Start(500);
    ASSERT_TRUE(PollUntil(owner, [&] { return work.Done(); }));
    EXPECT_TRUE(owner.client->IsResolving());
    EXPECT_TRUE(owner.events.empty()) << owner.Joined();
    lookup.Release();
    ASSERT_TRUE(PollUntil(owner, [&] { return owner.events.size() >= 2; })) << owner.Joined();
    EXPECT_EQ(owner.Joined(), "connected,text:after the lookup");
    // The resolver was asked for the host name once.
    EXPECT_EQ(lookup.Names(), std::vector<std::string>{"stalled.test"});
}

TEST_F(WebSocketLive, OwnerMayReconnectInsideACallback) {
    const std::string echo = "ws://127.0.0.1:" + std::to_string(GetPeers().wsPort) + "/echo";
    int connects = 0;
    owner.onEvent = [&](RecordingOwner& o, const std::string& e) {
        if (e == "text:Hello, world") {
            // Reconnecting from inside the text callback ends the current connection with
            // "disconnected" before the new one reports "connected".
            EXPECT_TRUE(o.client->ConnectUrl(echo));
        }
    };
    owner.onConnected = [&](RecordingOwner& o) {
        if (++connects == 2) {
            EXPECT_TRUE(o.client->Send("again", 5, false, true));
        }
    };
    ASSERT_TRUE(Open("/fragmented"));
    ASSERT_TRUE(PollUntil(owner, [&] { return owner.events.size() >= 5; })) << owner.Joined();
    EXPECT_EQ(owner.Joined(), "connected,text:Hello, world,disconnected,connected,text:again");
}

// The owner destroys the client inside each of its callbacks; nothing may touch the client
// afterwards (AddressSanitizer would see it) and no further callback may arrive.
TEST_F(WebSocketLive, OwnerMayDestroyTheClientInsideEveryCallback) {
    struct Case {
        const char* event;
        std::string path;
        bool ping;
    };
    const Case cases[] = {
        {"connected", "/echo", false}, {"text", "/fragmented", false}, {"binary", "/binary-two-frames", false},
        {"ping", "/ping", false},      {"pong", "/hold", true},        {"disconnected", "/close1001/x", false},
    };
    for (const Case& c : cases) {
        RecordingOwner o;
        // The owner deletes the client when this event arrives and sets owner.client to null,
        // which the wait below watches for.
        o.destroyOn = c.event;
        o.client = new CWebSocketClient(o.loop, &o);
        if (c.ping) o.onConnected = [](RecordingOwner& r) { r.client->Ping(); };
        ASSERT_TRUE(o.client->ConnectUrl("ws://127.0.0.1:" + std::to_string(GetPeers().wsPort) + c.path));
        ASSERT_TRUE(PollUntil(o, [&] { return o.client == nullptr; })) << c.event << ": " << o.Joined();
        // After a pause, the last recorded event must still be the one that destroyed the client,
        // so no callback followed the deletion.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::string last = o.events.back();
        EXPECT_EQ(last.substr(0, last.find(':')), c.event) << o.Joined();
    }
    // And the connect failure.
    RecordingOwner o;
    // The same for a connect failure, destroyed inside the error callback.
    o.destroyOn = "error";
    o.client = new CWebSocketClient(o.loop, &o);
    ASSERT_TRUE(o.client->Connect("127.0.0.1", wstest::ClosedPort()));
    ASSERT_TRUE(PollUntil(o, [&] { return o.client == nullptr; })) << o.Joined();
    EXPECT_EQ(o.Joined(), "error");
}

// ---------------------------------------------------------------- against the raw peer

class WebSocketHostileLive : public WebSocketLive {
protected:
    // Connects to a raw peer scenario; returns the id of its record.
    std::string OpenRaw(const std::string& scenario) {
        // A unique id per run lets WaitPeerRecord fetch what the raw peer saw on this connection.
        std::string id = wstest::UniqueId(scenario);
        EXPECT_TRUE(owner.client->ConnectUrl("ws://127.0.0.1:" + std::to_string(GetPeers().rawPort) + "/" + scenario +
                                             "/" + id));
        return id;
    }
};

TEST_F(WebSocketHostileLive, EachScriptEndsWithOneReportAndTheRightClose) {
    struct Case {
        const char* scenario;
        std::string events;    // what the owner hears, in order
        std::string peerSees;  // the start of what the peer records
        const char* logged;    // an ERROR line that must be written ("" none)
    };
    // Handshake failures end in one error, with no "connected". Frame errors after the upgrade end
    // in "connected,disconnected" with a hard close. Control-frame errors close with 1002 and the
    // reason, and well-formed scripts end with the client's close 1000 "bye". A close without a
    // code is answered with 1000 and an empty reason.
    const Case cases[] = {
        {"bad-accept", "error", "eof", "wrong Sec-WebSocket-Accept"},
        {"garbage", "error", "eof", "Websocket handshake failed"},
        {"huge-headers", "error", "", "exceeds the size limits"},
        {"frame-600000", "connected,disconnected", "eof", "frame payload of 600000 bytes exceeds the maximum"},
        {"length-top-half", "connected,disconnected", "eof", "frame length with the upper 32 bits set"},
        {"fragments-65", "connected,disconnected", "eof",
         "Websocket: number of frames in a message exceeded the maximum"},
        {"control-fragmented", "connected,disconnected", "close 1002 Protocol error: control frame is fragmented\n",
         "closing with 1002"},
        {"control-too-long", "connected,disconnected", "close 1002 Protocol error: control frame is too long\n",
         "closing with 1002"},
        {"frame-with-101", "connected,text:early,disconnected", "close 1000 bye\neof", ""},
        {"ping-in-fragment", "connected,ping,text:abcd,disconnected", "pong xy\nclose 1000 bye\neof", ""},
        {"unsolicited-pong", "connected,text:after,disconnected", "close 1000 bye\neof", ""},
        {"close-1005", "connected,disconnected", "close 1000 \neof", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        // A new client and an empty event list for each case.
        delete owner.client;
        owner.events.clear();
        owner.client = new CWebSocketClient(owner.loop, &owner);
        std::string id = OpenRaw(c.scenario);
        ASSERT_TRUE(PollUntil(owner, [&] { return owner.Ended(); })) << owner.Joined();
        // Nothing more arrives after the end.
        for (int i = 0; i < 20; ++i) owner.loop.RunOnce(0);
        EXPECT_EQ(owner.Joined(), c.events);
        std::string record = wstest::WaitPeerRecord(id);
        if (!c.peerSees.empty()) {
            EXPECT_EQ(record.rfind(c.peerSees, 0), 0u) << record;
        }
        // A hard close sends no close frame.
        if (c.peerSees == "eof") {
            // "eof" means the peer saw the connection drop without ever receiving a close frame.
            EXPECT_EQ(record.find("close"), std::string::npos) << record;
        }
        if (*c.logged) {
            EXPECT_TRUE(log.Capture().Has("ERROR", c.logged)) << log.Capture().All();
        }
    }
    // The unsolicited-pong script produced no owner event, only a debug line.
    EXPECT_TRUE(log.Capture().Has("DEBUG", "unsolicited pong ignored"));
}

TEST_F(WebSocketHostileLive, ResetInTheMiddleOfASendEndsOnceWithoutSigpipe) {
    const std::string chunk(65536, 'd');
    bool connected = false;
    owner.onConnected = [&](RecordingOwner&) { connected = true; };
    std::string id = OpenRaw("reset-during-send");
    ASSERT_TRUE(PollUntil(owner, [&] { return connected; })) << owner.Joined();
    // Keep sending until the peer's reset ends the connection (SIGPIPE would kill this process).
    ASSERT_TRUE(PollUntil(owner, [&] {
        // Sends only while the client is upgraded, and stops once the reset has ended it.
        if (owner.client && owner.client->IsUpgraded()) owner.client->SendBinary(chunk.data(), chunk.size());
        return owner.Ended();
    })) << owner.Joined();
    EXPECT_EQ(owner.Count("disconnected"), 1) << owner.Joined();
    EXPECT_EQ(owner.Count("error"), 0) << owner.Joined();
    // The reset ends in exactly one "disconnected" and no "error", with at most one "ioerror".
    EXPECT_LE(owner.Count("ioerror"), 1) << owner.Joined();
    EXPECT_EQ(wstest::WaitPeerRecord(id).rfind("reset sent", 0), 0u);
}

TEST_F(WebSocketHostileLive, PeerThatStopsReadingOverflowsTheQueueIntoOneIOError) {
    const std::string chunk(65536, 'q');
    // A small socket send buffer makes the client's own queue fill after fewer chunks.
    owner.client->SetSendBufferSize(16384);
    bool connected = false;
    owner.onConnected = [&](RecordingOwner&) { connected = true; };
    OpenRaw("no-read");
    ASSERT_TRUE(PollUntil(owner, [&] { return connected; })) << owner.Joined();
    size_t accepted = 0;
    // Sends 64 KiB chunks until one is not fully accepted; the 64 MiB cap only keeps the loop from
    // running forever.
    while (owner.client->SendBinary(chunk.data(), chunk.size()) == chunk.size()) {
        accepted += chunk.size();
        ASSERT_LT(accepted, size_t(64) << 20) << "the send queue never filled";
    }
    // The refusal came within two chunks of the queue's limit.
    EXPECT_GT(owner.client->GetQueuedBytes(), CTCPClient::kSendQueueLimit - 2 * chunk.size());
    ASSERT_TRUE(PollUntil(owner, [&] { return owner.Ended(); })) << owner.Joined();
    // The overflow is reported as "ioerror", followed by the "disconnected".
    EXPECT_EQ(owner.Joined(), "connected,ioerror,disconnected");
    EXPECT_TRUE(log.Capture().Has("ERROR", "send queue overflow")) << log.Capture().All();
}

TEST_F(WebSocketHostileLive, OwnerMayDestroyTheClientInsideIOError) {
    const std::string chunk(65536, 'q');
    owner.destroyOn = "ioerror";
    owner.client->SetSendBufferSize(16384);
    bool connected = false;
    owner.onConnected = [&](RecordingOwner&) { connected = true; };
    OpenRaw("no-read");
    ASSERT_TRUE(PollUntil(owner, [&] { return connected; })) << owner.Joined();
    while (owner.client->SendBinary(chunk.data(), chunk.size()) == chunk.size()) {
    }
    ASSERT_TRUE(PollUntil(owner, [&] { return owner.client == nullptr; })) << owner.Joined();
    // Deleting the client inside "ioerror" means "disconnected" never comes.
    EXPECT_EQ(owner.Joined(), "connected,ioerror");
}

TEST_F(WebSocketHostileLive, ServerThatNeverAnswersTheUpgradeTimesOut) {
    FakeClock clock;
    std::string id = OpenRaw("silent");
    // Waits until the client only waits to read, so it is waiting for the server's answer to the
    // upgrade.
    ASSERT_TRUE(PollUntil(owner, [&] { return owner.client->GetScheduledEvents() == CSocketEvent::kRead; }));
    for (int i = 0; i < 20; ++i) owner.loop.RunOnce(0);
    // The time-out is a timer of the loop; its callback decides by the (fake) clock.
    EXPECT_TRUE(owner.client->IsHandshakeTimerPending());
    // The timer is still pending after 20 loop turns; CheckHandshakeTimeout decides by the fake
    // clock, so 1 ms short reports nothing.
    clock.Advance(CWebSocketClient::kHandshakeTimeoutMs - 1);
    owner.client->CheckHandshakeTimeout();
    EXPECT_TRUE(owner.events.empty()) << owner.Joined();
    EXPECT_TRUE(owner.client->IsHandshakeTimerPending());
    clock.Advance(2);
    // 1 ms past the deadline: one error, the timer is cancelled and the socket is closed.
    owner.client->CheckHandshakeTimeout();
    EXPECT_EQ(owner.Joined(), "error");
    EXPECT_FALSE(owner.client->IsHandshakeTimerPending());
    EXPECT_LT(owner.client->GetSocket(), 0);
    EXPECT_EQ(owner.client->GetLastErrorText().rfind("Websocket: no upgrade from 127.0.0.1:", 0), 0u)
        << owner.client->GetLastErrorText();
    EXPECT_TRUE(log.Capture().Has("ERROR", "no upgrade from 127.0.0.1")) << log.Capture().All();
    // The peer saw only the connection close, with no close frame.
    EXPECT_EQ(wstest::WaitPeerRecord(id), "eof\n");
}
