// The socket watcher the desktop programs share: what wakes it, what it leaves asleep, and that
// its notifiers belong to it and survive being replaced from inside its own signal.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include "../support/LoopbackPeer.h"
#include "../support/WaitFor.h"
#include "CSocketWatcher.h"
#include "net/CAITCPClient.h"

namespace {

void App() {
    static int argc = 1;
    static char name[] = "tests_gui";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// Runs the event loop until `done` holds (the deadline only ends a hung test).
bool RunUntil(const std::function<bool()>& done) {
    return WaitFor([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return done();
    });
}

// Runs the event loop for a while, for checks that something does NOT happen.
void RunFor(int ms) {
    WaitFor(
        [] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return false;
        },
        std::chrono::milliseconds(ms));
}

struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd), 0); }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

class SocketWatcher : public ::testing::Test {
protected:
    void SetUp() override { App(); }
};

TEST_F(SocketWatcher, WakesForInputAndForWritingOnlyWhileAskedTo) {
    SocketPair pair;
    CSocketWatcher watcher;
    int wakes = 0;
    QObject::connect(&watcher, &CSocketWatcher::ready, [&] { ++wakes; });

    // Read only: an idle socket that could take output does not wake anyone.
    watcher.Watch(pair.fd[0], false);
    EXPECT_EQ(watcher.Socket(), pair.fd[0]);
    EXPECT_FALSE(watcher.IsWatchingWrite());
    RunFor(200);
    EXPECT_EQ(wakes, 0);

    // Input wakes it until it is read.
    ASSERT_EQ(write(pair.fd[1], "x", 1), 1);
    ASSERT_TRUE(RunUntil([&] { return wakes > 0; }));
    char c;
    ASSERT_EQ(read(pair.fd[0], &c, 1), 1);
    RunFor(50);
    const int afterRead = wakes;
    RunFor(200);
    EXPECT_EQ(wakes, afterRead);

    // Waiting to write: a socket with room wakes it.
    watcher.Watch(pair.fd[0], true);
    EXPECT_TRUE(watcher.IsWatchingWrite());
    ASSERT_TRUE(RunUntil([&] { return wakes > afterRead; }));
    watcher.Watch(pair.fd[0], false);
    RunFor(50);
    const int afterWrite = wakes;
    RunFor(200);
    EXPECT_EQ(wakes, afterWrite);
}

TEST_F(SocketWatcher, NotifiersAreItsChildrenAndAReplacedOneGoesFromInsideTheSignal) {
    SocketPair first, second;
    QPointer<CSocketWatcher> watcher = new CSocketWatcher;
    watcher->Watch(first.fd[0], false);
    QList<QSocketNotifier*> notifiers = watcher->findChildren<QSocketNotifier*>();
    ASSERT_EQ(notifiers.size(), 2);
    std::vector<QPointer<QSocketNotifier>> old;
    for (QSocketNotifier* n : notifiers) {
        EXPECT_EQ(n->parent(), watcher.data());
        EXPECT_EQ(n->socket(), first.fd[0]);
        old.emplace_back(n);
    }
    // The owner moves to another socket from inside the signal the old one raised.
    int wakes = 0;
    QObject::connect(watcher.data(), &CSocketWatcher::ready, [&] {
        ++wakes;
        watcher->Watch(second.fd[0], false);
    });
    ASSERT_EQ(write(first.fd[1], "x", 1), 1);
    ASSERT_TRUE(RunUntil([&] { return wakes > 0 && !old[0] && !old[1]; }));
    EXPECT_EQ(wakes, 1) << "the old socket's input no longer wakes it";
    EXPECT_EQ(watcher->Socket(), second.fd[0]);
    notifiers = watcher->findChildren<QSocketNotifier*>();
    ASSERT_EQ(notifiers.size(), 2);
    for (QSocketNotifier* n : notifiers) EXPECT_EQ(n->socket(), second.fd[0]);
    old.assign(notifiers.begin(), notifiers.end());
    // They go with the watcher.
    delete watcher.data();
    EXPECT_FALSE(old[0]);
    EXPECT_FALSE(old[1]);
}

TEST_F(SocketWatcher, ATimedPollWakesItWithoutADescriptorAndStopEndsEverything) {
    SocketPair pair;
    CSocketWatcher watcher;
    int wakes = 0;
    QObject::connect(&watcher, &CSocketWatcher::ready, [&] { ++wakes; });
    watcher.PollAfter(0);
    EXPECT_TRUE(watcher.IsPollDue());
    ASSERT_TRUE(RunUntil([&] { return wakes == 1; }));
    EXPECT_FALSE(watcher.IsPollDue());
    // A poll already due is not pushed back by a later ask.
    watcher.PollAfter(0);
    watcher.PollAfter(60000);
    ASSERT_TRUE(RunUntil([&] { return wakes == 2; }));

    watcher.Watch(pair.fd[0], true);
    watcher.PollAfter(60000);
    watcher.Stop();
    EXPECT_EQ(watcher.Socket(), -1);
    EXPECT_FALSE(watcher.IsPollDue());
    EXPECT_FALSE(watcher.IsWatchingWrite());
    ASSERT_EQ(write(pair.fd[1], "x", 1), 1);
    RunFor(200);
    EXPECT_EQ(wakes, 2);
}

// Following a real client: a connect under way wants to write; once it completed, only input
// wakes the owner, and the client's message arrives through that.
TEST_F(SocketWatcher, FollowsAClientThroughItsConnectAndItsMessages) {
    class Client : public CAITCPClient {
    public:
        std::vector<std::string> messages;

    protected:
        void OnMessage(const std::string& text) override { messages.push_back(text); }
    } client;
    LoopbackListener listener;
    CSocketWatcher watcher;
    QObject::connect(&watcher, &CSocketWatcher::ready, [&] {
        client.Poll();
        watcher.Follow(client);
    });
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.Port()));
    watcher.Follow(client);
    EXPECT_EQ(watcher.Socket(), client.GetSocket());
    EXPECT_EQ(watcher.IsWatchingWrite(), client.WantsWrite());
    LoopbackPeer peer;
    peer.Adopt(listener.Accept());
    ASSERT_TRUE(RunUntil([&] { return client.IsConnected(); }));
    EXPECT_FALSE(watcher.IsWatchingWrite());
    ASSERT_TRUE(peer.Send(std::string("hello") + '\0'));
    ASSERT_TRUE(RunUntil([&] { return !client.messages.empty(); }));
    EXPECT_EQ(client.messages, std::vector<std::string>{"hello"});

    // Closed: nothing left to watch.
    client.Close();
    watcher.Follow(client);
    EXPECT_EQ(watcher.Socket(), -1);
    EXPECT_FALSE(watcher.IsPollDue());
}

}  // namespace
