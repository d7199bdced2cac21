#pragma once
// Key/value settings in the SQLite table `configs` (group, name, value) with an in-memory cache,
// used for main_cfg.db and each player instance's configs.db. A store belongs to one thread.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "json/JSONValue.h"

class CLogger;
class CSQLiteDB;

class CConfigsDB {
public:
    // `logger` may be null: then nothing is logged.
    explicit CConfigsDB(CLogger* logger);
    ~CConfigsDB();
    CConfigsDB(const CConfigsDB&) = delete;
    CConfigsDB& operator=(const CConfigsDB&) = delete;

    // Read-write opens create the file and the table when missing; read-only opens never write.
    bool Open(bool readOnly, const std::string& path);
    // Closes the connection, clears the read-only flag and drops the cache.
    void Close();
    // Fills the cache once per open (reopening from the remembered path when needed).
    bool Load(bool retry = false);
    // The stored value (a string after a fresh load), or `defaultValue` when absent or unreadable.
    JSONValue GetValue(const std::string& group, const std::string& name, const JSONValue& defaultValue);
    // Stores the value's text form; the cache keeps the value with its JSON type.
    bool SetValue(const JSONValue& value, const std::string& group, const std::string& name);
    // Stores several values of one group in one transaction: all of them, or (false) none.
    bool SetValues(const std::string& group, const std::vector<std::pair<std::string, JSONValue>>& values);

    bool IsReadOnly() const { return m_readOnly; }

    // How long a load or write waits in all for a database that another connection holds locked.
    static constexpr int kBusyWaitMs = 50;

private:
    // Runs the SELECT of all rows into the cache; `code` gets SQLite's result code.
    bool ReadAll(int& code, std::string& error);
    // Writes one value as a single atomic upsert; false with `error` on failure.
    bool Write(const std::string& text, const std::string& group, const std::string& name, std::string& error);
    // Writes every value inside one transaction, rolled back on the first failure.
    bool WriteTogether(const std::string& group, const std::vector<std::pair<std::string, JSONValue>>& values,
                       std::string& error);
    // Keeps `value` in the cache after a successful write.
    void CacheValue(const JSONValue& value, const std::string& group, const std::string& name);

    CLogger* m_logger;
    std::unique_ptr<CSQLiteDB> m_connection;
    bool m_readOnly = false;
    JSONObject m_cache;  // group -> { name -> value }; null until loaded
    std::string m_path;
};
