/*
 * Walks the numeric entries of /proc and compares each process's executable link with the path in
 * native separators. It then either counts the matches or sends each one SIGKILL, so both public
 * functions share one walk and one matching rule.
 */
#include "platform/process/PlatformKill.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "platform/fs/PlatformPaths.h"

namespace {
int ForEachProcessByPath(const std::string& fullPath, bool killThem) {
    std::string target = ToNativeSeparators(fullPath);
    if (target.empty()) return 0;
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    const pid_t self = getpid();
    int killed = 0;
    while (struct dirent* e = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Entries that are not whole positive numbers, such as "self", are skipped, and so is this
        // process.
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        if (ReadExecutableLink(std::string("/proc/") + e->d_name + "/exe") != target) continue;
        // When killing, only processes that accepted the signal are counted.
        if (!killThem || kill(static_cast<pid_t>(pid), SIGKILL) == 0) ++killed;
    }
    closedir(proc);
    return killed;
}
}  // namespace

int TerminateProcessesByPath(const std::string& fullPath) { return ForEachProcessByPath(fullPath, true); }

int CountProcessesByPath(const std::string& fullPath) { return ForEachProcessByPath(fullPath, false); }
