#include "db/CConfigsDB.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "db/CSQLiteDB.h"
#include "db/CSQLiteStatement.h"
#include "db/JSONArrayCallback.h"
#include "log/CLogger.h"

namespace {
const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS `configs`(`group` TEXT, `name` TEXT, `value` TEXT, UNIQUE(`group`, `name`));";
const char* const kSelectAll = "SELECT `name`, `value`, `group` FROM `configs`;";
// One statement, so a failure can never leave a half-written row behind.
const char* const kUpsert =
    "INSERT INTO `configs`(`group`,`name`,`value`) VALUES(?1,?2,?3) "
    "ON CONFLICT(`group`,`name`) DO UPDATE SET `value`=excluded.`value`;";
const int kMaxBusyAttempts = 100;

bool IsBusy(int code) { return CSQLiteDB::IsBusyCode(code); }

// Retries `attempt` while the database is busy or locked: up to 100 attempts, spread over
// about kBusyWaitMs so that the main loop is never held up for long.
template <typename Attempt>
bool RetryWhileBusy(Attempt attempt, int& code) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CConfigsDB::kBusyWaitMs);
    for (int i = 0; i < kMaxBusyAttempts; ++i) {
        if (attempt()) return true;
        if (!IsBusy(code) || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(CConfigsDB::kBusyWaitMs * 1000 / kMaxBusyAttempts));
    }
    return false;
}

// A missing or empty file becomes a new database. Anything else must look like a whole SQLite
// file: SQLite takes a file shorter than one page for an empty database and would write over
// it, losing whatever the damaged file still holds.
bool CheckDatabaseFile(const std::string& path, std::string& problem) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return true;
    std::streamoff size = file.tellg();
    if (size <= 0) return true;
    unsigned char header[100] = {};
    file.seekg(0);
    file.read(reinterpret_cast<char*>(header), sizeof header);
    if (file.gcount() != sizeof header || memcmp(header, "SQLite format 3", 16) != 0) {
        problem = "not an SQLite database";
        return false;
    }
    unsigned pageSize = (header[16] << 8) | header[17];
    if (pageSize == 1) pageSize = 65536;
    if (pageSize < 512 || (pageSize & (pageSize - 1)) != 0 || size % pageSize != 0) {
        problem = "truncated or damaged database file";
        return false;
    }
    return true;
}
}  // namespace

CConfigsDB::CConfigsDB(CLogger* logger) : m_logger(logger) {}

CConfigsDB::~CConfigsDB() { Close(); }

bool CConfigsDB::Open(bool readOnly, const std::string& path) {
    Close();
    m_path = path;
    m_readOnly = readOnly;
    std::string problem;
    if (!readOnly && !CheckDatabaseFile(path, problem)) {
        // Left as it is, for the operator to look at or restore.
        if (m_logger) m_logger->Log(LL_ERROR) << "Can't open configs DB " << path << ": " << problem;
        return false;
    }
    m_connection.reset(new CSQLiteDB);
    if (!m_connection->Open(path, readOnly)) {
        if (m_logger) m_logger->Log(LL_ERROR) << "Can't open configs DB " << path;
        m_connection.reset();
        return false;
    }
    if (readOnly) return true;
    int code = CSQLiteDB::kOk;
    std::string error;
    bool ready = RetryWhileBusy(
        [&] {
            if (ListTables(*m_connection).GetObject().HasMember("configs")) return true;
            return m_connection->Exec(kCreateTable, nullptr, &error, &code);
        },
        code);
    if (ready) return true;
    if (IsBusy(code)) {
        // Another process holds the file: keep the connection, the first load tries again.
        if (m_logger) m_logger->Log(LL_WARNING) << "Configs DB " << path << " is busy: " << error;
        return true;
    }
    if (m_logger) m_logger->Log(LL_FATAL) << "Can't create DB table: " << error;
    m_connection.reset();
    return false;
}

void CConfigsDB::Close() {
    m_connection.reset();
    m_readOnly = false;
    m_cache.Release();
}

bool CConfigsDB::ReadAll(int& code, std::string& error) {
    JSONArrayCallback rows;
    code = CSQLiteDB::kOk;
    if (!m_connection->Exec(kSelectAll, &rows, &error, &code)) return false;
    JSONObject cache;
    cache.Create();
    for (JSONValue& row : rows.GetArray()) {
        JSONValue& group = cache[row["group"].AsString()];
        if (!group.IsObject() || group.GetObject().IsNull()) {
            JSONObject members;
            members.Create();
            group = JSONValue(members);
        }
        group[row["name"].AsString()] = row["value"];
    }
    m_cache = cache;
    return true;
}

bool CConfigsDB::Load(bool retry) {
    if (!m_cache.IsNull()) return true;
    if (!m_connection) {
        if (m_path.empty()) return false;
        bool readOnly = m_readOnly;
        if (!Open(readOnly, m_path)) return false;
    }
    int code = CSQLiteDB::kOk;
    std::string error;
    if (RetryWhileBusy([&] { return ReadAll(code, error); }, code)) return true;
    if (!IsBusy(code) && !retry) {
        // Something else went wrong: a fresh connection may cure it.
        bool readOnly = m_readOnly;
        std::string path = m_path;
        if (Open(readOnly, path) && Load(true)) return true;
    }
    if (!retry && m_logger) m_logger->Log(LL_ERROR) << "Can't load configs from DB: " << error;
    return false;
}

JSONValue CConfigsDB::GetValue(const std::string& group, const std::string& name, const JSONValue& defaultValue) {
    if (!Load()) return defaultValue;
    if (!m_cache.HasMember(group)) return defaultValue;
    JSONValue& members = m_cache[group];
    if (!members.IsObject() || !members.GetObject().HasMember(name)) return defaultValue;
    return members.GetObject()[name];
}

bool CConfigsDB::Write(const std::string& text, const std::string& group, const std::string& name, std::string& error) {
    if (!m_connection) {
        error = "database is not open";
        return false;
    }
    std::unique_ptr<CSQLiteStatement> statement;
    if (!m_connection->Prepare(kUpsert, statement, &error)) return false;
    // Bound values need no quoting and keep every byte (quotes, NULs, megabytes of text); the
    // views are not copied, the strings outlive the statement.
    statement->Bind(std::string_view(group), std::string_view(name), std::string_view(text));
    int code = CSQLiteDB::kOk;
    bool ok = RetryWhileBusy(
        [&] {
            statement->Reset();
            code = statement->Step();
            return code == CSQLiteStatement::kDone;
        },
        code);
    if (!ok) error = m_connection->GetErrorText();
    return ok;
}

bool CConfigsDB::SetValue(const JSONValue& value, const std::string& group, const std::string& name) {
    if (m_readOnly) return false;
    if (!Load()) return false;
    std::string text = value.AsString();
    std::string error;
    bool ok = Write(text, group, name, error);
    if (!ok) {
        // One more try on a fresh connection; the cache is kept should that fail.
        JSONObject kept = m_cache;
        std::string path = m_path;
        if (Open(false, path) && Load()) ok = Write(text, group, name, error);
        if (!ok) m_cache = kept;
    }
    if (!ok) {
        if (m_logger) m_logger->Log(LL_ERROR) << "Can't save config value into DB: " << error;
        return false;
    }
    CacheValue(value, group, name);
    return true;
}

void CConfigsDB::CacheValue(const JSONValue& value, const std::string& group, const std::string& name) {
    JSONValue& members = m_cache[group];
    if (!members.IsObject() || members.GetObject().IsNull()) {
        JSONObject fresh;
        fresh.Create();
        members = JSONValue(fresh);
    }
    members[name] = value;
}

bool CConfigsDB::WriteTogether(const std::string& group, const std::vector<std::pair<std::string, JSONValue>>& values,
                               std::string& error) {
    if (!m_connection) {
        error = "database is not open";
        return false;
    }
    if (!m_connection->BeginTransaction(&error)) return false;
    for (const auto& value : values) {
        if (!Write(value.second.AsString(), group, value.first, error)) {
            m_connection->RollbackTransaction();
            return false;
        }
    }
    if (m_connection->EndTransaction(&error)) return true;
    m_connection->RollbackTransaction();
    return false;
}

bool CConfigsDB::SetValues(const std::string& group, const std::vector<std::pair<std::string, JSONValue>>& values) {
    if (m_readOnly) return false;
    if (!Load()) return false;
    std::string error;
    bool ok = WriteTogether(group, values, error);
    if (!ok) {
        // One more try on a fresh connection; the cache is kept should that fail.
        JSONObject kept = m_cache;
        std::string path = m_path;
        if (Open(false, path) && Load()) ok = WriteTogether(group, values, error);
        if (!ok) m_cache = kept;
    }
    if (!ok) {
        if (m_logger) m_logger->Log(LL_ERROR) << "Can't save config value into DB: " << error;
        return false;
    }
    for (const auto& value : values) CacheValue(value.second, group, value.first);
    return true;
}
