// The administrator-password gate, the settings tab and the about tab inside Quillane's real
// main window: against the real service and the fake content server, and against a stand-in
// peer on the control port where the test needs the window's side of the protocol as bytes.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimeEdit>
#include <string>

#include "FakeContentServer.h"
#include "GuiTestSupport.h"
#include "LoopbackPeer.h"
#include "PasswordDialogScript.h"
#include "crypto/CSaltedCipher.h"
#include "json/JSONValue.h"
#include "tabs/AboutForm.h"
#include "tabs/SettingsForm.h"
#include "window/MainWindow.h"

namespace {

const std::string z(1, '\0');

QString OnlyPage(MainWindow& w) {
    auto* tabs = w.findChild<QTabWidget*>("tabWidget");
    return tabs->count() == 1 ? tabs->widget(0)->objectName() : QString();
}
int TabCount(MainWindow& w) { return w.findChild<QTabWidget*>("tabWidget")->count(); }
// Leaves the one set-up page shown through its cancel button, when it has one.
void LeaveSetupPage(MainWindow& w) {
    auto* tabs = w.findChild<QTabWidget*>("tabWidget");
    if (tabs->count() != 1) return;
    auto* cancel = tabs->widget(0)->findChild<QPushButton*>("cancelBtn");
    if (!cancel || !cancel->isVisible()) return;
    // A page busy with its first request gives its cancel button back when the answer comes.
    RunEventsUntil([&] { return cancel->isEnabled(); });
    cancel->click();
}
// Runs the window's gate and its loop until the gate has answered: 1 passed, 0 refused, -1 no
// answer within the deadline.
int GateResult(MainWindow& w, bool reuseAllowed) {
    int passed = -1;
    w.CheckAdminPassword(reuseAllowed, [&](bool p) { passed = p ? 1 : 0; });
    RunEventsUntil([&] { return passed >= 0; });
    return passed;
}

TEST(PasswordGateWindow, ConnectionSettingsAskOnceThenAgainAfterHiding) {
    testutil::FakeContentServer content(
        R"({"accounts":[{"login":"admin@example.test","password":"right pass",)"
        R"("identity":"admin-identity","token":"Tok3n-for-tests.0123456789abcdefghij"}]})");
    ASSERT_GT(content.Port(), 0);
    GuiServiceRig rig("hostname=" + content.Host() + "\nbase_uri=/api/\nlogin_uri=/login\n");
    rig.Seed("op@example.test", "loc-1", "0123456789abcdefghijklmnopqrstuvwxyzABCDEF");
    ASSERT_EQ(rig.RunMode("install"), 0);
    MainWindow w(QString::fromStdString(rig.Install()));
    w.show();
    ASSERT_TRUE(RunEventsUntil([&] { return TabCount(w) == 4; })) << OnlyPage(w).toStdString();
    auto* settings = w.findChild<SettingsForm*>();
    ASSERT_NE(settings, nullptr);
    auto* tabs = w.findChild<QTabWidget*>("tabWidget");
    tabs->setCurrentWidget(settings);

    // Wrong password first (the content server's own description shows), then the right one.
    int stage = 0;
    std::string wrongText, title;
    bool clearedAfterWrong = false, enterOffAfterWrong = false;
    int nestedGate = -1;
    PasswordDialogScript script(w, [&](CheckPasswordDlg& d, int) {
        if (stage == 0) {
            title = d.windowTitle().toStdString();
            // While one question is open, another gate is refused at once.
            w.CheckAdminPassword(false, [&](bool passed) { nestedGate = passed ? 1 : 0; });
            d.LoginEdit()->setText("admin@example.test");
            d.PasswordEdit()->setText("wrong pass");
            d.EnterButton()->click();
            stage = 1;
        } else if (stage == 1 && !d.IsWaiting() && !d.ErrorLabel()->isHidden()) {
            wrongText = d.ErrorLabel()->text().toStdString();
            clearedAfterWrong = d.PasswordEdit()->text().isEmpty();
            enterOffAfterWrong = !d.EnterButton()->isEnabled();
            d.PasswordEdit()->setText("right pass");
            emit d.PasswordEdit()->returnPressed();
            stage = 2;
        }
    });
    settings->ConnectionSettingsButton()->click();
    ASSERT_TRUE(script.WaitUntilClosed());
    EXPECT_EQ(script.Opened(), 1);
    EXPECT_EQ(title, "Проверка пароля");
    EXPECT_EQ(nestedGate, 0);
    EXPECT_EQ(wrongText, "Wrong password");
    EXPECT_TRUE(clearedAfterWrong);
    EXPECT_TRUE(enterOffAfterWrong);
    EXPECT_EQ(OnlyPage(w).toLower(), "connectionform") << "the right password opens the connection page";
    LeaveSetupPage(w);
    ASSERT_TRUE(RunEventsUntil([&] { return TabCount(w) == 4; }));
    EXPECT_EQ(tabs->currentWidget(), settings) << "back on the tab the page was opened from";

    // Within 120 s the second visit asks nothing.
    settings->ConnectionSettingsButton()->click();
    EXPECT_EQ(script.Opened(), 1);
    EXPECT_EQ(OnlyPage(w).toLower(), "connectionform");
    LeaveSetupPage(w);
    ASSERT_TRUE(RunEventsUntil([&] { return TabCount(w) == 4; }));

    // Once the window was hidden it asks again; Cancel does not pass the gate.
    w.hide();
    w.show();
    stage = 3;
    PasswordDialogScript cancel(w, [&](CheckPasswordDlg& d, int) { d.CancelButton()->click(); });
    settings->ConnectionSettingsButton()->click();
    ASSERT_TRUE(cancel.WaitUntilClosed());
    EXPECT_EQ(cancel.Opened(), 1);
    EXPECT_EQ(TabCount(w), 4) << "a cancelled question opens nothing";
    EXPECT_EQ(tabs->currentWidget(), settings);
    EXPECT_FALSE(w.IsPasswordGraceActive());
}

// A stand-in service on the control port: the window's client connects there while the platform
// service manager reports the real (installed) service as running.
class WindowPeer {
public:
    explicit WindowPeer(GuiServiceRig& rig, const std::string& cfgExtra) {
        WriteWholeFile(rig.Install() + "/cfg.ini", "[CFG]\nport=" + std::to_string(listener.Port()) + "\n" + cfgExtra);
    }
    // Accepts the window's connection and greets it; false when it never came.
    bool Greet(MainWindow& w) {
        if (!RunEventsUntil([&] { return w.GetClient() && w.GetClient()->IsConnected(); })) return false;
        peer.Adopt(listener.Accept());
        if (!peer.IsOpen()) return false;
        return peer.Send(R"({"cmd":"INIT","version":"9.9.1","instances":[{"id":"a","name":"Hall"}],)"
                         R"("cur_instance":"a"})" +
                         z +
                         R"({"cmd":"SET_CONFIGS","instance":"a","group":"all","all":{"storage":{"path":"/m"},)"
                         R"("account":{"login":"op"},"update":{"auto_install":false,"install_time":"03:20"}}})" +
                         z);
    }
    // The next message from the window, without blocking its loop.
    bool Poll(std::string* msg) {
        peer.ReadSome(0);
        return peer.NextMessage(msg, 0);
    }
    // The next message of `cmd`, running the window's loop meanwhile.
    bool WaitFor(const std::string& cmd, std::string* msg, int ms = static_cast<int>(kTestDeadline.count())) {
        return RunEventsUntil(
            [&] {
                while (Poll(msg))
                    if (ParseJSON(*msg).Get("cmd").AsString() == cmd) return true;
                return false;
            },
            ms);
    }

    LoopbackListener listener;
    LoopbackPeer peer;
};

TEST(PasswordGateWindow, StoredCredentialsAreSentByThemselvesAndALostServiceEndsTheWait) {
    struct Row {
        const char* name;
        std::string cfg;
    } rows[] = {
        // Plain in cfg.ini and scrambled by the window at start-up.
        {"kept scrambled", "login=admin\npassword=s3cret pass\nkey=k3y\n[auth]\nencrypt=1\n"},
        // Scrambled in cfg.ini itself: a key without "encrypt" still deciphers it.
        {"scrambled in cfg.ini",
         "login=admin\npassword=" + SaltedEncrypt("k3y", "s3cret pass", kMethodSha256Salted) + "\nkey=k3y\n"},
        {"no key", "login=admin\npassword=s3cret pass\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        GuiServiceRig rig;
        ASSERT_EQ(rig.RunMode("install"), 0);
        WindowPeer peer(rig, r.cfg);
        MainWindow w(QString::fromStdString(rig.Install()));
        w.show();
        ASSERT_TRUE(peer.Greet(w));
        ASSERT_TRUE(RunEventsUntil([&] { return TabCount(w) == 4; }));

        std::string sentLogin, sentPassword;
        bool answered = false;
        PasswordDialogScript script(w, [&](CheckPasswordDlg& d, int) {
            std::string msg;
            if (answered || !d.IsWaiting() || !peer.Poll(&msg)) return;
            JSONValue m = ParseJSON(msg);
            if (m.Get("cmd").AsString() != "ADMIN_LOGIN") return;
            SaltedDecrypt(CControlClient::kAdminLoginKey, m.Get("login").AsString(), "sha256solted", sentLogin);
            SaltedDecrypt(CControlClient::kAdminLoginKey, m.Get("password").AsString(), "sha256solted", sentPassword);
            answered = peer.peer.Send(R"({"cmd":"ADMIN_LOGIN_RESULT","code":"OK","desc":""})" + z);
        });
        EXPECT_EQ(GateResult(w, false), 1);
        EXPECT_EQ(script.Opened(), 1);
        EXPECT_EQ(sentLogin, "admin");
        EXPECT_EQ(sentPassword, "s3cret pass");

        if (r.name != std::string("no key")) continue;
        // Asked again, and the service goes away while the answer is out: the dialog says so,
        // stays open and Cancel ends it.
        bool closed = false, cancelled = false;
        std::string lostText;
        PasswordDialogScript lost(w, [&](CheckPasswordDlg& d, int) {
            std::string msg;
            if (!closed && d.IsWaiting() && peer.Poll(&msg)) {
                peer.peer.Close();
                closed = true;
            } else if (closed && !d.IsWaiting() && !cancelled) {
                lostText = d.ErrorLabel()->text().toStdString();
                cancelled = true;
                d.CancelButton()->click();
            }
        });
        EXPECT_EQ(GateResult(w, false), 0);
        EXPECT_EQ(lostText, "Нет связи со службой");
    }
}

// The gate's dialog is open (opened with open(), so the click has returned): what the service
// says meanwhile reaches the tabs at once, and the dialog's answer still opens the page.
TEST(PasswordGateWindow, MessagesWhileTheDialogIsOpenAreHandledAndItsAnswerIsActedOn) {
    GuiServiceRig rig;
    ASSERT_EQ(rig.RunMode("install"), 0);
    WindowPeer peer(rig, "");
    MainWindow w(QString::fromStdString(rig.Install()));
    w.show();
    ASSERT_TRUE(peer.Greet(w));
    ASSERT_TRUE(RunEventsUntil([&] { return TabCount(w) == 4; }));
    SettingsForm* settings = w.GetSettingsForm();
    auto* tabs = w.findChild<QTabWidget*>("tabWidget");
    tabs->setCurrentWidget(settings);

    settings->ConnectionSettingsButton()->click();
    CheckPasswordDlg* dialog = w.GetPasswordDialog();
    ASSERT_NE(dialog, nullptr) << "the click returns with the question open";
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    ASSERT_TRUE(RunEventsUntil([&] { return dialog->isVisible(); }));
    dialog->LoginEdit()->setText("admin");
    dialog->PasswordEdit()->setText("pass");
    dialog->EnterButton()->click();
    std::string msg;
    ASSERT_TRUE(peer.WaitFor("ADMIN_LOGIN", &msg));

    // Pushes and an update offer arrive while the question is open: each is acted on now.
    ASSERT_TRUE(peer.peer.Send(R"({"cmd":"UPDATE_READY","ready":true,"version":"10.0.0.3"})" + z +
                               R"({"cmd":"SET_AUTH_STATUS","instance":"a","status":"NOT_FOUND","finish_timestamp":0})" +
                               z));
    auto* alarm = w.findChild<QFrame*>("alarmFrame");
    ASSERT_TRUE(RunEventsUntil([&] { return !settings->InstallUpdateButton()->isHidden() && alarm->isVisible(); }));
    EXPECT_EQ(w.GetPasswordDialog(), dialog) << "the question stays open meanwhile";
    EXPECT_TRUE(dialog->IsWaiting());
    EXPECT_EQ(settings->UpdateInfoLabel()->text().toStdString(), "Доступно новое обновление (версия: 10.0.0.3)");
    EXPECT_NE(w.findChild<QLabel*>("errorLabel")->text().indexOf("Торговая точка удалена."), -1);

    // The answer closes the question and the gate opens the page it guarded.
    ASSERT_TRUE(peer.peer.Send(R"({"cmd":"ADMIN_LOGIN_RESULT","code":"OK","desc":""})" + z));
    ASSERT_TRUE(RunEventsUntil([&] { return w.GetPasswordDialog() == nullptr; }));
    EXPECT_EQ(OnlyPage(w), "ConnectionForm");
    EXPECT_TRUE(w.IsPasswordGraceActive());
    ASSERT_TRUE(peer.WaitFor("GET_LOCATIONS", &msg)) << "the page asks for the locations";
}

// First set-up with a scrambled password in cfg.ini and a key but no "encrypt": the login page
// logs in by itself with the deciphered password.
TEST(PasswordGateWindow, TheLoginPageDeciphersAPasswordScrambledInCfgIni) {
    GuiServiceRig rig;
    ASSERT_EQ(rig.RunMode("install"), 0);
    WindowPeer peer(
        rig, "login=admin\npassword=" + SaltedEncrypt("k3y", "s3cret pass", kMethodSha256Salted) + "\nkey=k3y\n");
    MainWindow w(QString::fromStdString(rig.Install()));
    w.show();
    ASSERT_TRUE(RunEventsUntil([&] { return w.GetClient() && w.GetClient()->IsConnected(); }, 60000));
    peer.peer.Adopt(peer.listener.Accept(60000));
    ASSERT_TRUE(peer.peer.IsOpen());
    // No account login yet: the window shows the login page.
    ASSERT_TRUE(peer.peer.Send(R"({"cmd":"INIT","version":"9.9.1","instances":[{"id":"a","name":"Hall"}],)"
                               R"("cur_instance":"a"})" +
                               z +
                               R"({"cmd":"SET_CONFIGS","instance":"a","group":"all","all":{"storage":{"path":"/m"},)"
                               R"("account":{"login":""}}})" +
                               z));
    std::string msg;
    ASSERT_TRUE(peer.WaitFor("ADMIN_LOGIN", &msg, 60000));
    EXPECT_EQ(OnlyPage(w), "LoginForm");
    JSONValue m = ParseJSON(msg);
    std::string login, password;
    EXPECT_TRUE(SaltedDecrypt(CControlClient::kAdminLoginKey, m.Get("login").AsString(), "sha256solted", login));
    EXPECT_TRUE(SaltedDecrypt(CControlClient::kAdminLoginKey, m.Get("password").AsString(), "sha256solted", password));
    EXPECT_EQ(login, "admin");
    EXPECT_EQ(password, "s3cret pass");
}

TEST(SettingsFormWindow, FollowsTheServiceAndAnUpdateOffer) {
    GuiServiceRig rig;
    ASSERT_EQ(rig.RunMode("install"), 0);
    WindowPeer peer(rig, "");
    MainWindow w(QString::fromStdString(rig.Install()));
    SettingsForm* settings = w.GetSettingsForm();
    EXPECT_TRUE(settings->InstallUpdateButton()->isHidden());
    ASSERT_TRUE(peer.Greet(w));
    ASSERT_TRUE(RunEventsUntil([&] { return TabCount(w) == 4; }));
    EXPECT_EQ(w.findChild<SettingsForm*>(), settings) << "the settings form is one of the tabs";
    EXPECT_FALSE(settings->AutoInstallCheckBox()->isChecked());
    EXPECT_EQ(settings->UpdateTimeEdit()->time(), QTime(3, 20));

    ASSERT_TRUE(peer.peer.Send(R"({"cmd":"UPDATE_READY","ready":true,"version":"10.0.0.2"})" + z));
    ASSERT_TRUE(RunEventsUntil([&] { return !settings->InstallUpdateButton()->isHidden(); }));
    EXPECT_EQ(settings->UpdateInfoLabel()->text().toStdString(), "Доступно новое обновление (версия: 10.0.0.2)");
    settings->InstallUpdateButton()->click();
    std::string msg;
    ASSERT_TRUE(peer.WaitFor("INSTALL_UPDATE", &msg));
    EXPECT_EQ(msg, R"({"cmd":"INSTALL_UPDATE"})");

    // The operator's change goes out as the service's "update" group.
    settings->UpdateTimeEdit()->setTime(QTime(4, 45));
    ASSERT_TRUE(peer.WaitFor("SET_CONFIGS", &msg));
    EXPECT_EQ(msg, R"({"cmd":"SET_CONFIGS","group":"update","update":{"auto_install":false,"install_time":"04:45"}})");

    // The service goes: the offer goes with it.
    peer.peer.Close();
    ASSERT_TRUE(RunEventsUntil([&] { return settings->InstallUpdateButton()->isHidden(); }));
    EXPECT_TRUE(settings->UpdateInfoLabel()->isHidden());
}

TEST(AboutFormWindow, OwnVersionFirstThenTheServicesAndNoExtraText) {
    GuiServiceRig rig;
    ASSERT_EQ(rig.RunMode("install"), 0);
    // cfg.ini's password, kept scrambled, never reaches the ungated about tab.
    WindowPeer peer(rig, "login=op\npassword=s3cret\nkey=k3y\n[auth]\nencrypt=1\n");
    MainWindow w(QString::fromStdString(rig.Install()));
    ASSERT_TRUE(w.IsPasswordEnciphered());
    QTextEdit* view = w.GetAboutForm()->TextEdit();
    EXPECT_NE(view->toPlainText().indexOf(QString("версия: ") + MD_VERSION_TEXT), -1)
        << view->toPlainText().toStdString();
    ASSERT_TRUE(peer.Greet(w));
    ASSERT_TRUE(RunEventsUntil([&] { return TabCount(w) == 4; }));
    EXPECT_EQ(w.findChild<AboutForm*>(), w.GetAboutForm());
    const QString text = view->toPlainText();
    EXPECT_NE(text.indexOf("версия: 9.9.1"), -1) << text.toStdString();
    EXPECT_EQ(text.indexOf(QString::fromStdString(w.GetPassword())), -1) << "the scrambled password is shown";
    EXPECT_TRUE(text.split('\n').last().startsWith("Исходный код Qt")) << "no paragraph after the Qt notice";
}

}  // namespace
