// The bounded wait of a polled loop, its wake descriptor, and outgoing non-blocking connects.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "CWakeEvent.h"
#include "PlatformConnect.h"
#include "PlatformSocket.h"
#include "PlatformWait.h"

namespace {

TEST(PlatformWait, AWakeFromAnotherThreadEndsTheWait) {
    CWakeEvent wake;
    ASSERT_TRUE(wake.IsValid());
    std::vector<SWaitItem> items(1);
    items[0].fd = wake.GetDescriptor();
    items[0].wantRead = true;
    EXPECT_EQ(WaitForDescriptors(items, 0, false), 0);
    EXPECT_FALSE(items[0].ready);

    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        wake.Set();
        wake.Set();
    });
    EXPECT_EQ(WaitForDescriptors(items, 30000, false), 1);
    setter.join();
    EXPECT_TRUE(items[0].ready);
    // Stays set until reset; two Sets are one.
    EXPECT_EQ(WaitForDescriptors(items, 0, false), 1);
    wake.Reset();
    EXPECT_EQ(WaitForDescriptors(items, 0, false), 0);
}

TEST(PlatformWait, NegativeDescriptorsAreSkippedAndTheTimeOutHolds) {
    std::vector<SWaitItem> items(2);
    items[0].fd = -1;
    items[0].wantRead = true;
    items[1].fd = -1;
    items[1].wantWrite = true;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForDescriptors(items, 30, false), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(25));
}

TEST(PlatformConnect, RefusedAndAcceptedConnections) {
    int error = 0;
    const char* step = nullptr;
    int listenFd = SocketListen(0x7F000001, 0, 4, &error, &step);
    ASSERT_GE(listenFd, 0);
    uint16_t open = SocketLocalPort(listenFd);
    int closedFd = SocketListen(0x7F000001, 0, 4, &error, &step);
    uint16_t closed = SocketLocalPort(closedFd);
    SocketClose(closedFd);

    struct Case {
        uint16_t port;
        int expected;  // SO_ERROR once writable
    } cases[] = {{open, 0}, {closed, SOCK_ERR_CONNREFUSED}};
    for (const Case& c : cases) {
        int fd = SocketConnectStart(0x7F000001, c.port, &error);
        ASSERT_GE(fd, 0) << c.port;
        EXPECT_TRUE(error == 0 || error == SOCK_ERR_WOULDBLOCK) << error;
        std::vector<SWaitItem> items(1);
        items[0].fd = fd;
        items[0].wantWrite = true;
        ASSERT_EQ(WaitForDescriptors(items, 5000, false), 1);
        EXPECT_EQ(SocketPendingError(fd), c.expected) << c.port;
        SocketClose(fd);
    }
    SocketClose(listenFd);
}

TEST(PlatformConnect, ResolvesDottedQuadsAndRefusesAnEmptyName) {
    uint32_t address = 0;
    int error = 0;
    ASSERT_TRUE(ResolveIPv4Address("127.0.0.1", &address, &error));
    EXPECT_EQ(address, 0x7F000001u);
    EXPECT_FALSE(ResolveIPv4Address("", &address, &error));
    EXPECT_EQ(error, 11001);
}

}  // namespace
