#include "CPlayerInstance.h"

#include "CApplication.h"
#include "CConfigsDB.h"
#include "CIniFile.h"
#include "CPlaylistDownload.h"
#include "CStorageDB.h"
#include "CSaltedCipher.h"
#include "PlatformFiles.h"
#include "PlatformPaths.h"
#include "TextConvert.h"

namespace {
bool GrantAccessPending(const std::string&) { return true; }
const char* const kSeparator = "\n\t--------------------------------\n";

std::string MainLogName(bool serviceFlag) {
    return serviceFlag ? "logs/player_%Y-%m-%d.log" : "logs/video_player_%Y-%m-%d.log";
}
std::string PlaylistLogName(bool serviceFlag) {
    return serviceFlag ? "logs/playlist_%Y-%m-%d.log" : "logs/video_playlist_%Y-%m-%d.log";
}
}  // namespace

bool CPlayerInstance::IsValidAuthToken(const std::string& token) {
    if (token.size() < 32) return false;
    static const std::string extra = "!\"%&'+,-./:;<=>?@\\";
    for (unsigned char c : token) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  extra.find(static_cast<char>(c)) != std::string::npos;
        if (!ok) return false;
    }
    return true;
}

CPlayerInstance::CPlayerInstance(const std::string& id, CApplication* application, CControlServer* controlServer,
                                 bool serviceFlag, const std::string& dataPath, const CIniFile& ini)
    : m_application(application),
      m_controlServer(controlServer),
      m_state(MakeJSONObject()),
      m_id(id),
      m_dataPath(ToNativeSeparators(dataPath)),
      m_serviceFlag(serviceFlag) {
    m_state["playback"] = "1";
    OpenLogs(m_dataPath);

    m_baseUri = ini.GetString("CFG", "base_uri", "");
    m_loginUri = ini.GetString("CFG", "login_uri", "/login");
    m_hostname = ini.GetString("CFG", "hostname", "");
    m_logger.SetLevel(ini.GetString("CFG", "log_level", "INFO"));

    CreateDirectoryTree(m_dataPath);
    m_configs.reset(new CConfigsDB(&m_logger));
    if (!m_configs->Open(false, JoinPath(m_dataPath, "configs.db")))
        m_logger.Log(LL_FATAL) << "Can't read configurations";

    m_logger.Log(LL_INFO) << "Time correction: " << m_configs->GetValue("time", "offset", JSONValue(0)).AsInt64();

    JSONValue stored = m_configs->GetValue("storage", "path", JSONValue());
    std::string storagePath = stored.IsNull() ? m_dataPath : stored.AsString();
    InitStorage(storagePath);
    if (stored.IsNull()) m_configs->SetValue(JSONValue(m_dataPath), "storage", "path");

    m_login = m_configs->GetValue("account", "login", JSONValue("")).AsString();
    std::string password = m_configs->GetValue("account", "password", JSONValue("")).AsString();
    std::string encryption = m_configs->GetValue("account", "encryption", JSONValue("")).AsString();
    std::string plainPassword;
    if (!password.empty()) {
        if (!SaltedDecrypt(m_application ? m_application->GetCredentialKey() : std::string(), password, encryption,
                           plainPassword))
            m_logger.Log(LL_ERROR) << "Can't decrypt loaded password.";
    }
    m_liveUrl = m_configs->GetValue("account", "live_url", JSONValue("")).AsString();
    // The login request itself belongs to the HTTP session; the password is not kept.
    WipeString(plainPassword);
    WipeString(password);

    LoadAuthorization(true);

    m_locationName = m_configs->GetValue("description", "name", JSONValue("")).AsString();
    m_locationGroup = m_configs->GetValue("description", "group", JSONValue("")).AsString();
    m_locationProject = m_configs->GetValue("description", "project", JSONValue("")).AsString();

    m_pendingStatus = "OK";
    m_pendingStatusSet = true;

    m_logger.Log(LL_INFO) << kSeparator << "\t\tMerrowdeck instance started.";
    m_journal.Add("SERVICE_STARTED", "");
}

CPlayerInstance::~CPlayerInstance() {
    m_configs.reset();
    m_storageDb.reset();
    if (m_removeFiles) RemoveFiles();
    CloseLogs();
}

long CPlayerInstance::Release() {
    long n = --m_refs;
    if (n == 0) delete this;
    return n;
}

void CPlayerInstance::OpenLogs(const std::string& basePath) {
    CloseLogs();
    std::string mainPattern = JoinPath(basePath, MainLogName(m_serviceFlag));
    if (!m_mainLog.Open(mainPattern, 30)) m_logger.Log(LL_ERROR) << "Can't open log file." << mainPattern;
    m_logger.AddRecorder(&m_mainLog);
    std::string playlistPattern = JoinPath(basePath, PlaylistLogName(m_serviceFlag));
    if (!m_playlistLog.Open(playlistPattern, 100))
        m_logger.Log(LL_ERROR) << "Can't open playlist log file." << playlistPattern;
    m_logsDirectory = JoinPath(basePath, "logs");
}

void CPlayerInstance::CloseLogs() {
    m_logger.RemoveRecorder(&m_mainLog);
    m_mainLog.Close();
    m_playlistLog.Close();
}

bool CPlayerInstance::OpenStorageDb(const std::string& path) {
    std::unique_ptr<CStorageDB> db(new CStorageDB(&m_logger));
    if (!db->Open(JoinPath(path, "storage.db"))) return false;
    m_storageDb = std::move(db);
    // No download runs across a storage change: what a killed or cut one left is garbage.
    CPlaylistDownload::RemovePartialFiles(JoinPath(path, "media"));
    return true;
}

bool CPlayerInstance::InitStorage(const std::string& rawPath) {
    std::string path = ToNativeSeparators(rawPath);
    std::string media = JoinPath(path, "media");
    if (!CreateDirectoryTree(media)) {
        m_logger.Log(LL_ERROR) << "Can't create storage directory " << path;
        m_journal.Add("CREATE_DIR_FAILED", path);
        return false;
    }
    if (!OpenStorageDb(path)) {
        m_logger.Log(LL_ERROR) << "Can't init storage DB " << path;
        m_journal.Add("INIT_DB_FAILED", path);
        if (!m_storagePath.empty() && m_storagePath != path && !OpenStorageDb(m_storagePath))
            m_logger.Log(LL_ERROR) << "Can't restore storage DB initialization " << m_storagePath;
        return false;
    }
    m_storagePath = path;
    m_logger.Log(LL_INFO) << "Change storage and logs path to \"" << path << "\"";
    OpenLogs(path);
    return true;
}

void CPlayerInstance::LoadAuthorization(bool construction) {
    m_authIdentity = m_configs->GetValue("auth", "identity", JSONValue("")).AsString();
    std::string stored = m_configs->GetValue("auth", "token", JSONValue("")).AsString();
    std::string method = m_configs->GetValue("auth", "encrypt", JSONValue("")).AsString();
    m_authToken.clear();
    if (m_authIdentity.empty()) return;
    if (method.empty()) {
        m_authToken = stored;
        return;
    }
    const std::string key = m_application ? m_application->GetCredentialKey() : std::string();
    std::string plain;
    if (SaltedDecrypt(key, stored, method, plain) && IsValidAuthToken(plain)) {
        m_authToken = plain;
    } else if (IsValidAuthToken(stored)) {
        // A token kept in plain although a cipher is named: encipher it once.
        m_logger.Log(LL_ERROR) << "Fix auth token";
        m_authToken = stored;
        m_configs->SetValue(JSONValue(SaltedEncrypt(key, stored, method)), "auth", "token");
    }
    WipeString(plain);
    (void)construction;
}

std::string CPlayerInstance::GetDisplayName() const {
    if (m_locationName.empty()) return m_id;
    std::string name;
    if (!m_locationProject.empty()) name += m_locationProject + " > ";
    if (!m_locationGroup.empty()) name += m_locationGroup + " > ";
    return name + m_locationName;
}

void CPlayerInstance::SetState(const std::string& key, const std::string& value) { m_state[key] = value; }

void CPlayerInstance::SetProjectInfo(const JSONValue& object) {
    JSONValue obj = object;
    std::string name = obj.IsObject() && obj.GetObject().HasMember("name") ? obj["name"].AsString() : m_locationName;
    std::string group = obj.IsObject() && obj.GetObject().HasMember("group") ? obj["group"].AsString() : m_locationGroup;
    std::string project =
        obj.IsObject() && obj.GetObject().HasMember("project") ? obj["project"].AsString() : m_locationProject;
    if (name == m_locationName && group == m_locationGroup && project == m_locationProject) return;
    m_locationName = name;
    m_locationGroup = group;
    m_locationProject = project;
    m_configs->SetValue(JSONValue(name), "description", "name");
    m_configs->SetValue(JSONValue(group), "description", "group");
    m_configs->SetValue(JSONValue(project), "description", "project");
}

bool CPlayerInstance::Tick(uint64_t now) {
    if (m_stopped) return false;
    if (m_paused) return true;
    // Without a login identity or a token there is nothing to synchronise or play.
    if (!HasLoginOrToken()) return true;
    if (m_pendingStatusSet && now - m_pendingStatusTime > 3000) {
        m_lastPushedStatus = m_pendingStatus;
        m_pendingStatusSet = false;
    }
    m_firstVolume = false;
    return true;
}

void CPlayerInstance::Pause() {
    m_logger.Log(LL_INFO) << "PAUSE PLAYER";
    m_paused = true;
    m_storageDb.reset();
    m_configs->Close();
    m_videoContent = false;
    if (m_serviceFlag) {
        for (const char* name : {"configs.db", "storage.db"}) {
            std::string path = JoinPath(name[0] == 'c' ? m_dataPath : m_storagePath, name);
            if (FileExistsUtf8(path) && !GrantAccessPending(path))
                m_logger.Log(LL_ERROR) << "Can't grant full access for file \"" << path << "\"";
        }
    }
    CloseLogs();
}

void CPlayerInstance::Resume() {
    std::string configsPath = JoinPath(m_dataPath, "configs.db");
    bool refusedRemoval = false;
    if (!FileExistsUtf8(configsPath)) {
        m_logger.Log(LL_WARNING) << "Configuration is not exists, remove instance";
        if (m_application && m_application->RemoveInstanceOnResume(this)) return;
        refusedRemoval = true;
    }
    if (!m_configs->Open(false, configsPath)) m_logger.Log(LL_ERROR) << "Can't read configurations";
    InitStorage(m_storagePath.empty() ? m_dataPath : m_storagePath);
    // The only instance cannot go; staying silent would leave it dead for good.
    if (refusedRemoval)
        m_logger.Log(LL_ERROR) << "The only player instance can't be removed; it resumes with new configurations";
    m_logger.Log(LL_INFO) << "RESUME PLAYER";
    m_paused = false;
    LoadAuthorization(false);
}

void CPlayerInstance::Stop() {
    if (m_stopped) return;
    m_stopped = true;
    m_storageDb.reset();
    if (m_configs) m_configs->Close();
    m_logger.Log(LL_INFO) << "Player stopped " << 0;
}

void CPlayerInstance::RemoveFiles() {
    m_logger.Log(LL_INFO) << "Remove player files";
    for (const std::string& path : {JoinPath(m_dataPath, "configs.db"), JoinPath(m_storagePath, "storage.db")}) {
        if (FileExistsUtf8(path) && !DeleteFileUtf8(path)) m_logger.Log(LL_ERROR) << "Can't remove file " << path;
    }
    // Only an empty folder goes: the "default" instance's data path is the whole data folder.
    if (!RemoveEmptyDirectory(m_dataPath)) m_logger.Log(LL_ERROR) << "Can't remove directory " << m_dataPath;
}
