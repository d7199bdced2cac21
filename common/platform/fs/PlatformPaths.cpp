/*
 * Finds the running executable through /proc/self/exe and derives its name and directory from it;
 * InitModulePath caches that path in g_modulePath. The path helpers split and join text on either
 * separator. CreateDirectoryTree makes the missing parents below the longest prefix that already
 * exists. The subfolder overload of GetCommonAppDataPath chains these steps: base folder, native
 * separators, join, then create.
 */
#include "platform/fs/PlatformPaths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace {
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string g_modulePath;
}  // namespace

std::string ReadExecutableLink(const std::string& link) {
    std::string buf(PATH_MAX, '\0');
    for (;;) {
        ssize_t n = readlink(link.c_str(), &buf[0], buf.size());
        if (n < 0) return std::string();
        // readlink neither terminates the text nor reports truncation, so a result that fills the
        // buffer may be cut off. The buffer then doubles (4096 to 8192 when PATH_MAX is 4096) and
        // the link is read again.
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            break;
        }
        buf.resize(buf.size() * 2);
    }
    // The updater may replace a running binary; the kernel then appends this tail.
    static const std::string kDeleted = " (deleted)";
    if (buf.size() > kDeleted.size() && buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        buf.resize(buf.size() - kDeleted.size());
    return buf;
}

namespace {
std::string ReadModulePath() { return ReadExecutableLink("/proc/self/exe"); }
}  // namespace

bool InitModulePath() {
    g_modulePath = ReadModulePath();
    return !g_modulePath.empty();
}

// Before InitModulePath has run, or after it failed, every call reads the link again.
std::string GetModulePath() { return g_modulePath.empty() ? ReadModulePath() : g_modulePath; }

std::string GetModuleFileName() { return BaseName(GetModulePath()); }

std::string GetModuleDirectory() {
    std::string path = GetModulePath();
    // Searches only for '/', because the kernel's link text never contains a backslash;
    // '/usr/bin/app' gives '/usr/bin/'.
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash + 1);
}

std::string GetCommonAppDataPath() {
    const char* env = std::getenv("PROGRAMDATA");
    if (env && *env) return env;
    return "/var/lib";
}

std::string GetCommonAppDataPath(const std::string& subfolder) {
    std::string path = JoinPath(GetCommonAppDataPath(), ToNativeSeparators(subfolder));
    return CreateDirectoryTree(path) ? path : std::string();
}

std::string JoinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    // When a ends with a separator and b starts with one, b's is dropped: 'x/' and '/y' give
    // 'x/y'.
    if (IsSeparator(a.back())) return (!b.empty() && IsSeparator(b.front())) ? a + b.substr(1) : a + b;
    if (!b.empty() && IsSeparator(b.front())) return a + b;
    return a + "/" + b;
}

std::string DirName(const std::string& path) {
    size_t at = path.find_last_of("/\\");
    if (at == std::string::npos) return ".";
    // '/etc' gives '/', because cutting at index 0 would leave an empty string.
    if (at == 0) return "/";
    return path.substr(0, at);
}

std::string BaseName(const std::string& path) {
    size_t at = path.find_last_of("/\\");
    return at == std::string::npos ? path : path.substr(at + 1);
}

std::string ToNativeSeparators(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

bool CreateDirectoryTree(const std::string& path) {
    std::string full = ToNativeSeparators(path);
    // Drops one trailing '/' but keeps the root '/' itself; 'a/b/' becomes 'a/b'.
    if (!full.empty() && full.size() > 1 && full.back() == '/') full.pop_back();
    if (full.empty()) return false;
    struct stat st;
    // Walk back to the longest prefix that exists, remembering what is missing.
    std::vector<std::string> missing;
    std::string cur = full;
    // For '/srv/a/b' where only '/srv' exists, missing collects '/srv/a/b' and then '/srv/a'. The
    // loop stops once stat finds '/srv'.
    while (!cur.empty() && stat(cur.c_str(), &st) != 0) {
        missing.push_back(cur);
        size_t slash = cur.rfind('/');
        // There is no parent left to try, for a single relative name or one directly under the
        // root, so mkdir alone decides.
        if (slash == std::string::npos || slash == 0) break;
        cur.resize(slash);
        while (cur.size() > 1 && cur.back() == '/') cur.pop_back();  // "a//b"
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) return false;
    // Rechecks the full path, so an existing file of that name gives false.
    return stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory that is already missing counts as removed.
bool RemoveEmptyDirectory(const std::string& path) { return rmdir(path.c_str()) == 0 || errno == ENOENT; }

bool IsAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }
