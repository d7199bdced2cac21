// The SQLite wrapper's row binding and row stepping, checked against what the sqlite3 shell
// reads back from the same file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../support/SqliteCli.h"
#include "db/CSQLiteDB.h"
#include "db/CSQLiteStatement.h"

namespace {

// Fixture giving each test a fresh database file in its own temporary folder, holding one table t.
// Its INTEGER PRIMARY KEY numbers inserted rows 1, 2, 3… in insertion order. Columns a to e have
// no declared type, so they keep whatever type is bound.
class SQLiteStatement : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/sqlite-stmt-XXXXXX";
        // mkdtemp rewrites the six X characters in place, so it needs a writable NUL-terminated
        // copy rather than the string's own storage; TMPDIR is used only when it is set and not
        // empty.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        m_dir = buf.data();
        m_path = m_dir + "/rows.db";
        ASSERT_TRUE(m_db.Open(m_path, false));
        ASSERT_TRUE(m_db.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, a, b, c, d, e);"));
    }
    void TearDown() override {
        m_db.Close();
        (void)system(("rm -rf '" + m_dir + "'").c_str());
    }
    // A failed prepare is recorded as a non-fatal failure carrying the connection's error text,
    // and the returned pointer is then empty, which each caller checks with ASSERT_TRUE before
    // use.
    std::unique_ptr<CSQLiteStatement> Prepare(const std::string& sql) {
        std::unique_ptr<CSQLiteStatement> statement;
        std::string error;
        EXPECT_TRUE(m_db.Prepare(sql, statement, &error)) << error;
        return statement;
    }

    std::string m_dir;
    std::string m_path;
    CSQLiteDB m_db;
};

TEST_F(SQLiteStatement, BindsAWholeRowOfEveryTypeInOneCall) {
    auto insert = Prepare("INSERT INTO t(a, b, c, d, e) VALUES(?1, ?2, ?3, ?4, ?5);");
    ASSERT_TRUE(insert);
    // Built with an explicit length of five, so the bytes after the embedded NUL are kept.
    const std::string withNul("x\0y'z", 5);
    const std::string viewed = "viewed";
    const std::optional<std::string> none;
    // Each case fills all five parameters with one variadic Bind call; shell is the row the
    // sqlite3 shell must print.
    struct Case {
        const char* name;
        std::function<bool(CSQLiteStatement&)> bind;
        const char* shell;  // quote() of the five columns as the sqlite3 shell prints them
    };
    // Cases run in order, so they become rows 1, 2 and 3; int64_t(1) << 40 is 1099511627776, and
    // true and false bind as 1 and 0.
    const std::vector<Case> cases = {
        {"integers", [](CSQLiteStatement& s) { return s.Bind(int32_t(-7), int64_t(1) << 40, true, false, 0); },
         "-7|1099511627776|1|0|0"},
        {"text",
         [&](CSQLiteStatement& s) { return s.Bind(withNul, "plain", std::string_view(viewed), "", std::string()); },
         "X'780079277A'|'plain'|'viewed'|''|''"},
        {"null and double",
         [&](CSQLiteStatement& s) {
             // nullptr, std::nullopt and an empty optional all bind as NULL, while an optional
             // holding a value binds its text.
             return s.Bind(nullptr, std::nullopt, none, std::optional<std::string>("set"), 2.5);
         },
         "NULL|NULL|NULL|'set'|2.5"},
    };
    // Bind, step to completion, then reset with every binding cleared, so no value carries over
    // into the next case.
    for (const Case& c : cases) {
        ASSERT_TRUE(c.bind(*insert)) << c.name;
        EXPECT_EQ(insert->Step(), CSQLiteStatement::kDone) << c.name;
        insert->ResetAndClear();
    }
    // Text with a NUL byte is stored whole (read back as the bytes of a blob).
    EXPECT_EQ(RunSqlite(m_path,
                        "SELECT quote(CAST(a AS BLOB)), quote(b), quote(c), quote(d), quote(e) FROM t WHERE id = 2;\n"),
              std::string(cases[1].shell) + "\n");
    // Rows 1 and 3 are read in one query, ordered by id, and must print as two lines.
    EXPECT_EQ(
        RunSqlite(m_path,
                  "SELECT quote(a), quote(b), quote(c), quote(d), quote(e) FROM t WHERE id IN (1, 3) ORDER BY id;\n"),
        std::string(cases[0].shell) + "\n" + cases[2].shell + "\n");
    // A cleared statement binds NULL everywhere; a parameter that does not exist is refused.
    ASSERT_EQ(insert->Step(), CSQLiteStatement::kDone);
    insert->ResetAndClear();
    // Row 4 was inserted with no bindings after the last ResetAndClear, so every column holds
    // NULL.
    EXPECT_EQ(RunSqlite(m_path, "SELECT quote(a), quote(e) FROM t WHERE id = 4;\n"), "NULL|NULL\n");
    // The statement has five parameters, so a sixth value has nowhere to go and the whole Bind
    // call returns false.
    EXPECT_FALSE(insert->Bind(1, 2, 3, 4, 5, 6));
}

TEST_F(SQLiteStatement, ReadsRowsInOrderAndStopsWhenAsked) {
    // b takes 1, 2 and 3, while c holds a value past 32 bits (5000000000) and a negative one; the
    // second row's a is NULL.
    ASSERT_TRUE(m_db.Exec("INSERT INTO t(a, b, c) VALUES('one', 1, 5000000000), (NULL, 2, -1), ('three', 3, 0);"));
    auto select = Prepare("SELECT a, b, c FROM t WHERE b >= ?1 ORDER BY b;");
    ASSERT_TRUE(select);
    struct Row {
        std::optional<std::string> a;
        int32_t b = 0;
        int64_t c = 0;
    };
    std::vector<Row> rows;
    ASSERT_TRUE(select->Bind(1));
    // ForEachRow calls the callback for each row while it returns true. Read fills the members in
    // column order, and a NULL in a leaves the optional empty.
    EXPECT_EQ(select->ForEachRow([&rows](const CSQLiteRow& result) {
        Row row;
        result.Read(row.a, row.b, row.c);
        rows.push_back(row);
        return true;
    }),
              CSQLiteStatement::kDone);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].a, std::optional<std::string>("one"));
    EXPECT_EQ(rows[0].c, 5000000000);
    EXPECT_FALSE(rows[1].a.has_value());
    EXPECT_EQ(rows[1].c, -1);
    EXPECT_EQ(rows[2].b, 3);

    // Stopping after the first row leaves the statement on it; a reset with new values runs it again.
    select->ResetAndClear();
    // A lower bound of 2 selects rows b = 2 and b = 3, in that order; the first of them has a NULL
    // a.
    ASSERT_TRUE(select->Bind(2));
    int seen = 0;
    EXPECT_EQ(select->ForEachRow([&seen](const CSQLiteRow& row) {
        ++seen;
        EXPECT_TRUE(row.IsNull(0));
        // Reading a NULL column as text gives an empty string.
        EXPECT_EQ(row.GetText(0), "");
        // Returning false stops after one row, so ForEachRow returns kRow rather than kDone, and
        // Row() still shows that row.
        return false;
    }),
              CSQLiteStatement::kRow);
    EXPECT_EQ(seen, 1);
    // Column 1 of the current row is b, which is 2.
    EXPECT_EQ(select->Row().GetInt(1), 2);
}

TEST_F(SQLiteStatement, AFailedStepReturnsSQLitesCodeAndTheConnectionSaysWhy) {
    ASSERT_TRUE(m_db.Exec("CREATE TABLE u(k TEXT UNIQUE);"));
    auto insert = Prepare("INSERT INTO u(k) VALUES(?1);");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->Bind("key"));
    ASSERT_EQ(insert->Step(), CSQLiteStatement::kDone);
    insert->Reset();  // the bound value stays
    // The kept value "key" is inserted a second time, which the UNIQUE column rejects.
    const int code = insert->Step();
    // Masking with 0xFF keeps SQLite's primary result code, so the check holds whichever extended
    // constraint code the step returns.
    EXPECT_EQ(code & 0xFF, 19) << code;  // a constraint failed
    EXPECT_NE(m_db.GetErrorText().find("UNIQUE constraint failed"), std::string::npos) << m_db.GetErrorText();
    EXPECT_FALSE(CSQLiteDB::IsBusyCode(code));
    // The failed step added nothing: the shell still counts one row.
    EXPECT_EQ(RunSqlite(m_path, "SELECT count(*) FROM u;\n"), "1\n");

    // Changes and transactions are visible through the connection.
    EXPECT_FALSE(m_db.InTransaction());
    ASSERT_TRUE(m_db.BeginTransaction());
    EXPECT_TRUE(m_db.InTransaction());
    ASSERT_TRUE(m_db.Exec("INSERT INTO u(k) VALUES('a'), ('b');"));
    // CountChanges reports the rows touched by the last statement, here the two-row insert.
    EXPECT_EQ(m_db.CountChanges(), 2);
    ASSERT_TRUE(m_db.RollbackTransaction());
    EXPECT_FALSE(m_db.InTransaction());
    // The rollback removed both rows, and the file still holds only the first key.
    EXPECT_EQ(RunSqlite(m_path, "SELECT count(*) FROM u;\n"), "1\n");
}

}  // namespace
