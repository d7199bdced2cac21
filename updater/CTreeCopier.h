#pragma once
// Copies an installation tree for the installer: the backup before a package runs and the
// restore when it is rolled back. Every file is written under a temporary name and renamed over
// the old one, so a running program can be replaced and a reader never sees half a file.
// Failures are logged one by one and the copy goes on: a restore puts back as much as it can.
#include <set>
#include <string>

class CLogger;

class CTreeCopier {
public:
    explicit CTreeCopier(CLogger* logger);
    CTreeCopier(const CTreeCopier&) = delete;
    CTreeCopier& operator=(const CTreeCopier&) = delete;

    // Entries of this name, at any depth, are never copied, replaced or removed.
    void AddExclusion(const std::string& name) { m_exclusions.insert(name); }
    // Backup (restore false): copies everything. Restore: makes `destination` equal to `source`
    // (contents, modes, symlinks), removing what `source` lacks, skipping equal files. Entries
    // named in the exclusion list are never touched. False when anything failed (it goes on).
    bool CopyTree(const std::string& source, const std::string& destination, bool restore);

private:
    bool copyEntry(const std::string& source, const std::string& destination, bool restore);

    CLogger* m_logger;
    std::set<std::string> m_exclusions;
};
