#pragma once
// The connection to storage.db that the table classes of CStorageDB share: opening with the
// schema check, the cache of prepared statements, one-call runs and row loops, and the
// transaction helpers. Service thread only.
//
// Any failed statement closes the connection (the path is kept) and the next operation
// reopens it, schema check included. Every statement that carries server data binds it as
// a parameter.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/CSQLiteStatement.h"
#include "log/CLogger.h"

class CSQLiteDB;

class CStorageConnection {
public:
    static constexpr int kBusyTimeoutMs = 200;
    // What Run returns when the statement could not be prepared (no SQLite code is negative).
    static constexpr int kNoStatement = -1;

    enum EStatement {
        ST_DELETE_SCHEDULE,
        ST_DELETE_BLOCKS,
        ST_DELETE_MEDIA2BLOCK,
        ST_INSERT_SCHEDULE,
        ST_INSERT_BLOCK,
        ST_INSERT_MEDIA2BLOCK,
        ST_DELETE_PLAYLIST,
        ST_DELETE_MEDIA2PLAYLIST,
        ST_INSERT_PLAYLIST,
        ST_INSERT_MEDIA2PLAYLIST,
        ST_SELECT_BLOCKS,
        ST_SELECT_MEDIA2BLOCK,
        ST_SCHEDULES_LIST,
        ST_SELECT_SCHEDULE_INFO,
        ST_CHECK_FILE,
        ST_UPDATE_FILE_TITLE,
        ST_SAVE_FILE,
        ST_SELECT_PLAYLIST,
        ST_SELECT_MEDIA2PLAYLIST,
        ST_INSERT_HISTORY,
        ST_SELECT_HISTORY,
        ST_UPDATE_HISTORY_SENT,
        ST_SELECT_UNUSED_SCHEDULES,
        ST_SELECT_UNUSED_PLAYLISTS,
        ST_SELECT_UNUSED_MEDIA,
        ST_SELECT_FILE2BLOCKS,
        ST_SELECT_FILE2PLAYLISTS,
        ST_DELETE_MEDIA,
        ST_DELETE_OLD_HISTORY,
        ST_SELECT_MEDIA,
        ST_SELECT_ALL_MEDIA,
        ST_CARRY_HISTORY,
        ST_RAISE_HISTORY_SEQUENCE,
        ST_ADD_HISTORY_SEQUENCE,
        ST_COUNT
    };

    explicit CStorageConnection(CLogger* logger);
    ~CStorageConnection();
    CStorageConnection(const CStorageConnection&) = delete;
    CStorageConnection& operator=(const CStorageConnection&) = delete;

    // Closes any open connection, keeps the path and opens (creating) the file, then
    // creates or migrates the schema. A file that SQLite finds damaged is repaired first (below).
    bool Open(const std::string& path);
    bool Reconnect();
    // Closes the connection. A failure that SQLite blamed on a damaged file (path kept) is
    // repaired at once, so the next operation finds a working file.
    void CloseOnError(bool clearPath);
    // What to do with a file that SQLite reports as damaged (corrupt, or not a database): the
    // owner sets it aside and opens a new one, true when that one is open. Without it a damaged
    // file stays as it is and keeps failing.
    void SetRepair(std::function<bool()> repair) { m_repair = std::move(repair); }
    bool IsOpen() const;
    const std::string& GetPath() const { return m_path; }
    CLogMessage Log(int level);
    // Rows changed by the last statement that ran.
    int CountChanges() const;

    // Binds `values` and runs the statement once, leaving it reset for its next use. Returns the
    // step's code (kDone on success; on failure StepError() holds the connection's error text),
    // or kNoStatement.
    template <typename... Values>
    int Run(EStatement id, const Values&... values) {
        CSQLiteStatement* statement = Statement(id);
        if (!statement) return kNoStatement;
        StatementReset reset(m_statements[id]);
        statement->Bind(values...);
        const int code = statement->Step();
        if (code != CSQLiteStatement::kDone) {
            m_stepError = ErrorText();
            NoteFailure(code);
        }
        return code;
    }
    // Run; a failed step is logged with the statement's name and closes the connection.
    template <typename... Values>
    bool RunOrFail(EStatement id, const Values&... values) {
        const int code = Run(id, values...);
        if (code == CSQLiteStatement::kDone || code == CSQLiteStatement::kRow) return true;
        if (code == kNoStatement) return false;
        return Fail(id, code, m_stepError);
    }
    // Binds `values` and hands each result row to `onRow`, which returns true for the next one.
    // False when the statement could not be prepared or a step failed (logged with the
    // statement's name, connection closed).
    template <typename OnRow, typename... Values>
    bool Select(EStatement id, OnRow&& onRow, const Values&... values) {
        CSQLiteStatement* statement = Statement(id);
        if (!statement) return false;
        StatementReset reset(m_statements[id]);
        statement->Bind(values...);
        const int code = statement->ForEachRow(std::forward<OnRow>(onRow));
        if (code == CSQLiteStatement::kDone || code == CSQLiteStatement::kRow) return true;
        NoteFailure(code);
        return Fail(id, code, ErrorText());
    }
    // Reconnects, then appends the first column of every row, with `values` bound in order.
    template <typename... Values>
    bool SelectTexts(EStatement id, std::vector<std::string>& list, const Values&... values) {
        if (!Reconnect()) return false;
        return Select(
            id,
            [&list](const CSQLiteRow& row) {
                list.push_back(row.GetText(0));
                return true;
            },
            values...);
    }
    // The connection's error text at Run's last failed step, before the statement was reset.
    const std::string& StepError() const { return m_stepError; }

    bool Begin(const char* failText);
    bool Commit(const char* failText);
    void Rollback();
    // Runs `save` in one transaction; nothing of a failed save becomes visible.
    template <typename Save>
    bool InTransaction(const char* beginFailText, const char* endFailText, Save&& save) {
        if (!Begin(beginFailText)) return false;
        if (!save()) {
            Rollback();
            return false;
        }
        return Commit(endFailText);
    }
    // Deletes, in one transaction, the rows of every id with each of the statements in turn.
    bool DeleteByIds(const std::vector<std::string>& ids, const EStatement* statements, size_t count,
                     const char* failText);
    // Deletes the rows of `key` and, for a complete save, those of the "_tmp" version.
    bool DeleteVersions(const EStatement* statements, size_t count, const std::string& key, const std::string& tmpKey,
                        bool complete, const char* failText);
    // Runs one insert of a save; a failed step is logged as "<failText><error>".
    template <typename... Values>
    bool Insert(const std::string& failText, EStatement id, const Values&... values) {
        const int code = Run(id, values...);
        if (code == CSQLiteStatement::kDone) return true;
        if (code != kNoStatement) Log(LL_ERROR) << failText << m_stepError;
        return false;
    }
    // Like Insert, logged as a failed execution of the named statement with its code.
    template <typename... Values>
    bool InsertRow(EStatement id, const Values&... values) {
        const int code = Run(id, values...);
        if (code == CSQLiteStatement::kDone) return true;
        if (code != kNoStatement) LogStepFailure(id, code, m_stepError);
        return false;
    }
    // The ids quoted and joined with commas, for log lines.
    static std::string JoinQuoted(const std::vector<std::string>& ids);

private:
    // Leaves a cached statement ready for its next use, however the caller leaves the scope.
    // A failure may close the connection (and finalize the statement) inside the scope, so the
    // guard looks at the cache slot, not at the statement.
    class StatementReset {
    public:
        explicit StatementReset(std::unique_ptr<CSQLiteStatement>& slot) : m_slot(slot) {}
        ~StatementReset() {
            if (m_slot) m_slot->ResetAndClear();
        }
        StatementReset(const StatementReset&) = delete;
        StatementReset& operator=(const StatementReset&) = delete;

    private:
        std::unique_ptr<CSQLiteStatement>& m_slot;
    };

    bool OpenFile(const std::string& path);
    bool CreateSchema();
    // Remembers a failure that SQLite blamed on the file itself.
    void NoteFailure(int code);
    // Runs the repair when a damaged file was noted; true when a new file is open.
    bool RepairIfDamaged();
    bool ExecOrFail(const std::string& sql, const std::string& failText);
    // The cached statement, prepared on first use; null (logged, connection closed) on failure.
    CSQLiteStatement* Statement(EStatement id);
    std::string ErrorText() const;
    void LogStepFailure(EStatement id, int code, const std::string& error);
    bool Fail(EStatement id, int code, const std::string& error);

    CLogger* m_logger;
    std::string m_path;
    std::unique_ptr<CSQLiteDB> m_db;
    std::unique_ptr<CSQLiteStatement> m_statements[ST_COUNT];
    std::string m_stepError;
    std::function<bool()> m_repair;
    bool m_damaged = false;
    bool m_opening = false;  // the schema check closes on its own failures; Open repairs after it
    bool m_repairing = false;
};
