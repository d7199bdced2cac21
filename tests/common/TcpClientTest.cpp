// The loop-bound TCP client against real loopback peers, and the platform's socket error names.
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../support/LoopDriving.h"
#include "../support/LoopbackPeer.h"
#include "../support/StalledLookup.h"
#include "WebSocketTestPeers.h"
#include "net/CTCPClient.h"
#include "platform/event/CEventLoop.h"
#include "platform/net/PlatformSocket.h"
#include "platform/net/WsaErrors.h"

namespace {

// Records callback names in order, collapsing consecutive OnData calls into one "data", so the
// sequence does not depend on how the bytes were split; data keeps every byte received.
class Recorder : public IClientCallback {
public:
    CTCPClient* client = nullptr;
    std::vector<std::string> events;
    std::string data;
    bool destroyOnData = false;

    void OnConnected() override { events.push_back("connected"); }
    void OnDisconnected() override { events.push_back("disconnected"); }
    void OnConnectFailed() override { events.push_back("connectfailed"); }
    void OnError() override { events.push_back("error"); }
    void OnData(const char* buffer, size_t length) override {
        // The client must pass a zero byte just past the data on every call.
        EXPECT_EQ(buffer[length], '\0');
        data.append(buffer, length);
        if (events.empty() || events.back() != "data") events.push_back("data");
        // Deleting the client from inside its own callback, which it must survive; client is
        // nulled so the test can see that it happened.
        if (destroyOnData) {
            delete client;
            client = nullptr;
        }
    }
    std::string Joined() const {
        std::string all;
        for (const std::string& e : events) all += (all.empty() ? "" : ",") + e;
        return all;
    }
    // True once any event that ends an attempt has been recorded.
    bool Ended() const {
        for (const std::string& e : events)
            if (e == "disconnected" || e == "connectfailed" || e == "error") return true;
        return false;
    }
};

// Runs the loop until `done`; false only when a hung test reaches the deadline.
bool PollUntil(CEventLoop& loop, const std::function<bool()>& done) { return RunUntil(loop, done); }

// A loopback listener that keeps the one peer connection it accepts.
class Listener : public LoopbackListener {
public:
    using LoopbackListener::LoopbackListener;
    // Waits for the client's connection; its descriptor, or -1.
    int Accept() {
        m_peer.Adopt(LoopbackListener::Accept());
        return m_peer.Fd();
    }
    // Closes the peer connection with a reset instead of an orderly close.
    void ResetPeer() { m_peer.Reset(); }

private:
    LoopbackPeer m_peer;
};

// Connects `client` to `listener`, which accepts it: *peer is the accepted end.
void ConnectAndAccept(CTCPClient& client, Listener& listener, int* peer) {
    // An ASSERT here returns only from this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.Port()));
    *peer = listener.Accept();
    ASSERT_GE(*peer, 0);
}

}  // namespace

TEST(TcpClient, RefusedConnectionReportsConnectFailedOnce) {
    CEventLoop loop;
    Recorder r;
    CTCPClient client(loop, &r);
    r.client = &client;
    // Connect succeeds at once: the refusal arrives later, through the loop.
    ASSERT_TRUE(client.Connect("127.0.0.1", wstest::ClosedPort()));
    ASSERT_TRUE(PollUntil(loop, [&] { return r.Ended(); }));
    // A failed connect leaves no socket behind.
    EXPECT_LT(client.GetSocket(), 0);
    // Nothing is left on the loop to report it again.
    for (int i = 0; i < 10; ++i) loop.RunOnce(0);
    client.Close(true);
    EXPECT_EQ(r.Joined(), "connectfailed");
    // The errno ECONNREFUSED is reported with its Winsock number 10061 and name.
    EXPECT_EQ(client.GetLastErrorText(), "Failed to connect socket, errno = 10061 (WSAECONNREFUSED)");
}

TEST(TcpClient, NullHostConnectsToLoopback) {
    Listener listener;
    CEventLoop loop;
    Recorder r;
    CTCPClient client(loop, &r);
    r.client = &client;
    // A null host falls back to the IPv4 loopback address, as GetHost shows.
    ASSERT_TRUE(client.Connect(nullptr, listener.Port()));
    EXPECT_EQ(client.GetHost(), "127.0.0.1");
    ASSERT_GE(listener.Accept(), 0);
    ASSERT_TRUE(PollUntil(loop, [&] { return !r.events.empty(); }));
    EXPECT_EQ(r.Joined(), "connected");
    // A hard close by the owner reports the end once, a second close nothing.
    client.Close(true);
    // The second Close adds no event.
    client.Close(true);
    EXPECT_EQ(r.Joined(), "connected,disconnected");
}

TEST(TcpClient, PeerThatSendsAndClosesGivesDataBeforeDisconnected) {
    Listener listener;
    CEventLoop loop;
    Recorder r;
    CTCPClient client(loop, &r);
    r.client = &client;
    int peer = -1;
    ASSERT_NO_FATAL_FAILURE(ConnectAndAccept(client, listener, &peer));
    std::string sent(100000, 'x');
    // 100000 bytes cycling a to z, more than one read delivers, so ordering across reads is
    // checked.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(send(peer, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    // SHUT_WR sends the end of stream after the data, and the client must deliver every byte
    // before reporting disconnected.
    shutdown(peer, SHUT_WR);
    ASSERT_TRUE(PollUntil(loop, [&] { return r.Ended(); })) << r.Joined();
    EXPECT_LT(client.GetSocket(), 0);
    EXPECT_EQ(r.Joined(), "connected,data,disconnected");
    EXPECT_TRUE(r.data == sent);
}

TEST(TcpClient, OwnerDestroyingTheClientInsideOnDataStopsThePoll) {
    Listener listener;
    CEventLoop loop;
    Recorder r;
    r.destroyOnData = true;
    // Allocated on the heap because Recorder deletes it from OnData.
    r.client = new CTCPClient(loop, &r);
    ASSERT_TRUE(r.client->Connect("127.0.0.1", listener.Port()));
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    // Three receive chunks are pending when the first OnData deletes the client, so at most one
    // chunk may be delivered.
    std::string sent(3 * CTCPClient::kReceiveChunk, 'z');
    ASSERT_EQ(send(peer, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    close(peer);
    ASSERT_TRUE(PollUntil(loop, [&] { return r.client == nullptr; })) << r.Joined();
    EXPECT_EQ(r.Joined(), "connected,data");
    EXPECT_LE(r.data.size(), CTCPClient::kReceiveChunk);
}

TEST(TcpClient, FullSocketGivesShortCountThenTheQueueDrainsInOrder) {
    Listener listener(8192);
    CEventLoop loop;
    Recorder r;
    CTCPClient client(loop, &r);
    r.client = &client;
    // A small send buffer makes the socket fill after a few blocks.
    ASSERT_TRUE(client.SetSendBufferSize(8192));
    int peer = -1;
    ASSERT_NO_FATAL_FAILURE(ConnectAndAccept(client, listener, &peer));
    ASSERT_TRUE(PollUntil(loop, [&] { return client.IsConnected(); }));

    std::string stream;
    size_t shortCount = 0;
    bool sawShort = false;
    // Sends 16 KiB blocks until Send accepts less than asked, at most 64 blocks. Every block goes
    // into stream because the rest is queued and must still arrive.
    for (int i = 0; !sawShort && i < 64; ++i) {
        std::string block(16384, '\0');
        // Byte value is (offset × 7) mod 251; since 251 does not divide 16384, a lost or moved
        // piece shifts the pattern. For example, offset 36 gives 252 mod 251 = 1.
        for (size_t k = 0; k < block.size(); ++k) block[k] = static_cast<char>((stream.size() + k) * 7 % 251);
        size_t n = client.Send(block.data(), block.size());
        stream += block;
        if (n < block.size()) {
            sawShort = true;
            shortCount = n;
        }
    }
    ASSERT_TRUE(sawShort) << "the socket never filled";
    EXPECT_LT(shortCount, size_t(16384));
    EXPECT_GT(client.GetQueuedBytes(), 0u);
    EXPECT_NE(client.GetScheduledEvents() & CSocketEvent::kWrite, 0u);
    EXPECT_EQ(r.Joined(), "connected");  // a full socket is not an error

    // The peer reads everything; the client's polls drain the queue.
    std::string received;
    // The peer reads on its own thread while this thread runs the loop that drains the queue.
    std::thread reader([&] {
        char buf[65536];
        while (received.size() < stream.size()) {
            ssize_t n = recv(peer, buf, sizeof buf, 0);
            if (n <= 0) break;
            received.append(buf, static_cast<size_t>(n));
        }
    });
    bool drained = PollUntil(loop, [&] { return client.GetQueuedBytes() == 0; });
    reader.join();
    ASSERT_TRUE(drained);
    // Once the queue is empty the client drops write interest and waits only for reads.
    EXPECT_EQ(client.GetScheduledEvents(), CSocketEvent::kRead);
    EXPECT_EQ(received.size(), stream.size());
    EXPECT_TRUE(received == stream) << "bytes were lost or reordered";
    EXPECT_EQ(r.Joined(), "connected");
}

TEST(TcpClient, QueueOverflowEndsInOneError) {
    Listener listener(8192);
    CEventLoop loop;
    Recorder r;
    CTCPClient client(loop, &r);
    r.client = &client;
    client.SetSendBufferSize(8192);
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.Port()));
    ASSERT_GE(listener.Accept(), 0);
    ASSERT_TRUE(PollUntil(loop, [&] { return client.IsConnected(); }));
    std::string block(65536, 'o');
    size_t total = 0;
    // SendAll queues whole blocks until the queue limit is passed; the assertion stops the test
    // after 64 MiB.
    while (client.SendAll(block.data(), block.size())) {
        total += block.size();
        ASSERT_LT(total, size_t(64) << 20);
    }
    // The failure is only pending: Send refuses further data, and the error is reported from the
    // loop.
    EXPECT_TRUE(client.HasFailurePending());
    EXPECT_EQ(client.Send(block.data(), block.size()), 0u);
    ASSERT_TRUE(PollUntil(loop, [&] { return r.Ended(); }));
    EXPECT_LT(client.GetSocket(), 0);
    client.Close(true);
    EXPECT_EQ(r.Joined(), "connected,error");
    // rfind with position 0 tests that the text starts with the phrase.
    EXPECT_EQ(client.GetLastErrorText().rfind("send queue overflow", 0), 0u) << client.GetLastErrorText();
}

TEST(TcpClient, PeerResetEndsAsDisconnected) {
    Listener listener;
    CEventLoop loop;
    Recorder r;
    CTCPClient client(loop, &r);
    r.client = &client;
    int peer = -1;
    ASSERT_NO_FATAL_FAILURE(ConnectAndAccept(client, listener, &peer));
    ASSERT_TRUE(PollUntil(loop, [&] { return client.IsConnected(); }));
    // A reset rather than an orderly close must still end as disconnected, not as error.
    listener.ResetPeer();
    ASSERT_TRUE(PollUntil(loop, [&] {
        // Sending into a reset connection must not raise SIGPIPE.
        client.Send("ping", 4);
        return r.Ended();
    })) << r.Joined();
    EXPECT_EQ(r.Joined(), "connected,disconnected");
}

TEST(TcpClient, IdleConnectionCostsTheLoopNothing) {
    Listener listener;
    CEventLoop loop;
    Recorder r;
    CTCPClient client(loop, &r);
    r.client = &client;
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.Port()));
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(PollUntil(loop, [&] { return client.IsConnected(); }));
    // One exchange, so the steady state follows real traffic.
    ASSERT_EQ(send(peer, "hello", 5, 0), 5);
    ASSERT_TRUE(PollUntil(loop, [&] { return r.data == "hello"; }));
    // Five measured rounds with an idle socket must each end only by the sentinel, with no
    // registration changes and no waits that return empty.
    SIdleCost cost = MeasureIdleLoop(loop, 5);
    EXPECT_EQ(cost.registrationChanges, 0u);
    EXPECT_EQ(cost.emptyWaits, 0u);
    EXPECT_EQ(cost.waits, cost.sentinelFires) << "the idle socket ended a wait";
    EXPECT_EQ(cost.sentinelFires, 5u);
    EXPECT_EQ(r.Joined(), "connected,data");
}

// A host name whose lookup stalls: Connect returns at once without a socket, the loop goes on
// with its work (every round trip asked of it completes), and the connect starts once the
// answer is in. What was sent meanwhile goes out first.
TEST(TcpClient, ConnectsOnceAStalledLookupCompletes) {
    // While lookup exists, the lookup of stalled.test waits until Release.
    StalledLookup lookup;
    LoopbackListener listener;
    CEventLoop loop;
    Recorder r;
    CTCPClient client(loop, &r);
    r.client = &client;
    ASSERT_TRUE(client.Connect("stalled.test", listener.Port()));
    EXPECT_TRUE(client.IsResolving());
    EXPECT_LT(client.GetSocket(), 0);
    EXPECT_EQ(client.GetHost(), "stalled.test");
    EXPECT_EQ(client.Send("early", 5), 0u) << "nothing can be sent yet; it is queued";
    // Waits until one lookup has started on its worker.
    ASSERT_TRUE(lookup.WaitStarted(1));

    // 500 ping-pong rounds show that the loop keeps working while the lookup is held.
    LoopPingPong work(loop);
    work.Start(500);
    ASSERT_TRUE(PollUntil(loop, [&] { return work.Done(); }));
    EXPECT_EQ(work.Rounds(), 500);
    EXPECT_TRUE(client.IsResolving());
    EXPECT_TRUE(r.events.empty()) << r.Joined();
    SIdleCost cost = MeasureIdleLoop(loop, 5);
    EXPECT_EQ(cost.waits, cost.sentinelFires) << "something woke the loop while the lookup stalled";

    lookup.Release();
    // Once the answer arrives, the client creates its socket and starts the connect.
    ASSERT_TRUE(PollUntil(loop, [&] { return client.GetSocket() >= 0; }));
    LoopbackPeer peer(listener.Accept());
    ASSERT_TRUE(peer.IsOpen());
    ASSERT_TRUE(PollUntil(loop, [&] { return client.IsConnected(); }));
    EXPECT_FALSE(client.IsResolving());
    // The peer is drained outside the loop until it has at least the five queued bytes or the
    // connection closes.
    ASSERT_TRUE(WaitFor([&] {
        peer.Drain();
        return peer.received.size() >= 5 || peer.closed;
    }));
    EXPECT_EQ(peer.received, "early");
    ASSERT_TRUE(peer.Send("hello"));
    ASSERT_TRUE(PollUntil(loop, [&] { return r.data == "hello"; }));
    EXPECT_EQ(r.Joined(), "connected,data");
    EXPECT_TRUE(lookup.NoneRanHere()) << "the lookup ran on the loop's thread";
}

// Every way an attempt ends while its name is looked up: each reports at most once, from the
// loop or the owner's own call, never from Connect; a late answer is dropped and the worker
// ends on its own (AddressSanitizer watches what it touches).
TEST(TcpClient, AttemptsThatEndDuringALookup) {
    // Each way names what ends the attempt while its lookup is still held.
    enum Way { NOT_FOUND, CLOSE, DESTROY, RECONNECT, DESTROY_ON_FAILURE, NOT_FOUND_SYSTEM };
    struct Case {
        const char* name;
        Way way;
        const char* events;
        const char* error;  // the start of GetLastErrorText afterwards
    } cases[] = {
        {"the name is not found", NOT_FOUND, "connectfailed", "getaddrinfo failed, errno = 11001 (WSAHOST_NOT_FOUND)"},
        {"the owner closes", CLOSE, "connectfailed", ""},
        {"the owner destroys the client", DESTROY, "", ""},
        {"the owner connects elsewhere", RECONNECT, "connectfailed,connected", ""},
        {"the owner destroys the client when told of the failure", DESTROY_ON_FAILURE, "connectfailed", ""},
        {"the system resolver knows no such name", NOT_FOUND_SYSTEM, "connectfailed",
         "getaddrinfo failed, errno = 1100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<StalledLookup> lookup;
        // The system-resolver case uses the real resolver, so no StalledLookup is installed.
        if (c.way != NOT_FOUND_SYSTEM) {
            lookup = std::make_unique<StalledLookup>();
            // missing.test is answered with no address; the two not-found cases use it.
            lookup->Answer("missing.test", "");
        }
        Listener listener;
        CEventLoop loop;
        // Adds deletion of the client from inside OnConnectFailed, which the client must survive.
        struct Owner : Recorder {
            bool destroyOnFailure = false;
            void OnConnectFailed() override {
                Recorder::OnConnectFailed();
                if (destroyOnFailure) {
                    delete client;
                    client = nullptr;
                }
            }
        } r;
        r.destroyOnFailure = c.way == DESTROY_ON_FAILURE;
        r.client = new CTCPClient(loop, &r);
        // The not-found cases look up missing.test; CLOSE, DESTROY and RECONNECT use stalled.test,
        // which waits for Release.
        const bool missing = c.way == NOT_FOUND || c.way == DESTROY_ON_FAILURE;
        const char* host = c.way == NOT_FOUND_SYSTEM ? "no-such-host.invalid"
                           : missing                 ? "missing.test"
                                                     : "stalled.test";
        ASSERT_TRUE(r.client->Connect(host, listener.Port()));
        EXPECT_TRUE(r.client->IsResolving());
        EXPECT_TRUE(r.events.empty()) << "Connect called the owner";
        if (lookup) {
            ASSERT_TRUE(lookup->WaitStarted(1));
        }
        // Each owner action happens while the lookup is still held, before Release.
        if (c.way == CLOSE) r.client->Close(true);
        if (c.way == DESTROY) {
            delete r.client;
            r.client = nullptr;
        }
        if (c.way == RECONNECT) {
            // Connecting to a numeric address ends the pending attempt with connectfailed, then
            // connects directly.
            ASSERT_TRUE(r.client->Connect("127.0.0.1", listener.Port()));
        }
        // Releasing lets the worker finish; for an attempt that has already ended, its answer
        // arrives late and must be dropped.
        if (lookup) lookup->Release();
        if (c.way == RECONNECT) {
            ASSERT_GE(listener.Accept(), 0);
            ASSERT_TRUE(PollUntil(loop, [&] { return r.client->IsConnected(); }));
        } else if (*c.events) {
            // Cases that expect no events, such as DESTROY, skip this wait.
            ASSERT_TRUE(PollUntil(loop, [&] { return r.Ended(); }));
        }
        if (lookup) {
            // Waits until the one worker has finished and holds nothing, so it no longer touches
            // the client.
            ASSERT_TRUE(PollUntil(loop, [&] { return lookup->Finished() == 1 && lookup->WorkersHolding() == 0; }));
        }
        // A late answer would be dispatched by now: the worker wrote it before letting go.
        for (int i = 0; i < 5; ++i) loop.RunOnce(0);
        EXPECT_EQ(r.Joined(), c.events);
        if (r.client != nullptr) {
            EXPECT_FALSE(r.client->IsResolving());
            // A prefix check, so an empty error always matches, and "errno = 1100" accepts any
            // system code starting with those digits.
            EXPECT_EQ(r.client->GetLastErrorText().rfind(c.error, 0), 0u) << r.client->GetLastErrorText();
            if (c.way != RECONNECT) {
                EXPECT_LT(r.client->GetSocket(), 0);
            }
        }
        // Only the two destroy cases have nulled the pointer, and deleting a null pointer does
        // nothing.
        EXPECT_EQ(r.client == nullptr, c.way == DESTROY || c.way == DESTROY_ON_FAILURE);
        delete r.client;
    }
}

TEST(TcpClient, NumericAddressesConnectWithoutALookup) {
    StalledLookup lookup;
    CEventLoop loop;
    // IPv4 and IPv6 loopback literals must start the connect at once, with no lookup, as Started
    // shows at the end.
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        Recorder r;
        CTCPClient client(loop, &r);
        ASSERT_TRUE(client.Connect(host, wstest::ClosedPort()));
        EXPECT_FALSE(client.IsResolving());
        EXPECT_GE(client.GetSocket(), 0) << "the connect did not start at once";
        ASSERT_TRUE(PollUntil(loop, [&] { return r.Ended(); }));
        EXPECT_EQ(r.Joined(), "connectfailed");
    }
    EXPECT_EQ(lookup.Started(), 0u);
}

TEST(PlatformSocket, ErrnoValuesMapToWinsockNumbersAndNames) {
    struct Case {
        int error;
        int wsa;
        const char* name;
    };
    // Errno values with their Winsock numbers; EPIPE maps to the same number as ECONNRESET.
    const Case cases[] = {
        {ECONNREFUSED, 10061, "WSAECONNREFUSED"}, {ECONNRESET, 10054, "WSAECONNRESET"},
        {EPIPE, 10054, "WSAECONNRESET"},          {EAGAIN, 10035, "WSAEWOULDBLOCK"},
        {EINPROGRESS, 10036, "WSAEINPROGRESS"},   {ETIMEDOUT, 10060, "WSAETIMEDOUT"},
        {ENOBUFS, 10055, "WSAENOBUFS"},           {EHOSTUNREACH, 10065, "WSAEHOSTUNREACH"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WsaErrorFromErrno(c.error), c.wsa) << c.name;
        EXPECT_EQ(WsaErrorName(c.wsa), c.name);
    }
    // getaddrinfo codes go through their own mapping to Winsock numbers.
    EXPECT_EQ(WsaErrorName(WsaErrorFromGai(EAI_NONAME)), "WSAHOST_NOT_FOUND");
    EXPECT_EQ(WsaErrorName(WsaErrorFromGai(EAI_AGAIN)), "WSATRY_AGAIN");
}
