/*
 * Locates the running executable through /proc/self/exe and builds, creates and removes
 * slash-separated paths; GetModuleDirectory builds on GetModulePath, and the rest stand alone.
 */
#include "PlatformPaths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

std::string GetModulePath() {
    std::string buf(PATH_MAX, '\0');
    for (;;) {
        // readlink writes no terminating nul and returns the length. A result that fills the whole
        // buffer may have been cut, so the buffer doubles and the read repeats.
        ssize_t n = readlink("/proc/self/exe", &buf[0], buf.size());
        if (n < 0) return std::string();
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

std::string GetModuleDirectory() {
    std::string path = GetModulePath();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    // The slash is kept: "/opt/x/bin/app" gives "/opt/x/bin/".
    return path.substr(0, slash + 1);
}

std::string GetCommonAppDataPath() {
    const char* env = std::getenv("PROGRAMDATA");
    if (env && *env) return env;
    return "/var/lib";
}

std::string JoinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    bool aSlash = a.back() == '/';
    bool bSlash = b.front() == '/';
    // Only one of the two slashes is dropped: "a/" and "/b" give "a/b".
    if (aSlash && bSlash) return a + b.substr(1);
    if (aSlash || bSlash) return a + b;
    return a + "/" + b;
}

std::string ToNativeSeparators(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

bool CreateDirectoryTree(const std::string& path) {
    if (path.empty()) return false;
    std::string cur;
    size_t pos = 0;
    // Each pass tries one longer prefix: "/a/b" tries "" (skipped), then "/a", then "/a/b". Levels
    // that exist already (EEXIST) are passed over, and pos = size + 1 ends the loop.
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        cur = path.substr(0, next);
        if (!cur.empty()) {
            if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
        pos = next + 1;
    }
    struct stat st;
    // EEXIST also covers a plain file of that name, so this stat confirms that the last level is a
    // directory.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder that is not empty makes rmdir fail, so it stays and false is returned. A folder already
// missing counts as removed.
bool RemoveEmptyDirectory(const std::string& path) { return rmdir(path.c_str()) == 0 || errno == ENOENT; }
