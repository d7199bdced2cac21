// The control protocol's handshake and update hand-over, on real loopback sockets, with a test
// clock for the 60 s window and the handshake deadline.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../common/LogCapture.h"
#include "../support/LoopbackPeer.h"
#include "CControlServer.h"
#include "IControlApplication.h"
#include "json/JSONValue.h"
#include "platform/event/CEventLoop.h"

namespace {

class FakeApplication : public IControlApplication {
public:
    std::string GetVersionText() override { return "9.8.7.6"; }
    std::string GetCurrentInstanceId() override { return "7"; }
    // Builds an array holding one object {"id":"7"} and adds "is_current":true only when the
    // marked id is "7", so the INIT frame shows whether the server marks the current instance.
    JSONValue GetInstanceListJson(const std::string& markedId) override {
        JSONArray list;
        list.Create();
        JSONObject item;
        item.Create();
        item["id"] = JSONValue("7");
        if (markedId == "7") item["is_current"] = JSONValue(true);
        list.PushBack(JSONValue(item));
        return JSONValue(list);
    }
};

// Appends the single NUL that ends a message on the wire; for example Frame("ab") is three bytes.
std::string Frame(const std::string& text) { return text + std::string(1, '\0'); }

class ControlHandover : public ::testing::Test {
protected:
    // The clock is set before Start so every deadline the server computes reads the fixture's
    // `now`; Start is called on the CAITCPServer base with port 0, and the port actually bound is
    // read back later through GetListenPort.
    void SetUp() override {
        logger.SetLevel("DEBUG");
        server.SetClock([this] { return now; });
        ASSERT_TRUE(server.CAITCPServer::Start(0, ""));
    }
    // The stop condition is always false, so this runs loop passes and drains every peer until
    // PollUntil's limit of `ms` runs out, letting replies and closes settle.
    void Pump(int ms = 30) {
        PollUntil(
            [&] {
                loop.RunOnce(20);
                for (auto& p : peers) p->Drain();
            },
            [] { return false; }, ms);
    }
    // A connected peer that has read its INIT (and answered it when `kind` is not empty).
    LoopbackPeer* Join(const std::string& kind) {
        // The peers are owned through unique_ptr, so the raw pointer handed back stays valid when
        // the vector grows on a later Join.
        peers.emplace_back(new LoopbackPeer);
        LoopbackPeer* p = peers.back().get();
        EXPECT_TRUE(p->Connect(server.GetListenPort()));
        std::string init;
        EXPECT_TRUE(PollUntil(
            [&] {
                loop.RunOnce(20);
                p->Drain();
            },
            [&] { return p->TakeMessage(&init); }));
        JSONValue v = ParseJSON(init);
        EXPECT_EQ(v["cmd"].AsString(), "INIT");
        // An empty kind leaves the INIT unanswered, which keeps the client in its handshake; the
        // deadline test relies on this.
        if (!kind.empty()) p->Send(Frame("{\"cmd\":\"INIT\",\"client\":\"" + kind + "\"}"));
        Pump();
        // Waiting for at least two messages and then demanding exactly two catches an extra
        // message that arrived in the same drain; the order must be SET_PARAMS first, then
        // SET_PLAYBACK with state false.
        if (kind == "updater") {
            // The updater learns the update settings and the playback state at its INIT.
            std::vector<std::string> first;
            EXPECT_TRUE(PollUntil(
                [&] {
                    loop.RunOnce(20);
                    p->Drain();
                    std::string m;
                    while (p->TakeMessage(&m)) first.push_back(m);
                },
                [&] { return first.size() >= 2; }));
            EXPECT_EQ(first.size(), 2u);
            if (first.size() == 2) {
                EXPECT_EQ(ParseJSON(first[0])["cmd"].AsString(), "SET_PARAMS");
                EXPECT_EQ(first[1], "{\"cmd\":\"SET_PLAYBACK\",\"state\":false}");
            }
        }
        return p;
    }
    // Takes every complete message the peer has buffered, so calling it also discards them; a
    // partial tail without its NUL stays behind.
    std::vector<std::string> Messages(LoopbackPeer* p) {
        std::vector<std::string> out;
        std::string m;
        while (p->TakeMessage(&m)) out.push_back(m);
        return out;
    }

    // Milliseconds on the server's test clock; the tests add 59000 then 1000 to cross the 60 s
    // window, and 29900 then 500 to cross the 30000 ms handshake deadline.
    uint64_t now = 1000000;
    CLogger logger;
    LogCapture log{logger};
    FakeApplication app;
    CEventLoop loop;
    // Declared after the logger, app and loop so those are built first and outlive the server; the
    // peers, declared last, are destroyed first.
    CControlServer server{loop, &app, &logger};
    std::vector<std::unique_ptr<LoopbackPeer>> peers;
};

// A well-formed request whose members are already in the order the server writes them, so the
// window test can expect it forwarded byte for byte.
const std::string kStop =
    "{\"cmd\":\"STOP_FOR_UPDATE\",\"notifier_file\":\"/opt/updater/notice\",\"start_notifier\":true}";

// Only notifier_file and start_notifier survive, rebuilt in that order; a path of exactly
// kMaxNotifierPathBytes is kept, one byte more or a non-string empties it and turns start_notifier
// false, and a non-boolean start_notifier becomes false.
TEST_F(ControlHandover, StopForUpdateIsForwardedFromItsKnownMembersOnly) {
    LoopbackPeer* updater = Join("updater");
    LoopbackPeer* monitor = Join("monitor");
    // 900000 bytes keeps each message under the 1 MiB receive limit while making it far larger
    // than anything forwarded.
    const std::string pad(900000, 'p');
    const std::string longPath(CControlServer::kMaxNotifierPathBytes + 1, 'n');
    const std::string exactPath(CControlServer::kMaxNotifierPathBytes, 'n');
    struct Case {
        std::string sent;
        std::string forwarded;
    } cases[] = {
        {"{\"cmd\":\"STOP_FOR_UPDATE\",\"start_notifier\":true,\"notifier_file\":\"/n\",\"pad\":\"" + pad + "\"}",
         "{\"cmd\":\"STOP_FOR_UPDATE\",\"notifier_file\":\"/n\",\"start_notifier\":true}"},
        {"{\"cmd\":\"STOP_FOR_UPDATE\",\"start_notifier\":true,\"notifier_file\":\"" + exactPath + "\"}",
         "{\"cmd\":\"STOP_FOR_UPDATE\",\"notifier_file\":\"" + exactPath + "\",\"start_notifier\":true}"},
        // A path past the bound, or of another type, starts no notifier.
        {"{\"cmd\":\"STOP_FOR_UPDATE\",\"start_notifier\":true,\"notifier_file\":\"" + longPath + "\"}",
         "{\"cmd\":\"STOP_FOR_UPDATE\",\"notifier_file\":\"\",\"start_notifier\":false}"},
        {"{\"cmd\":\"STOP_FOR_UPDATE\",\"start_notifier\":true,\"notifier_file\":[\"" + pad + "\"]}",
         "{\"cmd\":\"STOP_FOR_UPDATE\",\"notifier_file\":\"\",\"start_notifier\":false}"},
        {"{\"cmd\":\"STOP_FOR_UPDATE\",\"start_notifier\":\"" + pad + "\",\"notifier_file\":\"/n\"}",
         "{\"cmd\":\"STOP_FOR_UPDATE\",\"notifier_file\":\"/n\",\"start_notifier\":false}"},
        {"{\"cmd\":\"STOP_FOR_UPDATE\"}",
         "{\"cmd\":\"STOP_FOR_UPDATE\",\"notifier_file\":\"\",\"start_notifier\":false}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.forwarded.substr(0, 80));
        updater->Send(Frame(c.sent));
        // A peer holds at least one whole message once a NUL has arrived.
        auto whole = [](LoopbackPeer* p) { return p->received.find('\0') != std::string::npos; };
        EXPECT_TRUE(PollUntil(
            [&] {
                loop.RunOnce(20);
                for (auto& p : peers) p->Drain();
            },
            [&] { return whole(monitor) && whole(updater); }));
        Pump();
        EXPECT_EQ(Messages(monitor), std::vector<std::string>{c.forwarded});
        // The sender gets the rebuilt message back as well as the monitor.
        EXPECT_EQ(Messages(updater), std::vector<std::string>{c.forwarded});
    }
}

// UPDATE_READY reaches the monitors rebuilt from "ready" and "version" alone; a version that is
// no short text offers nothing.
TEST_F(ControlHandover, UpdateReadyIsForwardedFromItsKnownMembersOnly) {
    LoopbackPeer* updater = Join("updater");
    LoopbackPeer* monitor = Join("monitor");
    const std::string pad(900000, 'p');
    const std::string longVersion(CControlServer::kMaxUpdateVersionBytes + 1, '1');
    struct Case {
        std::string sent;
        std::string forwarded;
    } cases[] = {
        {"{\"cmd\":\"UPDATE_READY\",\"ready\":true,\"version\":\"2.0.0.1\",\"pad\":\"" + pad + "\"}",
         "{\"cmd\":\"UPDATE_READY\",\"ready\":true,\"version\":\"2.0.0.1\"}"},
        {"{\"cmd\":\"UPDATE_READY\",\"ready\":false,\"version\":\"\"}",
         "{\"cmd\":\"UPDATE_READY\",\"ready\":false,\"version\":\"\"}"},
        {"{\"cmd\":\"UPDATE_READY\",\"ready\":true,\"version\":\"" + longVersion + "\"}",
         "{\"cmd\":\"UPDATE_READY\",\"ready\":false,\"version\":\"\"}"},
        {"{\"cmd\":\"UPDATE_READY\",\"ready\":true,\"version\":[\"" + pad + "\"]}",
         "{\"cmd\":\"UPDATE_READY\",\"ready\":false,\"version\":\"\"}"},
        {"{\"cmd\":\"UPDATE_READY\",\"ready\":\"yes\",\"version\":\"2.0.0.2\"}",
         "{\"cmd\":\"UPDATE_READY\",\"ready\":false,\"version\":\"2.0.0.2\"}"},
    };
    // Unlike STOP_FOR_UPDATE, nothing comes back to the updater; a non-boolean ready turns into
    // false while a valid version is still kept.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.forwarded);
        updater->Send(Frame(c.sent));
        EXPECT_TRUE(PollUntil(
            [&] {
                loop.RunOnce(20);
                for (auto& p : peers) p->Drain();
            },
            [&] { return monitor->received.find('\0') != std::string::npos; }));
        Pump();
        EXPECT_EQ(Messages(monitor), std::vector<std::string>{c.forwarded});
        EXPECT_TRUE(Messages(updater).empty());
    }
}

// The server sends INIT on its own after accept; the expected text lists the keys as cmd,
// cur_instance, instances, version.
TEST_F(ControlHandover, InitCarriesVersionInstancesAndCurrentInstance) {
    LoopbackPeer p;
    ASSERT_TRUE(p.Connect(server.GetListenPort()));
    ASSERT_TRUE(PollUntil(
        [&] {
            loop.RunOnce(20);
            p.Drain();
        },
        [&] { return p.received.find('\0') != std::string::npos; }));
    Pump();
    p.Drain();
    // Exactly one message with exactly one NUL.
    ASSERT_EQ(p.received.back(), '\0');
    // The first NUL being the last byte proves only one frame arrived.
    EXPECT_EQ(p.received.find('\0'), p.received.size() - 1);
    EXPECT_EQ(p.received, Frame("{\"cmd\":\"INIT\",\"cur_instance\":\"7\",\"instances\":[{\"id\":\"7\","
                                "\"is_current\":true}],\"version\":\"9.8.7.6\"}"));
}

TEST_F(ControlHandover, StopForUpdateWindowAndStoppedForUpdate) {
    LoopbackPeer* updater = Join("updater");
    LoopbackPeer* monitor = Join("monitor");
    updater->Send(Frame(kStop));
    Pump();
    // Forwarded unchanged to every client, the sender included.
    EXPECT_EQ(Messages(updater), std::vector<std::string>{kStop});
    EXPECT_EQ(Messages(monitor), std::vector<std::string>{kStop});
    EXPECT_TRUE(server.IsStopForUpdate());

    // 59 s later a console that comes back is turned away.
    now += 59000;
    // Join still reads its INIT, and the server closes this monitor after it answers with its own
    // INIT.
    LoopbackPeer* early = Join("monitor");
    Pump();
    EXPECT_TRUE(early->closed);
    EXPECT_TRUE(log.Has("DEBUG", "Disconnect client for update"));
    EXPECT_TRUE(server.IsStopForUpdate());

    // While the first monitor is connected nothing is sent to the updater; once it leaves, the
    // updater gets STOPPED_FOR_UPDATE exactly once, however many passes follow.
    EXPECT_TRUE(Messages(updater).empty());
    monitor->Close();
    // The longer pump gives the server time to see the close and run its disconnect handling.
    Pump(100);
    EXPECT_EQ(Messages(updater), std::vector<std::string>{"{\"cmd\":\"STOPPED_FOR_UPDATE\"}"});
    Pump(100);
    EXPECT_TRUE(Messages(updater).empty());

    // At 60 s a console is served again, and the flag is cleared.
    now += 1000;
    // At exactly 60000 ms after the stop the window is over, so the window is shorter than 60000
    // ms.
    LoopbackPeer* late = Join("monitor");
    Pump();
    EXPECT_FALSE(late->closed);
    EXPECT_FALSE(server.IsStopForUpdate());
}

TEST_F(ControlHandover, UpdaterLeavingTellsOthersUpdateIsNotReady) {
    LoopbackPeer* monitor = Join("monitor");
    // A third kind of client; the test expects it to receive UPDATE_READY exactly like a monitor
    // does.
    LoopbackPeer* brevetta = Join("brevetta");
    LoopbackPeer* updater = Join("updater");
    updater->Send(Frame("{\"cmd\":\"UPDATE_READY\",\"ready\":true,\"version\":\"2.0.0.0\"}"));
    Pump();
    EXPECT_EQ(Messages(monitor).size(), 1u);
    EXPECT_EQ(Messages(brevetta).size(), 1u);
    EXPECT_TRUE(Messages(updater).empty());
    EXPECT_TRUE(server.IsUpdateReady());
    // A console joining now learns that an update is ready.
    LoopbackPeer* joined = Join("monitor");
    EXPECT_EQ(Messages(joined),
              std::vector<std::string>{"{\"cmd\":\"UPDATE_READY\",\"ready\":true,\"version\":\"2.0.0.0\"}"});

    updater->Close();
    Pump(100);
    // When the updater leaves, each remaining console receives ready false with an empty version,
    // the joined one included.
    const std::vector<std::string> notReady = {"{\"cmd\":\"UPDATE_READY\",\"ready\":false,\"version\":\"\"}"};
    EXPECT_EQ(Messages(monitor), notReady);
    EXPECT_EQ(Messages(brevetta), notReady);
    EXPECT_EQ(Messages(joined), notReady);
    EXPECT_FALSE(server.IsUpdateReady());
}

TEST_F(ControlHandover, OnlyTheUpdaterMayStartTheHandOver) {
    LoopbackPeer* monitor = Join("monitor");
    LoopbackPeer* other = Join("monitor");
    // The bodies carry ready and version so a forwarded message would be well formed; none may be
    // acted on, and the sender stays connected.
    const char* commands[] = {"STOP_FOR_UPDATE", "UPDATE_READY", "REPORT_UPDATE_STATUS"};
    for (const char* cmd : commands) {
        monitor->Send(Frame(std::string("{\"cmd\":\"") + cmd + "\",\"ready\":true,\"version\":\"6.6\"}"));
        Pump();
        EXPECT_TRUE(log.Has("WARNING", std::string("Ignored ") + cmd));
    }
    EXPECT_FALSE(server.IsStopForUpdate());
    EXPECT_FALSE(server.IsUpdateReady());
    EXPECT_TRUE(Messages(other).empty());
    EXPECT_FALSE(monitor->closed);
}

TEST_F(ControlHandover, ClientsWithoutInitAreDroppedAtTheHandshakeDeadline) {
    LoopbackPeer* updater = Join("updater");
    // Never answers INIT, so it is still in the handshake.
    LoopbackPeer* silent = Join("");
    updater->Send(Frame(kStop));
    Pump();
    // Discards the forwarded STOP_FOR_UPDATE so later checks only see new messages.
    Messages(updater);
    // The silent client counts as a console, so the hand-over waits for it...
    // The sweep's timer runs by the loop's clock; the test's clock decides, so it sweeps itself.
    now += 29900;
    // 29900 ms after the join, still inside the 30000 ms deadline, so the client stays.
    server.SweepHandshakes();
    Pump(100);
    EXPECT_FALSE(silent->closed);
    EXPECT_TRUE(Messages(updater).empty());
    // ...until the deadline (checked twice a second) drops it and frees its slot.
    now += 500;
    server.SweepHandshakes();
    Pump(100);
    EXPECT_TRUE(silent->closed);
    EXPECT_TRUE(log.Has("WARNING", "no INIT within 30000 ms"));
    EXPECT_EQ(Messages(updater), std::vector<std::string>{"{\"cmd\":\"STOPPED_FOR_UPDATE\"}"});
    // Only the updater remains.
    EXPECT_EQ(server.GetClientCount(), 1u);
}

TEST_F(ControlHandover, ShutdownReleasesSessionsWithoutSending) {
    LoopbackPeer* monitor = Join("monitor");
    Join("updater");
    // Runs the disconnect clean-up for both clients at once; the updater leaving would normally
    // send UPDATE_READY false, yet the monitor must receive nothing.
    server.Shutdown();
    EXPECT_EQ(server.GetClientCount(), 0u);
    // The updater's departure cleared the state, but nothing was sent into closing sockets.
    PollUntil([&] { monitor->Drain(); }, [&] { return monitor->closed; });
    EXPECT_TRUE(monitor->closed);
    EXPECT_TRUE(Messages(monitor).empty());
}

}  // namespace
