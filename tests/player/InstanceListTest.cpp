// The application's list of player instances, its update settings and update statuses.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "../support/LoopbackPeer.h"
#include "../support/SqliteCli.h"
#include "../support/TestProcess.h"
#include "app/CApplication.h"
#include "instance/CPlayerInstance.h"
#include "json/JSONValue.h"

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
    } cases[] = {{"AVAILABLE", "UPDATE_AVAILABLE"},
                 {"STARTED", "UPDATE_STARTED"},
                 {"SUCCESS", "UPDATE_SUCCESS"},
                 {"ERROR", "UPDATE_ERROR"},
                 {"FAILED", "UPDATE_ERROR"},
                 {"failed", nullptr},
                 {"", nullptr}};
    for (const auto& c : cases) {
        std::vector<uint32_t> before;
        for (CPlayerInstance* inst : app->GetInstances())
            before.push_back(static_cast<uint32_t>(inst->GetJournal().Size()));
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

namespace {

// An application that listens on a free loopback port, with monitors connected to it.
class InstanceListClients : public InstanceList {
protected:
    void SetUp() override {
        dir = MakeTempDir("list-clients");
        setenv("PROGRAMDATA", (dir + "/pd").c_str(), 1);
        port = FreeLoopbackPort();
        WriteWholeFile(dir + "/cfg.ini", "[CFG]\nport=" + std::to_string(port) + "\n");
        app.reset(new CApplication(false));
        app->SetConfigPath(dir + "/cfg.ini");
        ASSERT_TRUE(app->Start(true));
    }
    // A monitor that has answered INIT; it is bound to the current instance.
    void Connect(LoopbackPeer& peer) {
        ASSERT_TRUE(peer.Connect(port));
        std::string init;
        ASSERT_TRUE(Wait([&] { return peer.TakeMessage(&init); }, peer));
        ASSERT_TRUE(peer.Send("{\"cmd\":\"INIT\",\"client\":\"monitor\"}" + std::string(1, '\0')));
        Settle({&peer});
        Take(peer);
    }
    bool Wait(const std::function<bool()>& done, LoopbackPeer& peer) {
        return PollUntil(
            [&] {
                Step();
                peer.Drain();
            },
            done);
    }
    // One pass of the service: a dispatch of the loop (the control server's sockets, the
    // instances' timers).
    void Step() { app->GetEventLoop().RunOnce(0); }
    // Runs the loop until the line has been quiet for a while.
    void Settle(const std::vector<LoopbackPeer*>& peers) {
        size_t before = static_cast<size_t>(-1), now = 0;
        for (int quiet = 0; quiet < 50;) {
            Step();
            // A pass never waits, and the bytes need a moment on the line: quiet means 50 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            now = 0;
            for (LoopbackPeer* p : peers) {
                p->Drain();
                now += p->received.size();
            }
            quiet = now == before ? quiet + 1 : 0;
            before = now;
        }
    }
    // The messages received so far, parsed.
    std::vector<JSONValue> Take(LoopbackPeer& peer) {
        std::vector<JSONValue> out;
        std::string text;
        while (peer.TakeMessage(&text)) out.push_back(ParseJSON(text));
        return out;
    }
    static std::vector<std::string> Commands(std::vector<JSONValue>& messages, const char* cmd) {
        std::vector<std::string> found;
        for (JSONValue& m : messages) {
            if (m["cmd"].AsString() != cmd) continue;
            std::string text = m["instance"].AsString();
            if (m.IsObject() && m.GetObject().HasMember("removed")) text += " removed " + m["removed"].AsString();
            found.push_back(text);
        }
        return found;
    }
    int port = 0;
};

}  // namespace

// Making an instance current tells every monitor its authorisation status, not only the
// client that asked.
TEST_F(InstanceListClients, SelectingAnInstanceTellsEveryMonitorItsStatus) {
    ASSERT_TRUE(app->CreateInstance());
    LoopbackPeer first, second;
    Connect(first);
    Connect(second);
    for (const char* id : {"1", "2"}) {
        ASSERT_NE(app->SetCurrentInstance(id), nullptr);
        Settle({&first, &second});
        for (LoopbackPeer* peer : {&first, &second}) {
            std::vector<JSONValue> got = Take(*peer);
            EXPECT_EQ(Commands(got, "SET_AUTH_STATUS"), std::vector<std::string>{id}) << id;
        }
    }
}

// Video content announces the video process to the monitors once; a pause ends that process,
// so video content after it announces it again.
TEST_F(InstanceListClients, VideoAfterAPauseAnnouncesTheVideoProcessAgain) {
    LoopbackPeer monitor;
    Connect(monitor);
    CPlayerInstance* instance = app->GetCurrentInstance();
    for (int round = 0; round < 2; ++round) {
        for (int content = 0; content < 2; ++content) {  // the second time is no news
            instance->SetVideoContent(true);
            Settle({&monitor});
        }
        std::vector<JSONValue> got = Take(monitor);
        ASSERT_EQ(Commands(got, "START_VIDEO").size(), 1u) << "round " << round;
        app->Pause();
        app->Resume();
        Settle({&monitor});
        Take(monitor);
    }
}

// An instance whose configs.db went away while the application was paused removes itself
// on resume; its clients move to the new current instance, told which one was removed.
TEST_F(InstanceListClients, InstanceRemovedOnResumeMovesItsClients) {
    LoopbackPeer stays;
    Connect(stays);  // bound to "1"
    ASSERT_TRUE(app->CreateInstance());
    LoopbackPeer moved;
    Connect(moved);  // bound to "2", the current one
    Settle({&stays, &moved});
    Take(stays);
    const std::string configs = app->FindInstance("2")->GetDataPath() + "/configs.db";
    app->Pause();
    ASSERT_EQ(unlink(configs.c_str()), 0);
    app->Resume();
    Settle({&stays, &moved});
    EXPECT_EQ(Ids(), "1,");
    EXPECT_EQ(app->GetCurrentInstance()->GetId(), "1");
    std::vector<JSONValue> got = Take(moved);
    EXPECT_EQ(Commands(got, "SET_CURRENT_INSTANCE"), std::vector<std::string>{"1 removed 2"});
    got = Take(stays);
    EXPECT_TRUE(Commands(got, "SET_CURRENT_INSTANCE").empty());
}

// A removed numbered instance takes what it made with it: the media files its storage names,
// its own logs, its databases and then its empty folders. A file it did not make stays, and a
// storage folder that another instance also uses keeps its media and its storage.db.
TEST_F(InstanceList, RemovedInstanceDeletesItsOwnMediaAndLogsOnly) {
    for (bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "storage shared with another instance" : "storage of its own");
        ASSERT_TRUE(app->CreateInstance());
        CPlayerInstance* removed = app->GetCurrentInstance();
        const std::string id = removed->GetId();
        const std::string folder = removed->GetDataPath();
        const std::string media = folder + "/media";
        const std::string outside = dir + "/outside-" + id + ".wav";
        if (shared) {
            ASSERT_TRUE(app->CreateInstance());
            ASSERT_TRUE(app->GetCurrentInstance()->InitStorage(folder));
        }
        ASSERT_EQ(system(("mkdir -p '" + media + "/music'").c_str()), 0);
        for (const std::string& path : {media + "/a.wav", media + "/music/b.wav", media + "/foreign.wav",
                                        folder + "/notes.txt", outside, folder + "/logs/notes.log"})
            WriteWholeFile(path, "data");
        const std::string rows = RunSqlite(folder + "/storage.db",
                                           "INSERT INTO media(file_name, title, hash, duration, encryption_key) VALUES"
                                           "('a.wav','A','h',1,''),('music/b.wav','B','h',1,''),('../../outside-" +
                                               id + ".wav','X','h',1,'');");
        ASSERT_EQ(rows, "");
        ASSERT_NE(ReadLogs(folder + "/logs", "player_"), "") << "the instance writes its log there";
        WriteWholeFile(folder + "/logs/playlist_2026-12-13.log", "x");
        WriteWholeFile(folder + "/logs/video_player_2026-12-13.log", "x");

        ASSERT_NE(app->RemoveInstance(id), nullptr);
        // Never anything the instance did not make, nor anything outside its folder.
        EXPECT_TRUE(FileExists(media + "/foreign.wav"));
        EXPECT_TRUE(FileExists(folder + "/notes.txt"));
        EXPECT_TRUE(FileExists(folder + "/logs/notes.log"));
        EXPECT_TRUE(FileExists(outside));
        EXPECT_FALSE(FileExists(folder + "/configs.db"));
        // A shared folder keeps media, storage.db and logs: the other instance writes its logs
        // there under the same names.
        EXPECT_EQ(FileExists(media + "/a.wav"), shared);
        EXPECT_EQ(FileExists(media + "/music/b.wav"), shared);
        EXPECT_EQ(FileExists(folder + "/storage.db"), shared);
        EXPECT_EQ(ReadLogs(folder + "/logs", "playlist_") != "", shared);
        EXPECT_EQ(ReadLogs(folder + "/logs", "video_player_") != "", shared);
        EXPECT_EQ(IsDirectory(media + "/music"), shared);

        // With the foreign files gone, the next removal leaves no folder behind.
        if (!shared) {
            ASSERT_EQ(
                system(("rm '" + media + "/foreign.wav' '" + folder + "/notes.txt' '" + folder + "/logs/notes.log'")
                           .c_str()),
                0);
            ASSERT_TRUE(app->CreateInstance());
            const std::string again = app->GetCurrentInstance()->GetDataPath();
            ASSERT_EQ(again, folder);  // the id is free again
            ASSERT_NE(app->RemoveInstance(app->GetCurrentInstance()->GetId()), nullptr);
            EXPECT_FALSE(IsDirectory(folder));
        }
    }
}
