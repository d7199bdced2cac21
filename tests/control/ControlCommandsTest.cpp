// Control commands on the real server over loopback sockets, with a player instance whose
// playlist view and account are test doubles: the SET_PLAYLIST text with hostile titles (read
// back by python's json module), the administrator login with enciphered credentials against
// the fake HTTPS content server, and sessions that leave with requests pending.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "../common/FakeContentServer.h"
#include "../common/LogCapture.h"
#include "../support/LoopbackPeer.h"
#include "../support/TestProcess.h"
#include "CControlServer.h"
#include "IControlApplication.h"
#include "IControlInstance.h"
#include "crypto/CSaltedCipher.h"
#include "http/CHttpSession.h"
#include "json/JSONValue.h"
#include "platform/event/CEventLoop.h"

using testutil::FakeContentServer;

namespace {

class FakeInstance : public IControlInstance {
public:
    // GetControlInstance compares against this id, so a command addressed to any other id finds no
    // instance.
    std::string id = "1";
    JSONValue state = MakeJSONObject();
    std::vector<std::string> titles;
    int64_t version = 1;  // the view's change state
    std::string serverUrl, identity;
    JSONValue appliedAccount;

    const std::string& GetId() const override { return id; }
    JSONValue& GetState() override { return state; }
    bool SetVolume(float) override { return true; }
    void SetMute(bool) override {}
    JSONValue GetConfigs(const std::string&) override { return MakeJSONObject(); }
    // Only the "account" group is stored, in appliedAccount; every group reports success.
    bool SetConfigs(const std::string& group, const JSONValue& values) override {
        if (group == "account") appliedAccount = values;
        return true;
    }
    bool TestPlay(const std::string&, bool, int, int, int64_t) override { return false; }
    void StopTestPlay() override {}
    void OpenVideo() override {}
    int64_t GetTimeOffset() override { return -10800; }
    // Tells the server whether the view changed since the caller's position. If `position` equals
    // `version`, it returns false and leaves `text` alone; the test expects NOT_MODIFIED in that
    // case. Otherwise it appends (it never clears) comma-separated objects whose "title" and "fi"
    // go through QuoteJSONString, sets `position` to `version` and returns true. For example,
    // titles {"new"} with version 2 and position 1 give {"title":"new","fi":"new.mp3"} and
    // position 2.
    bool BuildPlaylist(std::string& text, int64_t& position) override {
        if (position == version) return false;
        for (size_t i = 0; i < titles.size(); ++i) {
            if (i) text += ',';
            text += "{\"title\":" + QuoteJSONString(titles[i]) + ",\"fi\":" + QuoteJSONString(titles[i] + ".mp3") + "}";
        }
        position = version;
        return true;
    }
    JSONValue GetPlaybackInfo() override { return JSONValue(); }
    bool GetJournalRecords(uint64_t&, JSONValue&) override { return false; }
    uint64_t GetJournalSequence() override { return 0; }
    std::string GetAuthStatusText() override { return "OK"; }
    int64_t GetFinishTimestamp() override { return 0; }
    std::string GetServerUrl() override { return serverUrl; }
    std::string GetLoginUri() override { return "/login"; }
    std::string GetAccountIdentity() override { return identity; }
};

// Holds the one FakeInstance; lookups by any id other than instance.id return nullptr.
class FakeApplication : public IControlApplication {
public:
    FakeInstance instance;
    std::string GetVersionText() override { return "1.2.3.4"; }
    std::string GetCurrentInstanceId() override { return instance.id; }
    JSONValue GetInstanceListJson(const std::string&) override { return JSONValue(); }
    IControlInstance* GetControlInstance(const std::string& id) override {
        return id == instance.id ? &instance : nullptr;
    }
};

// Each message on the control socket ends with a NUL byte, so every request sent by the tests goes
// through Frame.
std::string Frame(const std::string& text) { return text + std::string(1, '\0'); }

class ControlCommands : public ::testing::Test {
protected:
    // At DEBUG level the capture sees every log line, which the password test relies on. Port 0
    // lets the kernel pick the listen port, and GetListenPort reads it back for each peer. The
    // server's outgoing HTTP runs through http.driver.
    void SetUp() override {
        logger.SetLevel("DEBUG");
        server.SetHttpDriver(&http.driver);
        ASSERT_TRUE(server.CAITCPServer::Start(0, ""));
    }
    // The first message the server sends on connect is awaited and discarded; then the peer
    // introduces itself as a monitor. The fixture's vector owns each peer, so the returned pointer
    // stays valid until teardown.
    LoopbackPeer* Join() {
        peers.emplace_back(new LoopbackPeer);
        LoopbackPeer* p = peers.back().get();
        EXPECT_TRUE(p->Connect(server.GetListenPort()));
        std::string init;
        EXPECT_TRUE(Next(p, &init));
        p->Send(Frame("{\"cmd\":\"INIT\",\"client\":\"monitor\"}"));
        return p;
    }
    // Each poll step runs the loop for up to 20 ms and drains the peer's socket. This continues
    // until a whole message can be taken or `ms` runs out; the result says whether one was taken.
    bool Next(LoopbackPeer* p, std::string* message, int ms = static_cast<int>(kTestDeadline.count())) {
        return PollUntil(
            [&] {
                loop.RunOnce(20);
                p->Drain();
            },
            [&] { return p->TakeMessage(message); }, ms);
    }
    // On timeout the failure names the request, and an empty reply is returned.
    std::string Ask(LoopbackPeer* p, const std::string& request) {
        p->Send(Frame(request));
        std::string reply;
        EXPECT_TRUE(Next(p, &reply)) << request;
        return reply;
    }

    CLogger logger;
    LogCapture log{logger};
    FakeApplication app;
    testutil::HttpLoop http;
    // Members initialise in declaration order: `http` comes before this reference and before
    // `server`, so the server is built on a live loop. `logger` likewise precedes `log` and
    // `server`.
    CEventLoop& loop = http.loop;
    CControlServer server{loop, &app, &logger};
    std::vector<std::unique_ptr<LoopbackPeer>> peers;
};

// Runs python's strict JSON reader over `text`; returns what it prints (one title per line).
std::string PythonTitles(const std::string& text) {
    char path[] = "/tmp/md-playlist-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    FILE* f = fdopen(fd, "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    // ascii() prints non-ASCII characters as escapes, so the comparison is byte-exact. The 2>&1
    // puts a JSON parse error into the output, which then fails the comparison.
    std::string cmd = std::string(
                          "python3 -c 'import json,sys; d=json.load(open(sys.argv[1],encoding=\"utf-8\")); "
                          "print(d[\"offset\"]); [print(ascii(e[\"title\"])) for e in d[\"playlist\"]]' ") +
                      path + " 2>&1";
    std::string out = CommandOutput(cmd);
    remove(path);
    return out;
}

TEST_F(ControlCommands, PlaylistWithHostileTitlesIsValidJsonAndSentOnce) {
    app.instance.titles = {"plain",        "quote \" inside", "back\\slash", "tab\there\nline",
                           "bell\x01\x1f", "\xC3\x28 broken", "Привет",      "</script>{\"cmd\":\"x\"}",
                           "trailing \\"};
    LoopbackPeer* p = Join();
    std::string first = Ask(p, "{\"cmd\":\"GET_PLAYLIST\"}");
    // The first expected line is GetTimeOffset's value; each line after it is one title, in order,
    // as ascii() renders it.
    EXPECT_EQ(
        PythonTitles(first),
        "-10800\n'plain'\n'quote \" inside'\n'back\\\\slash'\n'tab\\there\\nline'\n'bell\\x01\\x1f'\n"
        "'#########'\n'\\u041f\\u0440\\u0438\\u0432\\u0435\\u0442'\n'</script>{\"cmd\":\"x\"}'\n'trailing \\\\'\n");
    // Nothing changed: the fixed text.
    EXPECT_EQ(Ask(p, "{\"cmd\":\"GET_PLAYLIST\"}"), "{\"cmd\":\"SET_PLAYLIST\",\"playlist\":\"NOT_MODIFIED\"}");
    // REFRESH_PLAYLIST forgets what the client has.
    EXPECT_EQ(Ask(p, "{\"cmd\":\"REFRESH_PLAYLIST\"}"), first);
    // Raising the version makes the position the server recorded stale, so the next GET_PLAYLIST
    // rebuilds the text.
    app.instance.version = 2;
    app.instance.titles = {"new"};
    EXPECT_EQ(PythonTitles(Ask(p, "{\"cmd\":\"GET_PLAYLIST\"}")), "-10800\n'new'\n");
}

TEST_F(ControlCommands, PlaylistOfThousandEntriesArrivesWhole) {
    for (int i = 0; i < 1000; ++i) app.instance.titles.push_back("Title number " + std::to_string(i) + " \"q\"");
    LoopbackPeer* p = Join();
    std::string text = Ask(p, "{\"cmd\":\"GET_PLAYLIST\"}");
    // Each entry is roughly 70 bytes once quoted, so 1000 of them push the message past 65536
    // bytes.
    EXPECT_GT(text.size(), 65536u);
    std::string out = PythonTitles(text);
    // 1001 lines are expected: one offset line plus 1000 titles.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1001) << out.substr(0, 200);
}

TEST_F(ControlCommands, AdminLoginDecodesTheConsoleCipherAndNeverLogsThePassword) {
    const std::string login = "admin@example.test", password = "S3cret pass&word=";
    FakeContentServer content("{\"accounts\":[{\"login\":\"" + login + "\",\"password\":\"" + password +
                              "\",\"identity\":\"adm\",\"token\":\"t\"}]}");
    app.instance.serverUrl = content.BaseUrl();
    // The space, '&' and '=' in the identity check form encoding of the query: expected
    // "shop+1%26x%3Dy".
    app.instance.identity = "shop 1&x=y";
    LoopbackPeer* p = Join();
    // The same credentials go through both methods, each enciphered with the server's own key;
    // both must log in.
    for (const char* method : {"sha256solted", "md5solted"}) {
        JSONValue request = MakeJSONObject();
        request["cmd"] = "ADMIN_LOGIN";
        request["login"] = SaltedEncrypt(CControlServer::kAdminPasswordKey, login, method);
        request["password"] = SaltedEncrypt(CControlServer::kAdminPasswordKey, password, method);
        request["encryption"] = method;
        std::string reply = Ask(p, SerializeJSON(request));
        EXPECT_EQ(reply, "{\"cmd\":\"ADMIN_LOGIN_RESULT\",\"code\":\"OK\",\"desc\":\"\"}") << method;
    }
    // A cipher text that does not decode is refused at once.
    EXPECT_EQ(Ask(p, "{\"cmd\":\"ADMIN_LOGIN\",\"login\":\"zz\",\"password\":\"zz\",\"encryption\":\"sha256solted\"}"),
              "{\"cmd\":\"ADMIN_LOGIN_RESULT\",\"code\":\"ERROR\",\"desc\":\"\"}");

    // The locations request carries the instance's identity URL-encoded, on the admin session.
    std::string reply = Ask(p, "{\"cmd\":\"GET_LOCATIONS\"}");
    EXPECT_NE(reply.find("\"cmd\":\"SET_LOCATIONS\""), std::string::npos);
    std::string query = "<none>";
    // Requests lists what the fake server received; if get_locations appears more than once, the
    // last query wins.
    rapidjson::Document requests = content.Requests();
    for (const auto& entry : requests.GetArray())
        if (std::string(entry["endpoint"].GetString()) == "get_locations") query = entry["query"].GetString();
    EXPECT_EQ(query, "identity=shop+1%26x%3Dy");
    EXPECT_EQ(log.All().find(password), std::string::npos);
    EXPECT_EQ(log.All().find(login), std::string::npos);
}

TEST_F(ControlCommands, SessionLeavingWithPendingRequestsIsReleased) {
    FakeContentServer content;
    // Every /login request to the fake server is answered 800 ms late.
    content.Control("/control/rules", "{\"rules\":[{\"endpoint\":\"/login\",\"delay_ms\":800}]}");
    app.instance.serverUrl = content.BaseUrl();
    for (int round = 0; round < 3; ++round) {
        LoopbackPeer* p = Join();
        p->Send(Frame("{\"cmd\":\"ADMIN_LOGIN\",\"login\":\"a\",\"password\":\"b\",\"encryption\":\"\"}"));
        // The condition never holds, so this just runs the loop for 100 ms, letting the login
        // request go out before the peer closes.
        PollUntil([&] { loop.RunOnce(20); }, [] { return false; }, 100);
        p->Close();
    }
    // The requests finish after their sessions are gone: nothing may reach them (ASan watches).
    PollUntil([&] { loop.RunOnce(20); }, [] { return false; }, 1500);
    LoopbackPeer* q = Join();
    std::string reply = Ask(q, "{\"cmd\":\"GET_LOCATIONS\"}");
    // The new session never sent ADMIN_LOGIN, and its GET_LOCATIONS must come back as SEND_ERROR.
    EXPECT_EQ(reply, "{\"cmd\":\"SET_LOCATIONS\",\"result\":\"SEND_ERROR\"}");
}

}  // namespace
