#include "platform/fs/PlatformFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/TextConvert.h"

FILE* OpenFileUtf8(const std::string& path, const std::string& mode) {
    if (path.empty() || mode.empty() || !IsValidUtf8(path) || !IsValidUtf8(mode)) return nullptr;
    if (path.find('\0') != std::string::npos) return nullptr;
    std::string m = mode;
    if (m.find('e') == std::string::npos) m += 'e';
    return fopen(path.c_str(), m.c_str());
}

bool DeleteFileUtf8(const std::string& path) {
    if (!IsValidUtf8(path)) return false;
    return unlink(path.c_str()) == 0;
}

bool FileExistsUtf8(const std::string& path) {
    struct stat st;
    return !path.empty() && IsValidUtf8(path) && stat(path.c_str(), &st) == 0;
}

bool IsDirectoryUtf8(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {
// Walks a directory through its descriptor, so a directory swapped for a link mid-walk
// is not followed either.
bool DeleteTreeAt(int parentFd, const char* name) {
    int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // A read-only directory keeps its entries: make it writable first, as the Windows
    // version clears the read-only attribute.
    struct stat self;
    if (fstat(fd, &self) == 0 && (self.st_mode & S_IWUSR) == 0) fchmod(fd, (self.st_mode & 07777) | S_IWUSR | S_IXUSR);
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return false;
    }
    bool ok = true;
    while (struct dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            ok = DeleteTreeAt(fd, e->d_name);
        } else {
            // On Linux a read-only file can be unlinked as it is; only the directory's
            // permissions matter. Links are unlinked themselves.
            ok = unlinkat(fd, e->d_name, 0) == 0;
        }
        if (!ok) break;
    }
    closedir(dir);
    if (!ok) return false;
    return unlinkat(parentFd, name, AT_REMOVEDIR) == 0;
}
}  // namespace

bool DeleteDirectoryTree(const std::string& path) {
    if (path.empty() || !IsValidUtf8(path)) return false;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    // A link in place of the tree is removed as a link; what it points to stays.
    if (S_ISLNK(st.st_mode)) return unlink(path.c_str()) == 0;
    if (!S_ISDIR(st.st_mode)) return false;
    return DeleteTreeAt(AT_FDCWD, path.c_str());
}
