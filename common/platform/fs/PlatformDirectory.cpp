/*
 * Lists a directory's entry names and tests for a regular file, both directly through the POSIX
 * calls.
 */
#include "platform/fs/PlatformDirectory.h"

#include <dirent.h>
#include <sys/stat.h>

bool ListDirectory(const std::string& path, bool includeDots, std::vector<std::string>& names) {
    DIR* d = opendir(path.c_str());
    if (!d) return false;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (!includeDots && (n == "." || n == "..")) continue;
        names.push_back(n);
    }
    closedir(d);
    return true;
}

bool IsRegularFileNoLink(const std::string& path) {
    struct stat st;
    // lstat reports a link as a link, so a link to a regular file gives false.
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
