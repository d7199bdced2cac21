// The schedule synchroniser of a real player instance against the fake HTTPS content
// server (test CA, verification on). Storage and the block queue are stand-ins that
// record what the synchroniser asks of them; both clocks come from a test clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "../common/FakeContentServer.h"
#include "../common/LogCapture.h"
#include "../support/SqliteCli.h"
#include "../support/TestProcess.h"
#include "account/CPlayerAccount.h"
#include "app/CApplication.h"
#include "content/CSchedule.h"
#include "content/CScheduleBlock.h"
#include "instance/CPlayerInstance.h"
#include "platform/system/PlatformTime.h"
#include "sync/CScheduleSync.h"
#include "sync/IBlockQueue.h"
#include "sync/IScheduleStore.h"
#include "time/Clock.h"
#include "time/IClockSource.h"

namespace {

const char* const kToken = "0123456789abcdefghijklmnopqrstuvwxyzABCDEF";
// 2026-12-13 00:00:00 UTC.
const int64_t kDay = 1797120000;

std::string ScheduleJson(int64_t date) {
    return "{\"date\":" + std::to_string(date) + ",\"schedule\":[],\"blocks\":[]}";
}

struct TestClock : IClockSource {
    std::atomic<int64_t> mono{5000000};
    std::atomic<int64_t> sys{0};
    int64_t MonotonicMs() override { return mono; }
    int64_t SystemMs() override { return sys; }
};

// Storage and download jobs: downloads take `steps` calls; replies come from `documents`.
struct FakeStore : IScheduleStore {
    std::vector<std::pair<int64_t, std::string>> stored;  // complete schedules in storage
    std::map<std::string, std::string> documents;         // id -> get_schedule reply
    std::set<std::string> failing;                        // ids whose download always fails
    int steps = 1;
    std::map<std::string, int> stepCount;
    std::vector<std::string> downloads, cancelled;
    int loadFailures = 0;  // LoadScheduleBlocks fails this often
    int loads = 0;
    std::string playlistId = "pl-1";
    std::map<std::string, std::string> playlistOf;  // schedule id -> playlist of its one block
    std::set<std::string> failingPlaylists;
    std::set<CScheduleBlock*> finished;
    std::vector<std::string> blockDownloads;

    bool ListSchedules(IScheduleResources* owner, int64_t afterSec,
                       std::vector<std::shared_ptr<CSchedule>>& out) override {
        for (const auto& s : stored) {
            if (s.first <= afterSec) continue;
            std::shared_ptr<CSchedule> schedule;
            CSchedule::Create(s.first, true, s.second, "h-" + s.second, owner, schedule);
            out.push_back(std::move(schedule));
        }
        return true;
    }
    bool LoadScheduleBlocks(CSchedule* schedule) override {
        ++loads;
        auto of = playlistOf.find(schedule->GetId());
        auto block =
            std::make_shared<CScheduleBlock>(nullptr, schedule, of == playlistOf.end() ? playlistId : of->second);
        block->SetPlaylistHash("ph-old");
        block->SetTimes(schedule->GetDate() * 1000, 0, 3600000);
        schedule->AddBlock(std::move(block));
        if (loadFailures > 0) {
            --loadFailures;
            return false;  // a partial load
        }
        return true;
    }
    bool SelectScheduleInfo(IScheduleResources*, int64_t, std::shared_ptr<CSchedule>&) override { return false; }
    bool DownloadSchedule(CSchedule* schedule) override {
        const std::string& id = schedule->GetId();
        downloads.push_back(id);
        if (failing.count(id)) return false;
        if (++stepCount[id] < steps) return true;
        stepCount.erase(id);
        if (!schedule->ParseJson(documents[id])) return false;
        schedule->SetComplete(true);
        return true;
    }
    void CancelScheduleDownload(CSchedule* schedule) override { cancelled.push_back(schedule->GetId()); }
    bool DownloadBlock(CScheduleBlock* block, bool force) override {
        std::string what = block->IsFileBlock() ? "file:" + block->Items()[0].fileName : block->GetPlaylistId();
        blockDownloads.push_back(what + (force ? "!" : ""));
        if (failingPlaylists.count(block->GetPlaylistId())) return false;
        finished.insert(block);
        return true;
    }
    bool IsBlockDownloadFinished(CScheduleBlock* block) override { return finished.count(block) > 0; }
    void ResetBlockDownload(CScheduleBlock* block) override { finished.erase(block); }
};

struct FakeQueue : IBlockQueue {
    std::vector<std::string> rescheduled;  // id:blocks
    std::vector<std::string> reloaded;
    int clears = 0;
    void Reschedule(CSchedule* schedule) override {
        rescheduled.push_back(schedule->GetId() + ":" + std::to_string(schedule->GetBlocks().size()));
    }
    void ReloadPlaylist(CScheduleBlock* block) override { reloaded.push_back(block->GetPlaylistId()); }
    std::string GetCurrentBlockId() override { return ""; }
    void ClearUpcomingLists() override {}
    void Clear() override { ++clears; }
};

class ScheduleSync : public ::testing::Test {
protected:
    void SetUp() override {
        clock.sys = kDay * 1000 - 3 * 3600 * 1000;  // 21:00 the day before
        SetClockSource(&clock);
        SetServerTimeOffsetMs(0);
        dir = MakeTempDir("sync");
        testutil::Capture("mkdir -p '" + dir + "/inst'");
        RunSqlite(dir + "/inst/configs.db",
                  "CREATE TABLE configs(`group` TEXT, name TEXT, value TEXT, UNIQUE(`group`, name));"
                  "INSERT INTO configs VALUES('auth','identity','loc-7'),('auth','token','" +
                      std::string(kToken) + "'),('time','timezone','UTC');");
    }
    void TearDown() override {
        capture.reset();
        if (inst) {
            inst->Stop();
            delete inst;
        }
        SetClockSource(nullptr);
        SetServerTimeOffsetMs(0);
        testutil::Capture("rm -rf '" + dir + "'");
    }
    // The server's clock follows the test clock unless a test fixes it.
    void StartWith(testutil::FakeContentServer& server, bool realStorage = false) {
        server.Control("/control/clock", "{\"fixed_unix\":" + std::to_string(clock.sys / 1000) + "}");
        WriteWholeFile(dir + "/cfg.ini", "[CFG]\nhostname=" + server.Host() + "\nbase_uri=/api/\n");
        ini.Load(dir + "/cfg.ini");
        inst = new CPlayerInstance("1", &app, true, dir + "/inst", ini);
        capture.reset(new LogCapture(*inst->GetLogger()));
        // The account asks for the title on a timer of its own; only the synchroniser is looked at.
        inst->GetAccount().SetActive(false);
        // What the instance sent at construction is not looked at.
        server.Control("/control/reset", "{}");
        server.Control("/control/clock", "{\"fixed_unix\":" + std::to_string(clock.sys / 1000) + "}");
        sync = inst->GetScheduleSync();
        // Stepped by hand here, at the times each test names; replies still arrive through
        // the requests' completions.
        sync->DetachLoop();
        sync->Stop();
        if (!realStorage) sync->SetStore(&store);
        sync->Start(&queue);
        now = clock.mono;
        FinishStart();
    }
    // The start-up "gettime" goes out from the first tick; its reply lists the stored days.
    void FinishStart() {
        EXPECT_FALSE(sync->IsStarted());
        sync->Tick(clock.mono);
        ASSERT_TRUE(testutil::PumpUntil(app.GetHttpDriver(), [&] { return !sync->HasRunningRequest(); }));
        EXPECT_TRUE(sync->IsStarted());
    }
    // Time goes on to monotonic `at`: the system clock moves with it, so no clock jump is seen.
    // Replies are measured and timed at their completion, by this clock: a step taken at `at`
    // must find the clock there too.
    void MoveTo(int64_t at) {
        ASSERT_GE(at, clock.mono) << "the monotonic clock never goes back";
        clock.sys += at - clock.mono;
        clock.mono = at;
    }
    // The step the synchroniser's timer would take at `at`.
    void TickAt(int64_t at) {
        MoveTo(at);
        sync->Tick(at);
    }
    // One step at `at`; waits for what it sent, whose replies their completions take (at `at`,
    // the clock standing still meanwhile).
    void Exchange(int64_t at) {
        TickAt(at);
        ASSERT_TRUE(testutil::PumpUntil(app.GetHttpDriver(), [&] { return !sync->HasRunningRequest(); }));
    }
    // An exchange, then the step that the completions wake the synchroniser for (to start a
    // download the reply named, say), at the same time.
    void Pass(int64_t at) {
        Exchange(at);
        sync->Tick(at);
    }
    // The endpoints the synchroniser asked of the server, in order. The instance's other parts
    // (the live socket, the history upload) ask the same server on timers of their own, which
    // fire as the tests move the clock.
    std::vector<std::string> SyncRequests(testutil::FakeContentServer& server) {
        static const std::set<std::string> kSync = {"gettime", "check_schedule", "check_playlist", "get_schedule",
                                                    "get_playlist"};
        std::vector<std::string> out;
        rapidjson::Document all = server.Requests();
        for (const auto& r : all.GetArray())
            if (kSync.count(r["endpoint"].GetString())) out.push_back(r["endpoint"].GetString());
        return out;
    }
    std::string SyncTrace(testutil::FakeContentServer& server) {
        std::string trace;
        for (const std::string& endpoint : SyncRequests(server)) trace += (trace.empty() ? "" : ",") + endpoint;
        return trace;
    }
    // The form of the last "check_schedule" the server received.
    static const rapidjson::Value& LastCheck(const rapidjson::Document& all) {
        for (rapidjson::SizeType i = all.Size(); i > 0; --i)
            if (std::string(all[i - 1]["endpoint"].GetString()) == "check_schedule") return all[i - 1];
        ADD_FAILURE() << "no check_schedule was received";
        return all[all.Size() - 1];
    }
    std::vector<std::string> Events() {
        std::vector<std::string> out;
        uint32_t pos = 0;
        JournalRecord r;
        while (inst->GetJournal().GetNext(pos, r))
            if (std::string(r.eventName) != "SERVICE_STARTED") out.push_back(std::string(r.eventName) + ":" + r.detail);
        return out;
    }
    std::vector<std::string> Listed() {
        std::vector<std::string> out;
        for (const auto& s : sync->GetSchedules()) out.push_back(s->GetId());
        return out;
    }
    std::string DownloadId() { return inst->GetState()["downloadID"].AsString(); }

    TestClock clock;
    std::string dir;
    CIniFile ini;
    CApplication app{false};
    CPlayerInstance* inst = nullptr;
    CScheduleSync* sync = nullptr;
    std::unique_ptr<LogCapture> capture;
    FakeStore store;
    FakeQueue queue;
    int64_t now = 0;
};

TEST_F(ScheduleSync, EmptyStorageChecksWithEmptyListsThenDownloadsEachListedScheduleInDateOrder) {
    testutil::FakeContentServer server(
        R"({"schedules":{"s-b":{"date":1797120000,"schedule":[],"blocks":[]},
                         "s-a":{"date":1797206400,"schedule":[],"blocks":[]}}})");
    StartWith(server);
    store.documents["s-a"] = ScheduleJson(kDay + 86400);
    store.documents["s-b"] = ScheduleJson(kDay);
    Exchange(now);
    rapidjson::Document reqs = server.Requests();
    EXPECT_EQ(SyncTrace(server), "gettime,check_schedule");
    EXPECT_STREQ(LastCheck(reqs)["body"].GetString(), "id_list=&hash_list=");
    // The check's completion took its reply: both are listed, and their download is the
    // synchroniser's next step, due at once.
    EXPECT_EQ(Listed(), (std::vector<std::string>{"s-a", "s-b"}));
    EXPECT_EQ(DownloadId(), "");
    EXPECT_EQ(sync->DueIn(now), 0);

    for (int i = 0; i < 6; ++i) TickAt(now + i);
    // Listed by id, stored by date: "s-b" is the earlier day and comes first.
    EXPECT_EQ(Listed(), (std::vector<std::string>{"s-b", "s-a"}));
    // Both were listed by the check and downloaded in place: no journal record.
    EXPECT_EQ(Events(), std::vector<std::string>{});
    EXPECT_EQ(store.downloads.size(), 2u);
    EXPECT_EQ(DownloadId(), "");
    EXPECT_TRUE(capture->Has("INFO", "Start of download of next schedule for s-a"));

    // The next check sends both, in list order, and nothing is fetched again.
    Pass(now + CScheduleSync::kCheckIntervalMs + 1);
    reqs = server.Requests();
    EXPECT_STREQ(LastCheck(reqs)["form"]["id_list"].GetString(), "s-b,s-a");
    size_t before = store.downloads.size();
    for (int i = 0; i < 3; ++i) TickAt(now + CScheduleSync::kCheckIntervalMs + 2 + i);
    EXPECT_EQ(store.downloads.size(), before);
}

TEST_F(ScheduleSync, GettimeRoundTripAboveOneSecondIsIgnored) {
    testutil::FakeContentServer server;
    StartWith(server);
    struct Case {
        int64_t roundTrip;
        bool applied;
    } cases[] = {{1001, false}, {999, true}};
    int64_t shift = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.roundTrip);
        shift += 3600;
        server.Control("/control/clock", "{\"fixed_unix\":" + std::to_string(clock.sys / 1000 + shift) + "}");
        int64_t before = GetServerTimeOffsetMs();
        sync->RequestTimeNow();  // sent at the test clock's monotonic time
        // The reply is measured at its completion: the monotonic clock stands the round trip
        // later when it comes in. The system clock, which the server's fixed time is compared
        // with, stays.
        clock.mono += c.roundTrip;
        ASSERT_TRUE(testutil::PumpUntil(app.GetHttpDriver(), [&] { return !sync->HasRunningRequest(); }));
        if (c.applied) {
            EXPECT_EQ(GetServerTimeOffsetMs(), shift * 1000 + c.roundTrip / 2);
            EXPECT_TRUE(capture->Has("INFO", "Update time correction, old: " + std::to_string(before)));
        } else {
            EXPECT_EQ(GetServerTimeOffsetMs(), before);
        }
        EXPECT_TRUE(capture->Has("INFO", "Check time: "));
    }
    EXPECT_EQ(app.GetTimeCorrection(), 3600 * 2 * 1000 + 499);
}

TEST_F(ScheduleSync, CorrectionChangesOnlyBeyondTwoSeconds) {
    testutil::FakeContentServer server;
    StartWith(server);
    server.Control("/control/clock", "{\"fixed_unix\":" + std::to_string(kDay) +
                                         ",\"offset\":10800,"
                                         "\"timezone\":\"Europe/Moscow\"}");
    for (int64_t change : {2000, 2001}) {
        SCOPED_TRACE(change);
        int64_t before = GetServerTimeOffsetMs();
        // With a zero round trip the new correction is server ms - system ms. The reply is
        // taken by its completion, with the monotonic clock standing still meanwhile.
        clock.sys = kDay * 1000 - before - change;
        sync->RequestTimeNow();
        ASSERT_TRUE(testutil::PumpUntil(app.GetHttpDriver(), [&] { return !sync->HasRunningRequest(); }));
        EXPECT_EQ(GetServerTimeOffsetMs(), change > 2000 ? before + change : before);
        EXPECT_EQ(app.GetTimeCorrection(), change > 2000 ? before + change : 0);
        // Offset and time zone are taken from every good answer.
        EXPECT_EQ(inst->GetTimezone(), "Europe/Moscow");
        EXPECT_EQ(inst->GetTimezoneOffsetSec(), 10800);
    }
    EXPECT_EQ(
        RunSqlite(dir + "/inst/configs.db", "select value from configs where `group`='time' and name='timezone';"),
        "Europe/Moscow\n");
}

// A reply whose time is 0 carries no clock: its zone fields are not taken; with a time they are.
TEST_F(ScheduleSync, ZoneFieldsAreTakenOnlyWithATime) {
    testutil::FakeContentServer server;
    StartWith(server);
    struct Case {
        const char* rule;
        const char* zone;
        int64_t offset;
    } cases[] = {
        {R"({"endpoint":"gettime","json":{"unix_time":0,"offset":3600,"timezone":"Europe/Lisbon"}})", "UTC", 0},
        {R"({"endpoint":"gettime","json":{"unix_time":1797120000,"offset":7200,"timezone":"Europe/Kyiv"}})",
         "Europe/Kyiv", 7200},
    };
    int64_t t = now;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        server.Control("/control/rules", std::string("{\"replace\":true,\"rules\":[") + c.rule + "]}");
        t += CScheduleSync::kTimeIntervalMs + 1;
        const size_t asked = SyncRequests(server).size();
        Pass(t);
        ASSERT_GT(SyncRequests(server).size(), asked);
        EXPECT_EQ(inst->GetTimezone(), c.zone);
        EXPECT_EQ(inst->GetTimezoneOffsetSec(), c.offset);
    }
}

TEST_F(ScheduleSync, ClockJumpAsksAtOnceThenEveryTenSecondsUntilAnswered) {
    testutil::FakeContentServer server;
    StartWith(server);
    Pass(now);
    server.AddRule(R"({"endpoint":"gettime","status":500,"body":"busy","times":2})");
    size_t count = SyncRequests(server).size();
    // The system clock is set ten minutes on, and the kernel's news of it comes in; the
    // question goes out at once, before any step.
    clock.sys += 600000;
    sync->OnSystemClockChanged();
    EXPECT_TRUE(sync->HasRunningRequest()) << "the time was not asked at once";
    int64_t t = now;
    Pass(t);
    EXPECT_TRUE(capture->Has("INFO", "Time change detected"));
    EXPECT_TRUE(capture->Has("ERROR", "gettime: "));
    EXPECT_EQ(SyncRequests(server).size(), count + 1);
    EXPECT_TRUE(sync->IsTimeChangeFlagSet());
    Pass(t + CScheduleSync::kTimeRetryIntervalMs);
    EXPECT_EQ(SyncRequests(server).size(), count + 1);
    Pass(t + CScheduleSync::kTimeRetryIntervalMs + 1);  // second failure
    EXPECT_EQ(SyncRequests(server).size(), count + 2);
    Pass(t + 2 * CScheduleSync::kTimeRetryIntervalMs + 2);  // answered
    EXPECT_EQ(SyncRequests(server).size(), count + 3);
    EXPECT_FALSE(sync->IsTimeChangeFlagSet());
    // Back to the long interval.
    Pass(t + 3 * CScheduleSync::kTimeRetryIntervalMs + 3);
    EXPECT_EQ(SyncRequests(server).back(), "gettime");
    EXPECT_EQ(SyncRequests(server).size(), count + 3);
}

TEST_F(ScheduleSync, WrongRepliesAreLoggedAndChangeNothing) {
    testutil::FakeContentServer server;
    StartWith(server);
    struct Case {
        const char* rule;
        const char* logged;
    } cases[] = {
        {R"({"endpoint":"gettime","json":{"offset":5}})", "Wrong gettime response: {\"offset\": 5}"},
        {R"({"endpoint":"check_schedule","json":{"result":"OK","id_list":["a","b"],"hash_list":["1"]}})",
         "Wrong check_schedule response: "},
        {R"({"endpoint":"check_schedule","body":"{\"result\":\"OK\",\"id_list\":[\"a\"]"})",
         "Wrong check_schedule response: "},
        {R"({"endpoint":"check_schedule","status":500,"body":"down"})", "check_schedule: "},
        {R"({"endpoint":"check_schedule","json":{"result":"OK","id_list":["x,y"],"hash_list":["1"]}})",
         "Wrong check_schedule pair, id: x,y"},
        // Each field the handlers read, missing or of another type.
        {R"({"endpoint":"gettime","json":{"unix_time":"soon"}})", "Wrong gettime response: "},
        {R"({"endpoint":"gettime","json":{"unix_time":[1797120000]}})", "Wrong gettime response: "},
        {R"({"endpoint":"gettime","json":{"unix_time":1797120000,"offset":"east"}})", "Wrong gettime response: "},
        {R"({"endpoint":"gettime","json":{"unix_time":1797120000,"timezone":{"name":"UTC"}}})",
         "Wrong gettime response: "},
        {R"({"endpoint":"gettime","body":"{\"unix_time\":1797120000"})", "Wrong gettime response: "},
        // Server times outside 2000..2200.
        {R"({"endpoint":"gettime","json":{"unix_time":12}})", "Wrong gettime response: "},
        {R"({"endpoint":"gettime","json":{"unix_time":-9223372036854775807}})", "Wrong gettime response: "},
        {R"({"endpoint":"gettime","json":{"unix_time":9223372036854775807}})", "Wrong gettime response: "},
        {R"({"endpoint":"check_schedule","json":{"result":"OK","hash_list":["1"]}})",
         "Wrong check_schedule response: "},
        {R"({"endpoint":"check_schedule","json":{"result":"OK","id_list":["a"]}})", "Wrong check_schedule response: "},
        {R"({"endpoint":"check_schedule","json":{"result":"OK","id_list":"a","hash_list":"1"}})",
         "Wrong check_schedule response: "},
    };
    int64_t t = now;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        server.Control("/control/rules", std::string("{\"replace\":true,\"rules\":[") + c.rule + "]}");
        t += CScheduleSync::kTimeIntervalMs + 1;
        capture.reset(new LogCapture(*inst->GetLogger()));
        const bool timeReply = std::string(c.rule).find("\"gettime\"") != std::string::npos;
        int64_t offset = GetServerTimeOffsetMs();
        std::string zone = inst->GetTimezone();
        Pass(t);
        EXPECT_TRUE(capture->Has("ERROR", c.logged)) << capture->All();
        EXPECT_TRUE(Listed().empty());
        if (timeReply) {
            EXPECT_EQ(GetServerTimeOffsetMs(), offset);
            EXPECT_EQ(inst->GetTimezone(), zone);
        }
        // Nothing is asked again before the interval.
        size_t count = SyncRequests(server).size();
        Pass(t + CScheduleSync::kCheckIntervalMs);
        EXPECT_EQ(SyncRequests(server).size(), count);
    }
    // A reply whose result is not "OK" is ignored silently.
    server.Control("/control/rules", R"({"replace":true,"rules":[{"endpoint":"check_schedule",
        "json":{"result":"LATER","id_list":["a"],"hash_list":["1","2"]}}]})");
    Pass(t + CScheduleSync::kCheckIntervalMs + 1);
    EXPECT_TRUE(Listed().empty());
    // Good again: taken.
    server.Control("/control/rules", R"({"replace":true,"rules":[]})");
    server.SetContent(R"({"schedules":{"s-1":{"hash":"1"}}})");
    Pass(t + 2 * CScheduleSync::kCheckIntervalMs + 2);
    EXPECT_EQ(Listed(), std::vector<std::string>{"s-1"});
}

// Both check replies take the result and every id and hash in its text form, whatever scalar
// the server sent; only an object or an array where text is due makes a reply wrong. Each
// reply goes to both checks: the schedule it names is listed with its hash, and the playlist
// of that id, which a stored schedule uses, takes the hash.
TEST_F(ScheduleSync, CheckRepliesTakeEveryScalarAsItsText) {
    testutil::FakeContentServer server;
    const char* const playlists[] = {"7001", "2.500000", "s-7", "1", "s-9"};
    for (const char* id : playlists) {
        const std::string schedule = std::string("day-") + id;
        store.stored.emplace_back(kDay, schedule);
        store.playlistOf[schedule] = id;
    }
    store.steps = 1000;  // listed schedules stay listed, never downloaded
    clock.sys = kDay * 1000;
    StartWith(server);
    // The first check goes out and is answered before the cases begin.
    Exchange(now);
    std::string ids, hashes;
    sync->ListPlaylists(ids, hashes);
    ASSERT_EQ(ids, "1,2.500000,7001,s-7,s-9");

    struct Case {
        const char* result;  // the JSON of each field
        const char* id;
        const char* hash;
        const char* taken;  // "id|hash", or what became of the reply
    } cases[] = {
        {R"("OK")", "7001", "123456", "7001|123456"},    // numbers
        {R"("OK")", "2.5", "-1", "2.500000|-1"},         // a fraction, a negative number
        {R"("OK")", R"("s-7")", R"("h-7")", "s-7|h-7"},  // texts
        {R"("OK")", "true", "false", "1|0"},             // booleans
        {R"("OK")", R"("s-9")", "null", "s-9|"},         // null: the empty text
        {R"("OK")", "null", R"("h")", "no pair"},        // an empty id pairs with nothing
        {R"("OK")", R"({"id":7})", R"("h")", "wrong"},   // objects and arrays have no text
        {R"("OK")", R"("s-10")", R"(["h"])", "wrong"},
        {"1", R"("s-11")", R"("h")", "ignored"},  // a result other than "OK"
        {"true", R"("s-11")", R"("h")", "ignored"},
        {"null", R"("s-11")", R"("h")", "ignored"},
        {nullptr, R"("s-11")", R"("h")", "ignored"},  // no result at all
        {R"({"is":"OK"})", R"("s-11")", R"("h")", "wrong"},
    };
    int64_t t = now;
    for (const Case& c : cases) {
        const std::string reply = std::string("{") + (c.result ? std::string("\"result\":") + c.result + "," : "") +
                                  "\"id_list\":[" + c.id + "],\"hash_list\":[" + c.hash + "]}";
        SCOPED_TRACE(reply);
        server.Control("/control/rules", R"({"replace":true,"rules":[{"endpoint":"check_schedule","json":)" + reply +
                                             R"(},{"endpoint":"check_playlist","json":)" + reply + "}]}");
        const std::vector<std::string> listedBefore = Listed();
        std::string idsBefore, hashesBefore;
        sync->ListPlaylists(idsBefore, hashesBefore);
        capture.reset(new LogCapture(*inst->GetLogger()));
        t += CScheduleSync::kCheckIntervalMs + 1;
        Pass(t);
        const std::string taken = c.taken;
        const size_t bar = taken.find('|');
        if (bar != std::string::npos) {
            const std::string id = taken.substr(0, bar), hash = taken.substr(bar + 1);
            auto listed = std::find_if(sync->GetSchedules().begin(), sync->GetSchedules().end(),
                                       [&](const std::shared_ptr<CSchedule>& s) { return s->GetId() == id; });
            ASSERT_NE(listed, sync->GetSchedules().end()) << ::testing::PrintToString(Listed());
            EXPECT_EQ((*listed)->GetHash(), hash);
            EXPECT_FALSE(sync->IsPlaylistHashCurrent(id, "ph-old"));
            EXPECT_TRUE(sync->IsPlaylistHashCurrent(id, hash));
            EXPECT_FALSE(capture->Has("ERROR", "check_schedule") || capture->Has("ERROR", "check_playlist"))
                << capture->All();
            continue;
        }
        EXPECT_EQ(Listed(), listedBefore);
        std::string idsAfter, hashesAfter;
        sync->ListPlaylists(idsAfter, hashesAfter);
        EXPECT_EQ(idsAfter + " " + hashesAfter, idsBefore + " " + hashesBefore);
        if (taken == "wrong") {
            EXPECT_TRUE(capture->Has("ERROR", "Wrong check_schedule response: {")) << capture->All();
            EXPECT_TRUE(capture->Has("ERROR", "Wrong check_playlist response: {")) << capture->All();
        } else if (taken == "no pair") {
            EXPECT_TRUE(capture->Has("ERROR", "Wrong check_schedule pair, id: , hash: h")) << capture->All();
            EXPECT_TRUE(capture->Has("ERROR", "Wrong check_playlist pair, id: , hash: h")) << capture->All();
        } else {
            EXPECT_FALSE(capture->Has("ERROR", "check_schedule") || capture->Has("ERROR", "check_playlist"))
                << capture->All();
        }
    }
}

TEST_F(ScheduleSync, SameHashKeepsTheRunningDownloadAnotherHashCancelsIt) {
    testutil::FakeContentServer server(R"({"schedules":{"s-1":{"hash":"one"}}})");
    StartWith(server);
    store.steps = 1000;  // never finishes here
    Pass(now);
    TickAt(now + 1);
    ASSERT_NE(sync->GetCurrentDownload(), nullptr);
    EXPECT_EQ(DownloadId(), "s-1");

    Pass(now + CScheduleSync::kCheckIntervalMs + 1);
    EXPECT_EQ(DownloadId(), "s-1");
    EXPECT_TRUE(store.cancelled.empty());

    server.SetContent(R"({"schedules":{"s-1":{"hash":"two"}}})");
    Pass(now + 2 * CScheduleSync::kCheckIntervalMs + 2);
    EXPECT_EQ(store.cancelled, std::vector<std::string>{"s-1"});
    EXPECT_EQ(sync->GetSchedules()[0]->GetHash(), "two");
    // Taken again at once with the new hash.
    EXPECT_EQ(DownloadId(), "s-1");
    EXPECT_EQ(sync->GetCurrentDownload()->GetHash(), "two");
}

TEST_F(ScheduleSync, ChangedHashOfAStoredScheduleDownloadsAnUpdateThatReplacesIt) {
    testutil::FakeContentServer server(R"({"schedules":{"s-1":{"hash":"h-s-1"}}})");
    store.stored = {{kDay, "s-1"}};
    // Handed over one minute before its day, with its blocks.
    clock.sys = kDay * 1000 - 59000;
    StartWith(server);
    store.documents["s-1"] = ScheduleJson(kDay);
    store.steps = 2;
    Pass(now);
    EXPECT_EQ(queue.rescheduled, std::vector<std::string>{"s-1:1"});
    const std::weak_ptr<CSchedule> old = sync->GetSchedules()[0];

    server.SetContent(R"({"schedules":{"s-1":{"hash":"h-new"}}})");
    Pass(now + CScheduleSync::kCheckIntervalMs + 1);
    EXPECT_EQ(DownloadId(), "update-s-1");
    EXPECT_TRUE(capture->Has("INFO", "Start of download of schedule update for s-1"));
    for (int i = 2; i < 6; ++i) TickAt(now + CScheduleSync::kCheckIntervalMs + i);
    EXPECT_EQ(Events(), std::vector<std::string>{"SCHEDULE_UPDATED:s-1"});
    ASSERT_EQ(sync->GetSchedules().size(), 1u);
    EXPECT_TRUE(old.expired()) << "the old copy is gone";
    EXPECT_EQ(sync->GetSchedules()[0]->GetHash(), "h-new");
    // The replacement went to the block queue at once, as the old one was there already.
    EXPECT_EQ(queue.rescheduled, (std::vector<std::string>{"s-1:1", "s-1:1"}));
    EXPECT_EQ(DownloadId(), "");
}

TEST_F(ScheduleSync, TomorrowIsHandedOverAtOneMinuteBeforeMidnightServerTime) {
    testutil::FakeContentServer server;
    store.stored = {{kDay - 86400, "today"}, {kDay, "tomorrow"}};
    // The server's clock runs five hours ahead of this machine's.
    clock.sys = kDay * 1000 - 5 * 3600 * 1000 - 600000;
    SetClockSource(&clock);
    StartWith(server);
    server.Control("/control/clock", "{\"fixed_unix\":" + std::to_string(kDay - 600) + "}");
    sync->RequestTimeNow();
    ASSERT_TRUE(testutil::PumpUntil(app.GetHttpDriver(), [&] { return !sync->HasRunningRequest(); }));
    sync->Tick(clock.mono);
    ASSERT_EQ(GetServerTimeOffsetMs(), 5 * 3600 * 1000);
    EXPECT_EQ(queue.rescheduled, std::vector<std::string>{"today:1"});

    for (int64_t ms : {-60001, -60000, -59999}) {
        clock.sys = kDay * 1000 - 5 * 3600 * 1000 + ms;
        sync->Tick(clock.mono);
        EXPECT_EQ(queue.rescheduled.size(), ms < -60000 + 1 ? 1u : 2u) << ms;
    }
    EXPECT_EQ(queue.rescheduled.back(), "tomorrow:1");
    // Yesterday's schedule leaves the list one minute after its day.
    clock.sys = kDay * 1000 - 5 * 3600 * 1000 + 60000;
    sync->Tick(clock.mono);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"today", "tomorrow"}));
    clock.sys += 1;
    sync->Tick(clock.mono);
    EXPECT_EQ(Listed(), std::vector<std::string>{"tomorrow"});
}

// A stored row is read as it stands: a day whose milliseconds do not fit in the clock's range
// stays listed and is never handed over, and it asks for no step of its own before its time.
TEST_F(ScheduleSync, AStoredDayOutOfTheClocksRangeLeavesNothingDueAtOnce) {
    testutil::FakeContentServer server;
    store.stored = {{kDay, "s-1"}, {10000000000000000, "far"}};
    clock.sys = kDay * 1000;
    StartWith(server);
    Pass(now);
    EXPECT_EQ(queue.rescheduled, std::vector<std::string>{"s-1:1"});
    EXPECT_EQ(Listed(), (std::vector<std::string>{"s-1", "far"}));
    // The next step is the next check's, not one at once (that would be taken over and over).
    EXPECT_EQ(sync->DueIn(now), CScheduleSync::kCheckIntervalMs + 1);
}

// Stored rows that could not be read will not read better later: the day is not handed over,
// it is fetched again at once and its new copy is handed over. A copy that fails to load too
// waits before the next fetch, as a failed download does.
TEST_F(ScheduleSync, BlocksThatFailToLoadAreFetchedAgainNotReadAgain) {
    testutil::FakeContentServer server;
    store.stored = {{kDay, "s-1"}};
    store.documents["s-1"] = ScheduleJson(kDay);
    store.loadFailures = 2;
    clock.sys = kDay * 1000;
    StartWith(server);
    TickAt(now);
    EXPECT_TRUE(queue.rescheduled.empty());
    EXPECT_TRUE(capture->Has("ERROR", "Can't load blocks of schedule s-1"));
    EXPECT_TRUE(sync->GetSchedules()[0]->GetBlocks().empty());
    EXPECT_EQ(sync->DueIn(now), 0);
    // Picked, downloaded, applied: its new copy is loaded, and fails as well.
    for (int step = 0; step < 3; ++step) TickAt(now);
    EXPECT_EQ(store.downloads, std::vector<std::string>{"s-1"});
    EXPECT_EQ(store.loads, 2);
    EXPECT_TRUE(queue.rescheduled.empty());
    TickAt(now + CScheduleSync::kRetryDelayMs - 1);
    EXPECT_EQ(store.downloads.size(), 1u);
    EXPECT_EQ(store.loads, 2) << "the same rows were read again";
    for (int step = 0; step < 3; ++step) TickAt(now + CScheduleSync::kRetryDelayMs);
    EXPECT_EQ(store.downloads, (std::vector<std::string>{"s-1", "s-1"}));
    EXPECT_EQ(store.loads, 3);
    EXPECT_EQ(queue.rescheduled, std::vector<std::string>{"s-1:1"});
    // Fetched again for storage's sake, the day is no news to the journal.
    EXPECT_EQ(Events(), std::vector<std::string>{});
}

TEST_F(ScheduleSync, AScheduleBeyondTheHundredStaysListedAndIsDownloadedOnce) {
    testutil::FakeContentServer server(R"({"schedules":{"late":{"hash":"x"},"early":{"hash":"y"}}})");
    std::string stored = R"({"schedules":{"late":{"hash":"x"},"early":{"hash":"y"})";
    for (int i = 0; i < 100; ++i) {
        store.stored.push_back({kDay + 86400LL * (i + 2), "d" + std::to_string(i)});
        stored += ",\"d" + std::to_string(i) + "\":{\"hash\":\"h-d" + std::to_string(i) + "\"}";
    }
    server.SetContent(stored + "}}");
    clock.sys = (kDay - 86400 * 10) * 1000;
    StartWith(server);
    ASSERT_EQ(sync->GetSchedules().size(), 100u);
    store.documents["late"] = ScheduleJson(kDay + 86400LL * 200);
    store.documents["early"] = ScheduleJson(kDay);
    int64_t t = now;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Pass(t);
        for (int i = 1; i < 6; ++i) TickAt(t + i);
        t += CScheduleSync::kCheckIntervalMs + 1;
    }
    // Three check rounds, each schedule fetched once; the later rounds name both in the id list.
    EXPECT_EQ(std::count(store.downloads.begin(), store.downloads.end(), "late"), 1);
    EXPECT_EQ(std::count(store.downloads.begin(), store.downloads.end(), "early"), 1);
    // The check listed both before their download: no journal record.
    EXPECT_EQ(Events(), std::vector<std::string>{});
    rapidjson::Document reqs = server.Requests();
    std::string lastIds = LastCheck(reqs)["form"]["id_list"].GetString();
    EXPECT_NE(lastIds.find("late"), std::string::npos);
    ASSERT_EQ(sync->GetSchedules().size(), 102u);
    EXPECT_EQ(Listed().front(), "early");
    EXPECT_EQ(Listed().back(), "late");
    // The playable days are the first hundred: the latest stored day and "late" are past them.
    EXPECT_EQ(sync->GetFinishTimestamp(), kDay + 86400LL * 100 + 86400);
}

TEST_F(ScheduleSync, AFailingScheduleWaitsItsTurnWhileTheNextOneIsStored) {
    testutil::FakeContentServer server(R"({"schedules":{"a-bad":{"hash":"1"},"b-good":{"hash":"2"}}})");
    StartWith(server);
    store.failing = {"a-bad"};
    store.documents["b-good"] = ScheduleJson(kDay);
    Pass(now);
    for (int i = 1; i < 8; ++i) TickAt(now + i);
    EXPECT_EQ(Events(), (std::vector<std::string>{"SCHEDULE_DOWNLOAD_ERROR:a-bad"}));
    EXPECT_EQ(std::count(store.downloads.begin(), store.downloads.end(), "b-good"), 1);
    EXPECT_EQ(std::count(store.downloads.begin(), store.downloads.end(), "a-bad"), 1);
    // Its turn comes again after 20 s.
    TickAt(now + 1 + CScheduleSync::kRetryDelayMs - 1);
    EXPECT_EQ(std::count(store.downloads.begin(), store.downloads.end(), "a-bad"), 1);
    TickAt(now + 1 + CScheduleSync::kRetryDelayMs);
    TickAt(now + 1 + CScheduleSync::kRetryDelayMs + 1);
    EXPECT_EQ(std::count(store.downloads.begin(), store.downloads.end(), "a-bad"), 2);
}

TEST_F(ScheduleSync, AScheduleTheServerFailsDoesNotHoldBackTheNextOneInStorage) {
    testutil::FakeContentServer server(
        R"({"media":{"a.wav":{"text":"RIFF"}},
            "schedules":{"a-bad":{"date":1797120000,"schedule":[],"blocks":[]},
                         "b-good":{"date":1797206400,"schedule":[],
                                   "blocks":[{"start_time":"12:00","files":[{"name":"a.wav","duration":1000}]}]}}})");
    StartWith(server, true);
    server.AddRule(R"({"endpoint":"get_schedule","field":"id","value":"a-bad","status":500,"body":"broken"})");
    std::string storage = inst->GetStoragePath() + "/storage.db";
    int64_t t = now;
    int64_t failedAt = -1;  // the step that found the failure
    Pass(t);
    ASSERT_TRUE(testutil::PumpUntil(app.GetHttpDriver(), [&] {
        TickAt(++t);
        if (failedAt < 0 && !Events().empty()) failedAt = t;
        return Events().size() == 1 && RunSqlite(storage, "SELECT id, downloaded FROM schedules;") == "b-good|1\n";
    }));
    ASSERT_LT(t - now, CScheduleSync::kRetryDelayMs);
    EXPECT_EQ(Events(), (std::vector<std::string>{"SCHEDULE_DOWNLOAD_ERROR:a-bad"}));
    EXPECT_EQ(RunSqlite(storage, "SELECT file_name FROM media;"), "a.wav\n");
    // The failed one is asked for again in its turn, 20 s after it failed.
    auto asked = [&] {
        size_t n = 0;
        rapidjson::Document all = server.Requests();
        for (const auto& r : all.GetArray())
            n += std::string(r["endpoint"].GetString()) == "get_schedule" && r["form"]["id"] == "a-bad";
        return n;
    };
    EXPECT_EQ(asked(), 1u);
    TickAt(failedAt + CScheduleSync::kRetryDelayMs - 1);
    EXPECT_EQ(DownloadId(), "") << "taken again before its turn";
    ASSERT_TRUE(testutil::PumpUntil(app.GetHttpDriver(), [&] {
        TickAt(failedAt + CScheduleSync::kRetryDelayMs);
        return asked() == 2;
    }));
}

TEST_F(ScheduleSync, ChangedPlaylistsAreFetchedAndAppliedAFailingOneGoesToTheBack) {
    testutil::FakeContentServer server(
        R"({"playlists":{"pl-1":{"hash":"ph-new","files":[]},"pl-2":{"hash":"ph-2","files":[]}}})");
    store.stored = {{kDay, "s-1"}, {kDay, "s-2"}};
    store.playlistOf = {{"s-1", "pl-2"}, {"s-2", "pl-1"}};
    clock.sys = kDay * 1000;
    StartWith(server);
    TickAt(now);
    ASSERT_EQ(queue.rescheduled.size(), 2u);
    std::string ids, hashes;
    sync->ListPlaylists(ids, hashes);
    EXPECT_EQ(ids + " " + hashes, "pl-1,pl-2 ph-old,ph-old");

    store.failingPlaylists = {"pl-1"};
    Pass(now + CScheduleSync::kCheckIntervalMs + 1);
    rapidjson::Document reqs = server.Requests();
    std::string body;
    for (const auto& r : reqs.GetArray())
        if (std::string(r["endpoint"].GetString()) == "check_playlist") body = r["body"].GetString();
    EXPECT_EQ(body, "id_list=pl-1%2Cpl-2&hash_list=ph-old%2Cph-old");
    EXPECT_EQ(sync->GetUpdateQueueSize(), 2u);
    EXPECT_FALSE(sync->IsPlaylistHashCurrent("pl-1", "ph-old"));
    for (int i = 2; i < 6; ++i) TickAt(now + CScheduleSync::kCheckIntervalMs + i);
    EXPECT_TRUE(capture->Has("WARNING", "Playlist pl-1 download failed"));
    EXPECT_EQ(Events(), (std::vector<std::string>{"PLAYLIST_DOWNLOAD_ERROR:pl-1", "PLAYLIST_UPDATED:pl-2"}));
    EXPECT_EQ(queue.reloaded, std::vector<std::string>{"pl-2"});
    EXPECT_EQ(sync->GetUpdateQueueSize(), 1u);
    store.failingPlaylists.clear();
    int64_t retry = now + CScheduleSync::kCheckIntervalMs + 1 + CScheduleSync::kRetryDelayMs;
    TickAt(retry - 1);
    EXPECT_EQ(sync->GetUpdateQueueSize(), 1u);
    TickAt(retry);
    TickAt(retry + 1);
    EXPECT_EQ(sync->GetUpdateQueueSize(), 0u);
    EXPECT_EQ(queue.reloaded, (std::vector<std::string>{"pl-2", "pl-1"}));

    // A file that could not be played is fetched again once, forced.
    CMediaItem item;
    item.fileName = "music/a.mp3";
    sync->ReloadFile(item);
    sync->ReloadFile(item);
    EXPECT_EQ(sync->GetUpdateQueueSize(), 1u);
    EXPECT_EQ(store.blockDownloads.back(), "file:music/a.mp3!");
    TickAt(retry + 2);
    EXPECT_TRUE(capture->Has("INFO", "File reloaded: music/a.mp3"));
}

TEST_F(ScheduleSync, PauseStopsAndResumeStartsAgainFromStorage) {
    testutil::FakeContentServer server;
    store.stored = {{kDay, "s-1"}};
    clock.sys = kDay * 1000;
    StartWith(server);
    TickAt(now);
    EXPECT_EQ(queue.rescheduled, std::vector<std::string>{"s-1:1"});
    sync->Stop();
    EXPECT_TRUE(sync->GetSchedules().empty());
    EXPECT_EQ(queue.clears, 1);
    // Stopped, it hands nothing over and forgets the queue.
    TickAt(now + 1);
    sync->Stop();
    EXPECT_EQ(queue.clears, 1);
    sync->Start(&queue);
    EXPECT_TRUE(Listed().empty());
    FinishStart();
    EXPECT_EQ(Listed(), std::vector<std::string>{"s-1"});
    TickAt(now + 2);
    EXPECT_EQ(queue.rescheduled, (std::vector<std::string>{"s-1:1", "s-1:1"}));
}

}  // namespace

// The background volume of an hour: a listed schedule of that day answers from its hourly
// values; a day no listed schedule covers answers 100.
TEST_F(ScheduleSync, BackgroundVolumeComesFromTheListedScheduleOfThatDay) {
    testutil::FakeContentServer server(R"({"schedules":{"s-a":{"date":1797120000,"schedule":[],"blocks":[]}}})");
    StartWith(server);
    std::string volumes;
    for (int h = 0; h < 24; ++h) volumes += (h ? "," : "") + std::to_string(4 * h + 3);
    store.documents["s-a"] =
        "{\"date\":" + std::to_string(kDay) + ",\"volume\":[" + volumes + "],\"schedule\":[],\"blocks\":[]}";
    Pass(now);
    for (int i = 0; i < 6; ++i) TickAt(now + i);
    ASSERT_EQ(Listed(), std::vector<std::string>{"s-a"});
    ASSERT_TRUE(sync->GetSchedules()[0]->IsComplete());

    const struct {
        const char* what;
        int64_t ms;
        int volume;
    } cases[] = {
        {"first second of the day", kDay * 1000, 3},
        {"02:30", kDay * 1000 + 9000000, 11},
        {"last second of the day", (kDay + 86400) * 1000 - 1, 95},
        {"the day before", kDay * 1000 - 1, 100},
        {"the day after", (kDay + 86400) * 1000, 100},
    };
    for (const auto& c : cases) EXPECT_EQ(sync->GetBackgroundVolume(c.ms), c.volume) << c.what;
    EXPECT_EQ(inst->GetBackgroundVolume(kDay * 1000 + 9000000), 11);
}

// A day that no listed schedule covers (a past one, asked for by a preview) is read from
// storage; a day storage does not hold either answers 100.
TEST_F(ScheduleSync, BackgroundVolumeFallsBackToStorageThenTo100) {
    testutil::FakeContentServer server(R"({"schedules":{}})");
    StartWith(server, true);
    const int64_t past = kDay - 3 * 86400;
    EXPECT_EQ(RunSqlite(dir + "/inst/storage.db",
                        "INSERT INTO schedules(id, hash, date, bg_volume, downloaded) VALUES"
                        "('old','h'," +
                            std::to_string(past) +
                            ",'60,50,40,30',1),"
                            "('unfinished','h'," +
                            std::to_string(past - 86400) + ",'7,7,7',0);"),
              "");
    Pass(now);
    ASSERT_TRUE(Listed().empty());

    const struct {
        const char* what;
        int64_t ms;
        int volume;
    } cases[] = {
        {"stored day, 00:10", past * 1000 + 600000, 60},
        {"stored day, 03:59", past * 1000 + 4 * 3600000 - 1, 30},
        {"stored day, hour without a value", past * 1000 + 5 * 3600000, 100},
        {"a day storage has only half downloaded", (past - 86400) * 1000 + 600000, 100},
        {"last millisecond before the stored day", past * 1000 - 1, 100},
        {"the stored day begins right after a miss", past * 1000, 60},
        {"a day nothing holds", kDay * 1000, 100},
        {"the same quarter hour again", kDay * 1000 + 1000, 100},
        {"stored day again, 01:00", past * 1000 + 3600000, 50},
    };
    for (const auto& c : cases) EXPECT_EQ(sync->GetBackgroundVolume(c.ms), c.volume) << c.what;

    // A miss is not kept past the quarter hour in which it was asked: a day stored meanwhile
    // (here behind the synchroniser's back) answers from the next quarter hour on.
    EXPECT_EQ(sync->GetBackgroundVolume(kDay * 1000 + 1000), 100);
    EXPECT_EQ(RunSqlite(dir + "/inst/storage.db",
                        "INSERT INTO schedules(id, hash, date, bg_volume, downloaded) VALUES"
                        "('late','h'," +
                            std::to_string(kDay) + ",'9,8,7',1);"),
              "");
    EXPECT_EQ(sync->GetBackgroundVolume(kDay * 1000 + 900000), 9);
}
