#pragma once
// One SQLite connection. SQLite runs in its serialized threading mode and every connection is
// opened full-mutex, so one connection may be used from any thread without locks of our own.
#include <memory>
#include <string>

#include "json/JSONValue.h"

struct sqlite3;
class CSQLiteStatement;
class ISQLCallback;

class CSQLiteDB {
public:
    CSQLiteDB() = default;
    ~CSQLiteDB() { Close(); }
    CSQLiteDB(const CSQLiteDB&) = delete;
    CSQLiteDB& operator=(const CSQLiteDB&) = delete;

    // Closes an open handle first. Read-only opens never create the file.
    bool Open(const std::string& path, bool readOnly);
    void Close();
    bool IsOpen() const { return m_db != nullptr; }
    // True when the open file can only be read (a read-write open of a file without write
    // permission succeeds read-only); false when closed.
    bool IsReadOnly() const;
    // True when the connection has a mutex of its own (it is serialized); false when closed.
    bool HasOwnMutex() const;
    // How long a statement waits for another connection's lock before it fails busy.
    void SetBusyTimeout(int ms);
    // Rows changed by the last INSERT, UPDATE or DELETE (0 when closed).
    int CountChanges() const;
    // True while a transaction is open (BEGIN without its END or ROLLBACK yet).
    bool InTransaction() const;

    // Runs every statement of `sql`, handing result rows to `callback` (may be null). False
    // without an open handle (outputs untouched) or when SQLite does not return SQLITE_OK.
    bool Exec(const std::string& sql, ISQLCallback* callback = nullptr, std::string* error = nullptr,
              int* code = nullptr);
    bool BeginTransaction(std::string* error = nullptr);
    bool EndTransaction(std::string* error = nullptr);
    bool RollbackTransaction(std::string* error = nullptr);
    bool Prepare(const std::string& sql, std::unique_ptr<CSQLiteStatement>& statement, std::string* error = nullptr);
    // The connection's last error text ("" when closed).
    std::string GetErrorText() const;
    // The connection's last result code, extended (kOk when closed).
    int GetErrorCode() const;

    // SQLite's result code for success, and whether a result code (extended or not) means
    // another connection holds a lock: worth trying again shortly.
    static constexpr int kOk = 0;
    static bool IsBusyCode(int code);
    // Whether a result code (extended or not) says that the file itself is damaged: its pages do
    // not hold what SQLite wrote there, or it is no database at all. Trying again cannot help.
    static bool IsDamageCode(int code);

    // Switches SQLite to serialized mode before its first use; true when the library runs
    // serialized (also when it was already initialised in a thread-safe build).
    static bool EnsureSerialized();

private:
    sqlite3* m_db = nullptr;
};

// `text` as an SQL string literal ('...' with quotes doubled); "" when formatting fails.
std::string QuoteSQL(const std::string& text);
// Table name -> its CREATE statement, for every table of the database.
JSONValue ListTables(CSQLiteDB& db);
