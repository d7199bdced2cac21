// The application's list of player instances, its update settings and update statuses.
#include "CApplication.h"
#include "CPlayerInstance.h"
#include "../support/TestProcess.h"

#include <gtest/gtest.h>

namespace {

class InstanceList : public ::testing::Test {
protected:
    void SetUp() override {
        dir = MakeTempDir("list");
        setenv("PROGRAMDATA", (dir + "/pd").c_str(), 1);
        WriteWholeFile(dir + "/cfg.ini", "[CFG]\nport=0\n");
        app.reset(new CApplication(false));
        app->SetConfigPath(dir + "/cfg.ini");
        ASSERT_TRUE(app->Start(true));
    }
    void TearDown() override {
        app->Stop();
        app.reset();
        (void)system(("rm -rf '" + dir + "'").c_str());
    }
    std::string Ids() {
        std::string ids;
        for (CPlayerInstance* i : app->GetInstances()) ids += i->GetId() + ",";
        return ids;
    }
    std::string dir;
    std::unique_ptr<CApplication> app;
};

TEST_F(InstanceList, CreateSelectAndRemove) {
    ASSERT_TRUE(app->CreateInstance());
    ASSERT_TRUE(app->CreateInstance());
    EXPECT_EQ(Ids(), "1,2,3,");
    EXPECT_EQ(app->GetCurrentInstance()->GetId(), "3");  // a new instance becomes current

    // Removing the middle one makes the one before it current.
    ASSERT_NE(app->RemoveInstance("2"), nullptr);
    EXPECT_EQ(Ids(), "1,3,");
    EXPECT_EQ(app->GetCurrentInstance()->GetId(), "1");
    // With "1" and "3" present, the next id is "4".
    ASSERT_TRUE(app->CreateInstance());
    EXPECT_EQ(Ids(), "1,3,4,");
    // Removing the first makes the next (now first) current.
    ASSERT_NE(app->RemoveInstance("1"), nullptr);
    EXPECT_EQ(app->GetCurrentInstance()->GetId(), "3");
    EXPECT_EQ(app->RemoveInstance("nope"), nullptr);
    EXPECT_EQ(app->SetCurrentInstance("nope"), nullptr);
    EXPECT_EQ(app->GetCurrentInstance()->GetId(), "3");

    while (app->GetInstances().size() < CApplication::kMaxInstances) ASSERT_TRUE(app->CreateInstance());
    EXPECT_FALSE(app->CreateInstance());  // the eleventh is refused
    EXPECT_EQ(app->GetInstances().size(), 10u);

    // The stored list round-trips through a restart.
    std::string before = SerializeJSON(app->GetInstancesJson(app->GetCurrentInstance()));
    std::string current = app->GetCurrentInstance()->GetId();
    app->Stop();
    app.reset(new CApplication(false));
    app->SetConfigPath(dir + "/cfg.ini");
    ASSERT_TRUE(app->Start(true));
    EXPECT_EQ(SerializeJSON(app->GetInstancesJson(app->GetCurrentInstance())), before);
    EXPECT_EQ(app->GetCurrentInstance()->GetId(), current);
}

TEST_F(InstanceList, OnlyInstanceCannotBeRemoved) {
    EXPECT_EQ(app->RemoveInstance("1"), nullptr);
    EXPECT_EQ(Ids(), "1,");
}

TEST_F(InstanceList, UpdateStatusesBecomeJournalEvents) {
    ASSERT_TRUE(app->CreateInstance());
    const struct {
        const char* status;
        const char* event;  // nullptr: nothing added
    } cases[] = {{"AVAILABLE", "UPDATE_AVAILABLE"}, {"STARTED", "UPDATE_STARTED"}, {"SUCCESS", "UPDATE_SUCCESS"},
                 {"ERROR", "UPDATE_ERROR"},         {"FAILED", "UPDATE_ERROR"},     {"failed", nullptr},
                 {"", nullptr}};
    for (const auto& c : cases) {
        std::vector<uint32_t> before;
        for (CPlayerInstance* inst : app->GetInstances()) before.push_back(static_cast<uint32_t>(inst->GetJournal().Size()));
        app->ReportUpdateStatus(c.status, std::string("v2 ") + c.status);
        for (CPlayerInstance* inst : app->GetInstances()) {
            uint32_t pos = 0;
            JournalRecord last, r;
            while (inst->GetJournal().GetNext(pos, r)) last = r;
            if (c.event) {
                EXPECT_STREQ(last.eventName, c.event) << c.status;
                EXPECT_EQ(last.detail, std::string("v2 ") + c.status);
            } else {
                EXPECT_STRNE(last.detail.c_str(), (std::string("v2 ") + c.status).c_str()) << c.status;
            }
        }
    }
}

TEST_F(InstanceList, UpdateSettingsDefaultAndStore) {
    EXPECT_EQ(SerializeJSON(app->GetUpdateSettings()), "{\"auto_install\":true,\"install_time\":\"04:00\"}");
    app->SetUpdateSettings(ParseJSON("{\"install_time\":\"02:15\"}"));
    EXPECT_EQ(SerializeJSON(app->GetUpdateSettings()), "{\"auto_install\":true,\"install_time\":\"02:15\"}");
    app->SetUpdateSettings(ParseJSON("{\"auto_install\":false}"));
    EXPECT_EQ(SerializeJSON(app->GetUpdateSettings()), "{\"auto_install\":false,\"install_time\":\"02:15\"}");
}

}  // namespace
