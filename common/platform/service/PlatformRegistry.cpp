/*
 * Maps registry keys onto folders and values onto files. RegistryPath turns a key written with "\"
 * or "/" separators into a folder under the registry folder of the service data directory. Each
 * public call first checks that path, then creates the folder tree, writes one value file
 * atomically or deletes the tree, returning 0 or a Win32-style code.
 */
#include "platform/service/PlatformRegistry.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/fs/PlatformFiles.h"
#include "platform/fs/PlatformPaths.h"
#include "platform/service/PlatformRecordFile.h"
#include "platform/service/PlatformService.h"

namespace {
bool RegistryPath(const std::string& subKey, std::string& path) {
    path = JoinPath(GetServiceDataDirectory(), "registry");
    size_t pos = 0;
    bool any = false;
    // Empty parts from doubled, leading or trailing separators are skipped: "\A\\B\" and "A/B"
    // both give registry/A/B, and a key with no non-empty part is refused.
    while (pos <= subKey.size()) {
        size_t end = subKey.find_first_of("\\/", pos);
        if (end == std::string::npos) end = subKey.size();
        std::string part = subKey.substr(pos, end - pos);
        if (part == "." || part == "..") return false;
        if (!part.empty()) {
            path = JoinPath(path, part);
            any = true;
        }
        pos = end + 1;
    }
    return any;
}
}  // namespace

uint32_t RegCreateKeyPath(const std::string& subKey) {
    std::string path;
    if (!RegistryPath(subKey, path)) return kErrorInvalidName;
    return CreateDirectoryTree(path) ? 0 : ErrnoToWin32(errno);
}

uint32_t RegSetValueText(const std::string& subKey, const std::string& valueName, const std::string& value) {
    std::string path;
    if (!RegistryPath(subKey, path) || !IsSafeName(valueName)) return kErrorInvalidName;
    // The value is stored with a trailing newline added.
    return WriteFileAtomic(JoinPath(path, valueName), value + "\n", 0644) ? 0 : ErrnoToWin32(errno);
}

uint32_t RegDeleteTree(const std::string& subKey) {
    std::string path;
    if (!RegistryPath(subKey, path)) return kErrorInvalidName;
    struct stat st;
    // lstat first, so a key that does not exist returns 2 (from ENOENT) before any delete is
    // tried.
    if (lstat(path.c_str(), &st) != 0) return ErrnoToWin32(errno);
    return DeleteDirectoryTree(path) ? 0 : ErrnoToWin32(errno);
}
