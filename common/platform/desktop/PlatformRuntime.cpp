#include "platform/desktop/PlatformRuntime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {
const char kProduct[] = "Merrowdeck";

// Creates `path` as a private directory unless it exists; then checks that it is ours and
// that nobody else can reach into it (the lock and the sockets in it are trusted).
bool EnsurePrivateDirectory(const std::string& path, int* error) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = errno;
        return false;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        *error = errno;
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = ENOTDIR;
        return false;
    }
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        *error = EACCES;
        return false;
    }
    return true;
}
}  // namespace

std::string GetRuntimeDirectory(int* error) {
    int dummy = 0;
    if (!error) error = &dummy;
    *error = 0;
    std::string dir;
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/') {
        dir = std::string(xdg);
        if (dir.back() != '/') dir += '/';
        dir += kProduct;
    } else {
        const char* tmp = getenv("TMPDIR");
        dir = (tmp && tmp[0] == '/') ? std::string(tmp) : std::string("/tmp");
        if (dir.back() != '/') dir += '/';
        dir += std::string(kProduct) + "-" + std::to_string(static_cast<unsigned long>(geteuid()));
    }
    if (!EnsurePrivateDirectory(dir, error)) return std::string();
    return dir + "/";
}
