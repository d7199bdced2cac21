#pragma once
// Key/value settings in the SQLite table `configs` (group, name, value).
// Interim text-only form until the JSON value type lands.
#include <string>

struct sqlite3;
class CLogger;

class CConfigsDB {
public:
    explicit CConfigsDB(CLogger* logger);
    ~CConfigsDB();
    bool Open(bool readOnly, const std::string& path);
    void Close();
    std::string GetText(const std::string& group, const std::string& name, const std::string& defaultValue);
    bool SetText(const std::string& value, const std::string& group, const std::string& name);

private:
    CLogger* m_logger;
    sqlite3* m_db = nullptr;
    bool m_readOnly = false;
    std::string m_path;
};
