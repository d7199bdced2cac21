// The set-up pages as widgets on the offscreen platform, against a real Merrowdeck process
// (and the fake content server where the flow reaches it). Each page hears the client's signals
// itself, as in the main window.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPalette>
#include <QPixmap>
#include <QTreeWidget>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>

#include "FakeContentServer.h"
#include "ServiceRig.h"
#include "WizardApp.h"
#include "client/CControlClient.h"
#include "platform/process/PlatformProcess.h"
#include "wizard/ConfigAudioForm.h"
#include "wizard/ConfigPathForm.h"
#include "wizard/ConnectionForm.h"
#include "wizard/LoginForm.h"

namespace {

// Implements IWizardHost for the pages under test. It hands them the fixture's client and only
// counts or records what they ask of it, so each test checks plain fields instead of a window.
class Host : public IWizardHost {
public:
    // Set in SetUp to the fixture's client. It stays nullptr for any page that asks before then.
    CControlClient* client = nullptr;
    // Counts RefreshState calls. The success paths expect exactly one after a page finishes.
    int refreshes = 0;
    int gateCalls = 0;
    bool gateAnswer = false;
    // -1 means OpenConnectionForm was never called; otherwise 1 for a first set-up and 0 for a
    // later one. Tests can therefore wait on >= 0 and then check which case it was.
    int openedConnection = -1;
    CControlClient* GetControlClient() override { return client; }
    void RefreshState() override { ++refreshes; }
    void OpenConnectionForm(bool firstSetup) override { openedConnection = firstSetup ? 1 : 0; }
    // Every page under test is the step on screen.
    bool IsCurrentPage(const IConfigWizard*) const override { return true; }
    // Calls done with gateAnswer before returning, so a page sees the gate's outcome within its
    // own call. With the default false the gate refuses, and LocationPageGateAndTimeOut expects
    // the page to be finished right after FORBIDDEN.
    void PassAdminGate(std::function<void(bool)> done) override {
        ++gateCalls;
        done(gateAnswer);
    }
};

// The declaration order is the construction order: app comes first so the QApplication exists
// before any page, and client comes last. Members are destroyed in reverse, so the client goes
// before the listener and host it points to.
class WizardForms : public ::testing::Test {
protected:
    WizardAppHolder app;
    Host host;
    RecordingListener listener;
    CControlClient client;

    // WsaStartup runs before any socket is opened. The listener is attached before Connect so the
    // handshake's messages are recorded too. host.client is what pages get back from
    // GetControlClient.
    void SetUp() override {
        WsaStartup();
        client.SetListener(&listener);
        host.client = &client;
    }
    // Starts the service, connects over loopback and pumps until the client is at least kReady or
    // reports an error. The error ends the wait early, so the last assertion names the failure
    // instead of a timed-out pump.
    void ConnectReady(ServiceRig& rig) {
        ASSERT_TRUE(rig.Start());
        ASSERT_TRUE(client.Connect("127.0.0.1", rig.Port()));
        ASSERT_TRUE(Pump([&] { return client.GetConnectionState() >= CControlClient::kReady || client.HasError(); }));
        ASSERT_FALSE(client.HasError());
    }
    // The main window's loop: the client polled, Qt's events (timers, single shots) handled.
    // Without `poll` the client leaves its socket alone: nothing the service says is read.
    bool Pump(const std::function<bool()>& done, int ms = static_cast<int>(kTestDeadline.count()), bool poll = true) {
        // The flag is set again on every call, so a pump with the default true restores polling
        // after a call that switched it off.
        client.SetWatching(poll);
        // The deadline is fixed once per call; ms is a duration, not a count of turns. For
        // example, Pump(f, 300) keeps taking turns until about 300 ms have gone, whatever each
        // turn took.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (poll) client.Poll();
            // Each turn handles queued events for at most 10 ms. This is where page timers such as
            // the reply time-outs fire, even while the client is not polled.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            // done is checked after every turn, so the pump returns as soon as the state it waits
            // for appears.
            if (done()) return true;
        }
        // One last check after the deadline, so a condition met during the final slice still
        // counts. Callers that ignore the result use Pump as a timed wait with events running, as
        // in Pump([] { return false; }, 200).
        return done();
    }
};

// Start(false) is a later visit: the edit shows the service's stored path, save stays off until
// the text changes, and both select and cancel are visible.
TEST_F(WizardForms, StoragePathFromTheSettingsIsSavedAndLeavesThePage) {
    ServiceRig rig;
    ConnectReady(rig);
    ConfigPathForm form(&host);
    form.Listen(&client);
    form.Start(false);
    EXPECT_EQ(form.PathEdit()->text().toStdString(), client.GetStoragePath());
    EXPECT_FALSE(form.SaveButton()->isEnabled());
    EXPECT_FALSE(form.SelectButton()->isHidden());
    EXPECT_FALSE(form.CancelButton()->isHidden());

    // The temporary directory gives an existing absolute path that the service can write to.
    testutil::TempDir storage;
    // Each text with whether save may be enabled for it. A missing subdirectory, empty text and
    // the relative "media" keep it off. The rows run in order, so the edit ends on the usable
    // directory that the click below saves.
    struct Row {
        std::string text;
        bool enabled;
    } rows[] = {
        {storage.Path() + "/missing", false},
        {"", false},
        {"media", false},
        {storage.Path(), true},
    };
    for (const Row& r : rows) {
        form.PathEdit()->setText(QString::fromStdString(r.text));
        EXPECT_EQ(form.SaveButton()->isEnabled(), r.enabled) << r.text;
    }
    // While the request is outstanding the page disables both save and cancel, so it cannot be
    // sent twice or left mid-way.
    form.SaveButton()->click();
    EXPECT_FALSE(form.SaveButton()->isEnabled());
    EXPECT_FALSE(form.CancelButton()->isEnabled());
    // The page finishes on the reply, but the client's stored path may only change once the new
    // configuration follows, hence the separate wait.
    ASSERT_TRUE(Pump([&] { return form.IsFinished(); }));
    // The new configuration follows the reply.
    EXPECT_TRUE(Pump([&] { return client.GetStoragePath() == storage.Path(); }));
    EXPECT_TRUE(form.ErrorText().isEmpty());
    // Waits for the page to ask the host to refresh; exactly one call is expected.
    Pump([&] { return host.refreshes > 0; });
    EXPECT_EQ(host.refreshes, 1);
}

// The edit accepts /proc, so save turns on (asserted below), but the service fails to store there.
// The page then shows the error with the path on its own line and gives both buttons back without
// finishing.
TEST_F(WizardForms, StoragePathThatCannotBeWrittenShowsTheErrorAndGivesTheButtonsBack) {
    ServiceRig rig;
    ConnectReady(rig);
    ConfigPathForm form(&host);
    form.Listen(&client);
    form.Start(false);
    form.PathEdit()->setText("/proc");
    ASSERT_TRUE(form.SaveButton()->isEnabled());
    form.SaveButton()->click();
    ASSERT_TRUE(Pump([&] { return !form.ErrorText().isEmpty(); }));
    EXPECT_EQ(form.ErrorText().toStdString(), "Не удалось сохранить данные, путь:\n/proc");
    EXPECT_TRUE(form.SaveButton()->isEnabled());
    EXPECT_TRUE(form.CancelButton()->isEnabled());
    EXPECT_FALSE(form.IsFinished());
}

// A reply that never reaches the page (lost, unparsable) must not leave it disabled; at first
// set-up there is no cancel button to get out.
TEST_F(WizardForms, StoragePathReplyTimeOutGivesTheControlsBack) {
    ServiceRig rig;
    ConnectReady(rig);
    ConfigPathForm form(&host);
    form.Listen(&client);
    // After 300 ms without a reply the page gives up on its own timer, which fires inside Pump's
    // event processing.
    form.SetReplyTimeout(300);
    // true is a first set-up, in which the cancel button is hidden.
    form.Start(true);
    EXPECT_TRUE(form.CancelButton()->isHidden());
    testutil::TempDir storage;
    form.PathEdit()->setText(QString::fromStdString(storage.Path()));
    form.SaveButton()->click();
    ASSERT_FALSE(form.SaveButton()->isEnabled());
    // The client is not polled: the answer stays in the socket.
    ASSERT_TRUE(Pump([&] { return !form.ErrorText().isEmpty(); }, static_cast<int>(kTestDeadline.count()), false));
    // The time-out shows the same text as a refused save, with the chosen path after the newline.
    EXPECT_EQ(form.ErrorText().toStdString(), "Не удалось сохранить данные, путь:\n" + storage.Path());
    EXPECT_TRUE(form.SaveButton()->isEnabled());
    // The late answer belongs to no outstanding request and changes nothing.
    Pump([&] { return !listener.configResults.empty(); });
    ASSERT_FALSE(listener.configResults.empty());
    // A further 100 ms of events shows that the page ignored that reply: it is not finished and
    // never asked for a refresh.
    Pump([] { return false; }, 100);
    EXPECT_FALSE(form.IsFinished());
    EXPECT_EQ(host.refreshes, 0);
}

TEST_F(WizardForms, AudioSaveStaysOffForTheDefaultDeviceAndLeavesAfterOK) {
    ServiceRig rig;
    ConnectReady(rig);
    ConfigAudioForm form(&host);
    form.Listen(&client);
    form.Start(false);
    // Clearing the record makes the wait below count only configuration messages that arrive after
    // Start.
    listener.calls.clear();
    ASSERT_TRUE(Pump([&] { return listener.Count("OnSetConfigs") > 0; }));
    // The extra 200 ms lets the page handle what arrived before the boxes are inspected.
    Pump([] { return false; }, 200);
    ASSERT_GT(form.DevicesBox()->count(), 0);
    EXPECT_EQ(form.DevicesBox()->currentIndex(), 0);
    // Unchanged settings would re-open the device (a dropout): nothing to save.
    EXPECT_FALSE(form.SaveButton()->isEnabled());
    ASSERT_GT(form.ModesBox()->count(), 1);
    // Moves to the next mode cyclically. With 3 modes and index 2 this gives (2+1)%3 = 0; the
    // earlier count > 1 assertion means the index always changes, which is what turns save on.
    form.ModesBox()->setCurrentIndex((form.ModesBox()->currentIndex() + 1) % form.ModesBox()->count());
    EXPECT_TRUE(form.SaveButton()->isEnabled());
    // The chosen mode's value is kept so it can be matched against the entry the service later
    // flags as current.
    const int mode = form.ModesBox()->currentData().toInt();
    form.SaveButton()->click();
    // The mode box is disabled while the save is in flight.
    EXPECT_FALSE(form.ModesBox()->isEnabled());
    ASSERT_TRUE(Pump([&] { return form.IsFinished(); }));
    bool current = false;
    // current is ORed across entries and across pump turns, so once the service reports the chosen
    // mode as current, the wait ends and stays true.
    Pump([&] {
        JSONArray modes = client.GetChannelsModes();
        for (const JSONValue& m : modes) current |= m.Get("current").AsBool() && m.Get("value").AsInt() == mode;
        return current;
    });
    EXPECT_TRUE(current);
}

TEST_F(WizardForms, LoginAnswersFromTheContentServer) {
    // The content server holds one account; the service is pointed at it through the rig's
    // configuration below.
    testutil::FakeContentServer content(
        R"({"accounts":[{"login":"admin@example.test","password":"right pass",)"
        R"("identity":"admin-identity","token":"Tok3n-for-tests.0123456789abcdefghij"}]})");
    ASSERT_GT(content.Port(), 0);
    ServiceRig rig("hostname=" + content.Host() + "\nbase_uri=/api/\nlogin_uri=/login\n");
    ConnectReady(rig);
    LoginForm form(&host);
    form.Listen(&client);
    // First set-up: cancel is hidden, and enter stays off while both fields are empty.
    form.Start(true);
    EXPECT_TRUE(form.CancelButton()->isHidden());
    EXPECT_FALSE(form.EnterButton()->isEnabled());

    form.LoginEdit()->setText("admin@example.test");
    form.PasswordEdit()->setText("wrong pass");
    ASSERT_TRUE(form.EnterButton()->isEnabled());
    // While the request is out, the enter button shows the connecting text and is disabled.
    form.EnterButton()->click();
    EXPECT_EQ(form.EnterButton()->text().toStdString(), "Подключение к серверу...");
    EXPECT_FALSE(form.EnterButton()->isEnabled());
    ASSERT_TRUE(Pump([&] { return listener.Count("OnAdminLoginResult") > 0; }));
    // rfind(text, 0) == 0 only checks that the error starts with the message, so any detail after
    // it is accepted.
    EXPECT_EQ(form.ErrorText().toStdString().rfind("Неправильный логин или пароль", 0), 0u)
        << form.ErrorText().toStdString();
    // A refused password is cleared. That keeps enter disabled until a new one is typed, as the
    // next lines show.
    EXPECT_TRUE(form.PasswordEdit()->text().isEmpty());
    EXPECT_FALSE(form.EnterButton()->isEnabled());
    EXPECT_FALSE(form.IsFinished());

    form.PasswordEdit()->setText("right pass");
    ASSERT_TRUE(form.EnterButton()->isEnabled());
    EXPECT_EQ(form.EnterButton()->text().toStdString(), "Войти");
    form.EnterButton()->click();
    // On success during a first set-up the page calls OpenConnectionForm(true), which the host
    // records as 1.
    ASSERT_TRUE(Pump([&] { return host.openedConnection >= 0; }));
    EXPECT_TRUE(form.IsFinished());
    EXPECT_EQ(host.openedConnection, 1);  // first set-up goes on to the location page
    EXPECT_TRUE(form.ErrorText().isEmpty());
}

// No service is needed: only what the pages build at construction is checked, so every listed
// child must exist by object name.
TEST_F(WizardForms, PagesCarryTheirTextsFontsAndWidgets) {
    ConfigPathForm path(&host);
    LoginForm login(&host);
    ConnectionForm connection(&host);
    ConfigAudioForm audio(&host);
    // A nullptr text or 0 points skips that check for the row; bold is read only together with
    // points.
    struct Row {
        QWidget* page;
        const char* name;
        const char* text;  // nullptr: not checked
        int points;        // 0: not checked
        bool bold;
    } rows[] = {
        {&path, "pathSelectionLabel", "Укажите путь к каталогу, в котором будет храниться музыка:", 11, false},
        {&path, "pathEdit", nullptr, 10, false},
        {&path, "selectPathBtn", "...", 10, true},
        {&path, "saveStoragePathBtn", "Сохранить", 12, false},
        {&path, "cancelBtn", "Отмена", 12, false},
        {&path, "errorDescLabel", nullptr, 10, false},
        {&login, "authLabel", "Введите параметры авторизации", 11, false},
        {&login, "loginLabel", "Логин", 10, false},
        {&login, "passwordLabel", "Пароль", 10, false},
        {&login, "enterBtn", "Войти", 12, false},
        {&login, "cancelBtn", "Отмена", 12, false},
        {&connection, "searchIcon", nullptr, 0, false},
        {&connection, "searchEdit", nullptr, 10, false},
        {&connection, "connectBtn", "Подключить", 12, false},
        {&connection, "cancelBtn", "Отмена", 12, false},
        {&audio, "deviceLabel", "Устройство", 12, false},
        {&audio, "channelsModeLabel", "Режим", 0, false},
        {&audio, "saveBtn", "Сохранить", 12, false},
        {&audio, "cancelBtn", "Отмена", 12, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.page->objectName().toStdString()) + "/" + r.name);
        QWidget* w = r.page->findChild<QWidget*>(r.name);
        ASSERT_NE(w, nullptr);
        if (r.text) {
            // Reading the "text" property works alike for labels, buttons and line edits, so one
            // row type covers all of them.
            QString text = w->property("text").toString();
            EXPECT_EQ(text.toStdString(), r.text);
        }
        if (r.points) {
            EXPECT_EQ(w->font().pointSize(), r.points);
            EXPECT_EQ(w->font().family(), "Arial");
            EXPECT_EQ(w->font().bold(), r.bold);
        }
    }
    // The search icon is a fixed 32×32 widget whose picture comes from a style-sheet image in the
    // resources.
    auto* searchIcon = connection.findChild<QWidget*>("searchIcon");
    ASSERT_NE(searchIcon, nullptr);
    EXPECT_EQ(searchIcon->size(), QSize(32, 32));
    EXPECT_NE(searchIcon->styleSheet().indexOf("url(:/icons/search.png)"), -1);
    auto* label = login.findChild<QLabel*>("loginLabel");
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->alignment() & Qt::AlignRight);
}

TEST_F(WizardForms, LoginWithTheServerDownAndWithStoredCredentials) {
    // Nothing listens on this port: the service cannot reach its content server.
    ServiceRig rig("hostname=127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "\nbase_uri=/api/\nlogin_uri=/login\n");
    ConnectReady(rig);
    LoginForm form(&host);
    form.Listen(&client);
    // cfg.ini credentials: the page logs in by itself.
    form.SetStoredCredentials("someone", "secret", "");
    // With stored credentials, Start fills the login and sends at once. Both buttons are therefore
    // off before any pump.
    form.Start(false);
    EXPECT_EQ(form.LoginEdit()->text().toStdString(), "someone");
    EXPECT_FALSE(form.EnterButton()->isEnabled());
    EXPECT_FALSE(form.CancelButton()->isEnabled());
    ASSERT_TRUE(Pump([&] { return listener.Count("OnAdminLoginResult") > 0; }));
    EXPECT_EQ(form.ErrorText().toStdString().rfind("Не удалось подключиться к серверу", 0), 0u)
        << form.ErrorText().toStdString();
    EXPECT_FALSE(form.CancelButton()->isEnabled()) << "cancel stays off until the page starts again";
    EXPECT_TRUE(form.EnterButton()->isEnabled());

    // A stored password that does not decipher under its key is not sent.
    listener.calls.clear();
    // The second set carries a key under which the stored password does not decipher.
    form.SetStoredCredentials("someone", "not-a-ciphered-text", "cfg-key");
    form.Start(false);
    EXPECT_TRUE(form.PasswordEdit()->text().isEmpty());
    EXPECT_FALSE(form.EnterButton()->isEnabled());
    // 300 ms of polling with no login result confirms that nothing was sent.
    Pump([] { return false; }, 300);
    EXPECT_EQ(listener.Count("OnAdminLoginResult"), 0u);
}

// A three-level tree: folders carry fid and children, leaves carry id, and one leaf is marked
// connected. It is used by ConnectToMoscow and the tree test.
const char* const kLocations =
    u8R"([
  {"name":"Россия","fid":1,"children":[
    {"name":"Центр","fid":2,"children":[
      {"name":"Москва","id":101},
      {"name":"МОСКОВСКИЙ проспект","id":102,"connected":true}]},
    {"name":"Юг","fid":3,"children":[{"name":"Сочи","id":104}]}]}
])";

// Recursive exact match on the item text. value(0) returns nullptr when nothing matches, so an
// item the page leaves out of the tree reads as nullptr.
QTreeWidgetItem* FindItem(ConnectionForm& form, const char* name) {
    return form.Tree()->findItems(QString::fromUtf8(name), Qt::MatchExactly | Qt::MatchRecursive).value(0);
}

// The page starts on the test tree, and the user picks "Москва" and presses connect.
void ConnectToMoscow(ConnectionForm& form) {
    // The list is handed straight to the page, so no service reply is needed. The ASSERT inside
    // this void helper is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    form.Start(false);
    form.OnSetLocations("OK", ParseJSON(kLocations).GetArray());
    QTreeWidgetItem* moscow = FindItem(form, "Москва");
    ASSERT_NE(moscow, nullptr);
    moscow->setSelected(true);
    form.ConnectButton()->click();
}

TEST_F(WizardForms, LocationTreeSearchConnectAndErrors) {
    ServiceRig rig;
    ASSERT_TRUE(rig.Start());
    // The relay sits between the client and the service and keeps what the client sent, so the
    // test can prove a connect command did or did not go out.
    ByteRelay relay(rig.Port());
    ASSERT_TRUE(client.Connect("127.0.0.1", relay.Port()));
    ASSERT_TRUE(Pump([&] { return client.GetConnectionState() >= CControlClient::kReady || client.HasError(); }));
    ConnectionForm form(&host);
    form.Listen(&client);
    int questions = 0;
    bool answer = false;
    // Takes the place of the question dialog: it counts the calls, checks the wording and returns
    // answer, which is false at first.
    form.SetReconnectQuestion([&](const QString& text) {
        ++questions;
        EXPECT_EQ(text.toStdString(), "Выбранная точка уже подключена. Переподключить?");
        return answer;
    });
    // First set-up: hide-connected is checked, cancel is hidden, and the tree stays disabled until
    // a list arrives.
    form.Start(true);
    EXPECT_TRUE(form.HideConnectedBox()->isChecked());
    EXPECT_TRUE(form.CancelButton()->isHidden());
    EXPECT_FALSE(form.Tree()->isEnabled());
    EXPECT_TRUE(form.SearchEdit()->isEnabled());
    // This service has no location list to offer: the page says so and gives the controls back.
    ASSERT_TRUE(Pump([&] { return listener.Count("OnSetLocations") > 0; }));
    EXPECT_EQ(form.ErrorText().toStdString(), "Не удалось загрузить список торговых точек (локаций)");
    EXPECT_TRUE(form.Tree()->isEnabled());
    EXPECT_TRUE(form.UpdateButton()->isEnabled());

    // From here on the replies are handed to the page as the listener would.
    form.OnSetLocations("OK", ParseJSON(kLocations).GetArray());
    EXPECT_TRUE(form.ErrorText().isEmpty());
    // With hide-connected checked, the connected leaf is left out of the tree.
    EXPECT_EQ(FindItem(form, "МОСКОВСКИЙ проспект"), nullptr);  // hidden while connected ones are
    form.HideConnectedBox()->setChecked(false);
    // The search matches regardless of case, so both Moscow entries stay and Сочи goes.
    form.SearchEdit()->setText(QString::fromUtf8("моск"));
    ASSERT_NE(FindItem(form, "Москва"), nullptr);
    EXPECT_EQ(FindItem(form, "Сочи"), nullptr);
    QTreeWidgetItem* connected = FindItem(form, "МОСКОВСКИЙ проспект");
    ASSERT_NE(connected, nullptr);
    connected->setSelected(true);
    ASSERT_TRUE(form.ConnectButton()->isEnabled());

    // "Нет": nothing goes to the service.
    form.ConnectButton()->click();
    EXPECT_EQ(questions, 1);
    EXPECT_TRUE(form.Tree()->isEnabled());
    Pump([] { return false; }, 200);
    EXPECT_EQ(relay.ClientBytes().find("CONNECT_LOCATION"), std::string::npos);

    // "Да": sent, then the error codes come back into the plain-text label.
    answer = true;
    // Each code maps to its own heading, a newline and then the description unchanged. The markup
    // in the first row appears literally because the label shows plain text.
    struct Row {
        const char* code;
        const char* desc;
        const char* label;
    } rows[] = {
        {"REQUEST_ERROR", "<b>timeout</b>", "Не удалось подключиться.\n<b>timeout</b>"},
        {"WRONG_RESPONSE", "", "Неправильный ответ сервера.\n"},
        {"NOT_FOUND", "gone", "Ошибка подключения.\ngone"},
    };
    for (const Row& r : rows) {
        form.ConnectButton()->click();
        // While a connect is outstanding, both the tree and the connect button are off.
        EXPECT_FALSE(form.Tree()->isEnabled()) << r.code;
        EXPECT_FALSE(form.ConnectButton()->isEnabled()) << r.code;
        form.OnLocationConnectResult(r.code, r.desc);
        EXPECT_EQ(form.ErrorText().toStdString(), r.label) << r.code;
        EXPECT_TRUE(form.Tree()->isEnabled()) << r.code;
        EXPECT_TRUE(form.ConnectButton()->isEnabled()) << r.code;
    }
    QLabel* label = form.findChild<QLabel*>("errorDescLabel");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    // The connect requests that went out carry the selected leaf's id 102 as a JSON string.
    Pump([&] { return relay.ClientBytes().find("\"id\":\"102\"") != std::string::npos; });
    EXPECT_NE(relay.ClientBytes().find("\"id\":\"102\""), std::string::npos);

    // A LOGIN_RESULT that follows no connected location is not this page's.
    form.OnLoginResult("OK", "");
    EXPECT_FALSE(form.IsFinished());
    form.ConnectButton()->click();
    // A successful connect alone does not finish the page; the tree stays disabled until the login
    // result arrives.
    form.OnLocationConnectResult("OK", "");
    EXPECT_FALSE(form.Tree()->isEnabled());
    // A failed login after the connect shows the server-error heading with its description and
    // gives the tree back.
    form.OnLoginResult("SRV_ERROR", "500");
    EXPECT_EQ(form.ErrorText().toStdString(), "Ошибка сервера\n500");
    EXPECT_TRUE(form.Tree()->isEnabled());
    form.ConnectButton()->click();
    form.OnLocationConnectResult("OK", "");
    // Connect OK followed by login OK finishes the page, and the host is asked to refresh once.
    form.OnLoginResult("OK", "");
    EXPECT_TRUE(form.IsFinished());
    Pump([&] { return host.refreshes > 0; });
    EXPECT_EQ(host.refreshes, 1);
}

TEST_F(WizardForms, LocationPageGateAndTimeOut) {
    ServiceRig rig;
    ConnectReady(rig);
    ConnectionForm form(&host);
    form.Listen(&client);
    // Both the list request and the later connect give up after 300 ms.
    form.SetReplyTimeout(300);
    form.Start(false);
    // The reply is never read: the time-out gives the page back.
    ASSERT_TRUE(Pump([&] { return form.Tree()->isEnabled(); }, static_cast<int>(kTestDeadline.count()), false));
    EXPECT_EQ(form.ErrorText().toStdString(), "Не удалось загрузить список торговых точек (локаций)");

    // FORBIDDEN: the gate is asked at once (its dialog opens without a loop of its own).
    form.OnSetLocations("FORBIDDEN", JSONArray());
    EXPECT_EQ(host.gateCalls, 1);
    EXPECT_TRUE(form.IsFinished());  // refused: the page is left

    ASSERT_NO_FATAL_FAILURE(ConnectToMoscow(form));
    ASSERT_FALSE(form.Tree()->isEnabled());
    // The connect reply is not read either, so its time-out gives the connection error with an
    // empty description.
    ASSERT_TRUE(Pump([&] { return form.Tree()->isEnabled(); }, static_cast<int>(kTestDeadline.count()), false));
    EXPECT_EQ(form.ErrorText().toStdString(), "Ошибка подключения.\n");
    EXPECT_TRUE(form.ConnectButton()->isEnabled());
}

// The service applies the location's account (and announces its login) before it answers the
// connect: the page takes the login result that came first.
TEST_F(WizardForms, LocationLoginAnnouncedBeforeTheConnectAnswerCounts) {
    ServiceRig rig;
    ConnectReady(rig);
    struct Row {
        const char* code;
        bool finished;
        const char* label;
    } rows[] = {{"OK", true, ""}, {"SAVE_ERROR", false, "Ошибка сохранения\nfull"}};
    // A fresh page for each row. Without Listen it hears nothing from the client, so only the
    // results handed in here drive it.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        ConnectionForm form(&host);
        ASSERT_NO_FATAL_FAILURE(ConnectToMoscow(form));
        // The login result arrives first; nothing visible changes yet, and the tree stays
        // disabled.
        form.OnLoginResult(r.code, r.finished ? "" : "full");
        EXPECT_FALSE(form.IsFinished());
        EXPECT_FALSE(form.Tree()->isEnabled());
        // The connect answer then settles the earlier login: OK finishes the page, while
        // SAVE_ERROR shows its heading with "full" and gives the tree back.
        form.OnLocationConnectResult("OK", "");
        EXPECT_EQ(form.IsFinished(), r.finished);
        EXPECT_EQ(form.ErrorText().toStdString(), r.label);
        EXPECT_EQ(form.Tree()->isEnabled(), !r.finished);
    }
}

// A click on the arrow beside an item, as the operator opens or closes a folder.
void ClickBranchArrow(QTreeWidget* tree, QTreeWidgetItem* item) {
    // The arrow sits in the indentation to the left of the item's text. Its x is half an
    // indentation left of the rect: a left edge of 40 with indentation 20 gives 30, at the rect's
    // vertical centre.
    const QRect text = tree->visualItemRect(item);
    const QPointF arrow(text.left() - tree->indentation() / 2, text.center().y());
    // A press and then a release go to the viewport, which takes the tree's mouse input. The press
    // reports the left button as held; the release reports none.
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, arrow, Qt::LeftButton, type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                          Qt::NoModifier);
        QApplication::sendEvent(tree->viewport(), &event);
    }
}

// The administrator opens a folder below the top level and presses "Обновить": the tree that
// the service fetches again from the content server shows that folder open, and the one left
// closed closed.
TEST_F(WizardForms, LocationReloadKeepsTheFoldersTheOperatorOpened) {
    // Here the content server also lists locations, which the service fetches for the location
    // page.
    testutil::FakeContentServer content(
        u8R"({"accounts":[{"login":"admin@example.test","password":"right pass",
    "identity":"admin-identity","token":"Tok3n-for-tests.0123456789abcdefghij"}],
  "locations":[{"name":"Россия","fid":1,"children":[
    {"name":"Центр","fid":2,"children":[{"name":"Москва","id":101,"identity":"nobody"}]},
    {"name":"Юг","fid":3,"children":[{"name":"Сочи","id":104,"identity":"nobody"}]}]}]})");
    ASSERT_GT(content.Port(), 0);
    ServiceRig rig("hostname=" + content.Host() + "\nbase_uri=/api/\nlogin_uri=/login\n");
    ConnectReady(rig);
    LoginForm login(&host);
    login.Listen(&client);
    login.Start(true);
    login.LoginEdit()->setText("admin@example.test");
    login.PasswordEdit()->setText("right pass");
    login.EnterButton()->click();
    // The login runs first on the same client; the location page is opened only once the host was
    // asked to open it.
    ASSERT_TRUE(Pump([&] { return host.openedConnection >= 0; })) << login.ErrorText().toStdString();

    ConnectionForm form(&host);
    form.Listen(&client);
    // Showing the page gives the tree real geometry, so visualItemRect returns positions the click
    // can hit.
    form.show();
    form.Start(false);
    ASSERT_TRUE(Pump([&] { return FindItem(form, "Сочи") && form.Tree()->isEnabled(); }))
        << form.ErrorText().toStdString();
    QTreeWidgetItem* south = FindItem(form, "Юг");
    ASSERT_FALSE(south->isExpanded());
    ClickBranchArrow(form.Tree(), south);
    ASSERT_TRUE(south->isExpanded()) << "the click on the arrow opens the folder";

    // The number of lists received so far is taken before the update, so the wait requires a new
    // one.
    const size_t loads = listener.Count("OnSetLocations");
    form.UpdateButton()->click();
    ASSERT_TRUE(Pump([&] { return listener.Count("OnSetLocations") > loads && form.Tree()->isEnabled(); }));
    const std::string trace = content.Trace();
    // Differing first and last positions mean the server saw at least two get_locations requests.
    // If there were none, both would be npos and the check would fail.
    EXPECT_NE(trace.find("get_locations"), trace.rfind("get_locations")) << "fetched twice: " << trace;
    ASSERT_NE(FindItem(form, "Сочи"), nullptr);
    // After the reload the top level is open, the folder the operator opened stays open, and the
    // untouched one stays closed.
    EXPECT_TRUE(FindItem(form, "Россия")->isExpanded());
    EXPECT_TRUE(FindItem(form, "Юг")->isExpanded()) << "the folder the operator opened";
    EXPECT_FALSE(FindItem(form, "Центр")->isExpanded());
}

// The service itself refuses a storage path that is empty or relative: either would put the
// media and storage.db into its working folder.
TEST_F(WizardForms, ServiceRefusesEmptyAndRelativeStoragePaths) {
    ServiceRig rig;
    ConnectReady(rig);
    const std::string kept = client.GetStoragePath();
    // The paths go straight through the client, past the page's own checks. The third one is only
    // spaces.
    for (const char* path : {"", "media", "  "}) {
        listener.configResults.clear();
        client.SendSetStoragePath(path);
        ASSERT_TRUE(Pump([&] { return !listener.configResults.empty(); })) << "'" << path << "'";
        EXPECT_EQ(listener.configResults[0].Get("code").AsString(), "ERROR") << "'" << path << "'";
    }
    Pump([] { return false; }, 200);
    // After 200 ms more, the service still reports the path it had before.
    EXPECT_EQ(client.GetStoragePath(), kept);
}

// Replies that never reach the login and audio pages: both give their controls back.
TEST_F(WizardForms, LoginAndAudioReplyTimeOuts) {
    ServiceRig rig;
    ConnectReady(rig);
    LoginForm login(&host);
    login.Listen(&client);
    login.SetReplyTimeout(300);
    login.Start(true);
    login.LoginEdit()->setText("someone");
    login.PasswordEdit()->setText("secret");
    login.EnterButton()->click();
    ASSERT_FALSE(login.EnterButton()->isEnabled());
    // Not polling leaves the login answer unread. The time-out restores enter with its usual label
    // and the connect error.
    ASSERT_TRUE(Pump([&] { return login.EnterButton()->isEnabled(); }, static_cast<int>(kTestDeadline.count()), false));
    EXPECT_EQ(login.ErrorText().toStdString(), "Не удалось подключиться к серверу");
    EXPECT_EQ(login.EnterButton()->text().toStdString(), "Войти");
    EXPECT_FALSE(login.IsFinished());
    EXPECT_FALSE(login.CancelButton()->isEnabled()) << "a login without an answer failed like any other";

    // The audio page is not given Listen, so only its time-out can end the wait.
    ConfigAudioForm audio(&host);
    audio.SetReplyTimeout(300);
    audio.Start(false);
    ASSERT_GT(audio.ModesBox()->count(), 1);
    audio.ModesBox()->setCurrentIndex((audio.ModesBox()->currentIndex() + 1) % audio.ModesBox()->count());
    audio.SaveButton()->click();
    ASSERT_FALSE(audio.ModesBox()->isEnabled());
    ASSERT_TRUE(Pump([&] { return audio.ModesBox()->isEnabled(); }, static_cast<int>(kTestDeadline.count()), false));
    EXPECT_EQ(audio.ErrorText().toStdString(), "Не удалось изменить параметры.");
    EXPECT_TRUE(audio.SaveButton()->isEnabled());
    EXPECT_TRUE(audio.CancelButton()->isEnabled());
}

// Each page's error label: red (255,0,0) in the active and inactive palette groups, grey
// (120,120,120) when disabled, and drawn so (no style sheet paints over the palette).
TEST_F(WizardForms, ErrorLabelIsRedWhileUsableAndGreyWhenDisabled) {
    ConfigPathForm path(&host);
    LoginForm login(&host);
    ConnectionForm connection(&host);
    ConfigAudioForm audio(&host);
    // Text is expected red while usable and grey when disabled.
    const QColor red(255, 0, 0), grey(120, 120, 120);
    struct Row {
        QPalette::ColorGroup group;
        QColor color;
    } rows[] = {{QPalette::Active, red}, {QPalette::Inactive, red}, {QPalette::Disabled, grey}};
    // The colours the label's text is drawn in (the fully covered pixels of its glyphs).
    auto drawn = [](QLabel* label) {
        std::set<QRgb> colors;
        QImage image = label->grab().toImage();
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) colors.insert(image.pixel(x, y) & 0xFFFFFF);
        return colors;
    };
    for (QWidget* page : std::initializer_list<QWidget*>{&path, &login, &connection, &audio}) {
        SCOPED_TRACE(page->objectName().toStdString());
        auto* label = page->findChild<QLabel*>("errorDescLabel");
        ASSERT_NE(label, nullptr);
        // The label's palette itself must hold the colours for each group, independent of what is
        // drawn.
        for (const Row& r : rows) EXPECT_EQ(label->palette().color(r.group, QPalette::WindowText), r.color) << r.group;
        label->setText("Ошибка WWW");
        // The fixed size gives the grab an area large enough to hold the text.
        label->resize(300, 40);
        page->setEnabled(true);
        std::set<QRgb> enabled = drawn(label);
        EXPECT_TRUE(enabled.count(red.rgb() & 0xFFFFFF));
        EXPECT_FALSE(enabled.count(grey.rgb() & 0xFFFFFF));
        // Disabling the page disables its children, so the label is drawn from the Disabled group.
        page->setEnabled(false);
        std::set<QRgb> disabled = drawn(label);
        EXPECT_TRUE(disabled.count(grey.rgb() & 0xFFFFFF));
        EXPECT_FALSE(disabled.count(red.rgb() & 0xFFFFFF));
    }
}

// After a failed login (any reply but "OK", or none at all) cancel stays disabled until the
// page is started again; the enter button comes back through the text rule.
TEST_F(WizardForms, CancelStaysOffAfterAFailedLoginUntilThePageStartsAgain) {
    // The test plays the service itself: it accepts the client's connection and scripts every
    // message.
    LoopbackListener server;
    ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
    LoopbackPeer peer;
    peer.Adopt(server.Accept());
    // Two messages, each ended by '\0': INIT and then SET_CONFIGS, which together take the client
    // to kReady.
    ASSERT_TRUE(peer.Send(std::string(R"({"cmd":"INIT","version":"1","instances":[{"id":"1"}],"cur_instance":"1"})") +
                          '\0' +
                          R"({"cmd":"SET_CONFIGS","instance":"1","group":"all","all":{"storage":{"path":"/srv"},)"
                          R"("account":{"login":"shop"}}})" +
                          '\0'));
    ASSERT_TRUE(Pump([&] { return client.GetConnectionState() == CControlClient::kReady; }));
    LoginForm form(&host);
    form.Listen(&client);
    form.SetReplyTimeout(300);
    struct Row {
        const char* code;  // nullptr: no answer comes
        bool enterAfter;   // enter enabled right after the reply
    } rows[] = {{"SRV_ERROR", true},  {"CONNECTION_ERROR", true}, {"ERROR", true}, {"WRONG_PASSWORD", false},
                {"NOT_FOUND", false}, {"SOMETHING_ELSE", true},   {nullptr, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code ? r.code : "no answer");
        // Each Start brings cancel back, which is checked at the top of every row.
        form.Start(false);
        ASSERT_FALSE(form.CancelButton()->isHidden());
        ASSERT_TRUE(form.CancelButton()->isEnabled());
        form.LoginEdit()->setText("shop");
        form.PasswordEdit()->setText("secret");
        form.EnterButton()->click();
        ASSERT_FALSE(form.CancelButton()->isEnabled());
        // The handshake's answers come first on the wire.
        std::string msg;
        // Each attempt pumps one turn to flush the client's output, then reads messages, waiting
        // up to 5 ms each, until the ADMIN_LOGIN request appears. Handshake replies before it are
        // skipped.
        ASSERT_TRUE(WaitFor([&] {
            Pump([] { return true; });
            while (peer.NextMessage(&msg, 5))
                if (msg.find("\"ADMIN_LOGIN\"") != std::string::npos) return true;
            return false;
        }));
        if (r.code) {
            ASSERT_TRUE(
                peer.Send(std::string(R"({"cmd":"ADMIN_LOGIN_RESULT","code":")") + r.code + R"(","desc":""})" + '\0'));
        }
        // The enter button gets its usual label back once a reply or the time-out is handled.
        ASSERT_TRUE(Pump([&] { return form.EnterButton()->text() == "Войти"; }));
        EXPECT_EQ(form.EnterButton()->isEnabled(), r.enterAfter);
        EXPECT_FALSE(form.CancelButton()->isEnabled());
        EXPECT_FALSE(form.IsFinished());
        // Editing a field brings enter back, not cancel.
        form.PasswordEdit()->setText("again");
        EXPECT_TRUE(form.EnterButton()->isEnabled());
        EXPECT_FALSE(form.CancelButton()->isEnabled());
    }
    // Only a new Start enables cancel again.
    form.Start(false);
    EXPECT_TRUE(form.CancelButton()->isEnabled());
}

}  // namespace
