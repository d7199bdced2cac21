/*
 * Checks the platform helpers on real files, processes and threads, along with the pure functions
 * beside them. Tests build fixtures in TempDir folders and spawn copies of /bin/sleep as target
 * processes, and they read system facts back through shell commands run by testutil::Capture to
 * compare against. Helper processes are reaped with KillAndReap or WaitForExit, and the tests that
 * wait for something to happen poll with WaitFor.
 */
#include <gtest/gtest.h>
#include <netdb.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>

#include "../support/WaitFor.h"
#include "FsTestUtil.h"
#include "crypto/RandomKey.h"
#include "platform/fs/CDirectoryIterator.h"
#include "platform/fs/PlatformFiles.h"
#include "platform/fs/PlatformPaths.h"
#include "platform/net/WsaErrors.h"
#include "platform/process/CProcessHandle.h"
#include "platform/process/PlatformKill.h"
#include "platform/system/PlatformMachine.h"
#include "platform/system/PlatformTime.h"
#include "util/Base64.h"
#include "util/CThreadLauncher.h"
#include "util/TextConvert.h"

// posix_spawn needs the environment array, and the standard headers need not declare it.
extern char** environ;

using testutil::TempDir;

namespace {
// State shared by the launched workers and the test, atomic because several threads read and write
// it at once.
struct Work {
    std::atomic<int> runs{0};
    std::atomic<bool> hold{true};
};

// Each worker records that it started, then stays alive until the test clears hold. Threads are
// therefore still running when the launcher is destroyed.
void Worker(Work* w) {
    w->runs.fetch_add(1);
    while (w->hold.load()) Sleep(1);
}

// Polls until at least n workers have started.
void WaitForRuns(Work& w, int n) {
    WaitFor([&] { return w.runs.load() >= n; });
}
}  // namespace

TEST(PlatformUtil, ThreadLauncherStartsAndNeverWaitsForTheEnd) {
    static Work w;  // outlives the detached workers
    {
        CThreadLauncher launcher;
        ASSERT_TRUE(launcher.Start([] { Worker(&w); }));
        // A second start waits only for the first thread to have begun, not to end.
        ASSERT_TRUE(launcher.Start([] { Worker(&w); }));
        launcher.Release();
        // After Release the launcher no longer owns a thread, so nothing waits for the workers.
        EXPECT_FALSE(launcher.HasThread());
    }  // destroying the launcher with both threads still running must not block
    WaitForRuns(w, 2);
    EXPECT_EQ(w.runs.load(), 2);
    // Clearing hold lets the detached workers return.
    w.hold.store(false);
}

TEST(PlatformUtil, ThreadLauncherWithoutFunctionStillStarts) {
    CThreadLauncher launcher;
    // Start still succeeds when there is no function to run.
    EXPECT_TRUE(launcher.Start(nullptr));
    launcher.Release();
}

TEST(PlatformUtil, PathTable) {
    struct {
        const char* a;
        const char* b;
        const char* joined;
    } joins[] = {{"a\\", "\\b", "a\\b"}, {"a", "b", "a/b"},   {"", "b", "b"},  {"a/", "b", "a/b"},
                 {"a", "/b", "a/b"},     {"a/", "/b", "a/b"}, {"a", "", "a/"}, {"/", "x", "/x"}};
    // The seam gets exactly one separator, and backslashes already given stay. For example, "a/"
    // plus "/b" gives "a/b", and "a" plus "" still gives "a/".
    for (auto j : joins) EXPECT_EQ(JoinPath(j.a, j.b), j.joined) << j.a << " + " << j.b;

    struct {
        const char* path;
        const char* dir;
        const char* base;
    } splits[] = {{"file.txt", ".", "file.txt"},
                  {"\\file.txt", "/", "file.txt"},
                  {"/x", "/", "x"},
                  {"C:/x/y.mp3", "C:/x", "y.mp3"},
                  {"logs\\main.log", "logs", "main.log"},
                  {"a/b/", "a/b", ""},
                  {"", ".", ""}};
    // A path without a separator has "." as its directory. The root and a backslash root have "/".
    // A trailing separator leaves an empty base name.
    for (auto s : splits) {
        EXPECT_EQ(DirName(s.path), s.dir) << s.path;
        EXPECT_EQ(BaseName(s.path), s.base) << s.path;
    }
    // The result has forward slashes in place of the backslashes.
    EXPECT_EQ(ToBackslashes("logs\\updater\\x"), "logs/updater/x");
}

TEST(PlatformUtil, CommonDataFolderFollowsProgramData) {
    TempDir dir;
    const char* old = getenv("PROGRAMDATA");
    // The value is copied because a later setenv may overwrite the string getenv returned.
    std::string saved = old ? old : "";
    setenv("PROGRAMDATA", dir.Path().c_str(), 1);
    EXPECT_EQ(GetCommonAppDataPath(), dir.Path());
    // A subfolder given with backslashes is made under the folder with forward slashes and is
    // created on disk.
    EXPECT_EQ(GetCommonAppDataPath("Tarnholt\\Merrowdeck"), dir / "Tarnholt/Merrowdeck");
    EXPECT_TRUE(IsDirectoryUtf8(dir / "Tarnholt/Merrowdeck")) << "the tree is created";
    testutil::WriteAll(dir / "blocked", "x");
    // When a file stands where a folder is needed, the tree cannot be made and the result is
    // empty.
    EXPECT_EQ(GetCommonAppDataPath("blocked/sub"), "") << "a tree that cannot be made";
    setenv("PROGRAMDATA", "", 1);
    // An empty PROGRAMDATA falls back to "/var/lib".
    EXPECT_EQ(GetCommonAppDataPath(), "/var/lib");
    if (old)
        setenv("PROGRAMDATA", saved.c_str(), 1);
    else
        unsetenv("PROGRAMDATA");
    std::string exe = GetModulePath();
    EXPECT_EQ(exe.front(), '/');
    // The directory part ends in a separator, since it and the file name join without one into the
    // full path.
    EXPECT_EQ(GetModuleDirectory() + GetModuleFileName(), exe);
    EXPECT_EQ(GetModuleFileName(), "tests_common");
}

TEST(PlatformUtil, DirectoriesCreateListAndDelete) {
    TempDir dir;
    std::string deep = dir / "a/b/c/";
    EXPECT_TRUE(CreateDirectoryTree(deep));
    EXPECT_TRUE(IsDirectoryUtf8(dir / "a/b/c"));
    EXPECT_TRUE(CreateDirectoryTree(dir / "a/b")) << "an existing directory is fine";
    EXPECT_FALSE(CreateDirectoryTree(""));
    testutil::WriteAll(dir / "a/file", "x");
    // A file in the middle of the path stops the tree from being made.
    EXPECT_FALSE(CreateDirectoryTree(dir / "a/file/sub")) << "a file in the way";

    // Outside the tree: a directory and a file that links inside the tree point at.
    TempDir outside;
    testutil::WriteAll(outside / "precious", "keep me");
    testutil::WriteAll(dir / "a/b/c/readonly", "r");
    chmod((dir / "a/b/c/readonly").c_str(), 0444);
    testutil::WriteAll(dir / "a/b/inner", "r");
    // A read-only file inside a read-only directory, so deleting the tree must still manage to
    // remove entries that have no write bits.
    chmod((dir / "a/b").c_str(), 0555);  // a read-only directory with entries
    ASSERT_EQ(symlink(outside.Path().c_str(), (dir / "a/linkdir").c_str()), 0);
    ASSERT_EQ(symlink((outside / "precious").c_str(), (dir / "a/linkfile").c_str()), 0);
    // Three kinds of link: to a directory outside, to a file outside, and to nothing.
    ASSERT_EQ(symlink("/nonexistent/target", (dir / "a/dangling").c_str()), 0);

    CDirectoryIterator it;
    std::set<std::string> names;
    // Open yields the first entry and Next each following one; both return false when no entry is
    // left. The dot entries are not listed by default.
    for (bool ok = it.Open(dir / "a"); ok; ok = it.Next()) {
        names.insert(it.GetName());
        EXPECT_EQ(it.GetPath(), dir / ("a/" + it.GetName()));
        if (it.GetName() == "b" || it.GetName() == "linkdir") {
            // The link to a directory is reported as not a directory, so a walk that follows
            // IsDirectory does not step outside the tree.
            EXPECT_EQ(it.IsDirectory(), it.GetName() == "b") << "links are not followed";
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{"b", "file", "linkdir", "linkfile", "dangling"}));
    names.clear();
    // A wildcard in the last path part keeps only the matching names.
    for (bool ok = it.Open(dir / "a/link*"); ok; ok = it.Next()) names.insert(it.GetName());
    EXPECT_EQ(names, (std::set<std::string>{"linkdir", "linkfile"}));
    EXPECT_TRUE(it.Open(dir / "a", true)) << "with the dot entries";
    EXPECT_FALSE(it.Open(dir / "missing"));
    // A failed Open leaves no name from the earlier listing.
    EXPECT_EQ(it.GetName(), "");

    EXPECT_TRUE(DeleteDirectoryTree(dir / "a"));
    EXPECT_FALSE(FileExistsUtf8(dir / "a"));
    // Deleting the tree removes the links themselves and leaves their targets.
    EXPECT_EQ(testutil::ReadAll(outside / "precious"), "keep me") << "the link's target is untouched";
    EXPECT_TRUE(IsDirectoryUtf8(outside.Path()));
    EXPECT_FALSE(DeleteDirectoryTree(dir / "a")) << "already gone";

    // A link given as the tree itself is removed as a link.
    ASSERT_EQ(symlink(outside.Path().c_str(), (dir / "top").c_str()), 0);
    // A tree whose root is itself a link is removed as a link, not by going into its target.
    EXPECT_TRUE(DeleteDirectoryTree(dir / "top"));
    EXPECT_EQ(testutil::ReadAll(outside / "precious"), "keep me");
}

TEST(PlatformUtil, FilesByUtf8Path) {
    TempDir dir;
    std::string name = dir / "m\xC3\xBAsica \xE2\x82\xAC.mp3";
    FILE* f = OpenFileUtf8(name, "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_TRUE(FileExistsUtf8(name));
    EXPECT_TRUE(FileExistsUtf8(dir.Path())) << "directories count";
    // A path that is not valid UTF-8 is refused instead of being passed on.
    EXPECT_EQ(OpenFileUtf8(dir / "bad\xC3(", "wb"), nullptr) << "not UTF-8";
    // A mode string with bytes that are not valid UTF-8 is refused too.
    EXPECT_EQ(OpenFileUtf8(name, "w\xFF"), nullptr);
    EXPECT_TRUE(DeleteFileUtf8(name));
    EXPECT_FALSE(DeleteFileUtf8(name));

    EXPECT_EQ(WideToUtf8String(Utf8ToWideString("a\xC3\xA9\xF0\x9F\x8E\xB5")), "a\xC3\xA9\xF0\x9F\x8E\xB5");
    // A four-byte UTF-8 character becomes two UTF-16 units.
    EXPECT_EQ(Utf8ToWideString("\xF0\x9F\x8E\xB5").size(), 2u) << "a surrogate pair";
    // Invalid input converts to an empty string, not to a partial result.
    EXPECT_TRUE(Utf8ToWideString("\xC0\xAF").empty()) << "overlong";
    EXPECT_TRUE(Utf8ToWideString("\xED\xA0\x80").empty()) << "encoded surrogate";
    EXPECT_EQ(WideToUtf8String(std::u16string(1, char16_t(0xD800))), "") << "unpaired surrogate";
    std::string secret = "password";
    // Wiping also leaves the string empty.
    WipeString(secret);
    EXPECT_TRUE(secret.empty());
}

TEST(PlatformUtil, MachineIdMatchesTheFileSystemId) {
    std::string id = GetMachineId();
    // The machine id starts with the architecture number in decimal; the expected numbers are
    // checked only on the two architectures below.
    std::string arch = std::to_string(GetArchitectureNumber());
#if defined(__x86_64__)
    EXPECT_EQ(arch, "9");
#elif defined(__aarch64__)
    EXPECT_EQ(arch, "12");
#endif
    ASSERT_EQ(id.compare(0, arch.size(), arch), 0) << id;
    // Asks stat for the id of the filesystem that holds the test binary, printed in hex.
    std::string hex = testutil::Capture("stat -f -c %i '" + GetModulePath() + "'");
    ASSERT_FALSE(hex.empty());
    uint64_t fromStat = std::stoull(hex, nullptr, 16);
    // stat prints the two 32-bit words of the id high word first; statvfs packs them the
    // other way round. Same id, halves swapped.
    uint64_t fsid = (fromStat << 32) | (fromStat >> 32);
    // A filesystem id of 0 adds nothing, so the id is the architecture number alone.
    if (fsid == 0)
        EXPECT_EQ(id, arch);
    else
        EXPECT_EQ(id, arch + std::to_string(fsid));
    EXPECT_EQ(GetMachineId(), id) << "stable";
}

TEST(PlatformUtil, MediaKeysAreDistinctAndFromTheAlphabet) {
    const std::string alphabet = kMediaKeyAlphabet;
    ASSERT_EQ(alphabet.size(), 89u);
    std::set<std::string> keys;
    std::set<char> seen;
    // 10000 keys of 16 characters each, 160000 characters drawn, so a character the generator
    // never picks would show up as missing in seen.
    for (int i = 0; i < 10000; ++i) {
        std::string k = GenerateRandomKey();
        ASSERT_EQ(k.size(), 16u);
        for (char c : k) {
            ASSERT_NE(alphabet.find(c), std::string::npos) << k;
            seen.insert(c);
        }
        keys.insert(k);
    }
    EXPECT_EQ(keys.size(), 10000u) << "no key repeats, however fast they are made";
    EXPECT_EQ(seen.size(), 88u) << "every distinct character turns up";
}

namespace {
// Starts the binary with the single argument 30 and argv[0] set to its full path. The strings are
// held in locals to give posix_spawn mutable pointers. posix_spawn reports failure through its
// return value, which becomes -1 here.
pid_t SpawnSleep(const std::string& binary) {
    pid_t pid = -1;
    std::string arg0 = binary, arg1 = "30";
    char* argv[] = {&arg0[0], &arg1[0], nullptr};
    if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    return pid;
}

// Waits for the child to end; returns the signal that ended it, or 0.
int WaitSignal(pid_t pid) {
    int status = 0;
    if (!WaitForExit(pid, &status)) return 0;
    // A child that exited normally, or a wait that failed, gives 0.
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

bool Running(pid_t pid) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child still runs; a child that has ended is reaped
    // here.
    return waitpid(pid, &status, WNOHANG) == 0;
}

// Waits until the child has exec'd the binary (its exe link no longer names this program).
void WaitExec(pid_t pid, const std::string& binary) {
    WaitFor([&] {
        std::string exe = testutil::Capture("readlink /proc/" + std::to_string(pid) + "/exe");
        // Only a prefix is compared, so text after the path in the link or the captured output
        // still matches.
        return exe.compare(0, binary.size(), binary) == 0;
    });
}
}  // namespace

TEST(PlatformUtil, TerminateProcessesByPathKillsOnlyThatBinary) {
    TempDir dir;
    // Three folders each get their own copy of sleep under the same file name.
    ASSERT_TRUE(CreateDirectoryTree(dir / "one") && CreateDirectoryTree(dir / "two") &&
                CreateDirectoryTree(dir / "gone"));
    for (const char* d : {"one", "two", "gone"})
        ASSERT_EQ(std::system(("cp /bin/sleep '" + (dir / d) + "/sleep'").c_str()), 0);
    pid_t one = SpawnSleep(dir / "one/sleep");
    pid_t two = SpawnSleep(dir / "two/sleep");
    pid_t gone = SpawnSleep(dir / "gone/sleep");
    ASSERT_GT(one, 0);
    ASSERT_GT(two, 0);
    ASSERT_GT(gone, 0);
    WaitExec(one, dir / "one/sleep");
    WaitExec(two, dir / "two/sleep");
    // Waiting for exec makes each process's exe link name its copy, not this test program, before
    // any match is attempted.
    WaitExec(gone, dir / "gone/sleep");
    // The updater replaces binaries: a process whose file was deleted is still matched.
    ASSERT_EQ(unlink((dir / "gone/sleep").c_str()), 0);

    // The return value counts the processes killed.
    EXPECT_EQ(TerminateProcessesByPath(dir / "one/sleep"), 1);
    EXPECT_EQ(WaitSignal(one), SIGKILL);
    EXPECT_TRUE(Running(two)) << "same name, other directory";
    EXPECT_EQ(TerminateProcessesByPath(dir / "gone/sleep"), 1);
    EXPECT_EQ(WaitSignal(gone), SIGKILL);
    EXPECT_TRUE(Running(two));
    EXPECT_EQ(TerminateProcessesByPath(dir / "nothing/sleep"), 0);
    // Only full paths match, so a bare file name kills nothing.
    EXPECT_EQ(TerminateProcessesByPath("sleep"), 0) << "a bare name matches nothing";
    KillAndReap(two);
}

// A console hands the service the id of the program it has just started; the spawn returns
// before the new program's arguments are in place, which is when the id is checked.
TEST(PlatformUtil, AProcessCheckedTheMomentItsSpawnReturnsIsRecognised) {
    // Spawning and checking 200 times makes it likely that some checks land while the new process
    // is still being set up.
    for (int i = 0; i < 200; ++i) {
        pid_t pid = SpawnSleep("/bin/sleep");
        ASSERT_GT(pid, 0);
        CProcessHandle handle;
        int error = 0;
        // Open checks the process against the canonical path of /bin/sleep and the argument 30.
        const bool opened = handle.Open(pid, std::filesystem::canonical("/bin/sleep").string(), "30", &error);
        // The child is killed before the assertion, so a failure still leaves no child running.
        KillAndReap(pid);
        ASSERT_TRUE(opened) << "spawn " << i << ": error " << error;
    }
    // A process without the argument is still refused.
    pid_t pid = SpawnSleep("/bin/sleep");
    CProcessHandle handle;
    int error = 0;
    // The process was not started with the argument "video", so Open refuses it with EPERM.
    EXPECT_FALSE(handle.Open(pid, "", "video", &error));
    EXPECT_EQ(error, EPERM);
    KillAndReap(pid);
}

TEST(PlatformUtil, WinsockErrorNames) {
    EXPECT_EQ(WsaErrorName(10061), "WSAECONNREFUSED");
    // An unknown code is named by its number in decimal.
    EXPECT_EQ(WsaErrorName(12345), "12345");
    EXPECT_EQ(WsaErrorName(6), "WSA_INVALID_HANDLE");
    EXPECT_EQ(WsaErrorName(10093), "WSANOTINITIALISED");
    struct {
        int error;
        int wsa;
    } map[] = {{ECONNREFUSED, 10061}, {EWOULDBLOCK, 10035}, {EINPROGRESS, 10036}, {ECONNRESET, 10054}, {EPIPE, 10054},
               {ENOMEM, 8},           {EINTR, 10004},       {ELOOP, 10062},       {ENOENT, -ENOENT}};
    for (auto m : map) EXPECT_EQ(WsaErrorFromErrno(m.error), m.wsa) << m.error;
    errno = ETIMEDOUT;
    // WsaLastError reads the current errno through the same mapping.
    EXPECT_EQ(WsaLastError(), 10060);
    // getaddrinfo errors have a mapping of their own.
    EXPECT_EQ(WsaErrorName(WsaErrorFromGai(EAI_NONAME)), "WSAHOST_NOT_FOUND");
}

TEST(PlatformUtil, Base64VectorsAndHostileInput) {
    // RFC 4648 section 10.
    const char* vectors[][2] = {{"", ""},
                                {"f", "Zg=="},
                                {"fo", "Zm8="},
                                {"foo", "Zm9v"},
                                {"foob", "Zm9vYg=="},
                                {"fooba", "Zm9vYmE="},
                                {"foobar", "Zm9vYmFy"}};
    for (auto v : vectors) {
        EXPECT_EQ(Base64Encode(std::string(v[0])), v[1]);
        // out starts with junk so the test shows that decoding replaces the output rather than
        // appending to it.
        std::string out = "junk";
        EXPECT_TRUE(Base64Decode(v[1], out)) << v[1];
        EXPECT_EQ(out, v[0]);
        // The decoded length comes from the encoded text alone, padding included.
        EXPECT_EQ(Base64DecodedLength(v[1]), strlen(v[0]));
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    std::string round;
    EXPECT_TRUE(Base64Decode(Base64Encode(all), round));
    EXPECT_EQ(round, all);
    // A null pointer encodes to an empty string even when given a non-zero length.
    EXPECT_EQ(Base64Encode(nullptr, 5), "");

    const char* hostile[] = {"Zg=",  "Zg",      "Z===",    "====", "Zm9v\n", "Zm 9v", "Zm9v====", "Z=g=", "Zg==Zg==",
                             "Zh==",  // non-zero unused bits
                             "Zm9=", "\xFFm9v", "Zm9\x80", "Zm-v", "Zm_v"};
    for (const char* h : hostile) {
        std::string out = "junk";
        EXPECT_FALSE(Base64Decode(h, out)) << h;
        // Any rejected input leaves the output empty, not partly decoded.
        EXPECT_TRUE(out.empty());
    }
    std::string withNul("Zm\0v", 4), out;
    // Input with an embedded NUL byte is rejected.
    EXPECT_FALSE(Base64Decode(withNul, out));
}
