// updater.db against real SQLite files: the exact schema, the offer rules, the masks the
// installer uses, ordering ties and reopening.
#include <gtest/gtest.h>

#include "../common/FsTestUtil.h"
#include "../common/LogCapture.h"
#include "CUpdateStatusStore.h"
#include "CUpdatesDB.h"
#include "db/CSQLiteDB.h"
#include "db/JSONArrayCallback.h"

namespace {

// What SQLite keeps for the table: the statement without "IF NOT EXISTS" and the semicolon.
const char* const kStoredSchema =
    "CREATE TABLE `updates`(`id` INTEGER PRIMARY KEY AUTOINCREMENT, `timestamp` INTEGER, `url` TEXT, `hash` TEXT, "
    "`version` TEXT, `type` TEXT, `filename` TEXT DEFAULT '', `backuppath` TEXT DEFAULT '', `status` INTEGER "
    "DEFAULT 1)";

// Each test gets a fresh temporary directory and a database whose clock returns `now`, so
// timestamps stay at 1700000000 until a test advances them. The members are built in declaration
// order, so `log` and `db` find `logger` already constructed.
struct UpdatesDbFixture : ::testing::Test {
    testutil::TempDir dir;
    CLogger logger;
    LogCapture log{logger};
    CUpdatesDB db{&logger};
    int64_t now = 1700000000;

    std::string Path() { return dir / "updater.db"; }
    void SetUp() override {
        // The clock is installed before openDb, so every row written in a test gets the controlled
        // time.
        db.SetClock([this] { return now; });
        ASSERT_TRUE(db.openDb(Path()));
    }
    // Reads a column of every row in id order through a second connection.
    std::vector<std::string> Column(const std::string& column) {
        // Reading through a separate connection shows what is stored in the file rather than
        // anything the tested object keeps. Every value is taken as text, so integers compare as
        // strings like "64".
        CSQLiteDB other;
        EXPECT_TRUE(other.Open(Path(), true));
        JSONArrayCallback rows;
        EXPECT_TRUE(other.Exec("SELECT `" + column + "` AS v FROM `updates` ORDER BY `id`;", &rows));
        std::vector<std::string> out;
        for (JSONValue& row : rows.GetArray()) out.push_back(row["v"].AsString());
        return out;
    }
};

TEST_F(UpdatesDbFixture, CreatesTheExactTable) {
    CSQLiteDB other;
    ASSERT_TRUE(other.Open(Path(), true));
    // ListTables maps each table name to its stored CREATE statement. Comparing that statement
    // whole pins the column order, types and defaults.
    JSONValue tables = ListTables(other);
    EXPECT_EQ(tables["updates"].AsString(), kStoredSchema);
}

TEST_F(UpdatesDbFixture, NewOfferSkipsTheAvailableOneAndStartsEmpty) {
    int64_t first = db.insertUpdate("https://h/a.pkg", "aa", "1.0.0.2", "player");
    ASSERT_GT(first, 0);
    ASSERT_TRUE(db.saveFilename(first, "/var/x/update_1.0.0.2"));
    ASSERT_TRUE(db.saveBackupPath(first, "/var/x/backup/1"));
    now += 5;
    // Inserting a new offer turns the still-available first row into status 64 (the SKIP value, as
    // the mask cases below show). That row keeps its filename and backup path, while the new row
    // starts at status 1 with both empty.
    int64_t second = db.insertUpdate("https://h/b.pkg", "bb", "1.0.0.3", "player");
    ASSERT_GT(second, first);
    EXPECT_EQ(Column("status"), (std::vector<std::string>{"64", "1"}));
    EXPECT_EQ(Column("filename"), (std::vector<std::string>{"/var/x/update_1.0.0.2", ""}));
    EXPECT_EQ(Column("backuppath"), (std::vector<std::string>{"/var/x/backup/1", ""}));
    EXPECT_EQ(Column("timestamp"), (std::vector<std::string>{"1700000000", "1700000005"}));

    UpdateRecord record;
    // Passing UPDATE_AVAILABLE as the mask returns the newest available row, which is now the
    // second.
    ASSERT_TRUE(db.loadUpdate(record, UPDATE_AVAILABLE));
    EXPECT_EQ(record.id, second);
    EXPECT_EQ(record.url, "https://h/b.pkg");
    EXPECT_EQ(record.hash, "bb");
    EXPECT_EQ(record.version, "1.0.0.3");
    EXPECT_EQ(record.type, "player");
    EXPECT_EQ(record.timestamp, 1700000005);
    EXPECT_EQ(record.status, UPDATE_AVAILABLE);
    EXPECT_EQ(record.filename, "");
}

TEST_F(UpdatesDbFixture, TextsWithQuotesComeBackUnchanged) {
    // The texts cover quotes, an SQL fragment, a backslash, non-ASCII letters and printf
    // specifiers. Each must round-trip byte for byte through every text column.
    const std::vector<std::string> texts = {"1.0'2",   "'",        "''; DROP TABLE `updates`; --",
                                            "x\"y\\z", "верс 1.0", "%s%Q%n"};
    for (const std::string& text : texts) {
        int64_t id = db.insertUpdate("https://h/" + text, text, text, text);
        ASSERT_GT(id, 0) << text;
        ASSERT_TRUE(db.saveFilename(id, text));
        UpdateRecord record;
        // Each insert has just skipped the previous row, so the only available row is the one
        // written in this pass.
        ASSERT_TRUE(db.loadUpdate(record, UPDATE_AVAILABLE));
        EXPECT_EQ(record.id, id);
        EXPECT_EQ(record.version, text);
        EXPECT_EQ(record.hash, text);
        EXPECT_EQ(record.type, text);
        EXPECT_EQ(record.url, "https://h/" + text);
        EXPECT_EQ(record.filename, text);
        now += 1;
    }
}

TEST_F(UpdatesDbFixture, MasksPickTheNewestRowOfTheirStatuses) {
    // One row per status, each a second newer than the one before, in this order.
    const int statuses[] = {UPDATE_SUCCESS, UPDATE_FAILED,    UPDATE_STARTED,  UPDATE_SKIP,
                            UPDATE_ERROR,   UPDATE_INSTALLED, UPDATE_AVAILABLE};
    std::map<int, int64_t> idOf;
    for (int status : statuses) {
        int64_t id = db.insertUpdate("u", "h", "v" + std::to_string(status), "t");
        // Setting each status right after its insert leaves no available row for the next insert
        // to skip, so exactly one row per status remains.
        ASSERT_TRUE(db.saveStatus(id, status));
        idOf[status] = id;
        now += 1;
    }
    struct Case {
        int mask;
        int expected;  // status of the expected row
    } cases[] = {
        {22, UPDATE_INSTALLED},  // STARTED|INSTALLED|ERROR
        {41, UPDATE_AVAILABLE},  // AVAILABLE|SUCCESS|FAILED
        {63, UPDATE_AVAILABLE},  // all but SKIP
        {8, UPDATE_SUCCESS},     // SUCCESS
        {64, UPDATE_SKIP},      {UPDATE_STARTED | UPDATE_FAILED, UPDATE_STARTED},
    };
    for (const Case& c : cases) {
        UpdateRecord record;
        ASSERT_TRUE(db.loadUpdate(record, c.mask));
        EXPECT_EQ(record.id, idOf[c.expected]) << "mask " << c.mask;
        EXPECT_EQ(record.status, c.expected) << "mask " << c.mask;
        EXPECT_EQ(record.version, "v" + std::to_string(c.expected)) << "mask " << c.mask;
    }
}

TEST_F(UpdatesDbFixture, NoMatchingRowIsAnEmptyRecordAndSuccess) {
    db.insertUpdate("u", "h", "1.0", "t");
    UpdateRecord record;
    // The record is prefilled with stale values: mask 22 matches no row, yet the call still
    // succeeds and clears the record.
    record.id = 99;
    record.version = "stale";
    ASSERT_TRUE(db.loadUpdate(record, 22));
    EXPECT_TRUE(record.IsEmpty());
    EXPECT_EQ(record.status, 0);
    EXPECT_EQ(record.version, "");
}

TEST_F(UpdatesDbFixture, EqualTimestampsKeepInsertionOrder) {
    // Two offers within one second, and one stored after the clock stepped back to that second.
    int64_t a = db.insertUpdate("u", "h", "2.0", "t");
    int64_t b = db.insertUpdate("u", "h", "2.1", "t");
    UpdateRecord record;
    ASSERT_TRUE(db.loadUpdate(record, 63));
    EXPECT_EQ(record.id, b);
    EXPECT_EQ(record.version, "2.1");
    ASSERT_TRUE(db.saveStatus(a, UPDATE_SUCCESS));
    ASSERT_TRUE(db.saveStatus(b, UPDATE_SUCCESS));
    int64_t c = db.insertUpdate("u", "h", "2.2", "t");
    ASSERT_TRUE(db.saveStatus(c, UPDATE_SUCCESS));
    ASSERT_TRUE(db.loadUpdate(record, UPDATE_SUCCESS));
    EXPECT_EQ(record.id, c);
    EXPECT_EQ(record.version, "2.2");
}

TEST_F(UpdatesDbFixture, ReopeningKeepsRowsSchemaAndBytes) {
    int64_t id = db.insertUpdate("https://h/p", "abc", "3.0", "updater");
    ASSERT_TRUE(db.saveStatus(id, UPDATE_INSTALLED));
    // The file is closed before taking the byte snapshot. The reopen uses a separate object and
    // logger, so nothing carries over but the file.
    db.closeDb();
    const std::string before = testutil::ReadAll(Path());
    ASSERT_FALSE(before.empty());

    CLogger logger2;
    CUpdatesDB again(&logger2);
    ASSERT_TRUE(again.openDb(Path()));
    UpdateRecord record;
    ASSERT_TRUE(again.loadUpdate(record, 22));
    EXPECT_EQ(record.id, id);
    EXPECT_EQ(record.version, "3.0");
    EXPECT_EQ(record.type, "updater");
    again.closeDb();
    EXPECT_EQ(testutil::ReadAll(Path()), before) << "opening an existing file must not change it";
}

// The package's process is stored beside the row in a table of its own, made only when a
// package runs: a file without it (an older updater's) reads as "nothing recorded", and the
// `updates` table keeps its exact schema.
TEST_F(UpdatesDbFixture, PackageProcessIsStoredBesideTheRow) {
    int64_t id = db.insertUpdate("https://h/p", "abc", "3.0", "player");
    int group = 0;
    uint64_t ticks = 0;
    // Before any saveProcess the process table does not exist. The lookup must report false
    // without logging an ERROR.
    EXPECT_FALSE(db.loadProcess(id, &group, &ticks));
    EXPECT_TRUE(log.All().find("ERROR") == std::string::npos) << log.All();
    ASSERT_TRUE(db.saveProcess(id, 4242, 987654321));
    ASSERT_TRUE(db.saveProcess(id, 4343, 987654322));  // a second run of the same update replaces it
    ASSERT_TRUE(db.loadProcess(id, &group, &ticks));
    EXPECT_EQ(group, 4343);
    EXPECT_EQ(ticks, 987654322u);
    // Another id has no stored process, even though the table now exists.
    EXPECT_FALSE(db.loadProcess(id + 1, &group, &ticks));
    CSQLiteDB other;
    ASSERT_TRUE(other.Open(Path(), true));
    // Creating the process table must leave the `updates` statement exactly as before.
    EXPECT_EQ(ListTables(other)["updates"].AsString(), kStoredSchema);
}

TEST_F(UpdatesDbFixture, AnExistingTableIsNotRecreated) {
    // A table made by some other version with an extra column stays as it is.
    db.closeDb();
    {
        // The foreign table is built in a nested scope, so its connection is closed before
        // CUpdatesDB opens the file.
        CSQLiteDB raw;
        ASSERT_TRUE(raw.Open(dir / "other.db", false));
        ASSERT_TRUE(
            raw.Exec("CREATE TABLE `updates`(`id` INTEGER PRIMARY KEY, `status` INTEGER, `extra` TEXT);"
                     "INSERT INTO `updates` VALUES(7, 8, 'kept');"));
    }
    CUpdatesDB other(&logger);
    ASSERT_TRUE(other.openDb(dir / "other.db"));
    other.closeDb();
    CSQLiteDB raw;
    ASSERT_TRUE(raw.Open(dir / "other.db", true));
    JSONArrayCallback rows;
    ASSERT_TRUE(raw.Exec("SELECT `extra` FROM `updates`;", &rows));
    ASSERT_EQ(rows.GetArray().Size(), 1u);
    EXPECT_EQ(rows.GetArray()[0]["extra"].AsString(), "kept");
}

TEST(UpdatesDb, AFileThatIsNotADatabaseIsRefusedAndLeftAlone) {
    testutil::TempDir dir;
    const std::string junk = "this is not a database at all, just text that must survive\n";
    testutil::WriteAll(dir / "updater.db", junk);
    CLogger logger;
    LogCapture log(logger);
    CUpdatesDB db(&logger);
    // SQLite's own message reaches the log, and the junk file's contents must stay byte for byte.
    EXPECT_FALSE(db.openDb(dir / "updater.db"));
    EXPECT_TRUE(log.Has("ERROR", "Can't create DB table: file is not a database")) << log.All();
    EXPECT_EQ(testutil::ReadAll(dir / "updater.db"), junk);
}

TEST(UpdatesDb, FailedStatementsReportFalseAndOneErrorLine) {
    testutil::TempDir dir;
    CLogger logger;
    LogCapture log(logger);
    CUpdatesDB db(&logger);
    // Opening and then closing makes every call below run against a closed database. Each must
    // return false and log its own prefix; insertUpdate reports failure as id 0.
    ASSERT_TRUE(db.openDb(dir / "updater.db"));
    db.closeDb();
    struct Case {
        std::function<bool()> call;
        const char* text;
    } cases[] = {
        {[&] { return db.insertUpdate("u", "h", "v", "t") != 0; }, "Can't write update info into DB: "},
        {[&] { return db.saveFilename(1, "f"); }, "Can't write filename into updates DB: "},
        {[&] { return db.saveBackupPath(1, "b"); }, "Can't write backuppath into updates DB: "},
        {[&] { return db.saveStatus(1, 8); }, "Can't write status into updates DB: "},
        {[&] {
             UpdateRecord r;
             return db.loadUpdate(r, 63);
         },
         "Can't select from updates DB: "},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.call()) << c.text;
        EXPECT_TRUE(log.Has("ERROR", c.text)) << c.text;
    }
}

}  // namespace

// Status changes count only once stored; a failed write is retried before the next change.

namespace {

TEST(UpdateStatusStore, AChangeIsReportedOnlyOnceStored) {
    testutil::TempDir dir;
    CLogger logger;
    LogCapture log(logger);
    CUpdatesDB db(&logger);
    ASSERT_TRUE(db.openDb(dir / "updater.db"));
    std::vector<int> reported;
    // The callback hears only changes that reached the file, each with the record's version.
    CUpdateStatusStore store(db, &logger, [&](int status, const std::string& version) {
        EXPECT_EQ(version, "5.0");
        reported.push_back(status);
    });
    UpdateRecord record;
    record.id = db.insertUpdate("https://h/p", "aa", "5.0", "player");
    record.version = "5.0";
    record.status = UPDATE_AVAILABLE;
    ASSERT_TRUE(store.SetStatus(record, UPDATE_STARTED));

    // Another process holds the database: the next change cannot be stored.
    CSQLiteDB other;
    ASSERT_TRUE(other.Open(dir / "updater.db", false));
    // Another connection's exclusive transaction blocks every write from the store until its
    // ROLLBACK.
    ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE;"));
    EXPECT_FALSE(store.SetStatus(record, UPDATE_INSTALLED));
    EXPECT_EQ(record.status, UPDATE_STARTED) << "memory follows only what was stored";
    EXPECT_TRUE(store.HasPending());
    // While a change is pending, a later one is refused too, so statuses reach the file in the
    // order they were asked for.
    EXPECT_FALSE(store.SetStatus(record, UPDATE_SUCCESS)) << "no later change before the failed one is stored";
    EXPECT_EQ(reported, (std::vector<int>{UPDATE_STARTED}));
    EXPECT_TRUE(log.Has("ERROR", "Can't write status into updates DB: ")) << log.All();

    ASSERT_TRUE(other.Exec("ROLLBACK;"));
    // A restart now would find what is on disk, which is what was reported: STARTED.
    UpdateRecord onDisk;
    ASSERT_TRUE(db.loadUpdate(onDisk, 63));
    EXPECT_EQ(onDisk.status, UPDATE_STARTED);

    // This call first stores the pending INSTALLED, then SUCCESS; both are reported in that order.
    ASSERT_TRUE(store.SetStatus(record, UPDATE_SUCCESS));
    EXPECT_EQ(reported, (std::vector<int>{UPDATE_STARTED, UPDATE_INSTALLED, UPDATE_SUCCESS}));
    EXPECT_FALSE(store.HasPending());
    ASSERT_TRUE(db.loadUpdate(onDisk, 63));
    EXPECT_EQ(onDisk.status, UPDATE_SUCCESS);
    EXPECT_EQ(record.status, UPDATE_SUCCESS);
}

}  // namespace
