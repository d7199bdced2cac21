// The bounded wait of a polled loop and its wake descriptor.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "CWakeEvent.h"
#include "PlatformSocket.h"
#include "PlatformWait.h"

namespace {

TEST(PlatformWait, AWakeFromAnotherThreadEndsTheWait) {
    CWakeEvent wake;
    ASSERT_TRUE(wake.IsValid());
    std::vector<SWaitItem> items(1);
    items[0].fd = wake.GetDescriptor();
    items[0].wantRead = true;
    // With a time-out of 0 the call polls once; it returns the number of ready items, here none.
    EXPECT_EQ(WaitForDescriptors(items, 0, false), 0);
    EXPECT_FALSE(items[0].ready);

    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Two Sets before the wait are seen as one.
        wake.Set();
        wake.Set();
    });
    // The wait returns as soon as the other thread sets the event, well before the 30-second
    // limit.
    EXPECT_EQ(WaitForDescriptors(items, 30000, false), 1);
    setter.join();
    EXPECT_TRUE(items[0].ready);
    // Stays set until reset; two Sets are one.
    EXPECT_EQ(WaitForDescriptors(items, 0, false), 1);
    wake.Reset();
    // After Reset the descriptor no longer reads as ready.
    EXPECT_EQ(WaitForDescriptors(items, 0, false), 0);
}

TEST(PlatformWait, NegativeDescriptorsAreSkippedAndTheTimeOutHolds) {
    std::vector<SWaitItem> items(2);
    items[0].fd = -1;
    items[0].wantRead = true;
    items[1].fd = -1;
    items[1].wantWrite = true;
    auto begin = std::chrono::steady_clock::now();
    // Items with negative descriptors are skipped, so nothing can become ready and the full
    // time-out passes.
    EXPECT_EQ(WaitForDescriptors(items, 30, false), 0);
    // 25 ms leaves a little slack below the 30 ms asked for.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(25));
}

}  // namespace
