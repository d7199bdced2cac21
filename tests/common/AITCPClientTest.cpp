// The NUL-framed client over real loopback sockets: framing, lifecycle, a peer that stops
// reading, and handlers that throw or poll again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/LoopDriving.h"
#include "../support/LoopbackPeer.h"
#include "../support/StalledLookup.h"
#include "json/JSONValue.h"
#include "net/CAITCPClient.h"
#include "platform/event/CEventLoop.h"
#include "platform/net/WsaErrors.h"
#include "platform/process/PlatformProcess.h"

namespace {

class RecordingClient : public CAITCPClient {
public:
    using CAITCPClient::CAITCPClient;
    std::vector<std::string> messages;
    std::vector<std::string> faults;
    int connects = 0;
    int disconnects = 0;
    std::function<void(const std::string&)> onMessage;

protected:
    void OnMessage(const std::string& text) override {
        messages.push_back(text);
        if (onMessage) onMessage(text);
    }
    void OnConnected() override { ++connects; }
    void OnDisconnected() override { ++disconnects; }
    void OnFault(const std::string& what) override { faults.push_back(what); }
};

class AITCPClient : public ::testing::Test {
protected:
    void SetUp() override { WsaStartup(); }

    // Connects the client to the listener and accepts the server end.
    void ConnectPair(const std::string& host = "127.0.0.1") {
        ASSERT_TRUE(client.Connect(host, listener.Port()));
        // A name is looked up first: the connect starts from a later Poll.
        auto acceptAndPoll = [&] {
            client.Poll();
            if (!peer.IsOpen()) peer.Adopt(listener.Accept(0));
        };
        ASSERT_TRUE(PollUntil(acceptAndPoll, [&] { return client.IsConnected() && peer.IsOpen(); }));
    }
    // Polls until the client has read `total` bytes in all.
    bool ReceiveUpTo(uint64_t total) {
        return PollUntil([&] { client.Poll(); }, [&] { return client.GetBytesReceived() >= total; });
    }

    LoopbackListener listener;
    LoopbackPeer peer;
    RecordingClient client;
};

// A peer whose receive window is small from the start, and a client with a small send buffer,
// so that the kernel holds little and the client's own queue does the waiting.
class AITCPClientSlowPeer : public AITCPClient {
protected:
    void SetUp() override {
        AITCPClient::SetUp();
        client.SetSendBufferSize(4096);
        // Replaces the fixture's listener with one whose connections read slowly.
        ConnectSlow();
    }
    void ConnectSlow() {
        ASSERT_TRUE(client.Connect("127.0.0.1", slow.Port()));
        peer.Adopt(slow.Accept());
        ASSERT_TRUE(peer.IsOpen());
        ASSERT_TRUE(PollUntil([&] { client.Poll(); }, [&] { return client.IsConnected(); }));
    }
    LoopbackListener slow{4096};
};

TEST_F(AITCPClient, FramingTable) {
    const std::string mib(CAITCPClient::kMaxPendingText, 'k');
    struct Case {
        const char* name;
        std::vector<std::string> chunks;  // each is fully read before the next is sent
        std::vector<std::string> want;
        size_t faults;
        bool throwOnBoom;
    } cases[] = {
        {"two messages in one chunk", {std::string("a\0b\0", 4)}, {"a", "b"}, 0, false},
        {"one message over three chunks", {"he", "ll", std::string("o\0", 2)}, {"hello"}, 0, false},
        {"chunk ending with a NUL", {std::string("x\0", 2), std::string("y\0", 2)}, {"x", "y"}, 0, false},
        {"empty message", {std::string("a\0\0b\0", 5)}, {"a", "", "b"}, 0, false},
        {"1 MiB pending kept", {mib, std::string("\0next\0", 6)}, {mib, "next"}, 0, false},
        {"1 MiB + 1 discarded with its tail", {mib + "k", std::string("tail\0next\0", 10)}, {"next"}, 1, false},
        {"throwing handler, then an intact message",
         {std::string("boom\0ok\0", 8), std::string("after\0", 6)},
         {"boom", "ok", "after"},
         1,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        client.messages.clear();
        client.faults.clear();
        client.onMessage = [&](const std::string& m) {
            if (c.throwOnBoom && m == "boom") throw std::runtime_error("handler failed");
        };
        ConnectPair();
        uint64_t sent = 0;
        for (const std::string& chunk : c.chunks) {
            ASSERT_TRUE(peer.Send(chunk));
            sent += chunk.size();
            ASSERT_TRUE(ReceiveUpTo(sent));
            if (chunk.back() == '\0') {
                EXPECT_EQ(client.GetPendingTextSize(), 0u);
            }
        }
        client.Poll();
        ASSERT_EQ(client.messages.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) EXPECT_TRUE(client.messages[i] == c.want[i]) << "message " << i;
        EXPECT_EQ(client.faults.size(), c.faults);
        client.Close();
        peer.Close();
    }
}

TEST_F(AITCPClient, PendingTextAtTheLimitIsKeptUntilItsNul) {
    ConnectPair();
    const std::string mib(CAITCPClient::kMaxPendingText, 'p');
    ASSERT_TRUE(peer.Send(mib));
    ASSERT_TRUE(ReceiveUpTo(mib.size()));
    EXPECT_EQ(client.GetPendingTextSize(), mib.size());
    ASSERT_TRUE(peer.Send(std::string("\0", 1)));
    ASSERT_TRUE(PollUntil([&] { client.Poll(); }, [&] { return !client.messages.empty(); }));
    EXPECT_EQ(client.messages[0].size(), mib.size());
    EXPECT_TRUE(client.faults.empty());
}

// A listener call that polls again (a modal dialog) continues with the next message; the one
// being handled stays intact and nothing is delivered twice.
TEST_F(AITCPClient, NestedPollDeliversFromTheSameQueue) {
    ConnectPair();
    std::string seenInside;
    client.onMessage = [&](const std::string& m) {
        if (m != "modal") return;
        PollUntil([&] { client.Poll(); }, [&] { return client.messages.size() >= 3; }, 2000);
        seenInside = m;
    };
    ASSERT_TRUE(peer.Send(std::string("modal\0inner\0last\0", 17)));
    ASSERT_TRUE(PollUntil([&] { client.Poll(); }, [&] { return client.messages.size() >= 3; }));
    client.Poll();
    EXPECT_EQ(client.messages, (std::vector<std::string>{"modal", "inner", "last"}));
    EXPECT_EQ(seenInside, "modal");
}

TEST_F(AITCPClient, LifecycleTable) {
    enum Kind { REFUSED, ORDERLY, RESET, HOST };
    struct Case {
        const char* name;
        Kind kind;
        const char* host;
        const char* wantHost;
        const char* wantError;  // the start of GetLastErrorText after the failure or the end
        int port;               // REFUSED: -1 for a port nobody listens on any more
    } cases[] = {
        {"refused port", REFUSED, "127.0.0.1", "127.0.0.1", "Failed to connect socket, errno = 10061 (WSAECONNREFUSED)",
         -1},
        {"port 0, refused by the system", REFUSED, "127.0.0.1", "127.0.0.1", "Failed to connect socket, errno = 10061",
         0},
        {"port out of range", REFUSED, "127.0.0.1", "127.0.0.1", "Invalid port 65536", 65536},
        {"unknown host", REFUSED, "no-such-host.invalid", "no-such-host.invalid", "getaddrinfo failed, errno = 1100",
         -1},
        {"orderly close", ORDERLY, "127.0.0.1", "127.0.0.1", "", 0},
        {"reset", RESET, "127.0.0.1", "127.0.0.1", "Connection closed by the peer, errno = 10054 (WSAECONNRESET)", 0},
        {"empty host", HOST, "", "127.0.0.1", "", 0},
        {"star host", HOST, "*", "127.0.0.1", "", 0},
        {"localhost", HOST, "localhost", "localhost", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingClient cl;
        if (c.kind == REFUSED) {
            int port = c.port;
            if (port < 0) {
                LoopbackListener gone;  // a port nobody listens on any more
                port = gone.Port();
            }
            bool started = cl.Connect(c.host, port);
            EXPECT_EQ(cl.GetHost(), c.wantHost);
            if (started) {
                // A lookup under way has no socket, but a descriptor to wait on.
                EXPECT_FALSE(cl.NeedsPoll());
                EXPECT_GE(cl.GetWaitDescriptor(), 0);
                bool last = true;
                ASSERT_TRUE(PollUntil([&] { last = cl.Poll(); }, [&] { return !last; }));
            }
            EXPECT_FALSE(cl.NeedsPoll());
            EXPECT_TRUE(cl.HasError());
            EXPECT_EQ(cl.GetLastErrorText().rfind(c.wantError, 0), 0u) << cl.GetLastErrorText();
            EXPECT_FALSE(cl.WasClosedByPeer());
            EXPECT_FALSE(cl.IsSocketValid());
            EXPECT_EQ(cl.connects, 0);
            EXPECT_EQ(cl.disconnects, 0);
            EXPECT_FALSE(cl.Poll());
            continue;
        }
        ASSERT_TRUE(cl.Connect(c.host, listener.Port()));
        EXPECT_EQ(cl.GetHost(), c.wantHost);
        // Connecting (or still looking the name up) counts as an open socket.
        EXPECT_TRUE(cl.IsSocketValid());
        LoopbackPeer server;
        auto acceptAndPoll = [&] {
            cl.Poll();
            if (!server.IsOpen()) server.Adopt(listener.Accept(0));
        };
        ASSERT_TRUE(PollUntil(acceptAndPoll, [&] { return cl.IsConnected() && server.IsOpen(); }));
        EXPECT_EQ(cl.connects, 1);
        if (c.kind == HOST) {
            sockaddr_in sa{};
            socklen_t len = sizeof sa;
            getpeername(server.Fd(), reinterpret_cast<sockaddr*>(&sa), &len);
            EXPECT_EQ(ntohl(sa.sin_addr.s_addr), INADDR_LOOPBACK);
            continue;
        }
        // The message before the close is delivered first; bytes without a NUL are dropped.
        ASSERT_TRUE(server.Send(std::string("bye\0unterminated", 16)));
        if (c.kind == ORDERLY)
            server.Close();
        else
            server.Reset();
        bool last = true;
        ASSERT_TRUE(PollUntil([&] { last = cl.Poll(); }, [&] { return cl.disconnects > 0; }));
        EXPECT_EQ(cl.disconnects, 1);
        EXPECT_TRUE(cl.WasClosedByPeer());
        EXPECT_EQ(cl.GetLastErrorText(), c.wantError);
        if (c.kind == ORDERLY) {
            EXPECT_EQ(cl.messages, std::vector<std::string>{"bye"});
            EXPECT_TRUE(last);
            EXPECT_FALSE(cl.HasError());
        } else {
            EXPECT_FALSE(last);
            EXPECT_TRUE(cl.HasError());
        }
        EXPECT_FALSE(cl.Poll());
        EXPECT_FALSE(cl.IsSocketValid());
    }
}

// The peer stops reading while the client keeps sending: no call blocks (one that waited for
// the peer would never return here; how long the calls take is bench_aitcp_client's
// send_to_stalled_peer_vs_reading_peer), and what the peer parses afterwards is whole, in order.
TEST_F(AITCPClientSlowPeer, PeerThatStopsReadingNeverBlocksOrSplitsAMessage) {
    const int kCount = 10000;
    for (int i = 0; i < kCount; ++i) {
        JSONValue m = MakeJSONObject();
        m["cmd"] = "SET_VOLUME";
        m["volume"].SetDouble(i);
        std::string text = SerializeJSON(m);
        int sent = client.SendString(text.c_str(), static_cast<int>(text.size() + 1));
        client.Poll();
        ASSERT_EQ(sent, static_cast<int>(text.size() + 1));
    }
    EXPECT_GT(client.GetQueuedOutput(), 0u) << "the peer's buffers took everything; the test proves nothing";
    EXPECT_TRUE(client.WantsWrite());
    EXPECT_GE(client.GetSocket(), 0);
    // The peer reads again: the queue drains on writability.
    int parsed = 0;
    std::string msg;
    while (parsed < kCount) {
        client.Poll();
        if (!peer.NextMessage(&msg)) break;
        JSONValue v = ParseJSON(msg);
        ASSERT_EQ(v["cmd"].AsString(), "SET_VOLUME");
        ASSERT_EQ(v["volume"].AsInt(), parsed);
        ++parsed;
    }
    EXPECT_EQ(parsed, kCount);
    EXPECT_FALSE(client.HasError());
    EXPECT_FALSE(client.WantsWrite());
}

TEST_F(AITCPClientSlowPeer, OutputAboveTheBoundClosesWithTheErrorFlag) {
    const std::string body(100000, 'v');
    int accepted = 0;
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        std::string text = "{\"cmd\":\"X\",\"n\":" + std::to_string(i) + ",\"pad\":\"" + body + "\"}";
        int sent = client.SendString(text.c_str(), static_cast<int>(text.size() + 1));
        if (sent == 0)
            refused = true;
        else
            ++accepted;
    }
    ASSERT_TRUE(refused);
    // The refused send is reported by the next Poll, which no descriptor may announce.
    EXPECT_TRUE(client.NeedsPoll());
    EXPECT_FALSE(client.Poll());
    EXPECT_NE(client.GetLastErrorText().find("peer does not read"), std::string::npos) << client.GetLastErrorText();
    EXPECT_FALSE(client.WasClosedByPeer());
    EXPECT_TRUE(client.HasError());
    EXPECT_EQ(client.disconnects, 1);
    ASSERT_FALSE(client.faults.empty());
    // Whatever reached the peer parses whole; a cut-off tail never ends in a NUL.
    std::string msg;
    int parsed = 0;
    while (peer.NextMessage(&msg)) {
        JSONValue v;
        ASSERT_TRUE(ParseJSONChecked(msg, v)) << "message " << parsed;
        EXPECT_EQ(v["n"].AsInt(), parsed);
        ++parsed;
    }
    EXPECT_TRUE(peer.closed);
    EXPECT_LE(parsed, accepted);
}

// A lookup still running when the client closes, reconnects or goes away is abandoned safely.
// The lookup runs on a worker thread, so this one also runs under ThreadSanitizer.
class AITCPClientTsan : public AITCPClient {};

TEST_F(AITCPClientTsan, AbandonedLookupsAreHarmless) {
    for (int i = 0; i < 50; ++i) {
        RecordingClient cl;
        ASSERT_TRUE(cl.Connect("localhost", listener.Port()));
        if (i % 3 == 1) cl.Close();
        if (i % 3 == 2) {
            ASSERT_TRUE(cl.Connect("localhost", listener.Port()));
        }
        EXPECT_EQ(cl.connects + cl.disconnects, 0);
    }
    // The listener's backlog holds whatever did connect; the last client still works.
    ConnectPair("localhost");
    ASSERT_TRUE(peer.Send(std::string("ok\0", 3)));
    ASSERT_TRUE(PollUntil([&] { client.Poll(); }, [&] { return !client.messages.empty(); }));
}

// Made with a loop, the client hears of the answer from the loop: nothing polls for it while the
// lookup stalls, and the loop goes on with its work meanwhile.
TEST_F(AITCPClient, LoopBoundLookupIsAnsweredThroughTheLoop) {
    StalledLookup lookup;
    CEventLoop loop;
    RecordingClient cl(loop);
    ASSERT_TRUE(cl.Connect("stalled.test", listener.Port()));
    EXPECT_TRUE(cl.IsSocketValid());
    EXPECT_LT(cl.GetSocket(), 0);
    ASSERT_TRUE(lookup.WaitStarted(1));
    EXPECT_EQ(loop.GetTimerCount(), 0u) << "a timer looks for the answer";
    LoopPingPong work(loop);
    work.Start(500);
    ASSERT_TRUE(RunUntil(loop, [&] { return work.Done(); }));
    SIdleCost cost = MeasureIdleLoop(loop, 5);
    EXPECT_EQ(cost.waits, cost.sentinelFires) << "something woke the loop while the lookup stalled";
    EXPECT_EQ(cl.connects, 0);
    EXPECT_LT(cl.GetSocket(), 0);

    lookup.Release();
    ASSERT_TRUE(RunUntil(loop, [&] { return cl.GetSocket() >= 0; }));
    peer.Adopt(listener.Accept());
    ASSERT_TRUE(RunUntil(loop, [&] { return cl.IsConnected(); }));
    EXPECT_EQ(cl.connects, 1);
    ASSERT_TRUE(peer.Send(std::string("hi\0", 3)));
    ASSERT_TRUE(RunUntil(loop, [&] { return !cl.messages.empty(); }));
    EXPECT_EQ(cl.messages, std::vector<std::string>{"hi"});
    EXPECT_TRUE(lookup.NoneRanHere());
}

// Polled by its owner (the Qt programs), the client offers the lookup's descriptor to wait on,
// then the socket's.
TEST_F(AITCPClient, PolledOwnerWaitsOnTheLookupThenTheSocket) {
    StalledLookup lookup;
    ASSERT_TRUE(client.Connect("stalled.test", listener.Port()));
    const int lookupFd = client.GetWaitDescriptor();
    ASSERT_GE(lookupFd, 0);
    EXPECT_LT(client.GetSocket(), 0);
    EXPECT_FALSE(client.WantsWrite());
    ASSERT_TRUE(lookup.WaitStarted(1));
    EXPECT_TRUE(client.Poll()) << "a lookup under way is not a failure";
    pollfd p{lookupFd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "readable before the answer";
    lookup.Release();
    ASSERT_EQ(poll(&p, 1, static_cast<int>(kTestDeadline.count())), 1);
    // The answer starts the connect (which the same Poll may already see through).
    EXPECT_TRUE(client.Poll());
    ASSERT_GE(client.GetSocket(), 0);
    EXPECT_EQ(client.GetWaitDescriptor(), client.GetSocket());
    peer.Adopt(listener.Accept());
    ASSERT_TRUE(PollUntil([&] { client.Poll(); }, [&] { return client.IsConnected(); }));
}

TEST_F(AITCPClient, SendStringWithoutLengthSendsNoTerminator) {
    ConnectPair();
    EXPECT_EQ(client.SendString("abc", 0), 3);
    EXPECT_EQ(client.SendString("def", 4), 4);
    std::string msg;
    ASSERT_TRUE(peer.NextMessage(&msg));
    EXPECT_EQ(msg, "abcdef");
}

TEST(AITCPClientErrors, WinsockNamesAndNumbers) {
    EXPECT_EQ(WsaErrorName(10054), "WSAECONNRESET");
    EXPECT_EQ(WsaErrorName(6), "WSA_INVALID_HANDLE");
    EXPECT_EQ(WsaErrorName(12345), "12345");
    EXPECT_EQ(WsaErrorName(WsaErrorFromErrno(ECONNREFUSED)), "WSAECONNREFUSED");
}

}  // namespace
