#pragma once
// Walks the entries of one directory. A pattern with "*" or "?" lists the matching names of
// its directory; any other pattern lists the directory itself.
#include <dirent.h>

#include <string>

class CDirectoryIterator {
public:
    CDirectoryIterator() = default;
    CDirectoryIterator(const CDirectoryIterator&) = delete;
    CDirectoryIterator& operator=(const CDirectoryIterator&) = delete;
    ~CDirectoryIterator();

    // True when an entry is current. "." and ".." are skipped unless `includeDots`.
    bool Open(const std::string& pattern, bool includeDots = false);
    bool Next();
    void Close();

    std::string GetName() const { return m_name; }
    std::string GetPath() const;
    // True for a directory; a symbolic link is reported as what it is (not followed).
    bool IsDirectory() const { return m_isDirectory; }

private:
    bool Accept(const struct dirent* entry);

    std::string m_directory;
    std::string m_mask;  // empty: every entry
    bool m_includeDots = false;
    DIR* m_dir = nullptr;
    std::string m_name;
    bool m_isDirectory = false;
};
