// A player instance's request headers, title and authorisation state, against the
// fake HTTPS content server (test CA, verification on).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "../common/FakeContentServer.h"
#include "../support/LoopTime.h"
#include "../support/TestProcess.h"
#include "../support/WaitFor.h"
#include "IInstancePushes.h"
#include "PacedDiskDevice.h"
#include "account/CPlayerAccount.h"
#include "account/CServerCommands.h"
#include "app/CApplication.h"
#include "db/CConfigsDB.h"
#include "decode/CFileDecoder.h"
#include "instance/CPlayerInstance.h"
#include "platform/system/PlatformMachine.h"
#include "platform/system/PlatformTime.h"
#include "playback/CInstanceVideo.h"
#include "playback/CLiveSocket.h"
#include "playback/CSoundDevice.h"
#include "sound/AudioSystem.h"
#include "sound/CAudioOutput.h"

namespace {

struct RecordingPushes : IInstancePushes {
    std::vector<std::string> statuses, titles;
    void PushAuthStatus(const std::string&, const std::string& status, const std::string&) override {
        statuses.push_back(status);
    }
    void PushTitle(const std::string&, const std::string& name, const std::string& group,
                   const std::string& project) override {
        titles.push_back(project + "/" + group + "/" + name);
    }
    void PushState(const std::string&, const JSONValue&) override {}
    void PushJournal(const std::string&) override {}
    void PushLoginResult(const std::string&, const std::string&, const std::string&) override {}
    void PushTestPlayback(const std::string&, int64_t, int64_t) override {}
    void PushTestPlaybackStop(const std::string&) override {}
    void PushStartVideo(const std::string& id) override {
        std::lock_guard<std::mutex> lock(videoLock);
        videos.emplace_back(id, std::this_thread::get_id());
    }
    std::vector<std::pair<std::string, std::thread::id>> Videos() {
        std::lock_guard<std::mutex> lock(videoLock);
        return videos;
    }
    std::mutex videoLock;
    std::vector<std::pair<std::string, std::thread::id>> videos;
};

std::string Shell(const std::string& cmd) { return TrimEnd(CommandOutput(cmd), "\n "); }

const char* const kToken = "0123456789abcdefghijklmnopqrstuvwxyzABCDEF";
constexpr int64_t kStartMs = 1898856000000;  // 2030-03-04 12:00 UTC

class InstanceAuth : public ::testing::Test {
protected:
    void SetUp() override {
        dir = MakeTempDir("auth");
        Shell("mkdir -p '" + dir + "/inst'");
        Shell("sqlite3 '" + dir +
              "/inst/configs.db' \"CREATE TABLE configs(\\`group\\` TEXT, name TEXT, value TEXT, "
              "UNIQUE(\\`group\\`, name)); INSERT INTO configs VALUES('auth','identity','loc-7'),('auth','token','" +
              kToken + "');\"");
    }
    void TearDown() override { Shell("rm -rf '" + dir + "'"); }
    CPlayerInstance* MakeInstance(const std::string& host) {
        WriteWholeFile(dir + "/cfg.ini", "[CFG]\nhostname=" + host + "\nbase_uri=/api/\n");
        ini.Load(dir + "/cfg.ini");
        return new CPlayerInstance("1", &app, true, dir + "/inst", ini);
    }
    std::vector<std::string> Events(CPlayerInstance* inst) {
        std::vector<std::string> out;
        uint32_t pos = 0;
        JournalRecord r;
        while (inst->GetJournal().GetNext(pos, r)) out.push_back(r.eventName);
        return out;
    }
    std::string dir;
    CIniFile ini;
    CApplication app{false};
};

TEST_F(InstanceAuth, RequestsCarryTheHeadersAndTheTitleIsTaken) {
    testutil::FakeContentServer server(
        R"({"accounts":[{"identity":"loc-7","token":"0123456789abcdefghijklmnopqrstuvwxyzABCDEF"}],
            "json":{"gettitle":{"name":"Hall","group":"North","project":"Cafe"}}})");
    CLoopTime time(app.GetEventLoop(), &app.GetHttpDriver(), kStartMs);
    CPlayerInstance* inst = MakeInstance(server.Host());
    RecordingPushes pushes;
    inst->SetPushes(&pushes);
    ASSERT_TRUE(time.RunUntil([&] { return inst->GetDisplayName() == "Cafe > North > Hall"; }, 10000));
    // Nothing was stored to push when the pushes came; then the server's title.
    EXPECT_EQ(pushes.titles, std::vector<std::string>{"Cafe/North/Hall"});

    rapidjson::Document reqs = server.Requests();
    // Every request carries the headers; the title request is the one looked at.
    rapidjson::SizeType at = 0;
    while (at < reqs.Size() && std::string(reqs[at]["endpoint"].GetString()) != "gettitle") ++at;
    ASSERT_LT(at, reqs.Size());
    const auto& req = reqs[at];
    EXPECT_STREQ(req["signature"].GetString(), "ok");
    std::map<std::string, std::string> headers;
    for (const auto& h : req["headers"].GetArray()) headers[h[0].GetString()] = h[1].GetString();
    // The hardware hash, computed on its own terms.
    std::string expected = Shell("printf 'rTbnoqsKaWzHe-u%s' '" + GetMachineId() + "' | openssl md5 | sed 's/.*= //'");
    EXPECT_EQ(headers["Hardware-hash"], expected);
    EXPECT_EQ(headers["Player-version"], MD_VERSION_TEXT);
    EXPECT_EQ(headers["System-version"].compare(0, 5, "linux"), 0) << headers["System-version"];
    EXPECT_EQ(headers["Player-auth"].compare(0, 6, "loc-7 "), 0) << headers["Player-auth"];

    // The title is asked for again only after 15 minutes.
    auto titles = [&] {
        size_t n = 0;
        rapidjson::Document all = server.Requests();
        for (const auto& r : all.GetArray()) n += std::string(r["endpoint"].GetString()) == "gettitle";
        return n;
    };
    size_t count = titles();
    time.RunTo(CPlayerAccount::kTitleIntervalMs - 1000);
    EXPECT_EQ(titles(), count);
    ASSERT_TRUE(time.RunUntil([&] { return titles() == count + 1; }, CPlayerAccount::kTitleIntervalMs + 10000));
    inst->Stop();
    delete inst;
}

TEST_F(InstanceAuth, LoginRepliesDriveStateJournalAndOneDelayedPush) {
    CLoopTime time(app.GetEventLoop(), &app.GetHttpDriver(), kStartMs);
    CPlayerInstance* inst = MakeInstance("127.0.0.1:9");
    RecordingPushes pushes;
    inst->SetPushes(&pushes);
    struct Step {
        long code;
        const char* body;
        const char* state;
    } steps[] = {
        {403, R"({"result":"WRONG_PASSWORD","error_desc":"bad"})", "WRONG_PASSWORD"},
        {403, R"({"result":"WRONG_PASSWORD","error_desc":"bad"})", "WRONG_PASSWORD"},  // same again: once
        {500, "<html>oops</html>", "UNKNOWN_RESPONSE"},
        // A refusal names the server's status; without a text "result" it is a wrong password.
        {403, R"({"result":"LOCATION_BLOCKED"})", "LOCATION_BLOCKED"},
        {403, R"({"error_desc":"bad"})", "WRONG_PASSWORD"},
        {403, R"({"result":["LOCATION_BLOCKED"]})", "WRONG_PASSWORD"},
        {403, "", "WRONG_PASSWORD"},
        {200, R"({"result":"NOT_OK"})", "OK"},  // a 200 counts as success
    };
    for (const auto& s : steps) {
        CPlayerAccount::OnAuthorizationResult(0, s.code, s.body, &inst->GetAccount());
        EXPECT_EQ(inst->GetAccount().GetAuthState(), s.state) << s.body;
    }
    EXPECT_EQ(Events(inst),
              (std::vector<std::string>{"SERVICE_STARTED", "AUTHORIZATION_FAILED", "AUTHORIZATION_FAILED",
                                        "AUTHORIZATION_FAILED", "AUTHORIZATION_FAILED", "AUTHORIZATION_SUCCESS"}));
    std::string log = ReadLogs(dir + "/inst/logs", "player_");
    // Each change of state once: WRONG_PASSWORD, UNKNOWN_RESPONSE, LOCATION_BLOCKED, WRONG_PASSWORD.
    std::vector<std::string> failures;
    for (size_t at = log.find("[ERROR] Authorization failed"); at != std::string::npos;
         at = log.find("[ERROR] Authorization failed", at + 1))
        failures.push_back(log.substr(at, log.find_first_of("\r\n", at) - at));
    EXPECT_EQ(failures, (std::vector<std::string>{"[ERROR] Authorization failed, status WRONG_PASSWORD",
                                                  "[ERROR] Authorization failed: UNKNOWN_RESPONSE",
                                                  "[ERROR] Authorization failed, status LOCATION_BLOCKED",
                                                  "[ERROR] Authorization failed, status WRONG_PASSWORD"}))
        << log;
    EXPECT_NE(log.find("Wrong authorization response: <html>oops</html>"), std::string::npos);
    EXPECT_EQ(log.find("Wrong authorization response: {\"error_desc\""), std::string::npos);

    // Only the newest status waiting for its delay is pushed, once, when the delay is over.
    const int64_t setAt = time.Elapsed();
    time.RunTo(setAt + CPlayerAccount::kStatusDelayMs - 100);
    EXPECT_TRUE(pushes.statuses.empty());
    time.RunTo(setAt + CPlayerAccount::kStatusDelayMs + 1000);
    EXPECT_EQ(pushes.statuses, std::vector<std::string>{"OK"});
    inst->Stop();
    delete inst;
}

// A title reply takes each field in its text form, whatever scalar the server sent; a field
// left out keeps what is held. A reply that is no object, or sends an object or an array where
// text is due, changes nothing.
TEST_F(InstanceAuth, TitleFieldsAreTakenAsTextAndContainersRefused) {
    struct Case {
        const char* reply;
        const char* pushed;  // "project/group/name", or null: a wrong reply
    } cases[] = {
        {R"({"name":"Hall","group":"North","project":"Cafe"})", "Cafe/North/Hall"},
        {R"({"name":42,"group":"North","project":"Cafe"})", "Cafe/North/42"},
        {R"({"name":2.5,"group":-7,"project":"Cafe"})", "Cafe/-7/2.500000"},
        {R"({"name":true,"group":false,"project":"Cafe"})", "Cafe/0/1"},
        {R"({"name":null,"group":"North","project":"Cafe"})", "Cafe/North/"},
        {R"({"group":"North","project":"Cafe"})", "Cafe/North/Old hall"},
        {R"({"name":{"text":"Hall"},"group":"North"})", nullptr},
        {R"({"name":"Hall","project":["Cafe"]})", nullptr},
        {R"(["Hall","North"])", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        testutil::FakeContentServer server(
            std::string(R"({"accounts":[{"identity":"loc-7","token":"0123456789abcdefghijklmnopqrstuvwxyzABCDEF"}],
            "json":{"gettitle":)") +
            c.reply + "}}");
        Shell("rm -rf '" + dir + "/inst/logs'");
        CPlayerInstance* inst = MakeInstance(server.Host());
        inst->GetAccount().SetProjectInfo(ParseJSON(R"({"name":"Old hall","group":"","project":""})"));
        RecordingPushes pushes;
        inst->SetPushes(&pushes);
        std::string log;
        ASSERT_TRUE(testutil::PumpUntil(app.GetHttpDriver(), [&] {
            log = ReadLogs(dir + "/inst/logs", "player_");
            return c.pushed ? pushes.titles.size() == 2 : log.find("Wrong gettitle response: ") != std::string::npos;
        })) << log;
        // The held fields were pushed when the pushes were attached; then the reply's.
        std::vector<std::string> titles{"//Old hall"};
        if (c.pushed) {
            titles.push_back(c.pushed);
            EXPECT_EQ(log.find("Wrong gettitle response: "), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find("[ERROR] Wrong gettitle response: "), std::string::npos) << log;
            EXPECT_EQ(inst->GetDisplayName(), "Old hall");
        }
        EXPECT_EQ(pushes.titles, titles);
        inst->Stop();
        delete inst;
    }
}

// The login reply's "result" and "error_desc" in their text form, whatever scalar the server
// sent. A reply that names no status ("result" missing or null) or sends an object or an array
// where text is due is a wrong response; a refusal (403) without a status is a wrong password.
TEST_F(InstanceAuth, LoginReplyFieldsAreTakenAsText) {
    CPlayerInstance* inst = MakeInstance("127.0.0.1:9");
    CPlayerAccount& account = inst->GetAccount();
    struct Case {
        const char* body;
        const char* status;       // what ParseAuthorizationResponse gives
        const char* description;  // and its error description
        const char* refused;      // the state after a 403 with this body
    } cases[] = {
        {R"({"result":"LOCATION_BLOCKED","error_desc":"bad"})", "LOCATION_BLOCKED", "bad", "LOCATION_BLOCKED"},
        {R"({"result":42,"error_desc":7})", "42", "7", "42"},
        {R"({"result":2.5})", "2.500000", "", "2.500000"},
        {R"({"result":true,"error_desc":false})", "1", "0", "1"},
        {R"({"result":"NO","error_desc":null})", "NO", "", "NO"},
        {R"({"result":null,"error_desc":"bad"})", "UNKNOWN_RESPONSE", "", "WRONG_PASSWORD"},
        {R"({"error_desc":"bad"})", "UNKNOWN_RESPONSE", "", "WRONG_PASSWORD"},
        {R"({"result":{"code":"NO"}})", "UNKNOWN_RESPONSE", "", "WRONG_PASSWORD"},
        {R"({"result":["NO"]})", "UNKNOWN_RESPONSE", "", "WRONG_PASSWORD"},
        {R"({"result":"NO","error_desc":{"text":"bad"}})", "UNKNOWN_RESPONSE", "", "NO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        std::string description = "stale";
        JSONValue object;
        EXPECT_EQ(account.ParseAuthorizationResponse(c.body, description, object), c.status);
        EXPECT_EQ(description, c.description);
        // A 500 takes the parsed status as the state; a 403 the refusal's.
        CPlayerAccount::OnAuthorizationResult(0, 200, R"({"result":"OK"})", &account);
        CPlayerAccount::OnAuthorizationResult(0, 500, c.body, &account);
        EXPECT_EQ(account.GetAuthState(), c.status);
        CPlayerAccount::OnAuthorizationResult(0, 200, R"({"result":"OK"})", &account);
        CPlayerAccount::OnAuthorizationResult(0, 403, c.body, &account);
        EXPECT_EQ(account.GetAuthState(), c.refused);
    }
    // An accepted login takes the location fields from its reply in the same way.
    CPlayerAccount::OnAuthorizationResult(0, 200, R"({"result":"OK","name":12,"group":"North","project":"Cafe"})",
                                          &account);
    EXPECT_EQ(inst->GetDisplayName(), "Cafe > North > 12");
    inst->Stop();
    delete inst;
}

// A token reply takes identity and token in their text form. One whose identity is missing or
// has no text (an object, an array), or whose token is no usable token, is a wrong response:
// nothing is stored.
TEST_F(InstanceAuth, TokenReplyFieldsAreTakenAsTextAndUnusableOnesRefused) {
    struct Case {
        const char* reply;
        const char* stored;  // the identity stored, "" when refused
    } cases[] = {
        {R"({"result":"OK","identity":7,"token":"0123456789abcdefghijklmnopqrstuvwxyzABCDEF"})", "7"},
        {R"({"result":"OK","identity":{"id":7},"token":"0123456789abcdefghijklmnopqrstuvwxyzABCDEF"})", ""},
        {R"({"result":"OK","identity":"loc-9","token":123})", ""},  // "123" is too short for a token
        {R"({"result":"OK","identity":"loc-9","token":["0123456789abcdefghijklmnopqrstuvwxyzABCDEF"]})", ""},
        {R"({"result":"OK","token":"0123456789abcdefghijklmnopqrstuvwxyzABCDEF"})", ""},
    };
    for (const Case& c : cases) {
        const std::string reply = c.reply;
        SCOPED_TRACE(reply);
        testutil::FakeContentServer server(
            R"({"accounts":[{"identity":"loc-9","token":"0123456789abcdefghijklmnopqrstuvwxyzABCDEF",
            "login":"demo","password":"pw"}]})");
        server.AddRule(std::string(R"({"endpoint":"get_auth_token","json":)") + reply + "}");
        Shell("rm -rf '" + dir + "/inst'; mkdir -p '" + dir + "/inst'");
        Shell("sqlite3 '" + dir +
              "/inst/configs.db' \"CREATE TABLE configs(\\`group\\` TEXT, name TEXT, value TEXT, "
              "UNIQUE(\\`group\\`, name)); INSERT INTO configs VALUES('account','login','demo'),"
              "('account','password','pw');\"");
        CPlayerInstance* inst = MakeInstance(server.Host());
        std::string log;
        const std::string stored = c.stored;
        ASSERT_TRUE(testutil::PumpUntil(app.GetHttpDriver(), [&] {
            log = ReadLogs(dir + "/inst/logs", "player_");
            return stored.empty() ? log.find("Wrong get_auth_token response: ") != std::string::npos
                                  : inst->GetAccount().GetAuthIdentity() == stored;
        })) << log;
        EXPECT_EQ(inst->GetAccount().GetAuthIdentity(), stored) << log;
        EXPECT_EQ(inst->GetConfigs()->GetValue("auth", "identity", JSONValue("")).AsString(), stored);
        inst->Stop();
        delete inst;
    }
}

// Without a stored live URL the instance asks the server for one at once (signed), keeps the
// answer in configs.db and connects its live socket there.
TEST_F(InstanceAuth, LiveUrlIsAskedForAtStartAndStored) {
    testutil::FakeContentServer server(
        R"({"accounts":[{"identity":"loc-7","token":"0123456789abcdefghijklmnopqrstuvwxyzABCDEF"}],
            "json":{"get_live_url":{"result":"OK","live_url":"ws://127.0.0.1:9/live"}}})");
    CPlayerInstance* inst = MakeInstance(server.Host());
    ASSERT_NE(inst->GetLiveSocket(), nullptr);
    std::string log;
    ASSERT_TRUE(testutil::PumpUntil(app.GetHttpDriver(), [&] {
        log = ReadLogs(dir + "/inst/logs", "player_");
        return log.find("Connect websocket to ws://127.0.0.1:9/live") != std::string::npos;
    })) << log;
    EXPECT_EQ(inst->GetConfigs()->GetValue("account", "live_url", JSONValue("")).AsString(), "ws://127.0.0.1:9/live");
    rapidjson::Document reqs = server.Requests();
    int asked = 0;
    for (const auto& r : reqs.GetArray()) {
        if (std::string(r["endpoint"].GetString()) != "get_live_url") continue;
        ++asked;
        EXPECT_STREQ(r["signature"].GetString(), "ok");
    }
    EXPECT_EQ(asked, 1) << "the next request follows after 20 minutes";
    EXPECT_NE(log.find("LiveSocket connect ws://127.0.0.1:9/live loc-7"), std::string::npos) << log;
    inst->Stop();
    delete inst;
}

// A pause gives up the live connection and a resume makes a new one to the stored URL, without
// asking the server again; a stop gives it up for good.
TEST_F(InstanceAuth, PauseAndStopGiveUpTheLiveConnectionAndResumeMakesANewOne) {
    testutil::FakeContentServer server(
        R"({"accounts":[{"identity":"loc-7","token":"0123456789abcdefghijklmnopqrstuvwxyzABCDEF"}],
            "json":{"get_live_url":{"result":"OK","live_url":"ws://127.0.0.1:9/live"}}})");
    CPlayerInstance* inst = MakeInstance(server.Host());
    const std::string connect = "Connect websocket to ws://127.0.0.1:9/live";
    auto connects = [&] {
        std::string log = ReadLogs(dir + "/inst/logs", "player_");
        size_t n = 0;
        for (size_t at = log.find(connect); at != std::string::npos; at = log.find(connect, at + 1)) ++n;
        return n;
    };
    ASSERT_TRUE(testutil::PumpUntil(app.GetHttpDriver(), [&] { return connects() == 1; }));
    CLiveSocket* first = inst->GetLiveSocket();
    ASSERT_NE(first, nullptr);
    inst->Pause();
    EXPECT_EQ(inst->GetLiveSocket(), nullptr);
    inst->Resume();
    ASSERT_NE(inst->GetLiveSocket(), nullptr);
    ASSERT_TRUE(testutil::PumpUntil(app.GetHttpDriver(), [&] { return connects() == 2; }))
        << ReadLogs(dir + "/inst/logs", "player_");
    int asked = 0;
    rapidjson::Document reqs = server.Requests();
    for (const auto& r : reqs.GetArray())
        if (std::string(r["endpoint"].GetString()) == "get_live_url") ++asked;
    EXPECT_EQ(asked, 1) << "the resumed instance asked for the URL it had stored";
    inst->Stop();
    EXPECT_EQ(inst->GetLiveSocket(), nullptr);
    delete inst;
}

// The instance's decoders run on threads of their own; START_VIDEO goes to the clients only
// from the main thread's tick, and only for a moving picture: an MP3 with a cover picture
// plays as audio and starts no video process.
class InstanceVideo : public InstanceAuth {};

TEST_F(InstanceVideo, StartVideoOnlyForVideoAndOnlyFromTheTick) {
    struct Case {
        const char* file;
        const char* make;
        bool video;
    } cases[] = {
        {"cover.mp3",
         "-f lavfi -i sine=f=440:d=1 -f lavfi -i color=c=red:s=64x64:d=1 -map 0:a -map 1:v -frames:v 1 "
         "-c:a libmp3lame -c:v mjpeg -disposition:v attached_pic -id3v2_version 3",
         false},
        {"clip.mkv",
         "-f lavfi -i sine=f=440:d=1 -f lavfi -i testsrc=s=64x64:r=10:d=1 -map 0:a -map 1:v -c:a flac -c:v mjpeg",
         true},
    };
    CPlayerInstance* inst = MakeInstance("127.0.0.1:9");
    RecordingPushes pushes;
    inst->SetPushes(&pushes);
    const std::thread::id mainThread = std::this_thread::get_id();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = dir + "/" + c.file;
        Shell(std::string("ffmpeg -nostdin -v error -y ") + c.make + " '" + path + "' 2>&1");
        pushes.videos.clear();
        auto d = std::make_shared<CFileDecoder>(inst);
        ASSERT_TRUE(d->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, path, ""));
        // Once sound is buffered the decoder thread has looked at every stream.
        WaitFor([&] { return !(d->BufferedMs() < 200 && !d->IsFinished()); });
        EXPECT_FALSE(d->IsFailed());
        EXPECT_GE(d->BufferedMs(), 200) << "the sound plays";
        EXPECT_EQ(inst->GetVideo().HasContent(), c.video);
        EXPECT_TRUE(pushes.Videos().empty()) << "nothing pushed from the decoder thread";
        // The decoder's news reaches the loop, which pushes on its own thread.
        const uint64_t dispatches = app.GetEventLoop().GetWaitCount();
        testutil::PumpUntil(app.GetHttpDriver(), [&] {
            return !pushes.Videos().empty() || app.GetEventLoop().GetWaitCount() > dispatches + 20;
        });
        auto videos = pushes.Videos();
        ASSERT_EQ(videos.size(), c.video ? 1u : 0u);
        if (c.video) {
            EXPECT_EQ(videos[0].first, "1");
            EXPECT_EQ(videos[0].second, mainThread);
        }
        for (int i = 0; i < 5; ++i) app.GetEventLoop().RunOnce(0);
        EXPECT_EQ(pushes.Videos().size(), videos.size()) << "pushed once per file";
        d->Stop();
        d.reset();
    }
    inst->Stop();
    delete inst;
}

TEST_F(InstanceAuth, PauseAndStopCancelTheSessionsRequests) {
    for (const char* step : {"pause", "stop"}) {
        testutil::FakeContentServer server(
            R"({"accounts":[{"identity":"loc-7","token":"0123456789abcdefghijklmnopqrstuvwxyzABCDEF"}]})");
        // A slow check_commands reply that would make the instance upload its logs list.
        server.AddRule(R"({"endpoint":"check_commands","delay_ms":1500,"json":{"command":"get_logs_list"}})");
        server.AddRule(R"({"endpoint":"upload_logs_list","status":200,"body":"OK"})");
        auto count = [&](const std::string& endpoint) {
            size_t n = 0;
            rapidjson::Document all = server.Requests();
            for (const auto& r : all.GetArray()) n += endpoint == r["endpoint"].GetString();
            return n;
        };
        CLoopTime time(app.GetEventLoop(), &app.GetHttpDriver(), kStartMs);
        CPlayerInstance* inst = MakeInstance(server.Host());
        time.Jump(CServerCommands::kPollIntervalMs + 1);
        ASSERT_TRUE(testutil::PumpUntil(app.GetHttpDriver(), [&] { return count("check_commands") == 1; })) << step;
        if (std::string(step) == "pause")
            inst->Pause();
        else
            inst->Stop();
        // The application keeps pumping while its instances are paused; the reply comes and goes.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
        testutil::PumpUntil(app.GetHttpDriver(), [&] { return std::chrono::steady_clock::now() > until; });
        EXPECT_EQ(count("upload_logs_list"), 0u) << step;
        if (std::string(step) == "pause") {
            // Resumed, the poll goes on at its interval.
            inst->Resume();
            time.Jump(CServerCommands::kPollIntervalMs + 1);
            EXPECT_TRUE(testutil::PumpUntil(app.GetHttpDriver(), [&] { return count("upload_logs_list") == 1; }))
                << step;
            EXPECT_EQ(count("check_commands"), 2u);
            inst->Stop();
        }
        delete inst;
    }
}

}  // namespace

namespace {
class InstanceLiveTsan : public InstanceAuth {};

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A pause during a live stream, a resume, and the next live_start, while SDL's device thread
// mixes channel 3 (scripts/tsan.sh runs it): everything of the old connection is given up on
// the main loop, its socket closed, and nothing of the loop is touched from the mixer's thread.
TEST_F(InstanceLiveTsan, PauseAndResumeDuringAStreamThenLiveStart) {
    PacedDiskDevice device(dir + "/capture.raw");
    std::string mp3 = dir + "/tone.mp3";
    ASSERT_EQ(system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=440:duration=5 -ac 2 -ar 44100 -c:a libmp3lame "
                      "-b:a 128k '" +
                      mp3 + "'")
                         .c_str()),
              0);
    const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    const std::string portFile = dir + "/port", result = dir + "/peer.txt";
    ASSERT_EQ(system((python + " '" MD_SOURCE_DIR "/tests/player/live_pause_peer.py' '" + portFile + "' '" + mp3 +
                      "' '" + result + "' >/dev/null 2>&1 & echo $! > '" + dir + "/peer.pid'")
                         .c_str()),
              0);
    struct PeerGuard {
        std::string pidFile;
        ~PeerGuard() {
            int pid = std::atoi(ReadText(pidFile).c_str());
            if (pid > 0) KillAndReap(pid);
        }
    } peerGuard{dir + "/peer.pid"};
    ASSERT_TRUE(WaitFor([&] { return !ReadText(portFile).empty(); })) << "the peer did not start";
    testutil::FakeContentServer server(
        R"({"accounts":[{"identity":"loc-7","token":"0123456789abcdefghijklmnopqrstuvwxyzABCDEF"}],
            "json":{"get_live_url":{"result":"OK","live_url":"ws://127.0.0.1:)" +
        ReadText(portFile) + R"(/live"}}})");
    CPlayerInstance* inst = MakeInstance(server.Host());
    auto streaming = [&] {
        // The live socket's events and timers.
        app.GetEventLoop().RunOnce(0);
        CLiveSocket* live = inst->GetLiveSocket();
        return live && live->IsStreaming() && !inst->GetSound().GetOutput()->IsChannelEmpty(CLiveSocket::kChannel);
    };
    ASSERT_TRUE(testutil::PumpUntil(app.GetHttpDriver(), streaming)) << ReadLogs(dir + "/inst/logs", "player_");
    inst->Pause();
    // The pause itself gives the connection up, on this thread.
    EXPECT_TRUE(WaitFor([&] { return ReadText(result).find("closed 1") != std::string::npos; })) << ReadText(result);
    EXPECT_TRUE(inst->GetSound().GetOutput()->IsChannelEmpty(CLiveSocket::kChannel));
    inst->Resume();
    // The old connection is closed by the player, the new one streams on channel 3.
    ASSERT_TRUE(testutil::PumpUntil(app.GetHttpDriver(),
                                    [&] {
                                        std::string seen = ReadText(result);
                                        return streaming() && seen.find("closed 1") != std::string::npos &&
                                               seen.find("open 2") != std::string::npos;
                                    }))
        << ReadText(result) << ReadLogs(dir + "/inst/logs", "player_");
    inst->Stop();
    delete inst;
    EXPECT_TRUE(WaitFor([&] { return ReadText(result).find("closed 2") != std::string::npos; })) << ReadText(result);
}
}  // namespace
