#include "instance/CInstanceFiles.h"

#include <filesystem>

#include "content/CPlaylistDownload.h"
#include "content/CStorageDB.h"
#include "file/MediaNames.h"
#include "journal/CEventJournal.h"
#include "log/CLogger.h"
#include "platform/desktop/PlatformAccess.h"
#include "platform/fs/PlatformDirectory.h"
#include "platform/fs/PlatformFiles.h"
#include "platform/fs/PlatformPaths.h"
#include "util/StringUtils.h"

namespace {
std::string MainLogName(bool serviceFlag) {
    return serviceFlag ? "logs/player_%Y-%m-%d.log" : "logs/video_player_%Y-%m-%d.log";
}
std::string PlaylistLogName(bool serviceFlag) {
    return serviceFlag ? "logs/playlist_%Y-%m-%d.log" : "logs/video_playlist_%Y-%m-%d.log";
}

// Two spellings of one folder ("a/b/", "a//b") compare equal.
std::string NormalFolder(const std::string& path) {
    std::filesystem::path p = std::filesystem::path(path).lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p.string();
}

// The file names this instance's logs take, in either run mode: "player_2026-12-13.log" etc.
bool IsOwnLogName(const std::string& name) {
    std::string rest = name;
    if (rest.compare(0, 6, "video_") == 0) rest.erase(0, 6);
    std::string date;
    if (rest.compare(0, 7, "player_") == 0)
        date = rest.substr(7);
    else if (rest.compare(0, 9, "playlist_") == 0)
        date = rest.substr(9);
    else
        return false;
    static const char kShape[] = "dddd-dd-dd.log";
    if (date.size() != sizeof(kShape) - 1) return false;
    for (size_t i = 0; i < date.size(); ++i) {
        const bool digit = date[i] >= '0' && date[i] <= '9';
        if (kShape[i] == 'd' ? !digit : date[i] != kShape[i]) return false;
    }
    return true;
}
}  // namespace

CInstanceFiles::CInstanceFiles(CLogger& logger, CEventJournal& journal, bool serviceFlag, const std::string& dataPath)
    : m_logger(logger), m_journal(journal), m_serviceFlag(serviceFlag), m_dataPath(dataPath) {}

CInstanceFiles::~CInstanceFiles() {
    m_storageDb.reset();
    CloseLogs();
}

void CInstanceFiles::OpenLogs(const std::string& basePath) {
    CloseLogs();
    std::string mainPattern = JoinPath(basePath, MainLogName(m_serviceFlag));
    if (!m_mainLog.Open(mainPattern, 30)) m_logger.Log(LL_ERROR) << "Can't open log file." << mainPattern;
    m_logger.AddRecorder(&m_mainLog);
    std::string playlistPattern = JoinPath(basePath, PlaylistLogName(m_serviceFlag));
    if (!m_playlistLog.Open(playlistPattern, 100))
        m_logger.Log(LL_ERROR) << "Can't open playlist log file." << playlistPattern;
    m_logsDirectory = JoinPath(basePath, "logs");
}

void CInstanceFiles::CloseLogs() {
    m_logger.RemoveRecorder(&m_mainLog);
    m_mainLog.Close();
    m_playlistLog.Close();
}

std::string CInstanceFiles::GetMediaDirectory() const { return JoinPath(m_storagePath, "media"); }

bool CInstanceFiles::OpenStorageDb(const std::string& path, bool keepOnFailure) {
    std::unique_ptr<CStorageDB> db(new CStorageDB(&m_logger));
    // A damaged file must not silence the location: it goes aside and a new one takes its place.
    db->SetReplacedHandler([this](const std::string& aside) { OnStorageReplaced(aside); });
    if (!db->Open(JoinPath(path, "storage.db"))) {
        // The path stays with it: the next operation opens it again (a file deleted or made
        // readable meanwhile then works without a restart).
        if (keepOnFailure) m_storageDb = std::move(db);
        return false;
    }
    m_storageDb = std::move(db);
    // No download runs across a storage change: what a killed or cut one left is garbage.
    CPlaylistDownload::RemovePartialFiles(JoinPath(path, "media"));
    return true;
}

void CInstanceFiles::CloseStorage() { m_storageDb.reset(); }

void CInstanceFiles::OnStorageReplaced(const std::string& aside) {
    m_journal.Add("INIT_DB_FAILED", aside);
    if (m_storageReplaced) m_storageReplaced();
}

void CInstanceFiles::GrantDatabaseAccess() {
    for (const std::string& path :
         {JoinPath(m_dataPath, "configs.db"), JoinPath(GetStorageOrDataPath(), "storage.db")}) {
        if (FileExistsUtf8(path) && !GrantEveryoneAccess(path))
            m_logger.Log(LL_ERROR) << "Can't grant full access for file \"" << path << "\"";
    }
}

bool CInstanceFiles::InitStorage(const std::string& rawPath) {
    std::string path = ToNativeSeparators(rawPath);
    std::string media = JoinPath(path, "media");
    if (!CreateDirectoryTree(media)) {
        m_logger.Log(LL_ERROR) << "Can't create storage directory " << path;
        m_journal.Add("CREATE_DIR_FAILED", path);
        return false;
    }
    // A storage folder in use elsewhere stays in use when the new one fails.
    const bool fallBack = !m_storagePath.empty() && m_storagePath != path;
    if (!OpenStorageDb(path, !fallBack)) {
        m_logger.Log(LL_ERROR) << "Can't init storage DB " << path;
        m_journal.Add("INIT_DB_FAILED", path);
        if (fallBack && !OpenStorageDb(m_storagePath, true))
            m_logger.Log(LL_ERROR) << "Can't restore storage DB initialization " << m_storagePath;
        // Kept without a previous one to go back to: it is the storage in use from now on.
        if (!fallBack && m_storagePath.empty()) {
            m_storagePath = path;
            OpenLogs(path);
        }
        return false;
    }
    m_storagePath = path;
    m_logger.Log(LL_INFO) << "Change storage and logs path to \"" << path << "\"";
    OpenLogs(path);
    return true;
}

void CInstanceFiles::RemoveFiles(const std::vector<std::string>& foldersInUse, CLogger& report) {
    // The log files go too: they are closed first, so nothing writes to them again.
    CloseLogs();
    report.Log(LL_INFO) << "Remove player files of " << m_dataPath;
    auto inUse = [&foldersInUse](const std::string& folder) {
        const std::string normal = NormalFolder(folder);
        for (const std::string& other : foldersInUse)
            if (NormalFolder(other) == normal) return true;
        return false;
    };
    auto removeFile = [&report](const std::string& path) {
        if (FileExistsUtf8(path) && !DeleteFileUtf8(path)) report.Log(LL_ERROR) << "Can't remove file " << path;
    };
    const std::string storage = GetStorageOrDataPath();
    if (inUse(storage)) {
        report.Log(LL_WARNING) << "Storage " << storage << " is used by another player instance; its media stay";
    } else {
        // Only the files that the storage names, each by a name the service itself accepted:
        // whatever else lies in the folder belongs to someone else.
        const std::string media = JoinPath(storage, "media");
        std::vector<std::string> names;
        {
            CStorageDB db(&report);
            if (FileExistsUtf8(JoinPath(storage, "storage.db")) && db.Open(JoinPath(storage, "storage.db")) &&
                !db.SelectAllMedia(names))
                report.Log(LL_ERROR) << "Can't read the media list of " << storage;
        }
        for (const std::string& name : names) {
            if (!IsSafeMediaName(name)) {
                report.Log(LL_WARNING) << "Media file name refused, not removed: " << name;
                continue;
            }
            removeFile(JoinPath(media, name));
            // Folders that the name made are left when they hold nothing else.
            for (size_t slash = name.rfind('/'); slash != std::string::npos && slash > 0;
                 slash = name.rfind('/', slash - 1)) {
                if (!RemoveEmptyDirectory(JoinPath(media, name.substr(0, slash)))) break;
            }
        }
        CPlaylistDownload::RemovePartialFiles(media);
        // The downloads' folder beside the media is the instance's own as well.
        RemoveEmptyDirectory(CPlaylistDownload::PartialDirectory(media));
        RemoveEmptyDirectory(media);
        removeFile(JoinPath(storage, "storage.db"));
    }
    removeFile(JoinPath(m_dataPath, "configs.db"));
    std::vector<std::string> folders{storage};
    if (NormalFolder(m_dataPath) != NormalFolder(storage)) folders.push_back(m_dataPath);
    for (const std::string& folder : folders) {
        if (inUse(folder)) continue;
        const std::string logs = JoinPath(folder, "logs");
        std::vector<std::string> names;
        if (ListDirectory(logs, false, names))
            for (const std::string& name : names)
                if (IsOwnLogName(name)) removeFile(JoinPath(logs, name));
        RemoveEmptyDirectory(logs);
    }
    // Only an empty folder goes: the "default" instance's data path is the whole data folder.
    // A storage folder chosen elsewhere is the operator's and stays.
    if (RemoveEmptyDirectory(m_dataPath)) return;
    std::vector<std::string> left;
    ListDirectory(m_dataPath, false, left);
    if (left.empty()) {
        report.Log(LL_ERROR) << "Can't remove directory " << m_dataPath;
        return;
    }
    std::string names;
    for (const std::string& name : left) names += (names.empty() ? "" : ", ") + name;
    report.Log(LL_WARNING) << "Directory " << m_dataPath
                           << " stays: it holds what the player did not make: " << LogExcerpt(names);
}
