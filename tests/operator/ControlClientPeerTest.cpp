// The operator console's control client against a scripted peer playing the service: what it
// answers, what reaches the listener, what it ignores, and the video process it starts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QSocketNotifier>
#include <QString>
#include <QtGlobal>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "CSocketWatcher.h"
#include "GuiTestSupport.h"
#include "ServiceRig.h"
#include "StalledLookup.h"
#include "client/CControlClient.h"
#include "platform/fs/PlatformPaths.h"
#include "platform/process/PlatformProcess.h"

namespace {

// Holds the text of every Qt message while the handler is installed; SetUp empties it, so each
// test sees only its own.
std::vector<std::string> g_warnings;

// Type and context are ignored, so messages of every level land here, not only warnings.
void CollectWarning(QtMsgType, const QMessageLogContext&, const QString& text) {
    g_warnings.push_back(text.toStdString());
}

// On this wire each JSON message is ended by one NUL byte; the peer's messages are framed with
// this before sending.
std::string Frame(const std::string& text) { return text + std::string(1, '\0'); }

// Each test runs over a real loopback TCP connection: the listener accepts the client's connect,
// the accepted socket is handed to the peer, and the client is polled until connected. The
// listener is set before Connect so nothing the client reports is lost.
class ControlClientPeer : public ::testing::Test {
protected:
    void SetUp() override {
        WsaStartup();
        g_warnings.clear();
        // Installed before the connect so messages logged during it are captured; TearDown
        // restores the previous handler.
        m_previousHandler = qInstallMessageHandler(&CollectWarning);
        client.SetListener(&listener);
        ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
        peer.Adopt(server.Accept());
        ASSERT_TRUE(peer.IsOpen());
        // No Qt event loop runs in these tests, so the connect only completes through repeated
        // Poll calls.
        ASSERT_TRUE(PollUntil([&] { client.Poll(); }, [&] { return client.IsConnected(); }));
    }
    void TearDown() override { qInstallMessageHandler(m_previousHandler); }

    // The service's greeting; the client's two answers are read off the wire.
    void Greet(const std::string& current = "1") {
        // The greeting names two instances and the current one; the client must answer first with
        // its own INIT as "monitor", then ask for all configs, in that order.
        ASSERT_TRUE(peer.Send(Frame(R"({"cmd":"INIT","version":"1.2.3.4","instances":[{"id":"1"},{"id":"2"}],)"
                                    R"("cur_instance":")" +
                                    current + "\"}")));
        std::string msg;
        ASSERT_TRUE(Next(&msg));
        EXPECT_EQ(msg, R"({"client":"monitor","cmd":"INIT"})");
        ASSERT_TRUE(Next(&msg));
        EXPECT_EQ(msg, R"({"cmd":"GET_CONFIGS","group":"all"})");
    }
    // Sends messages and polls until the listener has made `calls` more calls.
    void Deliver(const std::vector<std::string>& messages, size_t calls) {
        // Calls are counted from here, so those already recorded don't satisfy the wait; the
        // messages go out in one write, so the client must split them at the NULs itself.
        size_t before = listener.calls.size();
        std::string wire;
        for (const auto& m : messages) wire += Frame(m);
        ASSERT_TRUE(peer.Send(wire));
        // The wait accepts more calls than asked for; the tests compare the exact list afterwards.
        ASSERT_TRUE(PollUntil([&] { client.Poll(); }, [&] { return listener.calls.size() >= before + calls; }));
    }
    // The next message the client sent, polling it meanwhile. A short `ms` is for a check that
    // nothing is sent; a wait for a message leaves the generous default.
    bool Next(std::string* msg, int ms = static_cast<int>(kTestDeadline.count())) {
        return WaitFor(
            [&] {
                client.Poll();
                return peer.NextMessage(msg, 5);
            },
            std::chrono::milliseconds(ms));
    }

    LoopbackListener server;
    LoopbackPeer peer;
    CControlClient client;
    RecordingListener listener;
    QtMessageHandler m_previousHandler = nullptr;
};

// Invalid JSON, JSON that is no object, an unknown command, a command in lower case, an empty
// frame and an object cut short all produce no listener call, and reading goes on past them.
TEST_F(ControlClientPeer, BadInputIsIgnoredAndTheNextMessageArrives) {
    Greet();
    listener.calls.clear();
    Deliver({"not json", "[1,2]", "\"text\"", R"({"cmd":"NO_SUCH_COMMAND"})", R"({"cmd":"init"})", "",
             R"({"cmd":"SHOW_ERROR","error":"cut_off")", R"({"cmd":"SHOW_ERROR","error":"disk_full"})"},
            1);
    // Exact equality shows that none of the first seven frames reached the listener.
    EXPECT_EQ(listener.calls, std::vector<std::string>{"OnShowError disk_full"});
}

// Before the greeting, the builders that return a result report false and SendSetVolume puts
// nothing on the wire: the first message read is SET_INSTANCE, and Greet then reads its two
// answers directly after it.
TEST_F(ControlClientPeer, BuildersWaitForTheHandshake) {
    EXPECT_FALSE(client.SendGetLocations());
    EXPECT_FALSE(client.SendAdminLogin("l", "p", "sha256solted"));
    client.SendSetVolume(0.5f);
    client.SendSetInstance("2");  // sent in any state
    std::string msg;
    ASSERT_TRUE(Next(&msg));
    EXPECT_EQ(msg, R"({"cmd":"SET_INSTANCE","instance":"2"})");
    // The defaults before any update config arrives: install at 04:00, automatic install on. A
    // connected but ungreeted client still counts as connecting.
    EXPECT_EQ(client.GetInstallTime(), "04:00");
    EXPECT_TRUE(client.GetAutoInstall());
    EXPECT_EQ(client.GetConnectionState(), CControlClient::kConnecting);

    Greet();
    EXPECT_EQ(client.GetServerVersion(), "1.2.3.4");
    // The listener hears two instances, then current instance "1" with the removed field empty.
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"OnSetInstances 2", "OnSetCurrentInstance 1 "}));
    // Expected keys stand in alphabetical order and are compared byte for byte, so the client's
    // serialiser must emit them that way; the time 123456789012 needs more than 32 bits and must
    // stay an integer.
    struct Row {
        const char* name;
        std::function<void()> send;
        const char* wire;
    } rows[] = {
        {"volume", [&] { client.SendSetVolume(0.5f); }, R"({"cmd":"SET_VOLUME","volume":0.5})"},
        {"mute", [&] { client.SendSetMute(true); }, R"({"cmd":"SET_MUTE","mute":true})"},
        {"test play", [&] { client.SendTestPlay("a.mp3", true, 80, 1, 123456789012LL); },
         R"({"cmd":"TEST_PLAY","filename":"a.mp3","play":true,"time":123456789012,"type":1,"volume":80})"},
        {"audio", [&] { client.SendSetAudioConfig("Dev", "alsa", 2); },
         R"({"audio_device":{"channels_mode":2,"driver":"alsa","name":"Dev"},"cmd":"SET_CONFIGS","group":"audio_device"})"},
        {"storage", [&] { client.SendSetStoragePath("/srv/music"); },
         R"({"cmd":"SET_CONFIGS","group":"storage","storage":{"path":"/srv/music"}})"},
        {"update", [&] { EXPECT_TRUE(client.SendSetUpdateConfig(false, "03:30")); },
         R"({"cmd":"SET_CONFIGS","group":"update","update":{"auto_install":false,"install_time":"03:30"}})"},
        {"admin login", [&] { EXPECT_TRUE(client.SendAdminLogin("l", "p", "sha256solted")); },
         R"({"cmd":"ADMIN_LOGIN","encryption":"sha256solted","login":"l","password":"p"})"},
        {"command", [&] { client.SendCommand("GET_PLAYLIST"); }, R"({"cmd":"GET_PLAYLIST"})"},
        {"subscribe", [&] { client.SendSubscribe("journal"); }, R"({"cmd":"SUBSCRIBE","target":"journal"})"},
    };
    // One message is read per builder, in order; a builder that sent nothing makes Next time out.
    for (const Row& r : rows) {
        r.send();
        ASSERT_TRUE(Next(&msg)) << r.name;
        EXPECT_EQ(msg, r.wire) << r.name;
    }
}

TEST_F(ControlClientPeer, InstanceBoundMessagesFollowTheCurrentInstance) {
    Greet("1");
    listener.calls.clear();
    // Another instance's messages are dropped; the playlist is not bound to an instance.
    Deliver(
        {R"({"cmd":"SET_STATE","instance":"2","state":{"volume":1}})",
         R"({"cmd":"LOGIN_RESULT","instance":"2","code":"OK"})", R"({"cmd":"SET_STATE","state":{"volume":3}})",
         R"({"cmd":"SET_PLAYLIST","instance":"2","offset":5,"playlist":[]})",
         R"({"cmd":"SET_STATE","instance":"1","state":{"volume":2}})", R"({"cmd":"ADMIN_LOGIN_RESULT","code":"OK"})",
         R"({"cmd":"TEST_PLAYBACK","instance":"1","status":"pos","pos":1500,"len":90000})"},
        4);
    // Seven messages give four calls: instance 2's state and login result are dropped, and so is
    // the state with no instance (volume 3 never reaches the listener); the playlist passes
    // despite naming instance 2, as do the admin result without an instance and instance 1's
    // playback position.
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"OnSetPlaylist 0", "OnSetState", "OnAdminLoginResult ERROR ",
                                                        "OnTestPlaybackPos 1500 90000"}));
    // Only instance 1's state arrived, so its volume 2 is the single recorded state.
    ASSERT_EQ(listener.states.size(), 1u);
    EXPECT_EQ(listener.states[0]["volume"].AsInt(), 2);

    // Switching instance asks for all configs before the listener hears of it.
    listener.calls.clear();
    // Instance 2 becomes current, with 1 as the removed one.
    Deliver({R"({"cmd":"SET_CURRENT_INSTANCE","instance":"2","removed":"1"})"}, 1);
    EXPECT_EQ(listener.calls, std::vector<std::string>{"OnSetCurrentInstance 2 1"});
    std::string msg;
    // The config request is read after the listener call was seen, but the comment above requires
    // it to have been sent first.
    ASSERT_TRUE(Next(&msg));
    EXPECT_EQ(msg, R"({"cmd":"GET_CONFIGS","group":"all"})");

    // One group before "all" creates the configs with that group alone.
    Deliver({R"({"cmd":"SET_CONFIGS","instance":"2","group":"audio_device","audio_device":{"name":"D",)"
             R"("names":["A","D"],"driver":"alsa","drivers":["alsa","pulse"],"channels_mode":1,)"
             R"("modes":[{"value":0},{"value":1}]}})"},
            1);
    // One audio_device group alone makes configs exist without a storage path, hence this state.
    EXPECT_EQ(client.GetConnectionState(), CControlClient::kNoStoragePath);
    std::vector<std::string> names, drivers;
    // The getter fills the list of names and returns the current one; drivers work the same way.
    EXPECT_EQ(client.GetAudioDeviceNames(names), "D");
    EXPECT_EQ(names, (std::vector<std::string>{"A", "D"}));
    EXPECT_EQ(client.GetAudioDrivers(drivers), "alsa");
    EXPECT_EQ(drivers, (std::vector<std::string>{"alsa", "pulse"}));
    // Each mode gets a "current" flag, true only for the one whose value equals channels_mode 1.
    JSONArray modes = client.GetChannelsModes();
    ASSERT_EQ(modes.Size(), 2u);
    EXPECT_FALSE(modes[0]["current"].AsBool());
    EXPECT_TRUE(modes[1]["current"].AsBool());

    // "all" carries storage, account and update but no audio_device; once a storage path is there
    // the state is ready.
    Deliver({R"({"cmd":"SET_CONFIGS","instance":"2","group":"all","all":{"storage":{"path":"/m"},)"
             R"("account":{"login":"op"},"update":{"auto_install":false,"install_time":"02:15"}}})"},
            1);
    EXPECT_EQ(client.GetConnectionState(), CControlClient::kReady);
    EXPECT_EQ(client.GetStoragePath(), "/m");
    EXPECT_EQ(client.GetAccountLogin(), "op");
    EXPECT_EQ(client.GetInstallTime(), "02:15");
    EXPECT_FALSE(client.GetAutoInstall());
    names.clear();
    // The earlier audio_device group did not survive "all", so the names come back empty.
    EXPECT_EQ(client.GetAudioDeviceNames(names), "") << "\"all\" replaced every group";

    // After a disconnection the configs are gone, the instance and version kept.
    peer.Close();
    // The client only notices the closed peer while polled, then reports OnDisconnected.
    ASSERT_TRUE(PollUntil([&] { client.Poll(); }, [&] { return listener.Count("OnDisconnected") > 0; }));
    EXPECT_EQ(client.GetConnectionState(), CControlClient::kNotConnected);
    EXPECT_EQ(client.GetCurrentInstance(), "2");
    EXPECT_EQ(client.GetServerVersion(), "1.2.3.4");
}

// Repeated playlist entries copy title and file from an earlier entry; any other reference
// copies nothing. Every entry without "O" gets the message's offset.
TEST_F(ControlClientPeer, PlaylistReferencesTable) {
    // Traced: entry 1 copies T0/f0 from entry 0; -1, a reference to itself (3 and 5) and 9, past
    // the end, copy nothing and leave the entry's own fields; "x" behaves like 0 and copies T0/f0;
    // 6 copies T6/f6. Only entry 0 keeps its own O of 1.
    Greet();
    Deliver({R"({"cmd":"SET_PLAYLIST","offset":7,"playlist":[)"
             R"({"title":"T0","file":"f0","O":1},)"
             R"({"fi":0},)"
             R"({"fi":-1,"title":"keep"},)"
             R"({"fi":3},)"
             R"({"fi":9},)"
             R"({"fi":5,"title":"fwd"},)"
             R"({"title":"T6","file":"f6"},)"
             R"({"fi":"x"},)"
             R"({"fi":6}]})"},
            1);
    ASSERT_EQ(listener.playlists.size(), 1u);
    JSONArray list = listener.playlists[0];
    ASSERT_EQ(list.Size(), 9u);
    struct Row {
        size_t index;
        const char* title;
        const char* file;
        int o;
    } rows[] = {
        {0, "T0", "f0", 1}, {1, "T0", "f0", 7}, {2, "keep", "", 7}, {3, "", "", 7},     {4, "", "", 7},
        {5, "fwd", "", 7},  {6, "T6", "f6", 7}, {7, "T0", "f0", 7}, {8, "T6", "f6", 7},
    };
    for (const Row& r : rows) {
        JSONValue& e = list[r.index];
        EXPECT_EQ(e["title"].AsString(), r.title) << "entry " << r.index;
        EXPECT_EQ(e["file"].AsString(), r.file) << "entry " << r.index;
        EXPECT_EQ(e["O"].AsInt(), r.o) << "entry " << r.index;
    }
    // At least four messages are asked for, as many as entries 2 to 5 whose reference copies
    // nothing.
    EXPECT_GE(g_warnings.size(), 4u);

    // A playlist sent as the string NOT_MODIFIED instead of an array reaches the listener as null.
    Deliver({R"({"cmd":"SET_PLAYLIST","playlist":"NOT_MODIFIED"})"}, 1);
    EXPECT_EQ(listener.Last("OnSetPlaylist"), "OnSetPlaylist null");
}

// The video tests give the client a fresh temporary folder as its program folder; SetUp adds the
// trailing slash the folder is expected to have, and TearDown removes it, reporting errors through
// ec rather than throwing, before the base fixture's TearDown.
class ControlClientVideo : public ControlClientPeer {
protected:
    void SetUp() override {
        ControlClientPeer::SetUp();
        programDir = MakeTempDir("operator-video");
        client.SetProgramDirectory(programDir + "/");
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(programDir, ec);
        ControlClientPeer::TearDown();
    }
    std::string programDir;
};

TEST(ControlClientState, ConnectionStateTable) {
    WsaStartup();
    LoopbackListener listener;
    // A listener opened and closed at once leaves a port where nothing listens, so connecting
    // there is refused.
    int closedPort = 0;
    {
        LoopbackListener gone;
        closedPort = gone.Port();
    }
    CControlClient client;
    EXPECT_EQ(client.GetConnectionState(), CControlClient::kNotConnected) << "never connected";
    // A name still being looked up counts as connecting.
    ASSERT_TRUE(client.Connect("localhost", listener.Port()));
    EXPECT_EQ(client.GetConnectionState(), CControlClient::kConnecting) << "looking up";
    ASSERT_TRUE(PollUntil([&] { client.Poll(); }, [&] { return client.IsConnected(); }));
    EXPECT_EQ(client.GetConnectionState(), CControlClient::kConnecting) << "connected, no configuration yet";
    client.Close();
    EXPECT_EQ(client.GetConnectionState(), CControlClient::kNotConnected) << "closed";
    // The refusal may come at once, with Connect returning false, or later, when Poll returns
    // false; either way the state must end as failed.
    bool started = client.Connect("127.0.0.1", closedPort);
    bool last = started;
    if (started) {
        ASSERT_TRUE(PollUntil([&] { last = client.Poll(); }, [&] { return !last; }));
    }
    EXPECT_EQ(client.GetConnectionState(), CControlClient::kConnectionFailed) << "refused";
}

// The client follows its socket with the watcher the desktop programs share: the event loop
// alone delivers the service's greeting and the answer goes out, with no Poll from the owner;
// switched off, the client leaves its socket alone.
TEST(ControlClientWatcher, TheSharedWatcherFollowsTheSocketFromTheEventLoop) {
    // Here no test code calls Poll: RunEventsUntil runs Qt's event loop, and only the watcher's
    // notifiers drive the client.
    TestApplication();
    WsaStartup();
    LoopbackListener server;
    CControlClient client;
    RecordingListener listener;
    client.SetListener(&listener);
    // The client owns exactly one watcher as its child, which follows no socket (-1) until a
    // connect starts.
    const QList<CSocketWatcher*> watchers = client.findChildren<CSocketWatcher*>();
    ASSERT_EQ(watchers.size(), 1);
    const CSocketWatcher* watcher = watchers[0];
    EXPECT_EQ(watcher->Socket(), -1);
    ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
    EXPECT_EQ(watcher->Socket(), client.GetSocket());
    // Write readiness is watched only while the connect is under way and stops once connected.
    EXPECT_TRUE(watcher->IsWatchingWrite()) << "a connect under way";
    LoopbackPeer peer;
    peer.Adopt(server.Accept());
    ASSERT_TRUE(RunEventsUntil([&] { return client.IsConnected(); }));
    EXPECT_FALSE(watcher->IsWatchingWrite());
    for (QSocketNotifier* n : watcher->findChildren<QSocketNotifier*>()) EXPECT_EQ(n->parent(), watcher);

    client.SetWatching(false);
    EXPECT_EQ(watcher->Socket(), -1);
    ASSERT_TRUE(peer.Send(Frame(R"({"cmd":"INIT","version":"9","instances":[],"cur_instance":""})")));
    // The predicate is always false, so this just runs events for 200 ms.
    RunEventsUntil([] { return false; }, 200);
    EXPECT_FALSE(client.IsInitialised()) << "nothing is read while watching is off";
    // Once switched back on, the watcher follows the socket again and the waiting greeting is read
    // and answered.
    client.SetWatching(true);
    EXPECT_EQ(watcher->Socket(), client.GetSocket());
    ASSERT_TRUE(RunEventsUntil([&] { return client.IsInitialised(); }));
    std::string msg;
    ASSERT_TRUE(peer.NextMessage(&msg));
    EXPECT_EQ(msg, R"({"client":"monitor","cmd":"INIT"})");
}

// A host name that takes its time: the console's event loop watches the lookup's descriptor,
// so once the answer is in, Qt's events alone (the test never polls the client) take the
// client through the connect.
TEST(ControlClientLookup, TheAnswerWakesTheConsoleLoop) {
    TestApplication();
    WsaStartup();
    // StalledLookup holds back the name lookup until Release; WaitStarted(1) waits until it has
    // begun.
    StalledLookup lookup;
    LoopbackListener listener;
    CControlClient client;
    ASSERT_TRUE(client.Connect("stalled.test", listener.Port()));
    EXPECT_EQ(client.GetConnectionState(), CControlClient::kConnecting) << "looking up";
    EXPECT_LT(client.GetSocket(), 0);
    // During the lookup there is no socket yet, but the wait descriptor gives the event loop
    // something to watch.
    EXPECT_GE(client.GetWaitDescriptor(), 0);
    ASSERT_TRUE(lookup.WaitStarted(1));
    // Fifty milliseconds of events without the answer must not start a connect.
    RunEventsUntil([] { return false; }, 50);
    EXPECT_LT(client.GetSocket(), 0) << "the connect started before the answer";
    lookup.Release();
    LoopbackPeer peer;
    ASSERT_TRUE(RunEventsUntil([&] {
        // Accept(0) is retried on every round until the peer holds the accepted socket.
        if (!peer.IsOpen()) peer.Adopt(listener.Accept(0));
        return client.IsConnected();
    }));
    EXPECT_TRUE(peer.IsOpen());
    EXPECT_FALSE(client.HasError());
}

TEST(ControlClientProgramFolder, DefaultsToThisProgramsOwnFolder) {
    CControlClient client;
    // The default is the module's own folder, which for the test binary is the build folder's
    // tests subfolder ending in a slash.
    EXPECT_EQ(client.GetProgramDirectory(), GetModuleDirectory());
    EXPECT_EQ(client.GetProgramDirectory(), std::string(MD_BINARY_DIR) + "/tests/");
}

// The script writes its pid and arguments to a temporary file and renames it, so the test never
// reads a partly written file; the wait loop ends after 1000 rounds of 0.02 s, about 20 s.
TEST_F(ControlClientVideo, GetIdStartsTheProgramFolderBinaryDetached) {
    // A stand-in for Merrowdeck that records its pid and arguments, then waits for a go (at most
    // about 20 s, so a failed test leaves nothing running).
    WriteWholeFile(programDir + "/Merrowdeck",
                   "#!/bin/sh\n"
                   "d=$(dirname \"$0\")\n"
                   "echo \"$$ $*\" > \"$d/argv.tmp\" && mv \"$d/argv.tmp\" \"$d/argv.txt\"\n"
                   "i=0\n"
                   "while [ ! -e \"$d/go\" ] && [ $i -lt 1000 ]; do sleep 0.02; i=$((i+1)); done\n");
    // Mode 0755 makes the script executable, which the start requires.
    chmod((programDir + "/Merrowdeck").c_str(), 0755);
    Greet();

    // The announcement is answered with id 0 and starts nothing.
    ASSERT_TRUE(peer.Send(Frame(R"({"cmd":"START_VIDEO","video":true})")));
    std::string msg;
    ASSERT_TRUE(Next(&msg));
    EXPECT_EQ(msg, R"({"cmd":"START_VIDEO","id":0})");
    EXPECT_FALSE(FileExists(programDir + "/argv.txt"));

    ASSERT_TRUE(peer.Send(Frame(R"({"cmd":"START_VIDEO","get_id":true})")));
    ASSERT_TRUE(Next(&msg));
    JSONValue reply = ParseJSON(msg);
    EXPECT_EQ(reply["cmd"].AsString(), "START_VIDEO");
    const int pid = reply["id"].AsInt();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(PollUntil([] {}, [&] { return FileExists(programDir + "/argv.txt"); }));
    // The reply's id equals the script's own $$, and the program got "--mode video".
    EXPECT_EQ(ReadWholeFile(programDir + "/argv.txt"), std::to_string(pid) + " --mode video\n");

    // It is not our child, so its end can leave no zombie of ours.
    std::string status = ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("PPid:");
    ASSERT_NE(at, std::string::npos);
    // atoi skips the tab after "PPid:"; a parent other than this process shows the program was
    // started detached.
    EXPECT_NE(std::atoi(status.c_str() + at + 5), static_cast<int>(getpid()));
    WriteWholeFile(programDir + "/go", "");
    // Waits until the process is gone or a zombie; waitpid then failing with ECHILD proves no
    // child of this process remains.
    ASSERT_TRUE(PollUntil([] {},
                          [&] {
                              std::string s = ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
                              return s.empty() || s.find("State:\tZ") != std::string::npos;
                          }));
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "a child of ours is left";
}

// The folder holds no Merrowdeck, so the start fails: no reply comes within 300 ms, a warning is
// logged, and no child is left behind.
TEST_F(ControlClientVideo, FailedStartIsLoggedAndNotAnswered) {
    Greet();
    ASSERT_TRUE(peer.Send(Frame(R"({"cmd":"START_VIDEO","get_id":true})")));
    std::string msg;
    EXPECT_FALSE(Next(&msg, 300)) << msg;
    bool logged = false;
    for (const auto& w : g_warnings) logged |= w.find("Can't start the video process") != std::string::npos;
    EXPECT_TRUE(logged);
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
