// Player instances in a temporary data folder: their files and logs, the stored
// authorisation token, storage set-up failures, the stored instance list and its
// migration, and removal on resume. Databases are inspected with the sqlite3 CLI.
#include <gtest/gtest.h>

#include <ctime>

#include "../support/SqliteCli.h"
#include "../support/TestProcess.h"
#include "account/CPlayerAccount.h"
#include "app/CApplication.h"
#include "content/CMediaItem.h"
#include "content/CScheduleBlock.h"
#include "crypto/CSaltedCipher.h"
#include "instance/CPlayerInstance.h"
#include "playback/CBlockEngine.h"
#include "time/Clock.h"

namespace {

// Runs SQL through the sqlite3 command-line program (an independent reader and writer).
std::string Sql(const std::string& db, const std::string& sql) { return QuerySqlite(db, sql); }

// Builds the configs table when it is missing, then writes each row as group, name, value.
// UNIQUE(group, name) with INSERT OR REPLACE means a repeated pair overwrites the earlier value.
// Each row needs at least three strings, and they are pasted between single quotes as they stand,
// so no value may contain a quote.
void SeedConfigs(const std::string& db, const std::vector<std::vector<std::string>>& rows) {
    std::string sql =
        "CREATE TABLE IF NOT EXISTS `configs`(`group` TEXT, `name` TEXT, `value` TEXT, UNIQUE(`group`, `name`));";
    for (const auto& r : rows)
        sql += "INSERT OR REPLACE INTO configs VALUES('" + r[0] + "','" + r[1] + "','" + r[2] + "');";
    Sql(db, sql);
}

// Formats the local date the way the log file names carry it. With "%Y-%m-%d" that is a four-digit
// year, then a two-digit month and a two-digit day; 64 bytes is ample for that.
std::string Today(const char* fmt) {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char buf[64];
    strftime(buf, sizeof buf, fmt, &t);
    return buf;
}

class PlayerInstance : public ::testing::Test {
protected:
    // Points PROGRAMDATA into the temporary folder, so the application's data folder becomes
    // dir/pd/Tarnholt/Merrowdeck, which is what `data` records. The cfg.ini written here holds
    // only a port of 0.
    void SetUp() override {
        dir = MakeTempDir("instance");
        setenv("PROGRAMDATA", (dir + "/pd").c_str(), 1);
        data = dir + "/pd/Tarnholt/Merrowdeck";
        WriteWholeFile(dir + "/cfg.ini", "[CFG]\nport=0\n");
    }
    // Removes the whole temporary tree, including every data folder and database the test made.
    void TearDown() override { (void)system(("rm -rf '" + dir + "'").c_str()); }

    // Uses EXPECT_TRUE rather than ASSERT_TRUE because gtest's ASSERT macros can only be used in
    // functions that return void. A failed Start is recorded, and the application is still
    // returned.
    std::unique_ptr<CApplication> StartApp() {
        std::unique_ptr<CApplication> app(new CApplication(false));
        app->SetConfigPath(dir + "/cfg.ini");
        EXPECT_TRUE(app->Start(true));
        return app;
    }
    // Lists instance ids in the order GetInstances holds them; the tests compare that order
    // exactly.
    std::vector<std::string> Ids(CApplication& app) {
        std::vector<std::string> ids;
        for (CPlayerInstance* i : app.GetInstances()) ids.push_back(i->GetId());
        return ids;
    }
    // Walks the journal from position 0; GetNext advances pos until it returns false. Each record
    // becomes "event:detail", so a record with an empty detail reads "SERVICE_STARTED:".
    static std::vector<std::string> Events(CPlayerInstance* inst) {
        std::vector<std::string> names;
        uint32_t pos = 0;
        JournalRecord r;
        while (inst->GetJournal().GetNext(pos, r)) names.push_back(std::string(r.eventName) + ":" + r.detail);
        return names;
    }

    std::string dir, data;
};

TEST_F(PlayerInstance, FirstStartCreatesInstanceOneWithItsFilesAndLogs) {
    auto app = StartApp();
    ASSERT_EQ(Ids(*app), std::vector<std::string>{"1"});
    CPlayerInstance* inst = app->GetInstances()[0];
    EXPECT_TRUE(FileExists(data + "/1/configs.db"));
    EXPECT_TRUE(FileExists(data + "/1/storage.db"));
    EXPECT_TRUE(IsDirectory(data + "/1/media"));
    std::string log = ReadWholeFile(data + "/1/logs/player_" + Today("%Y-%m-%d") + ".log");
    EXPECT_NE(log.find("Merrowdeck instance started."), std::string::npos) << log;
    EXPECT_TRUE(FileExists(data + "/1/logs/playlist_" + Today("%Y-%m-%d") + ".log"));
    EXPECT_EQ(Events(inst), std::vector<std::string>{"SERVICE_STARTED:"});
    // The new instance's configs.db stores its storage path, which defaults to the instance folder
    // data/1.
    EXPECT_EQ(Sql(data + "/1/configs.db", "select value from configs where `group`='storage' and name='path'"),
              data + "/1");
    // The list and the current id are stored in main_cfg.db.
    EXPECT_EQ(Sql(data + "/main_cfg.db", "select value from configs where name='current'"), "1");
    // The instance list is stored as JSON text, so the test only looks for the id field inside it.
    EXPECT_NE(Sql(data + "/main_cfg.db", "select value from configs where name='instances'").find("\"id\":\"1\""),
              std::string::npos);
    // Without a login or a token nothing asks the server.
    EXPECT_FALSE(inst->CanAskServer());
    app->Stop();
}

TEST_F(PlayerInstance, VideoModeUsesItsOwnLogNames) {
    CApplication app(true);
    const CIniFile ini;
    // The instance is built directly, without starting the application. The log files are expected
    // to exist as soon as the constructor returns. Their video_ names follow from the application
    // having been made with true.
    CPlayerInstance* inst = new CPlayerInstance("7", &app, false, dir + "/seven", ini);
    EXPECT_TRUE(FileExists(dir + "/seven/logs/video_player_" + Today("%Y-%m-%d") + ".log"));
    EXPECT_TRUE(FileExists(dir + "/seven/logs/video_playlist_" + Today("%Y-%m-%d") + ".log"));
    EXPECT_FALSE(FileExists(dir + "/seven/logs/player_" + Today("%Y-%m-%d") + ".log"));
    inst->Stop();
    delete inst;
}

TEST_F(PlayerInstance, StoredTokenIsDecipheredOrFixedOnce) {
    CApplication app(false);
    const std::string key = app.GetCredentialKey();
    const std::string token = "abcdefghijklmnopqrstuvwxyz012345%&+,-./:;<=>?@";
    // Enciphers the token with the application's credential key under the same method name that
    // the stored "encrypt" row carries.
    const std::string enciphered = SaltedEncrypt(key, token, "sha256solted");
    struct Case {
        const char* name;
        std::string stored, method;
        std::string expectToken;
        bool fixed;
    } cases[] = {
        {"plain, no method", token, "", token, false},
        {"enciphered", enciphered, "sha256solted", token, false},
        {"plain although a method is named", token, "sha256solted", token, true},
        {"short garbage", "zz", "sha256solted", "", false},
    };
    const CIniFile ini;
    int n = 0;
    // Each case gets its own folder (tok0, tok1 and so on), so a token rewritten by one case
    // cannot leak into the next.
    for (const auto& c : cases) {
        std::string path = dir + "/tok" + std::to_string(n++);
        (void)system(("mkdir -p '" + path + "'").c_str());
        SeedConfigs(path + "/configs.db",
                    {{"auth", "identity", "loc-1"}, {"auth", "token", c.stored}, {"auth", "encrypt", c.method}});
        CPlayerInstance* inst = new CPlayerInstance("1", &app, true, path, ini);
        EXPECT_EQ(inst->GetAccount().GetAuthIdentity(), "loc-1") << c.name;
        EXPECT_EQ(inst->GetAccount().GetAuthToken(), c.expectToken) << c.name;
        std::string now = Sql(path + "/configs.db", "select value from configs where name='token'");
        std::string log = ReadWholeFile(path + "/logs/player_" + Today("%Y-%m-%d") + ".log");
        // Only the case with a plain token and a named method logs "Fix auth token". In that case
        // the stored row is rewritten in enciphered form, which must decipher back to the token.
        EXPECT_EQ(log.find("[ERROR] Fix auth token") != std::string::npos, c.fixed) << c.name;
        if (c.fixed) {
            std::string back;
            EXPECT_NE(now, token) << c.name;
            EXPECT_TRUE(SaltedDecrypt(key, now, "sha256solted", back)) << c.name;
            EXPECT_EQ(back, token) << c.name;
        } else {
            // In every other case the stored row is left untouched. This includes the short
            // garbage, which still yields an empty token in memory.
            EXPECT_EQ(now, c.stored) << c.name;
        }
        inst->Stop();
        delete inst;
    }
}

TEST_F(PlayerInstance, StorageFailuresAreJournalledAndKeepThePreviousStorage) {
    CApplication app(false);
    const CIniFile ini;
    CPlayerInstance* inst = new CPlayerInstance("1", &app, true, dir + "/one", ini);
    ASSERT_EQ(inst->GetStoragePath(), dir + "/one");

    // A plain file where the storage directory should be makes InitStorage fail with
    // CREATE_DIR_FAILED.
    WriteWholeFile(dir + "/afile", "x");
    EXPECT_FALSE(inst->InitStorage(dir + "/afile"));
    (void)system(("mkdir -p '" + dir + "/dbdir/media' '" + dir + "/dbdir/storage.db'").c_str());
    // Here the directory can be made, but storage.db is itself a directory, so opening the
    // database fails with INIT_DB_FAILED. After both failures the old path stays in use.
    EXPECT_FALSE(inst->InitStorage(dir + "/dbdir"));
    EXPECT_EQ(inst->GetStoragePath(), dir + "/one");
    EXPECT_TRUE(inst->InitStorage(dir + "\\two"));  // Windows separators from old settings
    EXPECT_EQ(inst->GetStoragePath(), dir + "/two");
    EXPECT_TRUE(FileExists(dir + "/two/storage.db"));

    std::vector<std::string> ev = Events(inst);
    // Entry 0 is not checked; entries 1 and 2 are the two failures, in the order they happened.
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[1], "CREATE_DIR_FAILED:" + dir + "/afile");
    EXPECT_EQ(ev[2], "INIT_DB_FAILED:" + dir + "/dbdir");
    // The log is still read from dir/one after storage moved to two, so logs stay in the
    // instance's own folder, not in its storage folder.
    std::string log = ReadWholeFile(dir + "/one/logs/player_" + Today("%Y-%m-%d") + ".log");
    EXPECT_NE(log.find("Can't create storage directory " + dir + "/afile"), std::string::npos) << log;
    EXPECT_NE(log.find("Can't init storage DB " + dir + "/dbdir"), std::string::npos) << log;
    inst->Stop();
    delete inst;
}

struct ListCase {
    const char* name;
    // The stored list's DATA marks are replaced with the real data folder before the list is
    // seeded.
    const char* storedList;  // nullptr: none stored
    // When true, an older single-configuration configs.db with a login is seeded directly in the
    // data folder.
    bool oldLogin;
    std::vector<std::string> ids;
    std::string current;
};

TEST_F(PlayerInstance, StoredListOrMigrationDecidesTheInstances) {
    // From the last list, the entry with an empty id, the one with no data_path and the second "2"
    // are dropped. That leaves 2 and 5, and the first kept entry becomes current.
    const ListCase cases[] = {
        {"nothing stored", nullptr, false, {"1"}, "1"},
        {"empty items", "{\"items\":[]}", false, {"1"}, "1"},
        {"items not an array", "{\"items\":5}", false, {"1"}, "1"},
        {"old single configuration", nullptr, true, {"default"}, "default"},
        {"stored list, bad entries skipped",
         "{\"items\":[{\"id\":\"2\",\"data_path\":\"DATA/2\"},{\"id\":\"\",\"data_path\":\"x\"},{\"id\":\"3\"},"
         "{\"id\":\"2\",\"data_path\":\"DATA/2b\"},{\"id\":\"5\",\"data_path\":\"DATA/5\"}]}",
         false,
         {"2", "5"},
         "2"},
    };
    for (const auto& c : cases) {
        (void)system(("rm -rf '" + dir + "/pd'; mkdir -p '" + data + "'").c_str());
        if (c.storedList) {
            std::string list = c.storedList;
            // Replaces every DATA occurrence, searching again from the start each time, because
            // the list names absolute folders.
            for (size_t p; (p = list.find("DATA")) != std::string::npos;) list.replace(p, 4, data);
            SeedConfigs(data + "/main_cfg.db", {{"instance", "instances", list}});
        }
        if (c.oldLogin)
            SeedConfigs(data + "/configs.db",
                        {{"account", "login", "shop@example"}, {"update", "install_time", "03:30"}});
        auto app = StartApp();
        EXPECT_EQ(Ids(*app), c.ids) << c.name;
        ASSERT_NE(app->GetCurrentInstance(), nullptr) << c.name;
        EXPECT_EQ(app->GetCurrentInstance()->GetId(), c.current) << c.name;
        if (c.oldLogin) {
            // The migrated instance is called "default", and its data path is the data folder
            // itself rather than a numbered subfolder.
            EXPECT_EQ(app->GetInstances()[0]->GetDataPath(), data) << c.name;
            // The old update row is carried over: install_time keeps 03:30, and auto_install comes
            // out true.
            EXPECT_EQ(SerializeJSON(app->GetUpdateSettings()), "{\"auto_install\":true,\"install_time\":\"03:30\"}");
        }
        app->Stop();
    }
}

TEST_F(PlayerInstance, InstanceWhoseConfigsVanishedIsRemovedOnResume) {
    auto app = StartApp();
    ASSERT_TRUE(app->CreateInstance());
    ASSERT_EQ(Ids(*app), (std::vector<std::string>{"1", "2"}));
    // The configs.db is deleted while the application is paused, so the instance is only found
    // missing on Resume.
    app->Pause();
    ASSERT_EQ(unlink((data + "/2/configs.db").c_str()), 0);
    app->Resume();
    EXPECT_EQ(Ids(*app), std::vector<std::string>{"1"});
    EXPECT_EQ(app->GetCurrentInstance()->GetId(), "1");
    // The removed instance's storage.db is deleted along with it.
    EXPECT_FALSE(FileExists(data + "/2/storage.db"));

    // The only instance cannot be removed: it carries on with a new, empty configs.db.
    app->Pause();
    ASSERT_EQ(unlink((data + "/1/configs.db").c_str()), 0);
    app->Resume();
    EXPECT_EQ(Ids(*app), std::vector<std::string>{"1"});
    EXPECT_TRUE(FileExists(data + "/1/configs.db"));
    std::string log = ReadWholeFile(data + "/1/logs/player_" + Today("%Y-%m-%d") + ".log");
    EXPECT_NE(log.find("[ERROR] The only player instance can't be removed"), std::string::npos) << log;
    app->Stop();
}

TEST_F(PlayerInstance, RemovingDefaultKeepsTheDataFolder) {
    (void)system(("mkdir -p '" + data + "'").c_str());
    // A login in the top-level configs.db makes the first start migrate to a "default" instance.
    SeedConfigs(data + "/configs.db", {{"account", "login", "shop@example"}});
    auto app = StartApp();
    ASSERT_TRUE(app->CreateInstance());
    ASSERT_EQ(Ids(*app), (std::vector<std::string>{"default", "2"}));
    CPlayerInstance* next = app->RemoveInstance("default");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->GetId(), "2");
    // Removing default deletes its configs.db but keeps main_cfg.db and the other instance's
    // files, which live in the same folder.
    EXPECT_TRUE(FileExists(data + "/main_cfg.db"));
    EXPECT_TRUE(FileExists(data + "/2/configs.db"));
    EXPECT_FALSE(FileExists(data + "/configs.db"));
    EXPECT_EQ(app->RemoveInstance("2"), nullptr);  // the last one stays
    app->Stop();
}

// Each control client's playlist position carries its own view stamp: after a reschedule
// every client is sent the new view once, whichever asked first.
TEST_F(PlayerInstance, EveryClientPositionSeesTheRescheduledView) {
    auto app = StartApp();
    CPlayerInstance* inst = app->GetCurrentInstance();
    CBlockEngine* engine = inst->GetBlockEngine();
    ASSERT_NE(engine, nullptr);
    const int64_t now = ServerNowMs();
    // Queues a playlist block with one 60 s item, starting a minute from now and lasting ten
    // minutes, then enqueues it at the current server time.
    auto queue = [&](const std::string& file) {
        auto block = std::make_shared<CScheduleBlock>(nullptr, nullptr, "P");
        block->SetScheduleId("S");
        CMediaItem item;
        item.fileName = file;
        item.duration = 60000;
        block->AddItem(item);
        block->SetTimes(now + 60000, 0, 600000);
        EXPECT_TRUE(engine->Enqueue(block, now));
    };
    queue("a.wav");
    int64_t first = 0, second = 0;  // fresh sessions
    std::string text;
    // Each position starts at 0 and gets its own stamp on its first build; both builds return a
    // playlist.
    ASSERT_TRUE(inst->BuildPlaylist(text, first));
    ASSERT_TRUE(inst->BuildPlaylist(text, second));
    EXPECT_GT(first, 0);
    // With nothing changed, a second build returns false for both positions.
    for (int64_t* position : {&first, &second}) {
        text.clear();
        EXPECT_FALSE(inst->BuildPlaylist(text, *position));
    }
    // After the queue is cleared and refilled, each position gets the new view (holding b.wav)
    // exactly once, whichever position asks first.
    engine->Clear();
    queue("b.wav");
    for (int64_t* position : {&first, &second}) {
        text.clear();
        EXPECT_TRUE(inst->BuildPlaylist(text, *position));
        EXPECT_NE(text.find("b.wav"), std::string::npos) << text;
    }
    for (int64_t* position : {&first, &second}) {
        text.clear();
        EXPECT_FALSE(inst->BuildPlaylist(text, *position));
    }
    app->Stop();
}

}  // namespace
