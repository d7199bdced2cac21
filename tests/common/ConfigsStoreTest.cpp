/*
 * Tests CConfigsDB, a group/name/value store kept in a single SQLite table, and the CSQLiteDB and
 * CSQLiteStatement wrappers beneath it. The fixture gives each test a fresh temporary directory
 * and database path, plus a logger whose LogCapture lets tests check the error messages. The
 * sqlite3 command-line tool, through RunSqlite, reads and changes the file outside the store, so
 * tests can see what was actually written. Cases cover schema creation, round trips through the
 * cache and through a fresh open, read-only mode, damaged files, a lock held by another process,
 * an aborted update, and eight threads sharing one connection.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/SqliteCli.h"
#include "../support/WaitFor.h"
#include "LogCapture.h"
#include "db/CConfigsDB.h"
#include "db/CSQLiteDB.h"
#include "db/CSQLiteStatement.h"
#include "db/JSONArrayCallback.h"
#include "log/CLogger.h"

namespace {

// This is the exact text `.schema` prints. The UNIQUE constraint on (group, name) keeps each pair
// to one row.
const char* const kSchema =
    "CREATE TABLE `configs`(`group` TEXT, `name` TEXT, `value` TEXT, UNIQUE(`group`, `name`));\n";

class ConfigsStore : public ::testing::Test {
protected:
    void SetUp() override {
        // TMPDIR is used only when it is set and non-empty.
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/configs-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated buffer.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        m_dir = buf.data();
        m_db = m_dir + "/main_cfg.db";
    }
    // The quoted path is removed with rm -rf, and the exit status is ignored.
    void TearDown() override { (void)system(("rm -rf '" + m_dir + "'").c_str()); }

    std::string Sqlite(const std::string& db, const std::string& input) { return RunSqlite(db, input); }

    // Every row as quote(group)|quote(name)|quote(value), in key order.
    std::string Rows(const std::string& db) {
        return Sqlite(db,
                      "SELECT quote(`group`), quote(`name`), quote(`value`) FROM `configs` "
                      "ORDER BY `group`, `name`;\n");
    }

    static std::string ReadBytes(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }
    static void WriteBytes(const std::string& path, const std::string& bytes) {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << bytes;
    }
    // True when the file can be opened for reading.
    static bool Exists(const std::string& path) { return std::ifstream(path).good(); }

    std::string m_dir;
    std::string m_db;
    CLogger m_logger;
    // Members are built in declaration order, so the capture is attached to an already constructed
    // logger.
    LogCapture m_log{m_logger};
};

TEST_F(ConfigsStore, NewFileGetsExactlyTheConfigsTable) {
    CConfigsDB store(&m_logger);
    ASSERT_FALSE(Exists(m_db));
    // A writable open of a missing file creates it holding only the configs table.
    ASSERT_TRUE(store.Open(false, m_db));
    EXPECT_TRUE(Exists(m_db));
    EXPECT_EQ(Sqlite(m_db, ".schema configs\n"), kSchema);
    EXPECT_EQ(Sqlite(m_db, ".tables\n"), "configs\n");

    // Connections are serialized: SQLite gives each one its own mutex.
    CSQLiteDB db;
    ASSERT_TRUE(CSQLiteDB::EnsureSerialized());
    ASSERT_TRUE(db.Open(m_db, true));
    EXPECT_TRUE(db.HasOwnMutex());
    // ListTables maps each table name to its CREATE statement, as the expected JSON shows.
    JSONValue tables = ListTables(db);
    EXPECT_EQ(SerializeJSON(tables),
              "{\"configs\":\"CREATE TABLE `configs`(`group` TEXT, `name` TEXT, `value` TEXT, UNIQUE(`group`, "
              "`name`))\"}");

    // Reopening an existing file leaves its schema alone.
    store.Close();
    ASSERT_TRUE(store.Open(false, m_db));
    EXPECT_EQ(Sqlite(m_db, ".schema\n"), kSchema);
}

TEST_F(ConfigsStore, RoundTripsAndTheRowsSeenBySqlite) {
    // The 1 MiB value checks that large text is stored whole.
    const std::string big(1 << 20, 'z');
    struct Case {
        const char* group;
        const char* name;
        JSONValue value;
        std::string stored;  // quote() of the value column
    } cases[] = {
        {"time", "correction", JSONValue(int64_t(-9007199254740993)), "'-9007199254740993'"},
        {"update", "auto_install", JSONValue(true), "'1'"},
        {"update", "install_time", JSONValue("04:00"), "'04:00'"},
        {"audio", "volume", JSONValue(0.5), "'0.500000'"},
        {"audio", "max", JSONValue(uint64_t(UINT64_MAX)), "'18446744073709551615'"},
        {"audio", "none", JSONValue(), "''"},
        {"it's", "quote\"d", JSONValue("O'Brien said \"hi\"; DROP TABLE configs;--"),
         "'O''Brien said \"hi\"; DROP TABLE configs;--'"},
        {"text", "unicode", JSONValue("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"),
         "'\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82'"},
        {"text", "object", ParseJSON(R"({"b":[1,2],"a":"x"})"), R"('{"a":"x","b":[1,2]}')"},
        {"text", "big", JSONValue(big), "'" + big + "'"},
    };
    {
        CConfigsDB store(&m_logger);
        ASSERT_TRUE(store.Open(false, m_db));
        for (const Case& c : cases) ASSERT_TRUE(store.SetValue(c.value, c.group, c.name)) << c.name;
        // The cache keeps the JSON type of what was set.
        EXPECT_EQ(store.GetValue("time", "correction", JSONValue()).GetType(), JT_INT64);
        EXPECT_EQ(store.GetValue("update", "auto_install", JSONValue()).GetType(), JT_BOOL);
        // Overwriting changes only the value.
        ASSERT_TRUE(store.SetValue(JSONValue(7), "update", "install_time"));
        ASSERT_TRUE(store.SetValue(JSONValue("04:00"), "update", "install_time"));
    }

    std::string expected;
    std::vector<const Case*> sorted;
    for (const Case& c : cases) sorted.push_back(&c);
    // Sorting by group, then name, with strcmp matches the byte order of ORDER BY under SQLite's
    // default collation, which is what Rows returns.
    std::sort(sorted.begin(), sorted.end(), [](const Case* a, const Case* b) {
        int g = strcmp(a->group, b->group);
        return g != 0 ? g < 0 : strcmp(a->name, b->name) < 0;
    });
    for (const Case* c : sorted) expected += QuoteSQL(c->group) + "|" + QuoteSQL(c->name) + "|" + c->stored + "\n";
    EXPECT_EQ(Rows(m_db), expected);

    // A fresh store reads every value back as text; the conversions give the originals.
    CConfigsDB again(&m_logger);
    // A fresh read-only store gets every value as JT_STRING text equal to the original's AsString.
    // AsInt64 and AsBool then convert it back.
    ASSERT_TRUE(again.Open(true, m_db));
    for (const Case& c : cases) {
        JSONValue v = again.GetValue(c.group, c.name, JSONValue("default"));
        EXPECT_EQ(v.GetType(), JT_STRING) << c.name;
        EXPECT_EQ(v.AsString(), c.value.AsString()) << c.name;
    }
    // -9007199254740993 cannot be held exactly in a double, so this checks that the conversion
    // does not pass through one.
    EXPECT_EQ(again.GetValue("time", "correction", JSONValue(0)).AsInt64(), -9007199254740993);
    EXPECT_TRUE(again.GetValue("update", "auto_install", JSONValue(false)).AsBool());
    // A group that exists with a name that does not, and a missing group, give the default.
    EXPECT_EQ(again.GetValue("update", "missing", JSONValue(42)).AsInt(), 42);
    EXPECT_EQ(again.GetValue("nogroup", "x", JSONValue("d")).AsString(), "d");
}

TEST_F(ConfigsStore, NullValueReadsAsEmptyText) {
    {
        // Opening once creates the schema, so the raw NULL row can be inserted.
        CConfigsDB store(&m_logger);
        ASSERT_TRUE(store.Open(false, m_db));
    }
    Sqlite(m_db, "INSERT INTO configs VALUES('g','n',NULL);\n");
    CConfigsDB store(&m_logger);
    ASSERT_TRUE(store.Open(false, m_db));
    // A NULL value reads back as empty text, not as the default.
    JSONValue v = store.GetValue("g", "n", JSONValue("default"));
    EXPECT_EQ(v.GetType(), JT_STRING);
    EXPECT_EQ(v.AsString(), "");
}

TEST_F(ConfigsStore, ReadOnlyNeverWrites) {
    CConfigsDB store(&m_logger);
    // A read-only open of a missing file fails and does not create it.
    EXPECT_FALSE(store.Open(true, m_db));
    EXPECT_FALSE(Exists(m_db));
    // Nothing to reopen from: still defaults and no file.
    EXPECT_EQ(store.GetValue("g", "n", JSONValue(3)).AsInt(), 3);
    EXPECT_FALSE(store.SetValue(JSONValue(1), "g", "n"));
    EXPECT_FALSE(Exists(m_db));

    {
        CConfigsDB writer(&m_logger);
        ASSERT_TRUE(writer.Open(false, m_db));
        ASSERT_TRUE(writer.SetValue(JSONValue("v"), "g", "n"));
    }
    // A snapshot of the bytes proves afterwards that the read-only open, the refused writes and
    // the close changed nothing.
    const std::string before = ReadBytes(m_db);
    ASSERT_TRUE(store.Open(true, m_db));
    EXPECT_TRUE(store.IsReadOnly());
    EXPECT_EQ(store.GetValue("g", "n", JSONValue()).AsString(), "v");
    EXPECT_FALSE(store.SetValue(JSONValue("changed"), "g", "n"));
    EXPECT_FALSE(store.SetValue(JSONValue("new"), "g", "other"));
    EXPECT_EQ(store.GetValue("g", "n", JSONValue()).AsString(), "v");
    store.Close();
    EXPECT_EQ(ReadBytes(m_db), before);
    EXPECT_EQ(Rows(m_db), "'g'|'n'|'v'\n");
}

TEST_F(ConfigsStore, DamagedFileGivesDefaultsAndStaysUnchanged) {
    std::string valid;
    {
        // A null logger is accepted.
        CConfigsDB writer(nullptr);
        ASSERT_TRUE(writer.Open(false, m_db));
        // 300 rows of 100 bytes push the file past three 4096-byte pages, so the cuts can land
        // inside and at page boundaries.
        for (int i = 0; i < 300; ++i)
            ASSERT_TRUE(writer.SetValue(JSONValue(std::string(100, 'a' + i % 26)), "g", "n" + std::to_string(i)));
    }
    valid = ReadBytes(m_db);
    ASSERT_GT(valid.size(), 3 * 4096u);
    std::string random(20000, '\0');
    unsigned seed = 12345;
    // A linear congruential generator with a fixed seed gives the same bytes on every run.
    for (char& c : random) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);

    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"random_bytes", random},
        {"short_text", "not a database"},
        {"cut_inside_first_page", valid.substr(0, 1000)},
        {"cut_inside_a_page", valid.substr(0, 4096 + 2000)},
        {"cut_at_page_boundary", valid.substr(0, 2 * 4096)},
        {"header_only", valid.substr(0, 100)},
    };
    for (const Case& c : cases) {
        WriteBytes(m_db, c.bytes);
        CLogger logger;
        LogCapture log(logger);
        CConfigsDB store(&logger);
        // The result is not checked. The case only requires that reads give defaults, that writes
        // fail, that an error is logged, and that the file is left as it was.
        store.Open(false, m_db);
        EXPECT_EQ(store.GetValue("g", "n1", JSONValue("default")).AsString(), "default") << c.name;
        EXPECT_FALSE(store.SetValue(JSONValue("x"), "g", "n1")) << c.name;
        EXPECT_FALSE(store.SetValue(JSONValue("x"), "new", "n")) << c.name;
        store.Close();
        EXPECT_TRUE(log.Has("ERROR", "") || log.Has("FATAL", "")) << c.name << ": " << log.All();
        EXPECT_EQ(ReadBytes(m_db), c.bytes) << c.name;
        // No journal may be left behind, since no write reached the file.
        EXPECT_FALSE(Exists(m_db + "-journal")) << c.name;
    }
}

// A second process that holds the database with BEGIN EXCLUSIVE until told to stop. It waits
// for other connections to let go before it takes the lock (a reader that is looking at the
// moment would otherwise make BEGIN fail and leave nothing held), then writes `held` beside
// the database.
class ExclusiveHolder {
public:
    // The mark file sits beside the database and is named after it with ".held".
    explicit ExclusiveHolder(const std::string& db) : m_mark(db + ".held") {
        std::string cmd = "sqlite3 -batch '" + db + "' > /dev/null 2>&1";
        m_pipe = popen(cmd.c_str(), "w");
        // `.once` sends only the next query's output into the mark file. That file therefore holds
        // "held" only after BEGIN EXCLUSIVE and the UPDATE have run.
        const std::string script =
            ".timeout 60000\nBEGIN EXCLUSIVE;\nUPDATE configs SET value='held' WHERE `group`='g';\n"
            ".once '" +
            m_mark + "'\nSELECT 'held';\n";
        fputs(script.c_str(), m_pipe);
        // Flushing hands the script to sqlite3 now, not when the pipe closes.
        fflush(m_pipe);
    }
    ~ExclusiveHolder() { Release(); }
    // Release can be called more than once. ROLLBACK undoes the UPDATE, and pclose waits for
    // sqlite3 to exit, so the lock is gone when Release returns.
    void Release() {
        if (!m_pipe) return;
        fputs("ROLLBACK;\n", m_pipe);
        pclose(m_pipe);
        m_pipe = nullptr;
        std::remove(m_mark.c_str());
    }
    // True once the lock is held.
    bool WaitHeld() const {
        // The result is true once the mark file holds the word "held", which is written only while
        // the lock is taken.
        return WaitFor([&] {
            std::ifstream f(m_mark);
            std::string word;
            return static_cast<bool>(f >> word) && word == "held";
        });
    }

private:
    std::string m_mark;
    FILE* m_pipe = nullptr;
};

// True when a read of `db` fails because another connection holds it.
bool IsLocked(const std::string& db) {
    CSQLiteDB probe;
    int rc = CSQLiteDB::kOk;
    // If the open fails, rc stays kOk and the database counts as not locked.
    if (probe.Open(db, true)) probe.Exec("SELECT count(*) FROM configs;", nullptr, nullptr, &rc);
    return rc == SQLITE_BUSY;
}

TEST_F(ConfigsStore, LockedByAnotherProcessWaitsBrieflyThenFails) {
    CConfigsDB loaded(&m_logger);
    ASSERT_TRUE(loaded.Open(false, m_db));
    ASSERT_TRUE(loaded.SetValue(JSONValue("before"), "g", "n"));
    const std::string rowsBefore = Rows(m_db);

    ExclusiveHolder holder(m_db);
    ASSERT_TRUE(holder.WaitHeld());
    ASSERT_TRUE(IsLocked(m_db));

    // A loaded store: the write fails after its busy wait (not before; how soon after is the
    // machine's business) and the cache keeps the old value.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(loaded.SetValue(JSONValue("after"), "g", "n"));
    auto waited = std::chrono::steady_clock::now() - t0;
    // The failing write must have waited at least kBusyWaitMs first.
    EXPECT_GE(waited, std::chrono::milliseconds(CConfigsDB::kBusyWaitMs));
    EXPECT_TRUE(m_log.Has("ERROR", "Can't save config value into DB: ")) << m_log.All();
    // The failed write leaves the cached value unchanged.
    EXPECT_EQ(loaded.GetValue("g", "n", JSONValue()).AsString(), "before");

    // A store that has not loaded yet: defaults after a bounded wait.
    CConfigsDB fresh(&m_logger);
    ASSERT_TRUE(fresh.Open(false, m_db));
    // This store's load fails on the lock, so it answers with the default.
    EXPECT_EQ(fresh.GetValue("g", "n", JSONValue("default")).AsString(), "default");
    EXPECT_TRUE(m_log.Has("ERROR", "Can't load configs from DB: database is locked")) << m_log.All();

    holder.Release();
    // The holder's UPDATE was rolled back, so the rows are as they were.
    EXPECT_EQ(Rows(m_db), rowsBefore);
    // Once the other process lets go, both stores work again.
    EXPECT_TRUE(loaded.SetValue(JSONValue("after"), "g", "n"));
    // The fresh store loads now and sees the value just written.
    EXPECT_EQ(fresh.GetValue("g", "n", JSONValue("default")).AsString(), "after");
    EXPECT_EQ(Rows(m_db), "'g'|'n'|'after'\n");
}

TEST_F(ConfigsStore, AbortedUpdateLeavesNoNullRow) {
    CConfigsDB store(&m_logger);
    ASSERT_TRUE(store.Open(false, m_db));
    ASSERT_TRUE(store.SetValue(JSONValue("1"), "g", "a"));
    // The trigger aborts every UPDATE on the table, with the message "updates refused".
    Sqlite(m_db, "CREATE TRIGGER refuse BEFORE UPDATE ON configs BEGIN SELECT RAISE(ABORT, 'updates refused'); END;\n");

    // The update of an existing pair fails, and the trigger's message reaches the log.
    EXPECT_FALSE(store.SetValue(JSONValue("2"), "g", "a"));
    EXPECT_TRUE(m_log.Has("ERROR", "updates refused")) << m_log.All();
    EXPECT_EQ(store.GetValue("g", "a", JSONValue()).AsString(), "1");
    // A new pair is one insert, which the trigger does not touch.
    EXPECT_TRUE(store.SetValue(JSONValue("x"), "g", "b"));

    // The failed update must not leave a row whose value is NULL.
    EXPECT_EQ(Sqlite(m_db, "SELECT count(*) FROM configs WHERE value IS NULL;\n"), "0\n");
    EXPECT_EQ(Rows(m_db), "'g'|'a'|'1'\n'g'|'b'|'x'\n");
    CConfigsDB again(&m_logger);
    ASSERT_TRUE(again.Open(true, m_db));
    EXPECT_EQ(again.GetValue("g", "a", JSONValue("default")).AsString(), "1");
}

TEST_F(ConfigsStore, QuoteSqlAndStatements) {
    EXPECT_EQ(QuoteSQL("it's"), "'it''s'");
    EXPECT_EQ(QuoteSQL(""), "''");
    CSQLiteDB db;
    std::string error;
    int code = 0;
    // With no open handle, Exec fails and writes nothing into the error text.
    EXPECT_FALSE(db.Exec("SELECT 1;", nullptr, &error, &code));
    EXPECT_EQ(error, "");  // nothing written without a handle
    ASSERT_TRUE(db.Open(m_db, false));
    EXPECT_FALSE(db.Exec("SELECT nonsense FROM nowhere;", nullptr, &error, &code));
    EXPECT_EQ(code, SQLITE_ERROR);
    EXPECT_NE(error.find("no such table"), std::string::npos) << error;

    ASSERT_TRUE(db.Exec("CREATE TABLE t(a, b);"));
    ASSERT_TRUE(db.BeginTransaction());
    // One Exec can run several statements.
    ASSERT_TRUE(db.Exec("INSERT INTO t VALUES(1, NULL); INSERT INTO t VALUES(" + QuoteSQL("x'y") + ", 'z');"));
    ASSERT_TRUE(db.EndTransaction());
    JSONArrayCallback rows;
    ASSERT_TRUE(db.Exec("SELECT a, b FROM t ORDER BY rowid;", &rows));
    // Each row becomes an object of column text. The integer 1 becomes "1" and NULL becomes "".
    EXPECT_EQ(SerializeJSON(JSONValue(rows.GetArray())), R"([{"a":"1","b":""},{"a":"x'y","b":"z"}])");

    std::unique_ptr<CSQLiteStatement> st;
    // A failed Prepare leaves the statement pointer null and reports the SQLite message.
    EXPECT_FALSE(db.Prepare("SELEC 1", st, &error));
    EXPECT_EQ(st, nullptr);
    EXPECT_NE(error.find("syntax error"), std::string::npos) << error;
    ASSERT_TRUE(db.Prepare("SELECT b FROM t ORDER BY rowid;", st, &error));
    // Each Step that lands on a row returns kRow, in rowid order.
    ASSERT_EQ(st->Step(), CSQLiteStatement::kRow);
    EXPECT_EQ(st->Row().GetText(0), "");
    ASSERT_EQ(st->Step(), CSQLiteStatement::kRow);
    EXPECT_EQ(st->Row().GetText(0), "z");
}

TEST_F(ConfigsStore, TsanEightThreadsShareOneConnection) {
    CSQLiteDB db;
    ASSERT_TRUE(db.Open(m_db, false));
    // synchronous=OFF keeps the 1200 inserts quick.
    ASSERT_TRUE(db.Exec("PRAGMA synchronous=OFF; CREATE TABLE t(thread INTEGER, i INTEGER, text TEXT);"));
    const int kThreads = 8, kRows = 150;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::unique_ptr<CSQLiteStatement> insert;
            // Each thread prepares its own statement; only the connection is shared.
            if (!db.Prepare("INSERT INTO t VALUES(?1, ?2, ?3);", insert)) {
                ++failures;
                return;
            }
            for (int i = 0; i < kRows; ++i) {
                if (i % 2) {
                    // The statement is reset before each reuse. Odd values of i use the bound
                    // insert, and even values use a plain Exec.
                    insert->Reset();
                    if (!insert->Bind(t, i, "bound") || insert->Step() != CSQLiteStatement::kDone) ++failures;
                } else if (!db.Exec("INSERT INTO t VALUES(" + std::to_string(t) + "," + std::to_string(i) +
                                    ",'exec');")) {
                    ++failures;
                }
                // Only this thread writes rows with thread=t, so after inserting i the count must
                // be i + 1.
                if (i % 25 == 0) {
                    JSONArrayCallback rows;
                    if (!db.Exec("SELECT count(*) AS n FROM t WHERE thread=" + std::to_string(t) + ";", &rows) ||
                        rows.GetArray()[0]["n"].AsInt() != i + 1)
                        ++failures;
                    if (!ListTables(db).GetObject().HasMember("t")) ++failures;
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    db.Close();
    // Every thread must have written 150 rows with 150 distinct values of i.
    EXPECT_EQ(Sqlite(m_db, "SELECT thread, count(*), count(DISTINCT i) FROM t GROUP BY thread;\n"),
              "0|150|150\n1|150|150\n2|150|150\n3|150|150\n4|150|150\n5|150|150\n6|150|150\n7|150|150\n");
}

}  // namespace
