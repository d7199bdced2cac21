// What a player instance writes to its log about a server reply it cannot use: at most the
// reply's first KiB with its length, however large the reply. A real instance against the fake
// content server, in loop time (tests/support/LoopTime.h), its log captured. Nothing needs to
// sound here: the audio system is left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../common/FakeContentServer.h"
#include "../common/LogCapture.h"
#include "../common/TestHttpLoop.h"
#include "../support/LoopTime.h"
#include "../support/TestProcess.h"
#include "PlaybackTestSupport.h"
#include "app/CApplication.h"
#include "content/CStorageDB.h"
#include "db/CConfigsDB.h"
#include "instance/CPlayerInstance.h"
#include "playback/CPlaybackTracker.h"

namespace {

const char* const kToken = "0123456789abcdefghijklmnopqrstuvwxyzABCDEF";
// A fixed day: 2030-03-04 00:00 UTC; the instance starts at noon.
constexpr int64_t kDay = 1898812800;
constexpr int64_t kNoonMs = (kDay + 12 * 3600) * 1000;
constexpr int kPageBytes = 5000000;

// A busy proxy's answer in place of the API's: 200 with a page of `size` bytes, `after` good
// replies into the endpoint's requests, once.
std::string HtmlRule(const std::string& endpoint, int size, int after = 0) {
    return R"({"endpoint":")" + endpoint + R"(","status":200,"content_type":"text/html","body":)" +
           R"("<html><body>Service busy, try later</body></html>\n","body_size":)" + std::to_string(size) +
           R"(,"times":1,"after":)" + std::to_string(after) + "}";
}

// The captured lines holding `text`.
std::vector<std::string> LinesWith(const LogLines& log, const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& line : log.Lines())
        if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
}

class InstanceReplyLog : public ::testing::Test {
protected:
    void SetUp() override {
        dir = MakeTempDir("replylog");
        const std::string tone =
            "ffmpeg -loglevel error -y -f lavfi -i 'sine=frequency=440:duration=1' -ac 2 '" + dir + "/tone.wav'";
        ASSERT_EQ(system(("mkdir -p '" + dir + "/inst' && " + tone).c_str()), 0);
    }
    void TearDown() override {
        if (inst) {
            inst->Stop();
            capture.reset();
            delete inst;
        }
        time.reset();
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }

    // The day plays a playlist of one stored tone all day long.
    std::string Scenario() const {
        return std::string(R"({"accounts":[{"identity":"loc-1","token":")") + kToken + R"("}],)" +
               R"("json":{"gettitle":{"name":"Hall"}},)" + R"("media":{"music/tone.wav":{"path":")" + dir +
               R"(/tone.wav"}},"schedules":{"day-1":{"date":)" + std::to_string(kDay) +
               R"(,"random":"","schedule":[{"playlist_id":"pl-1","start_time":"00:00","stop_time":"24:00"}],)" +
               R"("blocks":[]}},"playlists":{"pl-1":{"hash":"h1","files":[{"name":"music/tone.wav",)" +
               R"("title":"Tone","hash":"ht","duration":1000}]}}})";
    }

    // The instance signs its requests with the scenario's account (the token kept in plain).
    void Start(testutil::FakeContentServer& server) {
        CConfigsDB configs(nullptr);
        ASSERT_TRUE(configs.Open(false, dir + "/inst/configs.db"));
        ASSERT_TRUE(configs.SetValues("auth", {{"identity", JSONValue("loc-1")}, {"token", JSONValue(kToken)}}));
        ASSERT_TRUE(configs.SetValue(JSONValue("UTC"), "time", "timezone"));
        configs.Close();
        WriteWholeFile(dir + "/cfg.ini", "[CFG]\nhostname=" + server.Host() + "\nbase_uri=/api/\n");
        ini.Load(dir + "/cfg.ini");
        time = std::make_unique<CLoopTime>(app.GetEventLoop(), &app.GetHttpDriver(), kNoonMs);
        inst = new CPlayerInstance("1", &app, true, dir + "/inst", ini);
        capture = std::make_unique<LogCapture>(*inst->GetLogger());
    }

    std::string dir;
    CIniFile ini;
    CApplication app{false};
    std::unique_ptr<CLoopTime> time;
    CPlayerInstance* inst = nullptr;
    std::unique_ptr<LogCapture> capture;
};

// Every request of the instance's own round is answered once with a 5 MB page: each is logged
// by its first KiB and its length, so the log grows by about a KiB per reply instead of 5 MB.
// get_live_url takes no reply longer than 64 KiB (a JSON object with one URL); one within that
// is logged the same way.
TEST_F(InstanceReplyLog, AHugeReplyIsLoggedByItsFirstKibAndItsLength) {
    testutil::FakeContentServer server(Scenario());
    const struct {
        const char* endpoint;
        int size;
        int after;
        const char* line;  // the start of the message that quotes the reply
        bool lengthShown;  // the reply was taken and its length is in the line
    } cases[] = {
        {"gettime", kPageBytes, 0, "Wrong gettime response: <html>", true},
        {"gettitle", kPageBytes, 0, "Wrong gettitle response: <html>", true},
        {"check_commands", kPageBytes, 0, "Wrong check_commands response: <html>", true},
        {"check_schedule", kPageBytes, 0, "Wrong check_schedule response: <html>", true},
        {"get_schedule", kPageBytes, 0, "Can't parse JSON from get_schedule response: <html>", true},
        {"get_playlist", kPageBytes, 0, "Can't parse JSON from get_playlist response: <html>", true},
        {"check_playlist", kPageBytes, 0, "Wrong check_playlist response: <html>", true},
        {"get_live_url", kPageBytes, 0, "get_live_url failed", false},
        {"get_live_url", 60000, 1, "Wrong get_live_url response <html>", true},
    };
    for (const auto& c : cases) server.AddRule(HtmlRule(c.endpoint, c.size, c.after));
    // The clock stays the instance's own: after its first answer "gettime" names the zone only.
    server.AddRule(R"({"endpoint":"gettime","json":{"unix_time":0,"offset":0,"timezone":"UTC"}})");
    ASSERT_NO_FATAL_FAILURE(Start(server));

    auto allLogged = [&] {
        for (const auto& c : cases)
            if (!capture->Contains(c.line)) return false;
        return true;
    };
    ASSERT_TRUE(time->RunUntil(allLogged, 3600000)) << capture->All().substr(0, 20000);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::vector<std::string> lines = LinesWith(*capture, c.line);
        ASSERT_FALSE(lines.empty());
        const std::string& line = lines.front();
        EXPECT_LT(line.size(), 1200u) << line.substr(0, 200);
        if (c.lengthShown) {
            EXPECT_NE(line.find(" ... [" + std::to_string(c.size) + " bytes in all]\r\n"), std::string::npos)
                << line.substr(line.size() > 100 ? line.size() - 100 : 0);
        }
    }
    // Nothing else quoted more of a reply either ("Check time: " after the bad gettime does).
    size_t quoted = 0, longest = 0;
    for (const std::string& line : capture->Lines()) {
        longest = std::max(longest, line.size());
        if (line.find(" bytes in all]") != std::string::npos) quoted += line.size();
    }
    EXPECT_LT(longest, 1200u);
    EXPECT_LT(quoted, 12u * 1200u) << "ten replies of up to 5 MB, each quoted in about a KiB";
}

// add_history answered with a 5 MB page: the row's failure quotes the first KiB and the length.
TEST(InstanceReplyLogTracker, AHugeHistoryReplyIsLoggedByItsFirstKibAndItsLength) {
    TestPlaybackHost host;
    ASSERT_TRUE(host.storage->Open(host.DbPath()));
    testutil::FakeContentServer server;
    host.session.SetBaseURL(server.BaseUrl());
    server.AddRule(HtmlRule("add_history", kPageBytes));
    HistoryRow row;
    row.fileName = "music/a.mp3";
    row.title = "A";
    row.type = ITEM_JINGLE;
    row.duration = 5000;
    row.timestamp = 100;
    ASSERT_TRUE(host.storage->InsertHistoryRecord(row));
    CPlaybackTracker tracker(&host);
    int64_t now = 0;
    const std::string line = "Can't add playback to history, response: <html>";
    for (int i = 0; i < 10 && !host.capture.Contains(line); ++i, now += 11000) {
        tracker.Tick(now);
        testutil::PumpUntil([&] { return host.session.GetActiveRequestCount() == 0; });
    }
    const std::vector<std::string> lines = LinesWith(host.capture, line);
    ASSERT_EQ(lines.size(), 1u) << host.capture.All().substr(0, 4000);
    EXPECT_LT(lines[0].size(), 1200u);
    EXPECT_NE(lines[0].find(" ... [5000000 bytes in all]\r\n"), std::string::npos);
}

}  // namespace
