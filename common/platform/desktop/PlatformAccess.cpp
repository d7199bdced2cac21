/*
 * Widens permission bits with chmod. The database file comes first, then any of its -journal, -wal
 * and -shm side files, then its folder when that folder is not already open to all.
 */
#include "platform/desktop/PlatformAccess.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "log/CLogger.h"
#include "platform/fs/PlatformPaths.h"

namespace {
bool AddModeBits(const std::string& path, mode_t bits, mode_t& newMode) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    // Keeps the setuid, setgid and sticky bits and ORs in the new ones, so 0640 becomes 0666. A
    // mode that already has the bits skips chmod.
    newMode = (st.st_mode & 07777) | bits;
    if (newMode == (st.st_mode & 07777)) return true;
    return chmod(path.c_str(), newMode) == 0;
}
}  // namespace

bool GrantEveryoneAccess(const std::string& path) {
    if (path.empty()) return false;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (g_pLogger) g_pLogger->Log(LL_ERROR) << "Cannot grant access to everyone, not a file: " << path;
        return false;
    }
    mode_t mode = 0;
    if (!AddModeBits(path, 0666, mode)) {
        if (g_pLogger)
            g_pLogger->Log(LL_ERROR) << "Cannot grant access to everyone on " << path << ": " << std::strerror(errno);
        return false;
    }
    if (g_pLogger) g_pLogger->Log(LL_INFO) << "Granted read and write access to everyone on " << path;
    static const char* const kSideFiles[] = {"-journal", "-wal", "-shm"};
    for (const char* suffix : kSideFiles) {
        std::string side = path + suffix;
        // A side file that is missing or cannot be changed is passed over without failing the
        // call.
        if (stat(side.c_str(), &st) == 0 && S_ISREG(st.st_mode) && AddModeBits(side, 0666, mode) && g_pLogger)
            g_pLogger->Log(LL_INFO) << "Granted read and write access to everyone on " << side;
    }
    std::string folder = DirName(path);
    // A folder at 0755 becomes 01777, and one already at 0777 is left as it is. A folder that stat
    // cannot read is skipped, and true is returned.
    if (stat(folder.c_str(), &st) == 0 && (st.st_mode & 0777) != 0777) {
        if (!AddModeBits(folder, 0777 | S_ISVTX, mode)) {
            if (g_pLogger)
                g_pLogger->Log(LL_ERROR) << "Cannot let everyone create files in " << folder << ": "
                                         << std::strerror(errno);
            return false;
        }
        if (g_pLogger) g_pLogger->Log(LL_INFO) << "Everyone may now create files in " << folder << " (sticky)";
    }
    return true;
}
