/*
 * Tests for CLocalBroadcast, run in the folder a RuntimeEnv provides. A listener binds a Unix
 * datagram socket file in that folder, named after it and the process id. The static Broadcast
 * sends one string to the socket files there and returns how many listeners took it, or -1 when
 * the folder cannot be used. The tests cover delivery to every listener and the receive order.
 * They also cover removal of dead sockets beside other files, skipping a listener that does not
 * read, and failure on a bad folder or name.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "RuntimeEnv.h"
#include "platform/desktop/CLocalBroadcast.h"

using testutil::RuntimeEnv;

namespace {
// lstat does not follow links, so any directory entry at the path counts, a socket file included.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A socket file whose owner went away without removing it (a crashed program).
void MakeStaleSocket(const std::string& path) {
    // Binding creates the socket file; closing the descriptor leaves the file with nobody reading
    // it, as a crashed program would.
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr was zeroed and at most size-1 bytes are copied, so sun_path stays terminated even for
    // an overlong path.
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);
}
}  // namespace

TEST(LocalBroadcast, EveryListenerReceivesTheName) {
    RuntimeEnv env;
    CLocalBroadcast quillane, brevetta;
    ASSERT_TRUE(quillane.Listen("Quillane"));
    ASSERT_TRUE(brevetta.Listen("Brevetta"));
    // The process id in the name keeps two programs that listen under the same name apart.
    EXPECT_EQ(quillane.GetPath(), env.Folder() + "Quillane-" + std::to_string(getpid()) + ".sock");
    // The count is of listeners reached: both Quillane and Brevetta get it, so 2.
    EXPECT_EQ(CLocalBroadcast::Broadcast("WM_START_ANOTHER_INSTANCE"), 2);
    EXPECT_EQ(CLocalBroadcast::Broadcast("WM_STOP_MERROWDECK"), 2);
    const std::vector<std::string> expected = {"WM_START_ANOTHER_INSTANCE", "WM_STOP_MERROWDECK"};
    // One Receive hands back every queued message in the order sent; the next call finds the queue
    // empty.
    EXPECT_EQ(quillane.Receive(), expected);
    EXPECT_EQ(brevetta.Receive(), expected);
    EXPECT_TRUE(quillane.Receive().empty());
    std::string path = quillane.GetPath();
    // Close removes the socket file as well, so the next broadcast reaches only Brevetta and
    // counts 1.
    quillane.Close();
    EXPECT_FALSE(Exists(path));
    EXPECT_EQ(CLocalBroadcast::Broadcast("WM_START_ANOTHER_INSTANCE"), 1);
}

TEST(LocalBroadcast, StaleSocketsAreRemovedAndOtherFilesLeftAlone) {
    RuntimeEnv env;
    CLocalBroadcast live;
    ASSERT_TRUE(live.Listen("Quillane"));
    // A name of the listener's shape whose socket has no reader; Broadcast must delete it without
    // counting it.
    std::string stale = env.Folder() + "Quillane-999999.sock";
    MakeStaleSocket(stale);
    std::string plain = env.Folder() + "notes.sock";
    testutil::WriteAll(plain, "x");
    std::string lock = env.Folder() + "name.lock";
    testutil::WriteAll(lock, "");
    // Only the live listener counts; the stale socket goes, while a regular file ending in .sock
    // and the lock file stay.
    EXPECT_EQ(CLocalBroadcast::Broadcast("WM_START_ANOTHER_INSTANCE"), 1);
    EXPECT_FALSE(Exists(stale));
    EXPECT_TRUE(Exists(plain));
    EXPECT_TRUE(Exists(lock));
    EXPECT_TRUE(Exists(live.GetPath()));
}

// A program that does not read (hung or stopped) is skipped after a short wait and keeps its
// socket; the others still get the message.
TEST(LocalBroadcast, ReceiverThatDoesNotReadDoesNotHoldUpTheOthers) {
    RuntimeEnv env;
    CLocalBroadcast hung, reader;
    ASSERT_TRUE(hung.Listen("Hung"));
    // Fill the hung listener's queue while the reader drains its own.
    int rounds = 0;
    // Broadcast until it reaches nobody, which means Hung's queue is full and the send gave up
    // instead of blocking; the cap stops the loop if that never happens.
    for (; rounds < 100000; ++rounds) {
        int n = CLocalBroadcast::Broadcast("WM_START_ANOTHER_INSTANCE");
        ASSERT_GE(n, 0);
        // The break comes before the increment, so rounds ends as the number of broadcasts that
        // reached Hung.
        if (n == 0) break;
    }
    ASSERT_LT(rounds, 100000);
    // The reader joins only after the fill, so its queue is empty and the next send must get
    // through.
    ASSERT_TRUE(reader.Listen("Reader"));
    // Reaches the reader (a send that blocked on the full queue would never return).
    EXPECT_EQ(CLocalBroadcast::Broadcast("WM_START_ANOTHER_INSTANCE"), 1);
    EXPECT_EQ(reader.Receive(), std::vector<std::string>{"WM_START_ANOTHER_INSTANCE"});
    EXPECT_TRUE(Exists(hung.GetPath()));
    // Hung lost nothing: it holds exactly the messages sent before its queue filled.
    EXPECT_EQ(hung.Receive().size(), static_cast<size_t>(rounds));
}

TEST(LocalBroadcast, UnusableFolderFails) {
    RuntimeEnv env;
    // A regular file stands where the folder should be, so both sending and listening must fail.
    testutil::WriteAll(env.Root() + "/Merrowdeck", "not a folder");
    int error = 0;
    EXPECT_EQ(CLocalBroadcast::Broadcast("WM_START_ANOTHER_INSTANCE", &error), -1);
    EXPECT_NE(error, 0);
    CLocalBroadcast listener;
    EXPECT_FALSE(listener.Listen("Quillane"));
    // A failed Listen leaves no open descriptor behind.
    EXPECT_EQ(listener.GetDescriptor(), -1);
}

TEST(LocalBroadcast, EmptyFolderReachesNobody) {
    RuntimeEnv env;
    // No listeners is not an error: the count is 0, not -1.
    EXPECT_EQ(CLocalBroadcast::Broadcast("WM_START_ANOTHER_INSTANCE"), 0);
    CLocalBroadcast bad;
    // A name holding a separator, or an empty name, is refused.
    EXPECT_FALSE(bad.Listen("a/b"));
    EXPECT_FALSE(bad.Listen(""));
}
