/*
 * Checks the per-user runtime folder that holds lock files and the named mutex kept as a lock file
 * in it. GetRuntimeDirectory takes the folder from XDG_RUNTIME_DIR, or else from a per-user folder
 * under TMPDIR, and refuses any folder that is not a private directory. CNamedMutex::Create builds
 * the lock file's path from that folder, so a refused folder makes every Create fail. A mutex is
 * free again once its holder closes it or its holding process ends, but a child started while it
 * is held does not keep it. A waiting Create takes it as soon as it is released.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "../support/WaitFor.h"
#include "RuntimeEnv.h"
#include "platform/desktop/CNamedMutex.h"
#include "platform/desktop/PlatformRuntime.h"
#include "platform/process/PlatformSpawn.h"

using testutil::RuntimeEnv;
using testutil::ScopedEnv;
using testutil::TempDir;

namespace {
// The lock name used throughout; the lock file is this name plus ".lock" inside the runtime
// folder.
const char kName[] = "{0a7f8940-6023-39e2-dbf0-7444415e0dff}";
}

TEST(RuntimeDirectory, IsPrivateProductFolderInXdgRuntimeDir) {
    RuntimeEnv env;
    // Starting at -1 shows that a successful lookup writes 0 into the error.
    int error = -1;
    std::string dir = GetRuntimeDirectory(&error);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(dir, env.Folder());
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the owner may have any access bits: any group or other bit makes the mode differ from
    // 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(RuntimeDirectory, FallsBackToPerUserFolderInTemp) {
    TempDir tmp;
    // A null value unsets the variable, so the lookup must take the TMPDIR branch.
    ScopedEnv noXdg("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv tmpdir("TMPDIR", tmp.Path().c_str());
    std::string dir = GetRuntimeDirectory();
    // The fallback folder's name ends in the effective user id, so two users sharing one TMPDIR
    // get different folders. The returned path ends in a slash.
    EXPECT_EQ(dir, tmp.Path() + "/Merrowdeck-" + std::to_string(geteuid()) + "/");
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A folder that others can write to, a link or a file must not be trusted with the lock.
TEST(RuntimeDirectory, RefusesFoldersThatAreNotPrivate) {
    struct Case {
        const char* what;
        // A shell command run before the lookup; every "%s" in it becomes the folder's path.
        std::string setup;
        int error;
    };
    const Case cases[] = {
        {"world-writable", "mkdir -m 0777 '%s'", EACCES},
        {"symlink", "mkdir -m 0700 '%s.real' && ln -s '%s.real' '%s'", ENOTDIR},
        {"regular file", "touch '%s'", ENOTDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RuntimeEnv env;
        std::string folder = env.Root() + "/Merrowdeck";
        std::string cmd = c.setup;
        // Each pass searches from the start again, so every "%s" in the template is replaced.
        for (size_t at; (at = cmd.find("%s")) != std::string::npos;) cmd.replace(at, 2, folder);
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        int error = 0;
        // On refusal the lookup returns an empty string and reports the cause through the error.
        EXPECT_EQ(GetRuntimeDirectory(&error), "");
        EXPECT_EQ(error, c.error);
        CNamedMutex mutex;
        // The mutex finds its folder through the same lookup, so a refused folder also makes
        // Create fail.
        EXPECT_EQ(mutex.Create(kName), CNamedMutex::Result::Failed);
    }
}

TEST(NamedMutex, SecondHandleFindsItHeldUntilTheFirstCloses) {
    RuntimeEnv env;
    CNamedMutex first, second;
    ASSERT_EQ(first.Create(kName), CNamedMutex::Result::Created);
    EXPECT_TRUE(first.IsHeld());
    EXPECT_EQ(first.GetPath(), env.Folder() + kName + ".lock");
    // The second handle finds the lock taken and reports it without holding it.
    EXPECT_EQ(second.Create(kName), CNamedMutex::Result::AlreadyExists);
    EXPECT_FALSE(second.IsHeld());
    // Another name is another mutex.
    CNamedMutex other;
    EXPECT_EQ(other.Create("other"), CNamedMutex::Result::Created);
    // Closing twice must be harmless.
    first.Close();
    first.Close();
    // The handle that got AlreadyExists can call Create again and take the mutex.
    EXPECT_EQ(second.Create(kName), CNamedMutex::Result::Created);
    // The file stays, so a later holder locks the same file.
    EXPECT_EQ(access((env.Folder() + kName + ".lock").c_str(), F_OK), 0);
}

TEST(NamedMutex, HolderDyingReleasesIt) {
    RuntimeEnv env;
    int ready[2];
    // The child writes one byte through this pipe once it holds the lock, so the parent knows when
    // to test.
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CNamedMutex held;
        char ok = held.Create(kName) == CNamedMutex::Result::Created ? '1' : '0';
        (void)!write(ready[1], &ok, 1);
        // The child keeps the lock until it is killed. _exit then skips the exit handlers that the
        // forked child shares with the test process.
        pause();
        _exit(0);
    }
    // With the parent's write end closed, a child that dies before writing makes read return 0, so
    // the test fails instead of hanging.
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_EQ(ok, '1');
    CNamedMutex mine;
    EXPECT_EQ(mine.Create(kName), CNamedMutex::Result::AlreadyExists);
    // The lock goes free once its holding process has ended.
    KillAndReap(child);
    EXPECT_EQ(mine.Create(kName), CNamedMutex::Result::Created);
}

// A program started while the lock is held must not keep it after the starter lets go
// (Brevetta starts Quillane right after releasing it).
TEST(NamedMutex, StartedProgramDoesNotInheritTheLock) {
    RuntimeEnv env;
    CNamedMutex mine;
    ASSERT_EQ(mine.Create(kName), CNamedMutex::Result::Created);
    // The sleeping child is still running when the lock is closed. It would keep the lock if it
    // had inherited the lock file's descriptor.
    int pid = SpawnDetached({"/bin/sleep", "30"});
    ASSERT_GT(pid, 0);
    mine.Close();
    CNamedMutex again;
    EXPECT_EQ(again.Create(kName), CNamedMutex::Result::Created);
    kill(pid, SIGKILL);
}

TEST(NamedMutex, NamesThatAreNotFileNamesFail) {
    RuntimeEnv env;
    for (const char* bad : {"", "a/b", "..", "."}) {
        SCOPED_TRACE(bad);
        CNamedMutex mutex;
        int error = 0;
        // Empty names, names with a slash and the dot names would not make a plain file name in
        // the folder, so they are refused with EINVAL.
        EXPECT_EQ(mutex.Create(bad, &error), CNamedMutex::Result::Failed);
        EXPECT_EQ(error, EINVAL);
    }
}

// Waiting for a held lock: taken as soon as the holder lets go, refused when it never does.
TEST(NamedMutex, WaitTakesTheLockWhenTheHolderLetsGo) {
    RuntimeEnv env;
    struct Case {
        const char* what;
        int releaseAfterMs;  // -1: never
        CNamedMutex::Result expected;
    };
    const Case cases[] = {
        {"free", 0, CNamedMutex::Result::Created},
        {"released within the wait", 300, CNamedMutex::Result::Created},
        {"still held", -1, CNamedMutex::Result::AlreadyExists},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CNamedMutex holder;
        // In the "free" case nobody takes the lock first.
        if (c.releaseAfterMs != 0) {
            ASSERT_EQ(holder.Create(kName), CNamedMutex::Result::Created);
        }
        std::thread releaser;
        if (c.releaseAfterMs > 0)
            releaser = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.releaseAfterMs));
                // Runs on another thread while the waiter blocks in Create.
                holder.Close();
            });
        CNamedMutex waiter;
        auto start = std::chrono::steady_clock::now();
        // A release is awaited with the generous deadline, so a slow releaser cannot decide the case;
        // a lock still held is given up after the one second asked for.
        const int waitMs = c.releaseAfterMs > 0 ? static_cast<int>(kTestDeadline.count()) : 1000;
        // The third argument is how long Create may wait, in milliseconds, for a held lock.
        EXPECT_EQ(waiter.Create(kName, nullptr, waitMs), c.expected);
        auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // The thread uses the holder by reference, so it is joined before the holder goes out of
        // scope at the end of the iteration.
        if (releaser.joinable()) releaser.join();
        if (c.releaseAfterMs > 0) {
            // Up to 50 ms early is allowed. For example, a release at 300 ms must not be seen
            // before 250 ms.
            EXPECT_GE(tookMs, c.releaseAfterMs - 50);
        }
        if (c.releaseAfterMs < 0) {
            // A lock that is never released must keep the waiter close to the full 1000 ms it
            // asked for.
            EXPECT_GE(tookMs, 950);
        }
    }
}
