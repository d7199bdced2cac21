// Instance settings handlers on a real instance with its real configs.db: the account group's
// answers, login results and their journal records, the audio device's refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../common/LogCapture.h"
#include "../support/SqliteCli.h"
#include "../support/TestProcess.h"
#include "../support/WaitFor.h"
#include "PacedDiskDevice.h"
#include "account/CPlayerAccount.h"
#include "app/CApplication.h"
#include "db/CConfigsDB.h"
#include "db/CSQLiteDB.h"
#include "decode/CFileDecoder.h"
#include "instance/CPlayerInstance.h"
#include "json/JSONValue.h"
#include "platform/system/PlatformTime.h"
#include "playback/CInstanceVideo.h"
#include "playback/CTestPlayback.h"
#include "sound/AudioSystem.h"
#include "time/Clock.h"
#include "util/CIniFile.h"

namespace {

const char* const kToken = "0123456789abcdefghijklmnopqrstuvwxyzABCDEF";

class InstanceConfigs : public ::testing::Test {
protected:
    void SetUp() override {
        dir = MakeTempDir("configs");
        WriteWholeFile(dir + "/cfg.ini", "[CFG]\nhostname=127.0.0.1:1\nbase_uri=/api/\n");
        ini.Load(dir + "/cfg.ini");
        inst = new CPlayerInstance("1", &app, true, dir + "/inst", ini);
    }
    void TearDown() override {
        inst->Stop();
        delete inst;
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    int Count(const std::string& event) {
        int n = 0;
        uint32_t pos = 0;
        JournalRecord r;
        while (inst->GetJournal().GetNext(pos, r)) n += event == r.eventName;
        return n;
    }
    std::string dir;
    CIniFile ini;
    CApplication app{false};
    CPlayerInstance* inst = nullptr;
};

TEST_F(InstanceConfigs, TransportFailuresInARowGiveOneConnectionErrorRecord) {
    inst->GetAccount().OnLoginResult(true, 0, "");
    inst->GetAccount().OnLoginResult(true, 0, "");
    EXPECT_EQ(Count("CONNECTION_ERROR"), 1);
    EXPECT_EQ(inst->GetAuthStatusText(), "CONNECTION_ERROR");
    // A reply ends the outage; the next failure is a new one.
    inst->GetAccount().OnLoginResult(false, 200, "{\"result\":\"OK\"}");
    EXPECT_EQ(inst->GetAuthStatusText(), "OK");
    inst->GetAccount().OnLoginResult(true, 0, "");
    EXPECT_EQ(Count("CONNECTION_ERROR"), 2);
}

TEST_F(InstanceConfigs, AccountAnswersNothingWithoutAToken) {
    EXPECT_EQ(SerializeJSON(inst->GetConfigs("account")), "{\"authorized\":false,\"login\":\"\",\"password\":\"\"}");
    // An identity stored without a token shows no login either.
    inst->GetConfigs()->SetValue(JSONValue("loc-9"), "auth", "identity");
    EXPECT_EQ(SerializeJSON(inst->GetConfigs("account")), "{\"authorized\":false,\"login\":\"\",\"password\":\"\"}");

    JSONValue account = MakeJSONObject();
    account["identity"] = "loc-9";
    account["token"] = kToken;
    ASSERT_TRUE(inst->SetConfigs("account", account));
    EXPECT_EQ(SerializeJSON(inst->GetConfigs("account")),
              "{\"authorized\":true,\"login\":\"loc-9\",\"password\":\"*****\"}");
    EXPECT_EQ(Count("SET_LOGIN_SUCCESS"), 1);
    EXPECT_EQ(inst->GetAccount().GetAuthToken(), kToken);
}

TEST_F(InstanceConfigs, AccountWithoutIdentityOrWithAnInvalidTokenIsRefused) {
    struct Case {
        const char* identity;
        std::string token;
    } cases[] = {{"", kToken}, {"loc", "short"}, {"loc", std::string(kToken) + " space"}, {"loc", ""}};
    for (const Case& c : cases) {
        JSONValue account = MakeJSONObject();
        account["identity"] = c.identity;
        account["token"] = c.token;
        EXPECT_FALSE(inst->SetConfigs("account", account)) << c.identity << "/" << c.token;
    }
    EXPECT_EQ(Count("SET_LOGIN_SUCCESS"), 0);
    EXPECT_EQ(inst->GetConfigs()->GetValue("auth", "identity", JSONValue("<none>")).AsString(), "<none>");
}

// Holds configs.db with an exclusive lock on a second connection until destroyed.
class ExclusiveLock {
public:
    explicit ExclusiveLock(const std::string& db) {
        EXPECT_TRUE(m_db.Open(db, false));
        EXPECT_TRUE(m_db.Exec("BEGIN EXCLUSIVE;"));
    }
    ~ExclusiveLock() { m_db.Exec("ROLLBACK;"); }

private:
    CSQLiteDB m_db;
};

TEST_F(InstanceConfigs, AccountThatCannotBeStoredIsAFailedWriteAndStoresNothing) {
    const std::string db = dir + "/inst/configs.db";
    const char* const refuseToken =
        "CREATE TRIGGER no_token_insert BEFORE INSERT ON configs WHEN NEW.name = 'token'"
        " BEGIN SELECT RAISE(ABORT, 'read-only'); END;\n"
        "CREATE TRIGGER no_token_update BEFORE UPDATE ON configs WHEN NEW.name = 'token'"
        " BEGIN SELECT RAISE(ABORT, 'read-only'); END;\n";
    struct Case {
        const char* name;
        std::function<std::shared_ptr<void>()> block;  // the blockage lasts as long as the result lives
    } cases[] = {
        {"locked by another process", [&] { return std::make_shared<ExclusiveLock>(db); }},
        // The identity row goes in, the token row is refused: the identity must not stay alone.
        {"token row refused",
         [&] {
             RunSqlite(db, refuseToken);
             return std::shared_ptr<void>(nullptr, [db](void*) {
                 RunSqlite(db, "DROP TRIGGER no_token_insert; DROP TRIGGER no_token_update;\n");
             });
         }},
    };
    JSONValue account = MakeJSONObject();
    account["identity"] = "loc-9";
    account["token"] = kToken;
    for (const Case& c : cases) {
        {
            std::shared_ptr<void> blocked = c.block();
            EXPECT_FALSE(inst->SetConfigs("account", account)) << c.name;
            EXPECT_EQ(Count("SET_LOGIN_SUCCESS"), 0) << c.name;
            EXPECT_EQ(inst->GetAccount().GetAuthToken(), "") << c.name;
        }
        EXPECT_EQ(RunSqlite(db, "select count(*) from configs where `group` = 'auth';\n"), "0\n") << c.name;
    }
    // Once the file takes writes again the same account is stored whole.
    ASSERT_TRUE(inst->SetConfigs("account", account));
    EXPECT_EQ(RunSqlite(db, "select name from configs where `group` = 'auth' order by name;\n"),
              "encrypt\nidentity\ntoken\n");
    EXPECT_EQ(Count("SET_LOGIN_SUCCESS"), 1);
}

TEST_F(InstanceConfigs, UnknownGroupsAreRefusedAndConnectionIsAcceptedUnchanged) {
    JSONValue values = MakeJSONObject();
    values["hostname"] = "elsewhere";
    EXPECT_TRUE(inst->SetConfigs("connection", values));
    EXPECT_EQ(inst->GetConfigs("connection")["hostname"].AsString(), "127.0.0.1:1");
    EXPECT_FALSE(inst->SetConfigs("no-such-group", values));
    EXPECT_FALSE(inst->SetConfigs("storage", values));  // no "path"
}

TEST_F(InstanceConfigs, ServerUrlFollowsTheAccountHostname) {
    EXPECT_EQ(inst->GetServerUrl(), "https://127.0.0.1:1/api/");
    inst->GetConfigs()->SetValue(JSONValue("example.test:8443"), "account", "hostname");
    inst->GetAccount().ApplyServerUrl();
    EXPECT_EQ(inst->GetSession().GetBaseURL(), "https://example.test:8443/api/");
}

TEST_F(InstanceConfigs, VideoSettingsAreStored) {
    int index = 0;
    bool fullscreen = false;
    inst->GetVideo().LoadVideoSettings(index, fullscreen);
    EXPECT_EQ(index, 0);
    EXPECT_FALSE(fullscreen);
    inst->GetVideo().SaveVideoSettings(2, true);
    inst->GetVideo().LoadVideoSettings(index, fullscreen);
    EXPECT_EQ(index, 2);
    EXPECT_TRUE(fullscreen);
}

}  // namespace

namespace {

// <dir>/inst/media/tone.wav (1 s of 440 Hz), and <dir>/cfg.ini naming a server nobody answers.
void MakePreviewFolder(const std::string& dir) {
    std::string media = dir + "/inst/media";
    std::string cmd = "mkdir -p '" + media +
                      "' && ffmpeg -loglevel error -y -f lavfi -i "
                      "'sine=frequency=440:duration=1:sample_rate=44100' -ac 2 '" +
                      media + "/tone.wav'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    WriteWholeFile(dir + "/cfg.ini", "[CFG]\nhostname=127.0.0.1:1\nbase_uri=/api/\n");
}

// The media row of tone.wav in the instance's storage.db.
void StoreTone(const std::string& dir) {
    std::string cmd = "sqlite3 '" + dir +
                      "/inst/storage.db' \"insert into media(file_name, title, hash, duration, "
                      "encryption_key) values('tone.wav', 'Tone', 'h', 1000, '')\"";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

}  // namespace

// The preview is started, polled and stopped on the service thread while SDL's device thread
// mixes it and the decoder thread fills it.
TEST(InstanceConfigsTsan, PreviewStartsAndStopsWhileTheDeviceMixes) {
    std::string dir = MakeTempDir("preview");
    PacedDiskDevice device(dir + "/capture.raw");
    ASSERT_NO_FATAL_FAILURE(MakePreviewFolder(dir));
    CIniFile ini;
    ini.Load(dir + "/cfg.ini");
    CApplication app(false);
    CPlayerInstance* inst = new CPlayerInstance("1", &app, true, dir + "/inst", ini);
    ASSERT_NO_FATAL_FAILURE(StoreTone(dir));
    int started = 0;
    for (int round = 0; round < 20; ++round) {
        started += inst->TestPlay("tone.wav", true, 100, 1, 0);
        uint64_t end = GetMonotonicMs() + 20 + 10 * (round % 4);
        while (GetMonotonicMs() < end) {
            inst->GetPreview().Tick(GetMonotonicMs());
            Sleep(2);
        }
        if (round % 2) inst->StopTestPlay();  // the others are replaced by the next start
    }
    inst->StopTestPlay();
    EXPECT_EQ(started, 20);
    inst->Stop();
    // The mixer may still have held the last preview: the stop has joined it all the same.
    EXPECT_EQ(CFileDecoder::LiveDecoderCount(), 0u) << "a decoder outlived the instance's stop";
    delete inst;
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// TEST_PLAY's "time" picks the background volume of its hour; a time outside 2000..2200 is
// refused with a logged error (its milliseconds would overflow), the others start the preview.
TEST(InstanceConfigsTestPlay, TimeOutsideThePlausibleRangeIsRefused) {
    std::string dir = MakeTempDir("preview-time");
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", (dir + "/capture.raw").c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "5", 1);
    InitAudio(nullptr, "SDL Disk");
    ASSERT_NO_FATAL_FAILURE(MakePreviewFolder(dir));
    CIniFile ini;
    ini.Load(dir + "/cfg.ini");
    CApplication app(false);
    CPlayerInstance* inst = new CPlayerInstance("1", &app, true, dir + "/inst", ini);
    std::unique_ptr<LogCapture> capture;
    ASSERT_NO_FATAL_FAILURE(StoreTone(dir));
    struct Case {
        int type;
        int64_t time;
        bool started;
    } cases[] = {
        {0, 0, true},          {0, 1797120000, true}, {0, 12, false},       {0, -1, false},
        {0, INT64_MAX, false}, {0, INT64_MIN, false}, {1, INT64_MAX, true},  // a jingle's time is not read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        capture.reset(new LogCapture(*inst->GetLogger()));
        EXPECT_EQ(inst->TestPlay("tone.wav", true, 100, c.type, c.time), c.started);
        EXPECT_EQ(capture->Has("ERROR", "Test play refused: time out of range: " + std::to_string(c.time)), !c.started);
        inst->StopTestPlay();
    }
    capture.reset();  // before the instance's logger goes
    inst->Stop();
    EXPECT_EQ(CFileDecoder::LiveDecoderCount(), 0u);
    delete inst;
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}
