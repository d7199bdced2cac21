#include "CThreadLauncher.h"
#include "FsTestUtil.h"
#include "PlatformTime.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {
struct Work {
    std::atomic<int> runs{0};
    std::atomic<bool> hold{true};
};

int Worker(void* arg) {
    auto* w = static_cast<Work*>(arg);
    w->runs.fetch_add(1);
    while (w->hold.load()) Sleep(1);
    return 0;
}

void WaitForRuns(Work& w, int n) {
    for (int i = 0; i < 5000 && w.runs.load() < n; ++i) Sleep(1);
}
}  // namespace

TEST(PlatformUtil, ThreadLauncherStartsAndNeverWaitsForTheEnd) {
    static Work w;  // outlives the detached workers
    {
        CThreadLauncher launcher;
        ASSERT_TRUE(launcher.Start(Worker, &w));
        // A second start waits only for the first thread to have begun, not to end.
        ASSERT_TRUE(launcher.Start(Worker, &w));
        launcher.Release();
        EXPECT_FALSE(launcher.HasThread());
    }  // destroying the launcher with both threads still running must not block
    WaitForRuns(w, 2);
    EXPECT_EQ(w.runs.load(), 2);
    w.hold.store(false);
}

TEST(PlatformUtil, ThreadLauncherWithoutFunctionStillStarts) {
    CThreadLauncher launcher;
    EXPECT_TRUE(launcher.Start(nullptr, nullptr));
    launcher.Release();
}
