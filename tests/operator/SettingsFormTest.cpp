// The "Настройки" tab against the real Merrowdeck service: the update settings it sends and the
// ones it follows, and an update offer from a real control client of kind "updater".
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTimeEdit>
#include <string>

#include "FormPeer.h"
#include "client/CControlClient.h"
#include "json/JSONValue.h"
#include "platform/process/PlatformProcess.h"
#include "tabs/SettingsForm.h"

namespace {

const std::string z(1, '\0');

// Counts the messages of `cmd` in NUL-framed bytes.
size_t CountCommands(const std::string& bytes, const std::string& cmd) {
    size_t n = 0;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t nul = bytes.find('\0', start);
        if (nul == std::string::npos) break;
        n += ParseJSON(bytes.substr(start, nul - start)).Get("cmd").AsString() == cmd;
        start = nul + 1;
    }
    return n;
}

// The last message of `cmd` in NUL-framed bytes, parsed; null when none.
JSONValue LastCommand(const std::string& bytes, const std::string& cmd) {
    JSONValue last;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t nul = bytes.find('\0', start);
        if (nul == std::string::npos) break;
        JSONValue m = ParseJSON(bytes.substr(start, nul - start));
        if (m.Get("cmd").AsString() == cmd) last = m;
        start = nul + 1;
    }
    return last;
}

class SettingsFormTest : public ::testing::Test {
protected:
    SettingsFormTest() { FormTestApplication(); }
    void SetUp() override { WsaStartup(); }

    void ConnectReady(CControlClient& client, int port) {
        ASSERT_TRUE(client.Connect("127.0.0.1", port));
        ASSERT_TRUE(Pump([&] { return client.GetConnectionState() >= CControlClient::kReady || client.HasError(); }));
        ASSERT_FALSE(client.HasError());
    }
    // The window's loop: every client polled, Qt's events handled.
    bool Pump(const std::function<bool()>& done, int ms = static_cast<int>(kTestDeadline.count())) {
        return RunEventsUntil(
            [&] {
                for (CControlClient* c : polled) c->Poll();
                return done();
            },
            ms);
    }

    std::vector<CControlClient*> polled;
};

TEST_F(SettingsFormTest, ChangesReachTheServiceAndPushedOnesAreFollowedWithoutEcho) {
    ServiceRig rig;
    ASSERT_TRUE(rig.Start());
    ByteRelay relay(rig.Port());
    CControlClient client;
    RecordingListener listener;
    client.SetListener(&listener);
    polled = {&client};
    SettingsForm form;
    form.SetClient(&client);
    EXPECT_TRUE(form.UpdateInfoLabel()->isHidden());
    EXPECT_TRUE(form.InstallUpdateButton()->isHidden());
    EXPECT_EQ(form.UpdateTimeEdit()->displayFormat(), "HH:mm");
    ConnectReady(client, relay.Port());
    // A fresh service installs updates by itself at 04:00.
    EXPECT_TRUE(form.AutoInstallCheckBox()->isChecked());
    EXPECT_EQ(form.UpdateTimeEdit()->time(), QTime(4, 0));
    EXPECT_TRUE(form.UpdateTimeEdit()->isEnabled());
    EXPECT_EQ(CountCommands(relay.ClientBytes(), "SET_CONFIGS"), 0u) << "filling the form sends nothing";

    // The operator's changes go out at once.
    form.AutoInstallCheckBox()->click();
    EXPECT_FALSE(form.UpdateTimeEdit()->isEnabled());
    EXPECT_FALSE(form.UpdateTimeLabel()->isEnabled());
    form.UpdateTimeEdit()->setTime(QTime(5, 30));
    ASSERT_TRUE(Pump([&] { return CountCommands(relay.ClientBytes(), "SET_CONFIGS") == 2; }));
    JSONValue last = LastCommand(relay.ClientBytes(), "SET_CONFIGS");
    EXPECT_EQ(SerializeJSON(last),
              R"({"cmd":"SET_CONFIGS","group":"update","update":{"auto_install":false,"install_time":"05:30"}})");

    // A second client reads them back from the service.
    CControlClient second;
    RecordingListener secondListener;
    second.SetListener(&secondListener);
    polled = {&client, &second};
    ConnectReady(second, rig.Port());
    EXPECT_FALSE(second.GetAutoInstall());
    EXPECT_EQ(second.GetInstallTime(), "05:30");

    // The other client changes them: the form follows and sends nothing back.
    const size_t sentBefore = CountCommands(relay.ClientBytes(), "SET_CONFIGS");
    struct Row {
        bool autoInstall;
        const char* time;
    } rows[] = {{true, "06:45"}, {false, "23:59"}, {false, "00:00"}, {true, "00:00"}};
    for (const Row& r : rows) {
        ASSERT_TRUE(second.SendSetUpdateConfig(r.autoInstall, r.time));
        ASSERT_TRUE(Pump([&] { return client.GetInstallTime() == r.time && client.GetAutoInstall() == r.autoInstall; }))
            << r.time;
        EXPECT_EQ(form.AutoInstallCheckBox()->isChecked(), r.autoInstall) << r.time;
        EXPECT_EQ(form.UpdateTimeEdit()->time().toString("HH:mm").toStdString(), r.time);
        EXPECT_EQ(form.UpdateTimeEdit()->isEnabled(), r.autoInstall) << r.time;
    }
    Pump([] { return false; }, 300);
    EXPECT_EQ(CountCommands(relay.ClientBytes(), "SET_CONFIGS"), sentBefore) << "a pushed refresh sends nothing";
}

// The guard alone: the form fills itself from the kept configuration (including a time the
// service should never send) without sending; a change by the operator afterwards does send.
TEST_F(SettingsFormTest, GuardKeepsSelfFillingQuiet) {
    FormPeer peer;
    ASSERT_TRUE(peer.Ready);
    SettingsForm form;
    form.SetClient(&peer.client);
    struct Row {
        const char* update;
        bool checked;
        const char* time;
    } rows[] = {
        {R"({"auto_install":false,"install_time":"02:15"})", false, "02:15"},
        {R"({"auto_install":true,"install_time":"13:05"})", true, "13:05"},
        {R"({"auto_install":true,"install_time":"25:99"})", true, "13:05"},  // not a time: kept
        {R"({"auto_install":false,"install_time":"<b>1</b>"})", false, "13:05"},
        {R"({"auto_install":true})", true, "04:00"},  // absent: the default
    };
    for (const Row& r : rows) {
        ASSERT_TRUE(peer.peer.Send(std::string(R"({"cmd":"SET_CONFIGS","instance":"1","group":"update","update":)") +
                                   r.update + "}" + z));
        ASSERT_TRUE(RunEventsUntil([&] {
            peer.client.Poll();
            return peer.listener.Count("OnSetConfigs") > 0;
        }));
        peer.listener.calls.clear();
        form.RefreshFromConfigs();
        EXPECT_EQ(form.AutoInstallCheckBox()->isChecked(), r.checked) << r.update;
        EXPECT_EQ(form.UpdateTimeEdit()->time().toString("HH:mm").toStdString(), r.time) << r.update;
        EXPECT_EQ(form.UpdateTimeEdit()->isEnabled(), r.checked) << r.update;
        std::vector<std::string> sent = peer.Drain(100);
        EXPECT_TRUE(sent.empty()) << r.update << ": " << sent.front();
    }
    form.UpdateTimeEdit()->setTime(QTime(7, 10));
    std::vector<std::string> sent = peer.Collect("SET_CONFIGS", 1, 200);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0],
              R"({"cmd":"SET_CONFIGS","group":"update","update":{"auto_install":true,"install_time":"07:10"}})");

    // The set-up buttons ask the window for their pages.
    int storage = 0, connection = 0, audio = 0;
    QObject::connect(&form, &SettingsForm::storageSettingsRequested, [&] { ++storage; });
    QObject::connect(&form, &SettingsForm::connectionSettingsRequested, [&] { ++connection; });
    QObject::connect(&form, &SettingsForm::audioSettingsRequested, [&] { ++audio; });
    form.PathSettingsButton()->click();
    form.ConnectionSettingsButton()->click();
    form.ConnectionSettingsButton()->click();
    form.AudioSettingsButton()->click();
    EXPECT_EQ(storage, 1);
    EXPECT_EQ(connection, 2);
    EXPECT_EQ(audio, 1);
}

// A real control-protocol client of kind "updater" offers an update; the install button's
// INSTALL_UPDATE reaches it through the service.
TEST_F(SettingsFormTest, UpdateOfferFromTheUpdaterAndInstall) {
    ServiceRig rig;
    ASSERT_TRUE(rig.Start());
    CControlClient client;
    RecordingListener listener;
    client.SetListener(&listener);
    polled = {&client};
    SettingsForm form;
    form.SetClient(&client);
    ConnectReady(client, rig.Port());

    LoopbackPeer updater(ConnectLoopback(rig.Port()));
    ASSERT_TRUE(updater.IsOpen());
    std::string msg;
    ASSERT_TRUE(updater.NextMessage(&msg));
    ASSERT_EQ(ParseJSON(msg).Get("cmd").AsString(), "INIT");
    ASSERT_TRUE(updater.Send(R"({"cmd":"INIT","client":"updater"})" + z));
    // The updater's next message: from the service, an offer it makes itself (no answer).
    auto updaterWaitsFor = [&](const std::string& cmd) {
        std::string m;
        return WaitFor([&] {
            Pump([] { return true; }, 0);
            return updater.NextMessage(&m, 5) && ParseJSON(m).Get("cmd").AsString() == cmd;
        });
    };

    struct Row {
        bool ready;
        const char* version;
        const char* label;
    } rows[] = {
        {true, "2.1.0.7", "Доступно новое обновление (версия: 2.1.0.7)"},
        {false, "", nullptr},
        {true, "<b>3</b>.0", "Доступно новое обновление (версия: <b>3</b>.0)"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.version);
        listener.calls.clear();
        ASSERT_TRUE(updater.Send(std::string(R"({"cmd":"UPDATE_READY","ready":)") + (r.ready ? "true" : "false") +
                                 R"(,"version":")" + r.version + "\"}" + z));
        ASSERT_TRUE(Pump([&] { return listener.Count("OnUpdateReady") > 0; }));
        EXPECT_EQ(form.UpdateInfoLabel()->isHidden(), !r.ready);
        EXPECT_EQ(form.InstallUpdateButton()->isHidden(), !r.ready);
        if (!r.ready) continue;
        EXPECT_EQ(form.UpdateInfoLabel()->text().toStdString(), r.label);
        EXPECT_EQ(form.UpdateInfoLabel()->textFormat(), Qt::PlainText);
        ASSERT_TRUE(form.InstallUpdateButton()->isEnabled());
        form.InstallUpdateButton()->click();
        EXPECT_FALSE(form.InstallUpdateButton()->isEnabled()) << "one request per offer";
        EXPECT_TRUE(updaterWaitsFor("INSTALL_UPDATE"));
    }

    // The updater leaves: the service withdraws the offer.
    ASSERT_FALSE(form.InstallUpdateButton()->isHidden());
    listener.calls.clear();
    updater.Close();
    ASSERT_TRUE(Pump([&] { return listener.Count("OnUpdateReady") > 0; }));
    EXPECT_TRUE(form.InstallUpdateButton()->isHidden());
    EXPECT_TRUE(form.UpdateInfoLabel()->isHidden());
}

}  // namespace
