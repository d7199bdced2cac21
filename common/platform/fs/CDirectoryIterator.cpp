/*
 * Walks one directory with readdir, keeping the current entry's name and whether it is a
 * directory. Open positions on the first accepted entry and Next on each following one; both
 * return false at the end. A pattern containing * or ? is split into a directory and a glob mask.
 */
#include "platform/fs/CDirectoryIterator.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/fs/PlatformPaths.h"

CDirectoryIterator::~CDirectoryIterator() { Close(); }

void CDirectoryIterator::Close() {
    if (m_dir) closedir(m_dir);
    m_dir = nullptr;
    m_name.clear();
    m_isDirectory = false;
}

bool CDirectoryIterator::Open(const std::string& pattern, bool includeDots) {
    Close();
    m_includeDots = includeDots;
    std::string native = ToNativeSeparators(pattern);
    if (native.find_first_of("*?") != std::string::npos) {
        m_directory = DirName(native);
        m_mask = BaseName(native);
    } else {
        m_directory = native;
        m_mask.clear();
    }
    if (m_directory.empty()) return false;
    m_dir = opendir(m_directory.c_str());
    if (!m_dir) return false;
    return Next();
}

bool CDirectoryIterator::Accept(const struct dirent* e) {
    bool dots = std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0;
    if (dots && !m_includeDots) return false;
    // FNM_PERIOD lets a leading dot match only a literal dot, so the mask * skips hidden entries,
    // . and .. included.
    if (!m_mask.empty() && fnmatch(m_mask.c_str(), e->d_name, FNM_PERIOD) != 0) return false;
    m_name = e->d_name;
    // When the file system leaves the type unknown, the entry is stat'ed without following
    // symlinks, so a link to a directory counts as no directory.
    if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        bool ok = fstatat(dirfd(m_dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        m_isDirectory = ok && S_ISDIR(st.st_mode);
    } else {
        m_isDirectory = e->d_type == DT_DIR;
    }
    return true;
}

bool CDirectoryIterator::Next() {
    if (!m_dir) return false;
    while (struct dirent* e = readdir(m_dir))
        if (Accept(e)) return true;
    // Clearing the name at the end makes GetPath return an empty string.
    m_name.clear();
    m_isDirectory = false;
    return false;
}

std::string CDirectoryIterator::GetPath() const {
    if (m_name.empty()) return std::string();
    return JoinPath(m_directory, m_name);
}
