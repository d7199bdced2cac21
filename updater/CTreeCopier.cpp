/*
 * Mirrors one directory tree into another by recursion: CopyTree walks a folder and hands each
 * entry to copyEntry, which calls CopyTree again for subfolders. Files and symlinks are written
 * under a ".mdreplace" name and then renamed into place. The exclusion set is checked by bare name
 * at every level. With restore set, files equal by size and MD5 are skipped, running executables
 * about to be replaced are terminated, and entries the source lacks are deleted afterwards;
 * without it, everything is copied over.
 */
#include "CTreeCopier.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "CFileHashWorker.h"
#include "log/CLogger.h"
#include "platform/process/PlatformKill.h"

namespace fs = std::filesystem;

namespace {
const char* const kReplaceSuffix = ".mdreplace";

// True for a regular file with any execute bit; used to decide whether a file about to be replaced
// may have running processes.
bool IsExecutableFile(const fs::file_status& st) {
    const fs::perms anyExec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    return st.type() == fs::file_type::regular && (st.permissions() & anyExec) != fs::perms::none;
}

// Size first, then the MD5 of both; a read failure yields an empty hash and counts as different,
// so the file gets copied.
bool SameFileContents(const std::string& a, const std::string& b) {
    std::error_code ec1, ec2;
    if (fs::file_size(a, ec1) != fs::file_size(b, ec2) || ec1 || ec2) return false;
    std::string ha = CFileHashWorker::FileMD5(a);
    return !ha.empty() && ha == CFileHashWorker::FileMD5(b);
}
}  // namespace

CTreeCopier::CTreeCopier(CLogger* logger) : m_logger(logger) {}

bool CTreeCopier::CopyTree(const std::string& source, const std::string& destination, bool restore) {
    std::error_code ec;
    fs::file_status dst = fs::symlink_status(destination, ec);
    // A file or symlink standing where the destination folder should be is removed so the folder
    // can be created.
    if (fs::exists(dst) && dst.type() != fs::file_type::directory) fs::remove(destination, ec);
    if (!fs::is_directory(fs::symlink_status(destination, ec))) {
        fs::create_directory(destination, ec);
        if (ec) {
            m_logger->Log(LL_ERROR) << "Can't create directory: " << destination;
            return false;
        }
    }
    bool ok = true;
    std::set<std::string> names;
    fs::directory_iterator it(source, ec), end;
    if (ec) {
        m_logger->Log(LL_ERROR) << "Can't read directory: " << source;
        return false;
    }
    // An error while iterating ends the walk of this folder; entries already copied stay, and the
    // result is false.
    for (; it != end; it.increment(ec)) {
        if (ec) {
            ok = false;
            break;
        }
        std::string name = it->path().filename().string();
        if (m_exclusions.count(name) != 0) continue;
        names.insert(name);
        if (!copyEntry(it->path().string(), (fs::path(destination) / name).string(), restore)) ok = false;
    }
    if (restore) {
        // What the installer added has no place in the restored folder.
        std::vector<fs::path> extra;
        // Collected first and removed after the walk, since deleting while a directory_iterator
        // runs leaves it unspecified whether the iterator sees the change.
        for (fs::directory_iterator d(destination, ec); !ec && d != end; d.increment(ec)) {
            std::string name = d->path().filename().string();
            if (m_exclusions.count(name) == 0 && names.count(name) == 0) extra.push_back(d->path());
        }
        for (const auto& p : extra) {
            std::error_code rec;
            fs::remove_all(p, rec);
            if (rec) {
                m_logger->Log(LL_ERROR) << "Can't remove: " << p.string();
                ok = false;
            }
        }
    }
    // The folder's mode is copied last, so a source folder without write permission does not block
    // the writes into its copy.
    fs::file_status srcStatus = fs::status(source, ec);
    if (!ec) fs::permissions(destination, srcStatus.permissions(), ec);
    return ok;
}

bool CTreeCopier::copyEntry(const std::string& source, const std::string& destination, bool restore) {
    std::error_code ec;
    fs::file_status src = fs::symlink_status(source, ec);
    // Symlink status, so a symlink at the destination is seen as itself and not as its target.
    fs::file_status dst = fs::symlink_status(destination, ec);
    bool dstExists = fs::exists(dst) || dst.type() == fs::file_type::symlink;
    auto failed = [&]() {
        m_logger->Log(LL_ERROR) << "Can't copy file from: " << source << " to: " << destination;
        return false;
    };
    if (src.type() == fs::file_type::directory) {
        if (dstExists && dst.type() != fs::file_type::directory) {
            fs::remove(destination, ec);
            if (ec) return failed();
        }
        return CopyTree(source, destination, restore);
    }
    std::string temp = destination + kReplaceSuffix;
    if (src.type() == fs::file_type::symlink) {
        fs::path target = fs::read_symlink(source, ec);
        if (ec) return failed();
        // In a restore, a symlink already pointing at the same target is left untouched.
        if (restore && dst.type() == fs::file_type::symlink && fs::read_symlink(destination, ec) == target && !ec)
            return true;
        if (dst.type() == fs::file_type::directory) fs::remove_all(destination, ec);
        fs::remove(temp, ec);
        fs::create_symlink(target, temp, ec);
        if (ec) return failed();
        fs::rename(temp, destination, ec);
        if (ec) {
            fs::remove(temp, ec);
            return failed();
        }
        return true;
    }
    if (src.type() != fs::file_type::regular) return true;  // sockets, fifos, devices: not ours to copy
    // Equal content: only the mode is brought back, so an unchanged running program is neither
    // killed nor rewritten.
    if (restore && dst.type() == fs::file_type::regular && SameFileContents(source, destination)) {
        if (dst.permissions() != src.permissions()) fs::permissions(destination, src.permissions(), ec);
        return true;
    }
    // Processes running the old executable are terminated before it is replaced, and only in a
    // restore; a backup kills nothing.
    if (restore && IsExecutableFile(dst)) {
        int count = TerminateProcessesByPath(destination);
        if (count > 0) m_logger->Log(LL_INFO) << "Kill process: " << destination << ", count: " << count;
    }
    if (dst.type() == fs::file_type::directory) {
        fs::remove_all(destination, ec);
        if (ec) return failed();
    }
    // A new file renamed over the old one: a running program cannot be opened for writing, and
    // a reader never sees half a file.
    fs::remove(temp, ec);
    fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        fs::remove(temp, ec);
        return failed();
    }
    // The mode goes on the temp before the rename, so the file appears at its final path already
    // with the source's permissions.
    fs::permissions(temp, src.permissions(), ec);
    fs::rename(temp, destination, ec);
    if (ec) {
        fs::remove(temp, ec);
        return failed();
    }
    return true;
}
