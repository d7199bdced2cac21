// Playlists and media files downloaded from the fake HTTPS content server into a real
// storage folder: scrambled files checked with an independent unscrambler and cmp,
// storage.db checked with the sqlite3 tool.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/FakeContentServer.h"
#include "../support/WaitFor.h"
#include "ScheduleTestSupport.h"
#include "StorageTestSupport.h"
#include "content/CPlaylistDownload.h"
#include "content/CSchedule.h"
#include "content/CScheduleBlock.h"
#include "content/CStorageDB.h"
#include "content/IDownloadContext.h"
#include "http/CHttpSession.h"
#include "log/CLogger.h"
#include "platform/fs/CDirectoryIterator.h"
#include "platform/fs/PlatformFiles.h"

using storagetest::Sqlite;
using testutil::Capture;
using testutil::FakeContentServer;
using testutil::ReadAll;
using testutil::TempDir;
using testutil::WriteAll;

namespace {

// Each getter returns a field the fixture fills in its constructor. Journal events are kept as
// "name:detail" strings, so a test can compare a whole entry, for example
// "PLAYLIST_DOWNLOAD_ERROR:mixed: unsafe file name ../escape.mp3".
class TestContext : public IDownloadContext {
public:
    CLogger* GetLogger() override { return logger; }
    CHttpSession* GetSession() override { return session; }
    CStorageDB* GetStorage() override { return storage; }
    std::string GetMediaDirectory() override { return mediaDirectory; }
    void AddJournalEvent(const char* eventName, const std::string& detail) override {
        journal.push_back(std::string(eventName) + ":" + detail);
    }
    // Both arguments are ignored, so every playlist gets the same answer from hashCurrent. With
    // false, the finished playlist stays under its "_tmp" id with downloaded 0, as
    // TwoItemsOfOneFileCostOneRequest checks.
    bool IsPlaylistHashCurrent(const std::string&, const std::string&) override { return hashCurrent; }

    // These pointers are not owned; the fixture constructor points them at its own logger, session
    // and storage.
    CLogger* logger = nullptr;
    CHttpSession* session = nullptr;
    CStorageDB* storage = nullptr;
    std::string mediaDirectory;
    std::vector<std::string> journal;
    // The default of true lets a finished pass write the playlist's complete row, for example
    // "pl1|ph1|1".
    bool hashCurrent = true;
};

// The owner handed to CSchedule::Create. Its download context is the fixture's TestContext, so
// schedule jobs share the fixture's session, storage and journal.
class DownloadOwner : public FakeScheduleOwner {
public:
    IDownloadContext* GetDownloadContext() override { return context; }
    // Null until the fixture constructor sets it, which happens before any test body runs.
    IDownloadContext* context = nullptr;
};

// TIMED_OUT is the starting value in Drive and DriveSchedule. It stays that way only if PumpUntil
// stops before the pass reports a failure or a finish.
enum EOutcome { FINISHED, FAILED, TIMED_OUT };

class MediaDownloadTest : public ::testing::Test {
protected:
    // server is built from Scenario() in the initializer list. Scenario reads sourceDir and
    // originals, which are declared before server and so already exist. The storage opens under a
    // fresh storage folder; EXPECT rather than ASSERT records a failed open and lets construction
    // finish.
    MediaDownloadTest() : server(Scenario()) {
        session.SetBaseURL(server.BaseUrl());
        storagePath = storageDir.Path();
        storage.reset(new CStorageDB(&owner.logger));
        EXPECT_TRUE(storage->Open(storagePath + "/storage.db"));
        context.logger = &owner.logger;
        context.session = &session;
        context.storage = storage.get();
        // Note the trailing slash. Stored files are later looked up as storagePath + "/media/" +
        // name.
        context.mediaDirectory = storagePath + "/media/";
        owner.context = &context;
    }

    // Three files of different sizes, one of them with a name that needs percent-encoding.
    std::string Scenario() {
        // These sizes drive later tests. A 200000-byte file limit lets three.mp3 (1000) through
        // but stops one.mp3 (300000). Truncating at 100000 bytes cuts one.mp3 short. The second
        // name needs escaping for its spaces, the "&" and the UTF-8 é.
        originals = {{"music/one.mp3", testutil::SeededBytes(300000, 1)},
                     {"music/two tracks & more/zwei\xc3\xa9.mp3", testutil::SeededBytes(70000, 2)},
                     {"three.mp3", testutil::SeededBytes(1000, 3)}};
        std::string media;
        for (size_t i = 0; i < originals.size(); ++i) {
            // Each original is written to source0, source1 and source2, and the media map points
            // its name at that file. Rewriting source0 later changes what the server sends for
            // music/one.mp3.
            const std::string file = sourceDir / ("source" + std::to_string(i));
            WriteAll(file, originals[i].second);
            // The comma goes before every entry but the first, keeping the JSON object valid.
            media += std::string(i ? "," : "") + "\"" + originals[i].first + "\":{\"path\":\"" + file + "\"}";
        }
        return "{\"media\":{" + media + "}," +
               R"("playlists":{"pl1":{"hash":"ph1","files":[)"
               R"({"name":"music/one.mp3","title":"One","hash":"h1","duration":1000},)"
               R"({"name":"music/two tracks & more/zwei\u00e9.mp3","title":"Two","hash":"h2","duration":2000},)"
               R"({"name":"three.mp3","title":"Three","hash":"h3","duration":3000}]}}})";
    }

    // A block made with a playlist id; Drive then fetches that playlist and its files.
    std::shared_ptr<CScheduleBlock> PlaylistBlock(const std::string& id) {
        return std::make_shared<CScheduleBlock>(nullptr, nullptr, id);
    }

    // A block with no id that lists files directly, with schedule id "s1" (the id in the warning
    // text the missing-files test checks). Each name becomes a 1000 ms ad item.
    std::shared_ptr<CScheduleBlock> FileBlock(std::initializer_list<const char*> names) {
        auto block = std::make_shared<CScheduleBlock>(nullptr, nullptr);
        block->SetScheduleId("s1");
        for (const char* name : names) {
            CMediaItem item;
            item.fileName = name;
            item.duration = 1000;
            item.type = ITEM_AD;
            block->AddItem(item);
        }
        return block;
    }

    // StartPlaylistDownload is called on every pump round, not just once, and the outcome is read
    // each time. A false return means FAILED; a finished download object means FINISHED. force
    // goes straight through, and the reload tests pass true so that a file already stored is
    // fetched again. Calling Drive again on the same block starts the next pass.
    EOutcome Drive(const std::shared_ptr<CScheduleBlock>& block, bool force = false) {
        EOutcome outcome = TIMED_OUT;
        testutil::PumpUntil([&] {
            if (!block->StartPlaylistDownload(&context, force))
                outcome = FAILED;
            else if (block->GetPlaylistDownload()->IsFinished())
                outcome = FINISHED;
            return outcome != TIMED_OUT;
        });
        return outcome;
    }

    // Runs a schedule's download job until it fails or the schedule is complete.
    EOutcome DriveSchedule(CSchedule* schedule) {
        // Same polling pattern as Drive. The schedule's Download(0) is called every round until it
        // fails or IsComplete turns true.
        EOutcome outcome = TIMED_OUT;
        testutil::PumpUntil([&] {
            if (!schedule->Download(0))
                outcome = FAILED;
            else if (schedule->IsComplete())
                outcome = FINISHED;
            return outcome != TIMED_OUT;
        });
        return outcome;
    }

    // Requests of one method and endpoint (media files are named by their path).
    int CountRequests(const std::string& method, const std::string& endpoint = std::string()) {
        // An empty endpoint counts every request of the method. For example, CountRequests("GET")
        // counts all file fetches together.
        int count = 0;
        rapidjson::Document requests = server.Requests();
        for (const auto& entry : requests.GetArray())
            if (method == entry["method"].GetString() &&
                (endpoint.empty() || endpoint == entry["endpoint"].GetString()))
                ++count;
        return count;
    }

    // The sqlite3 tool's output: rows are joined by newlines and columns by "|", which is the form
    // every expected string below uses.
    std::string Query(const std::string& sql) { return Sqlite(storagePath + "/storage.db", sql); }

    // The stored file unscrambled by the independent model of the format, compared with cmp.
    bool StoredEquals(const std::string& name, const std::string& key, const std::string& original) {
        // The original is written to plainDir/expected. The script writes its result for the
        // stored file to plainDir/plain, and cmp -s compares the two files silently. Because the
        // steps are chained with &&, a failure anywhere leaves the output empty instead of "same".
        const std::string expected = plainDir / "expected";
        const std::string plain = plainDir / "plain";
        WriteAll(expected, original);
        std::string command = "python3 " MD_TEST_SUPPORT_DIR "/scrambled_keystream.py scramble " + testutil::Hex(key) +
                              " '" + storagePath + "/media/" + name + "' '" + plain + "' && cmp -s '" + plain + "' '" +
                              expected + "' && echo same";
        return Capture(command) == "same";
    }

    std::string KeyOf(const std::string& name) {
        // The key column as text. The first test expects 16 characters, and it compares the key
        // with the item's key and with the other files' keys.
        return Query("SELECT encryption_key FROM media WHERE file_name='" + name + "';");
    }

    int PartialFileCount() {
        CDirectoryIterator it;
        int count = 0;
        // If Open matches nothing, the loop body never runs and the count is 0. Each further Next
        // that succeeds adds one file.
        for (bool more = it.Open(storagePath + "/partial/*"); more; more = it.Next()) ++count;
        return count;
    }

    // Declaration order is construction order. sourceDir and originals come before server, because
    // server's initializer calls Scenario. owner comes before storage, because the storage is
    // built on owner.logger.
    TempDir sourceDir, storageDir, plainDir;
    std::vector<std::pair<std::string, std::string>> originals;
    FakeContentServer server;
    // All sessions share the test HTTP driver. The base URL is set in the constructor, once the
    // server exists.
    CHttpSession session{&testutil::TestHttp().driver};
    std::string storagePath;
    DownloadOwner owner;
    std::unique_ptr<CStorageDB> storage;
    TestContext context;
};

TEST_F(MediaDownloadTest, PlaylistFilesAreStoredScrambledUnderFreshKeysOnce) {
    auto block = PlaylistBlock("pl1");
    // The log captured by the owner is printed if the pass does not finish.
    ASSERT_EQ(Drive(block), FINISHED) << owner.capture.All();
    ASSERT_EQ(block->GetItemCount(), 3u);

    std::vector<std::string> keys;
    for (size_t i = 0; i < originals.size(); ++i) {
        SCOPED_TRACE(originals[i].first);
        const std::string key = KeyOf(originals[i].first);
        EXPECT_EQ(key.size(), 16u);
        EXPECT_EQ(block->Items()[i].key, key);
        EXPECT_TRUE(block->Items()[i].stored);
        EXPECT_TRUE(StoredEquals(originals[i].first, key, originals[i].second));
        // Each new key is compared with all keys seen so far, so all three files get distinct
        // keys.
        for (const std::string& other : keys) EXPECT_NE(key, other);
        keys.push_back(key);
    }
    EXPECT_EQ(Query("SELECT id, hash, downloaded FROM playlists;"), "pl1|ph1|1");
    EXPECT_EQ(Query("SELECT file_name, `index` FROM media2playlist ORDER BY `index`;"),
              "music/one.mp3|0\nmusic/two tracks & more/zwei\xc3\xa9.mp3|1\nthree.mp3|2");
    EXPECT_EQ(Query("SELECT title, hash, duration FROM media ORDER BY duration;"),
              "One|h1|1000\nTwo|h2|2000\nThree|h3|3000");
    // One playlist request and one GET per file. Together these make the 4 requests that the
    // second pass must not add to.
    EXPECT_EQ(CountRequests("POST", "get_playlist"), 1);
    EXPECT_EQ(CountRequests("GET"), 3);
    EXPECT_TRUE(owner.capture.Has("INFO", "Start download of playlist file /music/one.mp3"));
    // A finished pass leaves nothing behind in the partial folder.
    EXPECT_EQ(PartialFileCount(), 0);
    block.reset();

    // A second pass finds everything stored and asks the server nothing.
    auto again = PlaylistBlock("pl1");
    ASSERT_EQ(Drive(again), FINISHED);
    EXPECT_EQ(again->GetItemCount(), 3u);
    EXPECT_EQ(again->Items()[2].key, keys[2]);
    // 4 is the first pass's 1 POST plus its 3 GETs.
    EXPECT_EQ(CountRequests("POST") + CountRequests("GET"), 4);
}

TEST_F(MediaDownloadTest, TwoItemsOfOneFileCostOneRequest) {
    // three.mp3 appears at positions 0 and 2; only one.mp3 is a different file.
    server.SetContent(R"({"playlists":{"dup":{"hash":"d","files":[{"name":"three.mp3","duration":1},)"
                      R"({"name":"music/one.mp3","duration":1},{"name":"three.mp3","duration":1}]}}})");
    context.hashCurrent = false;  // the registry moved on: the complete copy is not written
    auto block = PlaylistBlock("dup");
    ASSERT_EQ(Drive(block), FINISHED) << owner.capture.All();
    // Two GETs, for three.mp3 and one.mp3. The second three.mp3 item reuses the first one's
    // download and key.
    EXPECT_EQ(CountRequests("GET"), 2);
    EXPECT_EQ(block->Items()[0].key, block->Items()[2].key);
    EXPECT_TRUE(block->Items()[2].stored);
    EXPECT_EQ(Query("SELECT id, downloaded FROM playlists;"), "dup_tmp|0");
}

TEST_F(MediaDownloadTest, MissingAndUnsafeFilesAreDroppedAndTheRestIsStored) {
    // Six names after JSON decoding: gone.mp3 is missing on the server, four names are unsafe
    // (../escape.mp3, /etc/passwd, a\b.mp3 and x/./y.mp3), and three.mp3 is served.
    server.SetContent(R"({"playlists":{"mixed":{"hash":"m","files":[)"
                      R"({"name":"gone.mp3","duration":1},{"name":"../escape.mp3","duration":1},)"
                      R"({"name":"/etc/passwd","duration":1},{"name":"a\\b.mp3","duration":1},)"
                      R"({"name":"three.mp3","duration":1},{"name":"x/./y.mp3","duration":1}]}}})");
    auto block = PlaylistBlock("mixed");
    ASSERT_EQ(Drive(block), FINISHED) << owner.capture.All();
    ASSERT_EQ(block->GetItemCount(), 1u);
    EXPECT_EQ(block->Items()[0].fileName, "three.mp3");
    EXPECT_EQ(CountRequests("GET"), 2);  // gone.mp3 (404) and three.mp3; unsafe names are never requested
    EXPECT_TRUE(owner.capture.Has("ERROR", "/gone.mp3 failed, HTTP code 404."));
    EXPECT_TRUE(owner.capture.Has("ERROR", "Unsafe media file name from the server, file dropped: \"../escape.mp3\""));
    // Four journal entries; the first is for ../escape.mp3. The 404 of gone.mp3 is logged but is
    // not checked here.
    EXPECT_EQ(context.journal.size(), 4u);
    EXPECT_EQ(context.journal[0], "PLAYLIST_DOWNLOAD_ERROR:mixed: unsafe file name ../escape.mp3");
    EXPECT_EQ(Query("SELECT file_name FROM media2playlist WHERE playlist_id='mixed';"), "three.mp3");
    // The path one level above media/ where ../escape.mp3 would have landed.
    EXPECT_FALSE(FileExistsUtf8(storageDir.Path() + "/escape.mp3"));
    block.reset();

    // A file block whose only file is gone is not done: the pass fails with the block empty,
    // so the caller tries again later (ScheduleJobRetriesABlockWhoseFilesAllAnswered404).
    context.journal.clear();
    auto files = FileBlock({"gone.mp3"});
    // The only item answers 404, so the block ends up with no items and the pass reports failure
    // instead of finishing empty.
    EXPECT_EQ(Drive(files), FAILED);
    EXPECT_EQ(files->GetItemCount(), 0u);
    // Neither running nor finished, so the next Drive on this block starts a fresh pass.
    EXPECT_FALSE(files->GetPlaylistDownload()->IsRunning());
    EXPECT_FALSE(files->GetPlaylistDownload()->IsFinished());
    EXPECT_FALSE(owner.capture.Has("WARNING", "No file of block s1")) << owner.capture.All();
    EXPECT_TRUE(context.journal.empty());
    // Two requests for gone.mp3 in all: one from the playlist above and one from this block.
    EXPECT_EQ(CountRequests("GET", "/gone.mp3"), 2);
}

TEST_F(MediaDownloadTest, BadPlaylistRepliesFailThePassAndARetrySucceeds) {
    struct Case {
        const char* rule;
        const char* logged;
    } cases[] = {
        {R"({"endpoint":"get_playlist","status":500,"body":"oops","times":1})", "failed, HTTP code 500."},
        {R"({"endpoint":"get_playlist","body":"<html>garbage","times":1})",
         "Can't parse JSON from get_playlist response: <html>garbage"},
        {R"({"endpoint":"get_playlist","json":{"hash":"x"},"times":1})", "Wrong playlist JSON, response: "},
        {R"({"endpoint":"get_playlist","json":{"hash":"x","files":{}},"times":1})", "Wrong playlist JSON, response: "},
        {R"({"endpoint":"get_playlist","json":{"hash":{"v":7},"files":[]},"times":1})",
         "Wrong playlist JSON, response: "},
        {R"({"endpoint":"get_playlist","json":{"hash":["x"],"files":[]},"times":1})",
         "Wrong playlist JSON, response: "},
        // A reply cut short is not taken as a shorter playlist.
        {R"({"endpoint":"get_playlist","body":"{\"hash\":\"x\",\"files\":[{\"name\":\"three.mp3\"}","times":1})",
         "Can't parse JSON from get_playlist response: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        // Each rule carries "times":1, so only the next get_playlist reply is replaced. Drive
        // returns on the first failure, so each case uses up its own rule.
        server.AddRule(c.rule);
        auto block = PlaylistBlock("pl1");
        EXPECT_EQ(Drive(block), FAILED);
        EXPECT_TRUE(owner.capture.Has("ERROR", c.logged)) << owner.capture.All();
        // A failed playlist reply stores no media rows.
        EXPECT_EQ(Query("SELECT count(*) FROM media;"), "0");
    }
    // The caller's retry: the same object starts a new pass.
    auto block = PlaylistBlock("pl1");
    // The 500 is used up by the first Drive. The second Drive on the same block gets the
    // scenario's real playlist.
    server.AddRule(R"({"endpoint":"get_playlist","status":500,"times":1})");
    EXPECT_EQ(Drive(block), FAILED);
    EXPECT_EQ(Drive(block), FINISHED);
    // Three items, not six, so the retried pass replaced the failed pass's items rather than
    // adding to them.
    EXPECT_EQ(block->GetItemCount(), 3u);  // not appended twice
}

// The playlist hash is only ever compared as text: a number the server writes is taken in its
// decimal form, and stored so, instead of failing the playlist. (From the second playlist on,
// its one file is stored already: the playlist is done at the reply, without a file request.)
TEST_F(MediaDownloadTest, PlaylistHashOfAnyScalarTypeIsTakenAsText) {
    struct Case {
        const char* id;
        const char* hash;  // JSON text; null pointer: no "hash"
        const char* stored;
    } cases[] = {
        {"text", R"("ph1")", "ph1"},
        {"int", "12345", "12345"},
        {"negative", "-3", "-3"},
        {"big", "18446744073709551615", "18446744073709551615"},
        {"fraction", "2.5", "2.500000"},
        {"bool", "true", "1"},
        {"null", "null", ""},
        {"absent", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // The reply as written here (the scenario's own replies always carry a text hash).
        server.AddRule(std::string(R"({"endpoint":"get_playlist","field":"id","value":")") + c.id + R"(","json":{)" +
                       (c.hash ? std::string("\"hash\":") + c.hash + "," : std::string()) +
                       R"("files":[{"name":"three.mp3","duration":1}]}})");
        auto block = PlaylistBlock(c.id);
        ASSERT_EQ(Drive(block), FINISHED) << owner.capture.All();
        EXPECT_EQ(block->GetPlaylistHash(), c.stored);
        EXPECT_EQ(Query(std::string("SELECT hash, downloaded FROM playlists WHERE id='") + c.id + "';"),
                  std::string(c.stored) + "|1");
        EXPECT_EQ(block->GetItemCount(), 1u);
    }
    EXPECT_FALSE(owner.capture.Has("ERROR", "")) << owner.capture.All();
    // The only GET is the first case's fetch of three.mp3; every later playlist finds it stored.
    EXPECT_EQ(CountRequests("GET"), 1);
}

TEST_F(MediaDownloadTest, CutOrShortBodyLeavesNoRowAndNoFile) {
    // One rule cuts one.mp3's 300000-byte body after 100000 bytes; the other resets the
    // connection. Each applies once.
    const char* const rules[] = {
        R"({"endpoint":"/music/one.mp3","serve":true,"truncate_after":100000,"times":1})",
        R"({"endpoint":"/music/one.mp3","reset":true,"times":1})",
    };
    for (const char* rule : rules) {
        SCOPED_TRACE(rule);
        server.AddRule(rule);
        auto block = FileBlock({"music/one.mp3"});
        EXPECT_EQ(Drive(block), FAILED);
        EXPECT_EQ(Query("SELECT count(*) FROM media;"), "0");
        EXPECT_FALSE(FileExistsUtf8(storagePath + "/media/music/one.mp3"));
        // After either failure the partial folder is empty and no media row or file exists.
        EXPECT_EQ(PartialFileCount(), 0);
    }
    auto block = FileBlock({"music/one.mp3"});
    // Both rules are used up, so this fetch gets the whole body and the stored file matches the
    // original.
    ASSERT_EQ(Drive(block), FINISHED);
    EXPECT_TRUE(StoredEquals("music/one.mp3", KeyOf("music/one.mp3"), originals[0].second));
    block.reset();

    // What a killed process left in the partial folder goes when storage opens.
    WriteAll(storagePath + "/partial/7-123.part", "stale");
    // It is given the media directory, storagePath/media/, and clears the partial folder beside
    // it.
    CPlaylistDownload::RemovePartialFiles(context.mediaDirectory);
    EXPECT_EQ(PartialFileCount(), 0);
}

TEST_F(MediaDownloadTest, FullDiskFailsTheTransferAndRemovesThePartialFile) {
    auto block = FileBlock({"three.mp3", "music/one.mp3"});
    // Files may not grow past 200 kB in this process; the server and sqlite3 are other processes.
    struct rlimit old = {};
    // The limit is only set on this process. 200000 bytes falls between three.mp3 (1000) and
    // one.mp3 (300000).
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit limited = old;
    limited.rlim_cur = 200000;
    // SIGXFSZ is ignored so that going past the limit makes the write fail instead of ending the
    // test process.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const EOutcome outcome = Drive(block);
    // The old limit and signal handler come back right after the pass, before any later step
    // writes files in this process.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(outcome, FAILED);
    EXPECT_EQ(Query("SELECT file_name FROM media;"), "three.mp3");  // the small file made it
    EXPECT_FALSE(FileExistsUtf8(storagePath + "/media/music/one.mp3"));
    EXPECT_EQ(PartialFileCount(), 0);
    EXPECT_TRUE(owner.capture.Has("ERROR", "/music/one.mp3 failed, error code 23.")) << owner.capture.All();

    // With room again the next pass fetches only what is missing.
    ASSERT_EQ(Drive(block), FINISHED);
    // Two requests for one.mp3: the transfer stopped by the limit and the retry. three.mp3 was
    // already stored, so it is not fetched again.
    EXPECT_EQ(CountRequests("GET", "/music/one.mp3"), 2);
    EXPECT_EQ(CountRequests("GET", "/three.mp3"), 1);
}

TEST_F(MediaDownloadTest, FailedReloadKeepsTheStoredFilePlayable) {
    auto first = FileBlock({"music/one.mp3"});
    ASSERT_EQ(Drive(first), FINISHED);
    first.reset();
    const std::string oldKey = KeyOf("music/one.mp3");
    const std::string newContent = testutil::SeededBytes(250000, 9);
    // From now on the server sends 250000 new bytes for music/one.mp3.
    WriteAll(sourceDir / "source0", newContent);

    // A reload whose body is cut, then one whose row cannot be written.
    server.AddRule(R"({"endpoint":"/music/one.mp3","serve":true,"truncate_after":5000,"times":1})");
    auto reload = FileBlock({"music/one.mp3"});
    // force makes the stored file be fetched again. The cut body fails this pass.
    EXPECT_EQ(Drive(reload, true), FAILED);
    // The trigger aborts every insert into media, so the next reload downloads fully but cannot
    // save its row.
    Query("CREATE TRIGGER no_save BEFORE INSERT ON media BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    EXPECT_EQ(Drive(reload, true), FAILED);
    EXPECT_TRUE(owner.capture.Has("ERROR", "Error of execution of 'SaveFile' statement: 19"));
    EXPECT_FALSE(reload->Items()[0].stored);
    // Neither failed reload touched the row's key or the stored file.
    EXPECT_EQ(KeyOf("music/one.mp3"), oldKey);
    EXPECT_TRUE(StoredEquals("music/one.mp3", oldKey, originals[0].second));
    EXPECT_EQ(PartialFileCount(), 0);

    Query("DROP TRIGGER no_save;");
    ASSERT_EQ(Drive(reload, true), FINISHED);
    const std::string newKey = KeyOf("music/one.mp3");
    EXPECT_NE(newKey, oldKey);
    EXPECT_EQ(reload->Items()[0].key, newKey);
    EXPECT_TRUE(StoredEquals("music/one.mp3", newKey, newContent));
    // Four GETs for one.mp3: the first store, the cut reload, the reload whose save failed, and
    // this one.
    EXPECT_EQ(CountRequests("GET", "/music/one.mp3"), 4);
}

TEST_F(MediaDownloadTest, FailedMoveIntoPlaceKeepsTheRowAndRemovesTheTemporaryFile) {
    auto first = FileBlock({"music/one.mp3"});
    ASSERT_EQ(Drive(first), FINISHED);
    first.reset();
    const std::string oldKey = KeyOf("music/one.mp3");
    const std::string stored = storagePath + "/media/music/one.mp3";
    const std::string kept = plainDir / "kept";
    // The stored file's place is taken by a directory: the move of a reload cannot succeed.
    ASSERT_EQ(std::rename(stored.c_str(), kept.c_str()), 0);
    Capture("mkdir -p '" + stored + "/inside'");

    auto reload = FileBlock({"music/one.mp3"});
    EXPECT_EQ(Drive(reload, true), FAILED);
    EXPECT_TRUE(owner.capture.Has("ERROR", "Can't move downloaded file to " + stored)) << owner.capture.All();
    EXPECT_FALSE(reload->Items()[0].stored);
    EXPECT_EQ(KeyOf("music/one.mp3"), oldKey);  // the row is intact
    EXPECT_EQ(PartialFileCount(), 0);
    // The failed move leaves the directory in the way untouched.
    EXPECT_TRUE(IsDirectoryUtf8(stored + "/inside"));

    // With the place free again the old file opens with the row's key.
    Capture("rm -rf '" + stored + "'");
    ASSERT_EQ(std::rename(kept.c_str(), stored.c_str()), 0);
    // Once the kept file is back, it still matches the original under the row's unchanged key.
    EXPECT_TRUE(StoredEquals("music/one.mp3", oldKey, originals[0].second));
}

TEST_F(MediaDownloadTest, ScheduleJobStoresEveryBlockAndFailsWhenTheFinalSaveFails) {
    // The day has playlist pl1 in its schedule and one block at 09:00 holding three.mp3, which is
    // also in pl1.
    server.SetContent(R"({"schedules":{"day1":{"date":1800000000,"random":"ff",)"
                      R"("schedule":[{"playlist_id":"pl1","start_time":"08:00","stop_time":"20:00"}],)"
                      R"("blocks":[{"start_time":"09:00","files":[{"name":"three.mp3","duration":3000}]}]}}})");
    std::shared_ptr<CSchedule> schedule;
    ASSERT_TRUE(CSchedule::Create(0, false, "day1", "sh", &owner, schedule));
    auto run = [&] { return DriveSchedule(schedule.get()); };
    // The complete row cannot be written: the job fails instead of reporting success.
    Query(
        "CREATE TRIGGER no_complete BEFORE INSERT ON schedules WHEN NEW.downloaded = 1 BEGIN "
        "SELECT RAISE(ABORT, 'injected'); END;");
    EXPECT_EQ(run(), FAILED);
    EXPECT_FALSE(schedule->IsComplete());
    EXPECT_FALSE(schedule->IsDownloading());
    EXPECT_EQ(Query("SELECT id, downloaded FROM schedules;"), "day1_tmp|0");
    // Three media rows: pl1's files, with three.mp3 shared by the block.
    EXPECT_EQ(Query("SELECT count(*) FROM media;"), "3");  // the files are kept

    Query("DROP TRIGGER no_complete;");
    ASSERT_EQ(run(), FINISHED) << owner.capture.All();
    EXPECT_TRUE(schedule->AreBlocksLoaded());
    EXPECT_EQ(Query("SELECT id, downloaded FROM schedules;"), "day1|1");
    EXPECT_EQ(Query("SELECT count(*) FROM blocks; SELECT file_name FROM media2block;"), "2\nthree.mp3");
    // One get_schedule per pass.
    EXPECT_EQ(CountRequests("POST", "get_schedule"), 2);
    // Three GETs, one for each of pl1's files; three.mp3 is fetched once for both the playlist and
    // the block.
    EXPECT_EQ(CountRequests("GET"), 3);  // the retry fetched no file again
    EXPECT_TRUE(owner.capture.Has("INFO", "Start download of schedule day1"));
    EXPECT_EQ(owner.registry.size(), 1u);
}

// A block whose files all answer 404 is not stored as complete: the schedule's pass fails, and
// a later pass, once the server has the files again, fetches them and stores the day complete.
TEST_F(MediaDownloadTest, ScheduleJobRetriesABlockWhoseFilesAllAnswered404) {
    // "random" is given as a number here and is stored as the text "12345".
    server.SetContent(R"({"schedules":{"day1":{"date":1800000000,"random":12345,"schedule":[],"blocks":[)"
                      R"({"start_time":"09:00","files":[{"name":"three.mp3","duration":3000}]},)"
                      R"({"start_time":"10:00","files":[{"name":"music/one.mp3","duration":1000},)"
                      R"({"name":"music/two tracks & more/zwei\u00e9.mp3","duration":2000}]}]}}})");
    // The first file comes; both files of the second block answer 404, once each.
    server.AddRule(R"({"endpoint":"*","method":"GET","status":404,"after":1,"times":2})");
    std::shared_ptr<CSchedule> schedule;
    ASSERT_TRUE(CSchedule::Create(0, false, "day1", "sh", &owner, schedule));
    auto run = [&] { return DriveSchedule(schedule.get()); };

    EXPECT_EQ(run(), FAILED);
    EXPECT_TRUE(owner.capture.Has("ERROR", "/music/one.mp3 failed, HTTP code 404.")) << owner.capture.All();
    // Three GETs: three.mp3 arrives, then both files of the second block get a 404.
    EXPECT_EQ(CountRequests("GET"), 3);
    EXPECT_FALSE(schedule->IsComplete());
    EXPECT_FALSE(schedule->IsDownloading());
    // The failed pass leaves no blocks on the schedule, and only a "_tmp" row.
    EXPECT_TRUE(schedule->GetBlocks().empty());
    EXPECT_EQ(Query("SELECT id, random_str, downloaded FROM schedules;"), "day1_tmp|12345|0");
    EXPECT_EQ(Query("SELECT file_name FROM media;"), "three.mp3");
    EXPECT_EQ(PartialFileCount(), 0);

    // The server has the files again: the next pass fetches them (and only them).
    ASSERT_EQ(run(), FINISHED) << owner.capture.All();
    EXPECT_EQ(Query("SELECT id, random_str, downloaded FROM schedules;"), "day1|12345|1");
    EXPECT_EQ(Query("SELECT block_index, file_name FROM media2block ORDER BY block_index, `index`;"),
              "0|three.mp3\n1|music/one.mp3\n1|music/two tracks & more/zwei\xc3\xa9.mp3");
    for (size_t i = 0; i < originals.size(); ++i)
        EXPECT_TRUE(StoredEquals(originals[i].first, KeyOf(originals[i].first), originals[i].second)) << i;
    const std::vector<std::shared_ptr<CScheduleBlock>>& blocks = schedule->GetBlocks();
    ASSERT_EQ(blocks.size(), 2u);
    ASSERT_EQ(blocks[1]->GetItemCount(), 2u);
    EXPECT_TRUE(blocks[1]->Items()[0].stored && blocks[1]->Items()[1].stored);
    EXPECT_EQ(CountRequests("POST", "get_schedule"), 2);
    EXPECT_EQ(CountRequests("GET", "/three.mp3"), 1);
    EXPECT_EQ(CountRequests("GET", "/music/one.mp3"), 2);
    // Five GETs: the first pass's three, plus the two files that failed before. three.mp3 is not
    // requested again.
    EXPECT_EQ(CountRequests("GET"), 5);
}

}  // namespace
