// The polled TCP server on a real loopback socket: NUL framing, the receive limit, the per-pass
// read cap, the bounded output queues (each and all together) and the clean-up on every kind of
// disconnection.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../common/LogCapture.h"
#include "../support/LoopDriving.h"
#include "../support/LoopbackPeer.h"
#include "CAITCPServer.h"
#include "platform/event/CEventLoop.h"

namespace {

const size_t kMiB = 1048576;

// Bytes a peer has sent that the server's side has not taken into its receive buffer yet: while
// the server does not read, more than none means that buffer is full.
size_t Unsent(const LoopbackPeer& peer) {
    int n = 0;
    return ioctl(peer.Fd(), SIOCOUTQ, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

class RecordingServer : public CAITCPServer {
public:
    RecordingServer(CEventLoop& loop, CLogger* logger) : CAITCPServer(loop, logger), m_loop(loop) {}
    ~RecordingServer() override { Shutdown(); }

    std::vector<std::string> messages;
    std::vector<size_t> bytesPerPass;
    int connected = 0;
    int disconnected = 0;

    // One wait of the loop and its dispatch: a pass of the server.
    void Pass() { m_loop.RunOnce(20); }
    void PollAndCount() {
        size_t before = messages.size();
        Pass();
        size_t bytes = 0;
        for (size_t i = before; i < messages.size(); ++i) bytes += messages[i].size() + 1;
        bytesPerPass.push_back(bytes);
    }

protected:
    void OnMessage(const char* text, size_t length, CAITCPClientRecord* client) override {
        EXPECT_EQ(text[length], '\0');
        messages.emplace_back(text, length);
        if (messages.back() == "throw") throw std::runtime_error("handler failed");
        if (messages.back() == "echo") SendToClient(client, "pong", 5);
        if (messages.back() == "shutdown") Shutdown();
    }
    void OnClientConnected(CAITCPClientRecord* client) override {
        ++connected;
        client->SetOwnerData(new int(7));
    }
    void OnClientDisconnected(CAITCPClientRecord* client) override {
        ++disconnected;
        delete static_cast<int*>(client->GetOwnerData());
        client->SetOwnerData(nullptr);
    }

private:
    CEventLoop& m_loop;
};

class ControlFraming : public ::testing::Test {
protected:
    void SetUp() override {
        logger.SetLevel("DEBUG");
        ASSERT_TRUE(server.Start(0, ""));
        port = server.GetListenPort();
        ASSERT_NE(port, 0);
    }
    bool Connect(LoopbackPeer& peer, int receiveBuffer = 0) {
        int before = server.connected;
        if (!peer.Connect(port, receiveBuffer)) return false;
        return PollUntil([&] { server.Pass(); }, [&] { return server.connected > before; });
    }
    CLogger logger;
    LogCapture log{logger};
    CEventLoop loop;
    RecordingServer server{loop, &logger};
    uint16_t port = 0;
};

struct FramingCase {
    const char* name;
    std::vector<std::string> sends;  // each one send(), with server passes in between
    bool closeAfter;
    std::vector<std::string> expected;
    bool expectDropped;
};

TEST_F(ControlFraming, MessagesArriveOnceWholeAndInOrder) {
    const std::string mib(kMiB, 'x');
    const std::vector<FramingCase> cases = {
        {"two in one send", {std::string("one\0two\0", 8)}, false, {"one", "two"}, false},
        {"split over three sends",
         {"{\"cmd\":", "\"INIT\",\"cli", std::string("ent\":\"m\"}\0", 10)},
         false,
         {"{\"cmd\":\"INIT\",\"client\":\"m\"}"},
         false},
        {"empty message", {std::string("\0b\0", 3)}, false, {"", "b"}, false},
        {"chunk ends exactly on the NUL", {std::string("a\0", 2), std::string("b\0", 2)}, false, {"a", "b"}, false},
        {"split right after a NUL", {std::string("a\0b", 3), std::string("c\0", 2)}, false, {"a", "bc"}, false},
        {"exactly the limit is kept", {mib, std::string("\0", 1)}, false, {mib}, false},
        {"one byte over the limit", {mib + "y"}, false, {}, true},
        {"over the limit across sends",
         {std::string("ok\0", 3) + mib.substr(0, 600000), mib.substr(0, 500000)},
         false,
         {"ok"},
         true},
        {"close after data", {std::string("last\0tail-without-nul", 21)}, true, {"last"}, true},
        {"a failing handler loses nothing behind it",
         {std::string("throw\0after\0", 12)},
         false,
         {"throw", "after"},
         false},
    };
    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.name);
        server.messages.clear();
        int disconnectedBefore = server.disconnected;
        LoopbackPeer peer;
        ASSERT_TRUE(Connect(peer));
        for (const std::string& s : c.sends) {
            ASSERT_TRUE(peer.Send(s));
            // Let the server read this piece on its own before the next one arrives.
            PollUntil([&] { server.Pass(); }, [] { return false; }, 30);
        }
        if (c.closeAfter) peer.Close();
        bool settled = PollUntil([&] { server.Pass(); },
                                 [&] {
                                     return server.messages.size() >= c.expected.size() &&
                                            (!c.expectDropped || server.disconnected > disconnectedBefore);
                                 });
        EXPECT_TRUE(settled);
        PollUntil([&] { server.Pass(); }, [] { return false; }, 30);
        EXPECT_EQ(server.messages, c.expected);
        EXPECT_EQ(server.disconnected > disconnectedBefore, c.expectDropped);
        if (c.expectDropped && !c.closeAfter) {
            EXPECT_TRUE(log.Has("ERROR", "message too long"));
            peer.Drain();
            EXPECT_TRUE(PollUntil([&] { peer.Drain(); }, [&] { return peer.closed; }));
        }
        if (!c.expectDropped) {
            peer.Close();
            EXPECT_TRUE(PollUntil([&] { server.Pass(); }, [&] { return server.disconnected > disconnectedBefore; }));
        }
    }
    EXPECT_EQ(server.GetClientCount(), 0u);
}

TEST_F(ControlFraming, PendingInputOverTheTotalBudgetDropsTheClientHoldingTheMost) {
    server.SetPendingBudget(300000);
    LoopbackPeer small, large, third;
    ASSERT_TRUE(Connect(small));
    ASSERT_TRUE(Connect(large));
    ASSERT_TRUE(Connect(third));
    // Each stays well under the per-client limit; together they pass the budget.
    ASSERT_TRUE(small.Send(std::string(50000, 's')));
    ASSERT_TRUE(large.Send(std::string(200000, 'l')));
    ASSERT_TRUE(PollUntil([&] { server.Pass(); }, [&] { return server.GetPendingTotal() == 250000; }));
    EXPECT_EQ(server.disconnected, 0);
    ASSERT_TRUE(third.Send(std::string(100000, 't')));
    ASSERT_TRUE(PollUntil([&] { server.Pass(); }, [&] { return server.disconnected == 1; }));
    EXPECT_TRUE(log.Has("ERROR", "pending input over budget")) << log.All();
    EXPECT_TRUE(log.Has("ERROR", "holding 200000 bytes")) << log.All();
    // The rest of the third client's part arrives over the next passes.
    EXPECT_TRUE(PollUntil([&] { server.Pass(); }, [&] { return server.GetPendingTotal() == 150000u; }));
    EXPECT_TRUE(PollUntil([&] { large.Drain(); }, [&] { return large.closed; }));
    // The others keep their parts and finish their messages.
    ASSERT_TRUE(small.Send(std::string("\0", 1)));
    ASSERT_TRUE(third.Send(std::string("\0", 1)));
    ASSERT_TRUE(PollUntil([&] { server.Pass(); }, [&] { return server.messages.size() == 2; }));
    EXPECT_EQ(server.messages[0].size() + server.messages[1].size(), 150000u);
    EXPECT_EQ(server.GetPendingTotal(), 0u);
    EXPECT_EQ(server.disconnected, 1);
}

TEST_F(ControlFraming, OneClientGetsAtMostItsReadBudgetPerPass) {
    LoopbackPeer flooder, other;
    ASSERT_TRUE(Connect(flooder));
    ASSERT_TRUE(Connect(other));
    // Three MiB of small messages waiting at once; the other client's message comes last.
    std::string burst;
    for (int i = 0; burst.size() < 3 * kMiB; ++i) burst += "m" + std::to_string(i) + std::string(1, '\0');
    size_t total = std::count(burst.begin(), burst.end(), '\0');
    std::thread writer([&] { flooder.Send(burst); });
    // The flood fills the server's receive buffer before the other client's message arrives,
    // and that one is all in before the server reads.
    ASSERT_TRUE(WaitFor([&] { return Unsent(flooder) > 0; }));
    ASSERT_TRUE(other.Send(std::string("quick\0", 6)));
    ASSERT_TRUE(WaitFor([&] { return Unsent(other) == 0; }));
    server.messages.clear();
    server.bytesPerPass.clear();
    size_t quickAt = 0;
    PollUntil([&] { server.PollAndCount(); },
              [&] {
                  for (size_t i = quickAt; i < server.messages.size() && !quickAt; ++i)
                      if (server.messages[i] == "quick") quickAt = i + 1;
                  return quickAt && server.messages.size() >= total + 1;
              },
              10000);
    writer.join();
    EXPECT_EQ(server.messages.size(), total + 1);
    // The other client is not kept waiting until the whole flood has been read.
    EXPECT_GT(quickAt, 0u);
    EXPECT_LT(quickAt, server.messages.size());
    ASSERT_LE(server.GetReadBudget(), kMiB);
    // A message begun in the pass before is counted whole, and the other client's one is in too.
    for (size_t n : server.bytesPerPass)
        EXPECT_LE(n, server.GetReadBudget() + 32) << "one pass read more than its budget";
}

// Two clients that both send without pause take turns in small slices: in a pass where both
// are read, neither gets more than the shared budget, so each waits little for the other.
TEST_F(ControlFraming, ClientsReadyTogetherShareThePass) {
    LoopbackPeer first, second;
    ASSERT_TRUE(Connect(first));
    ASSERT_TRUE(Connect(second));
    auto burst = [](char tag) {
        std::string out;
        for (int i = 0; out.size() < kMiB; ++i) out += tag + std::to_string(i) + std::string(1, '\0');
        return out;
    };
    const std::string a = burst('a'), b = burst('b');
    const size_t total = std::count(a.begin(), a.end(), '\0') + std::count(b.begin(), b.end(), '\0');
    std::thread writerA([&] { first.Send(a); });
    std::thread writerB([&] { second.Send(b); });
    // Both have a socket buffer full waiting before the server reads.
    ASSERT_TRUE(WaitFor([&] { return Unsent(first) > 0 && Unsent(second) > 0; }));
    std::vector<std::pair<size_t, size_t>> perPass;  // bytes of each client read in one pass
    ASSERT_TRUE(PollUntil(
        [&] {
            size_t before = server.messages.size();
            server.Pass();
            std::pair<size_t, size_t> bytes{0, 0};
            for (size_t i = before; i < server.messages.size(); ++i)
                (server.messages[i][0] == 'a' ? bytes.first : bytes.second) += server.messages[i].size() + 1;
            perPass.push_back(bytes);
        },
        [&] { return server.messages.size() >= total; }));
    writerA.join();
    writerB.join();
    ASSERT_LT(server.GetSharedReadBudget(), server.GetReadBudget());
    size_t shared = 0;
    for (const auto& [fromA, fromB] : perPass) {
        if (!fromA || !fromB) continue;
        ++shared;
        // A message begun in the pass before is counted whole.
        EXPECT_LE(fromA, server.GetSharedReadBudget() + 16);
        EXPECT_LE(fromB, server.GetSharedReadBudget() + 16);
    }
    EXPECT_GT(shared, 0u) << "the two clients were never read in the same pass";
}

TEST_F(ControlFraming, QueuedOutputIsDeliveredWholeAndASlowReaderIsDropped) {
    server.SetOutputLimit(kMiB);
    LoopbackPeer reader, stalled;
    ASSERT_TRUE(Connect(reader));
    ASSERT_TRUE(Connect(stalled, 4096));
    // Numbered messages of 64 KiB, far more than the socket buffers hold. The reader keeps up
    // (each message reaches it through the queue, drained on writability); the stalled client's
    // queue grows until it would pass the limit, and then it is dropped.
    std::string expected;
    for (int i = 0; i < 96; ++i) {
        std::string msg = std::to_string(i) + ":" + std::string(65536, char('a' + i % 26));
        server.Broadcast(msg.c_str(), static_cast<long>(msg.size() + 1));
        expected += msg + std::string(1, '\0');
        ASSERT_TRUE(PollUntil(
            [&] {
                server.Pass();
                reader.Drain();
            },
            [&] { return reader.received.size() >= expected.size(); }));
    }
    EXPECT_TRUE(reader.received == expected) << "output stream corrupted";
    EXPECT_TRUE(PollUntil([&] { server.Pass(); }, [&] { return server.disconnected == 1; }));
    EXPECT_TRUE(log.Has("WARNING", "does not read its messages"));
    EXPECT_EQ(server.GetClientCount(), 1u);
    // The reader is still served.
    ASSERT_TRUE(reader.Send(std::string("echo\0", 5)));
    EXPECT_TRUE(PollUntil(
        [&] {
            server.Pass();
            reader.Drain();
        },
        [&] { return reader.received.find(std::string("pong\0", 5)) != std::string::npos; }));
}

// Each client stays far below its own limit, but together they would pass the budget. Those who
// stopped reading make room: the client holding the most is dropped and its queue freed at once,
// and the message that would have passed the budget is queued. The client whose message it is
// goes only when it would hold the most itself. A client that reads is served all along.
TEST_F(ControlFraming, QueuedOutputOverTheTotalBudgetDropsTheClientHoldingTheMost) {
    const size_t budget = 3 * kMiB;
    server.SetOutputBudget(budget);
    LoopbackPeer first, second, third, reader;
    ASSERT_TRUE(Connect(first, 4096));
    ASSERT_TRUE(Connect(second, 4096));
    ASSERT_TRUE(Connect(third, 4096));
    ASSERT_TRUE(Connect(reader));
    ASSERT_EQ(server.GetClients().size(), 4u);
    CAITCPClientRecord* a = server.GetClients()[0];
    CAITCPClientRecord* b = server.GetClients()[1];
    CAITCPClientRecord* c = server.GetClients()[2];
    const std::string message(256 * 1024, 'q');
    auto send = [&](CAITCPClientRecord* client) {
        return server.SendToClient(client, message.data(), static_cast<long>(message.size()));
    };
    // The first messages fill the sockets; once something waits, everything after it queues
    // whole (no pass runs in between to drain it).
    for (CAITCPClientRecord* client : {a, b, c}) {
        size_t before = server.GetOutputTotal();
        for (int i = 0; i < 64 && server.GetOutputTotal() == before; ++i) ASSERT_EQ(send(client), long(message.size()));
        ASSERT_GT(server.GetOutputTotal(), before) << "the socket took everything";
        ASSERT_EQ(send(client), long(message.size()));
    }
    auto fillUpToTheBudgetThrough = [&](CAITCPClientRecord* client) {
        while (server.GetOutputTotal() + message.size() <= budget) ASSERT_EQ(send(client), long(message.size()));
    };

    // The first client holds the most; the second one's next message would pass the budget.
    fillUpToTheBudgetThrough(a);
    EXPECT_FALSE(log.Has("WARNING", "does not read its messages"));
    const size_t heldByA = a->GetQueuedOutput(), heldByB = b->GetQueuedOutput(), heldByC = c->GetQueuedOutput();
    ASSERT_GT(heldByA, heldByB + message.size());
    EXPECT_EQ(send(b), long(message.size()));
    EXPECT_TRUE(a->IsDisconnecting());
    EXPECT_FALSE(b->IsDisconnecting());
    EXPECT_FALSE(c->IsDisconnecting());
    EXPECT_TRUE(log.Has(
        "WARNING", "does not read its messages, disconnecting (" + std::to_string(heldByA) + " bytes queued for it"))
        << log.All();
    EXPECT_EQ(log.Count("WARNING", "does not read its messages"), 1u);
    EXPECT_EQ(server.GetOutputTotal(), heldByB + message.size() + heldByC) << "the dropped client's queue still counts";

    // Now the second client holds the most, and its own next message would pass the budget: it goes.
    fillUpToTheBudgetThrough(b);
    const size_t heldByBNow = b->GetQueuedOutput();
    EXPECT_EQ(send(b), 0);
    EXPECT_TRUE(b->IsDisconnecting());
    EXPECT_FALSE(c->IsDisconnecting());
    EXPECT_TRUE(log.Has(
        "WARNING", "does not read its messages, disconnecting (" + std::to_string(heldByBNow) + " bytes queued for it"))
        << log.All();
    EXPECT_EQ(server.GetOutputTotal(), heldByC);

    // The reader is served meanwhile, and the dropped clients are closed.
    ASSERT_TRUE(reader.Send(std::string("echo\0", 5)));
    EXPECT_TRUE(PollUntil(
        [&] {
            server.Pass();
            reader.Drain();
            first.Drain();
            second.Drain();
        },
        [&] {
            return reader.received.find(std::string("pong\0", 5)) != std::string::npos && first.closed && second.closed;
        }));
    EXPECT_EQ(server.disconnected, 2);
    // A client that leaves gives its queue back.
    third.Reset();
    EXPECT_TRUE(PollUntil([&] { server.Pass(); }, [&] { return server.disconnected == 3; }));
    EXPECT_EQ(server.GetOutputTotal(), 0u);
}

TEST_F(ControlFraming, ResetPeersAndShutdownRunTheCleanUp) {
    LoopbackPeer a, b, c;
    ASSERT_TRUE(Connect(a));
    ASSERT_TRUE(Connect(b));
    ASSERT_TRUE(Connect(c));
    // A reset in the middle of a message, and a send into a reset socket: no SIGPIPE, dropped.
    ASSERT_TRUE(a.Send("half a mess"));
    a.Reset();
    b.Reset();
    std::string big(256 * 1024, 'z');
    for (int i = 0; i < 8; ++i) server.Broadcast(big.c_str(), static_cast<long>(big.size() + 1));
    EXPECT_TRUE(PollUntil([&] { server.Pass(); }, [&] { return server.disconnected == 2; }));
    EXPECT_TRUE(server.messages.empty());
    EXPECT_EQ(server.GetClientCount(), 1u);
    // Shutdown runs the disconnect clean-up for the rest (the owner data is freed, ASan checks).
    server.Shutdown();
    EXPECT_EQ(server.disconnected, 3);
    EXPECT_FALSE(server.IsListening());
    EXPECT_TRUE(PollUntil([&] { c.Drain(); }, [&] { return c.closed; }));
    // Listening again on the same port right away (no wait for TIME_WAIT).
    EXPECT_TRUE(server.Start(port, "127.0.0.1"));
}

TEST_F(ControlFraming, ShutdownFromAHandlerWaitsForTheEndOfThePass) {
    LoopbackPeer a;
    ASSERT_TRUE(Connect(a));
    // The handler's own client and the message behind it in the same chunk stay valid.
    ASSERT_TRUE(a.Send(std::string("shutdown\0after\0", 15)));
    bool listening = true;
    ASSERT_TRUE(PollUntil([&] { server.Pass(); }, [&] { return !server.messages.empty(); }));
    listening = server.IsListening();
    EXPECT_EQ(server.messages, (std::vector<std::string>{"shutdown", "after"}));
    EXPECT_FALSE(listening);
    EXPECT_FALSE(server.IsListening());
    EXPECT_EQ(server.disconnected, 1);
    EXPECT_TRUE(PollUntil([&] { a.Drain(); }, [&] { return a.closed; }));
    EXPECT_TRUE(server.Start(port, "127.0.0.1"));
}

TEST_F(ControlFraming, ClientCapAcceptsAndClosesTheNextOne) {
    server.SetMaxClients(3);
    LoopbackPeer peers[3];
    for (LoopbackPeer& p : peers) ASSERT_TRUE(Connect(p));
    LoopbackPeer extra;
    ASSERT_TRUE(extra.Connect(port));
    EXPECT_TRUE(PollUntil(
        [&] {
            server.Pass();
            extra.Drain();
        },
        [&] { return extra.closed; }));
    EXPECT_TRUE(log.Has("WARNING", "Client connection refused: maximum clients connected"));
    EXPECT_EQ(server.connected, 3);
    // A slot freed: the next connection is accepted again.
    peers[0].Close();
    LoopbackPeer again;
    ASSERT_TRUE(again.Connect(port));
    EXPECT_TRUE(PollUntil([&] { server.Pass(); }, [&] { return server.connected == 4; }));
}

TEST_F(ControlFraming, BindAddressChoices) {
    struct Case {
        const char* address;
        bool listens;
        const char* level;
        const char* text;
    };
    const Case cases[] = {
        {"", true, "INFO", "waiting for clients on 127.0.0.1:"},
        {"127.0.0.1", true, "INFO", "waiting for clients on 127.0.0.1:"},
        {"*", true, "WARNING", "listens on every interface"},
        {"0.0.0.0", true, "WARNING", "listens on 0.0.0.0"},
        {"bogus", false, "ERROR", "\"bogus\" is not an IPv4 address"},
        {"1.2.3", false, "ERROR", "\"1.2.3\" is not an IPv4 address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(server.Start(0, c.address), c.listens);
        EXPECT_EQ(server.IsListening(), c.listens);
        EXPECT_TRUE(log.Has(c.level, c.text)) << log.All();
    }
}

}  // namespace

namespace {

size_t CountOf(const std::string& all, const std::string& text) {
    size_t n = 0;
    for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
    return n;
}

TEST_F(ControlFraming, IdleClientsCostTheLoopNothing) {
    server.SetClientIdleTimeout(0);
    LoopbackPeer a, b;
    ASSERT_TRUE(Connect(a));
    ASSERT_TRUE(Connect(b));
    ASSERT_TRUE(a.Send(std::string("echo\0", 5)));
    ASSERT_TRUE(PollUntil(
        [&] {
            server.Pass();
            a.Drain();
        },
        [&] { return a.received.find("pong") != std::string::npos; }));
    SIdleCost cost = MeasureIdleLoop(loop, 5);
    EXPECT_EQ(cost.registrationChanges, 0u);
    EXPECT_EQ(cost.emptyWaits, 0u);
    EXPECT_EQ(cost.waits, cost.sentinelFires) << "an idle socket ended a wait";
    EXPECT_EQ(server.connected, 2);
    EXPECT_EQ(server.disconnected, 0);
}

TEST_F(ControlFraming, OutOfDescriptorsPausesAcceptingAndLogsOnce) {
    uint64_t now = 5000;
    server.SetClock([&now] { return now; });
    // Its socket exists before the limit drops; only the server's accept needs a new descriptor.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int lowestFree = dup(0);
    close(lowestFree);
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    for (int i = 0; i < 200; ++i) {
        loop.RunOnce(0);
        now += 1;
    }
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(server.connected, 0);
    EXPECT_EQ(CountOf(log.All(), "Accept connection failed"), 1u) << log.All();
    EXPECT_TRUE(log.Has("ERROR", "WSAEMFILE"));
    // Descriptors are back, but accepting waits for the pause to end.
    // Meanwhile the ready listener does not keep the main loop awake: it is off the loop and
    // a timer ends the pause.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(loop.RunOnce(0));
    EXPECT_EQ(server.connected, 0);
    EXPECT_EQ(loop.GetTimerCount(), 1u);
    EXPECT_TRUE(PollUntil([&] { server.Pass(); }, [&] { return server.connected == 1; }));
    close(fd);
}

}  // namespace
