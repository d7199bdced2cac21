// Instance settings handlers on a real instance with its real configs.db: the account group's
// answers, login results and their journal records, the audio device's refusals.
#include "../support/TestProcess.h"
#include "CApplication.h"
#include "CConfigsDB.h"
#include "CIniFile.h"
#include "CPlayerInstance.h"
#include "JSONValue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const char* const kToken = "0123456789abcdefghijklmnopqrstuvwxyzABCDEF";

class InstanceConfigs : public ::testing::Test {
protected:
    void SetUp() override {
        dir = MakeTempDir("configs");
        WriteWholeFile(dir + "/cfg.ini", "[CFG]\nhostname=127.0.0.1:1\nbase_uri=/api/\n");
        ini.Load(dir + "/cfg.ini");
        inst = new CPlayerInstance("1", &app, nullptr, true, dir + "/inst", ini);
    }
    void TearDown() override {
        inst->Stop();
        inst->Release();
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
    inst->OnLoginResult(true, 0, "");
    inst->OnLoginResult(true, 0, "");
    EXPECT_EQ(Count("CONNECTION_ERROR"), 1);
    EXPECT_EQ(inst->GetAuthStatusText(), "CONNECTION_ERROR");
    // A reply ends the outage; the next failure is a new one.
    inst->OnLoginResult(false, 200, "{\"result\":\"OK\"}");
    EXPECT_EQ(inst->GetAuthStatusText(), "OK");
    inst->OnLoginResult(true, 0, "");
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
    EXPECT_EQ(inst->GetAuthToken(), kToken);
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
    inst->ApplyServerUrl();
    EXPECT_EQ(inst->GetSession().GetBaseURL(), "https://example.test:8443/api/");
}

TEST_F(InstanceConfigs, VideoSettingsAreStored) {
    EXPECT_EQ(inst->GetVideoDisplayIndex(), 0);
    EXPECT_FALSE(inst->GetVideoFullscreen());
    inst->SetVideoDisplayIndex(2);
    inst->SetVideoFullscreen(true);
    EXPECT_EQ(inst->GetVideoDisplayIndex(), 2);
    EXPECT_TRUE(inst->GetVideoFullscreen());
}

}  // namespace
