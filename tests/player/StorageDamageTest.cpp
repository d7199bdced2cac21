// A damaged storage.db never silences the location. When SQLite reports the file as corrupt or
// as no database at all, it is set aside under a dated name (its bytes kept as they were), a new
// one is made, the journal gets one record, the day and its files are fetched again and the day
// plays; the unsent history it held is carried over as far as it can be read. The instance runs
// in loop time against the fake content server, its sound on SDL's disk driver.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../common/FsTestUtil.h"
#include "LoopInstanceTestSupport.h"
#include "content/CStorageDB.h"
#include "journal/CEventJournal.h"
#include "platform/fs/PlatformDirectory.h"
#include "playback/CPlaybackTracker.h"

namespace {

class StorageDamage : public LoopInstanceTest {
protected:
    std::string Db() const { return dir + "/inst/storage.db"; }
    // The files set aside beside storage.db.
    std::vector<std::string> SetAside() {
        std::vector<std::string> names, aside;
        ListDirectory(dir + "/inst", false, names);
        for (const std::string& name : names)
            if (name.rfind("storage.damaged-", 0) == 0 && name.size() > 3 &&
                name.compare(name.size() - 3, 3, ".db") == 0)
                aside.push_back(dir + "/inst/" + name);
        return aside;
    }
    std::vector<std::string> Records(const std::string& event) {
        std::vector<std::string> details;
        uint32_t position = 0;
        JournalRecord record;
        while (inst->GetJournal().GetNext(position, record))
            if (event == record.eventName) details.push_back(record.detail);
        return details;
    }
    // The day is in the storage.db in use, complete (read in process: no second connection).
    bool DayInStorage() {
        std::vector<std::shared_ptr<CSchedule>> days;
        CStorageDB* storage = inst->GetStorage();
        if (!storage || !storage->SchedulesList(inst->GetScheduleSync(), days, 0)) return false;
        for (const auto& day : days)
            if (day->GetId() == "day-1") return true;
        return false;
    }
    // Set aside, the new file made and the day stored in it again.
    bool Recovered() { return Records("INIT_DB_FAILED").size() == 1 && DayInStorage(); }
    // Accepted add_history rows of plays before the damage, "filename|time|type" -> how often
    // (the day's own tone is left out).
    static std::map<std::string, int> PostedFromBefore(testutil::FakeContentServer& server) {
        rapidjson::Document doc;
        doc.Parse(server.Control("/control/state").c_str());
        std::map<std::string, int> rows;
        for (auto& m : doc["history"].GetObject())
            if (std::string(m.name.GetString()).rfind("tone.wav|", 0) != 0) rows[m.name.GetString()] = m.value.GetInt();
        return rows;
    }
};

// The page of storage.db that holds the root of `table`, zeroed.
void ZeroRootPage(const std::string& db, const std::string& table, std::string& bytes) {
    const long page = std::stol(QuerySqlite(db, "SELECT rootpage FROM sqlite_master WHERE name = '" + table + "';"));
    const size_t size = std::stoul(QuerySqlite(db, "PRAGMA page_size;"));
    ASSERT_LE(page * size, bytes.size());
    bytes.replace((page - 1) * size, size, size, '\0');
}

struct Damage {
    const char* what;
    std::function<void(const std::string& db, std::string& bytes)> apply;
    int carried;  // unsent history rows carried over (of 2), -1: as the cut falls
};

const Damage kDamage[] = {
    {"cut in half", [](const std::string&, std::string& bytes) { bytes.resize(bytes.size() / 2); }, -1},
    {"first page zeroed", [](const std::string&, std::string& bytes) { bytes.replace(0, 4096, 4096, '\0'); }, 0},
    {"random bytes", [](const std::string&, std::string& bytes) { bytes = testutil::SeededBytes(bytes.size(), 7); }, 0},
    {"a page of the media table zeroed",
     [](const std::string& db, std::string& bytes) { ZeroRootPage(db, "media", bytes); }, 2},
};

// Each damage done while the service is stopped: at its next start the file goes aside, the day
// comes again from the server and plays at its time.
TEST_F(StorageDamage, DoneWhileStoppedTheFileGoesAsideAndTheDayIsFetchedAgainAndPlays) {
    for (const Damage& damage : kDamage) {
        SCOPED_TRACE(damage.what);
        StopInstance();
        testutil::Capture("rm -rf '" + dir + "/inst' && mkdir -p '" + dir + "/inst'");
        // The day's only block comes a minute after this case begins, on a whole second.
        const int64_t blockAt = ((time ? time->Elapsed() : 0) / 1000 + 60) * 1000;
        testutil::FakeContentServer server(Scenario(blockAt, 0, "tone.wav"));
        Start(server);
        ASSERT_TRUE(time->RunUntil([&] { return DayStored(); }, blockAt - 30000)) << Log();
        StopInstance();
        // Plays not yet reported, and one that was.
        RunSqlite(Db(),
                  "INSERT INTO history(file_name, title, type, duration, campaign, timestamp, sent) VALUES"
                  "('old/a.wav', 'A', 1, 1000, 0, 1898856000, 0), ('old/b.wav', 'B', 1, 1000, 0, 1898856001, 1),"
                  "('old/c.wav', 'C', 2, 1000, 9, 1898856002, 0);");
        std::string bytes = ReadWholeFile(Db());
        damage.apply(Db(), bytes);
        WriteWholeFile(Db(), bytes);
        const size_t schedulesBefore = Requests(server, "get_schedule");
        const size_t filesBefore = Requests(server, "/tone.wav");

        Restart();
        ASSERT_TRUE(time->RunUntil([&] { return Recovered(); }, blockAt - 5000)) << Log();
        EXPECT_EQ(Records("INIT_DB_FAILED"), SetAside());
        ASSERT_EQ(SetAside().size(), 1u);
        // The damaged file itself, not repaired: SQLite still finds it wanting. (Pages that were
        // whole may have taken writes before the damage was met.)
        EXPECT_NE(QuerySqlite(SetAside()[0], "PRAGMA integrity_check;"), "ok");
        EXPECT_GT(Requests(server, "get_schedule"), schedulesBefore);
        EXPECT_GT(Requests(server, "/tone.wav"), filesBefore);
        ASSERT_TRUE(time->RunUntil([&] { return StartedBlockAt(blockAt) != nullptr; }, blockAt + 500)) << Log();
        EXPECT_EQ(StartedBlockAt(blockAt)->GetItemStart(), kNoonMs + blockAt);
        // What could be read of the unsent plays is reported, once each; the one reported before is not.
        if (damage.carried == 2) {
            const std::map<std::string, int> carried = {{"a.wav|1898856000|jingle", 1}, {"c.wav|1898856002|ad", 1}};
            EXPECT_TRUE(time->RunUntil([&] { return PostedFromBefore(server) == carried; },
                                       time->Elapsed() + 10 * CPlaybackTracker::kLoadIntervalMs));
            time->RunTo(time->Elapsed() + 3 * CPlaybackTracker::kLoadIntervalMs);
            EXPECT_EQ(PostedFromBefore(server), carried);
        } else if (damage.carried == 0) {
            time->RunTo(time->Elapsed() + 3 * CPlaybackTracker::kLoadIntervalMs);
            EXPECT_EQ(PostedFromBefore(server), (std::map<std::string, int>{}));
        }
        EXPECT_EQ(Records("INIT_DB_FAILED").size(), 1u);
    }
}

// Damage done to the file in use: the service finds it at its next look into storage, sets it
// aside and goes on playing the day from a new copy.
TEST_F(StorageDamage, DoneWhileRunningTheFileGoesAsideAndTheDayIsFetchedAgainAndPlays) {
    const int64_t blockAt = 90000;
    testutil::FakeContentServer server(Scenario(blockAt, 1, "tone.wav"));
    Start(server);
    ASSERT_TRUE(time->RunUntil([&] { return DayStored(); }, 30000)) << Log();
    const size_t schedulesBefore = Requests(server, "get_schedule");
    // Its first page zeroed in place, under the open connection.
    std::string bytes = ReadWholeFile(Db());
    bytes.replace(0, 4096, 4096, '\0');
    WriteWholeFile(Db(), bytes);

    ASSERT_TRUE(time->RunUntil([&] { return Recovered(); }, blockAt - 5000)) << Log();
    ASSERT_EQ(SetAside().size(), 1u);
    EXPECT_EQ(Records("INIT_DB_FAILED"), SetAside());
    EXPECT_EQ(ReadWholeFile(SetAside()[0]).substr(0, 4096), std::string(4096, '\0'));
    EXPECT_GT(Requests(server, "get_schedule"), schedulesBefore);
    for (int64_t at : {blockAt, blockAt + 60000}) {
        ASSERT_TRUE(time->RunUntil([&] { return StartedBlockAt(at) != nullptr; }, at + 500)) << Log();
        EXPECT_EQ(StartedBlockAt(at)->GetItemStart(), kNoonMs + at);
    }
    EXPECT_EQ(Records("INIT_DB_FAILED").size(), 1u);
}

}  // namespace
