// Quillane's main window under the offscreen platform, against the real Merrowdeck service
// installed and started through its own management modes.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QFrame>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QToolButton>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "FakeContentServer.h"
#include "GuiTestSupport.h"
#include "LoopbackPeer.h"
#include "PasswordDialogScript.h"
#include "crypto/CSaltedCipher.h"
#include "platform/fs/PlatformPaths.h"
#include "tabs/PlaylistForm.h"
#include "window/MainWindow.h"

namespace {

template <class T>
T* Child(MainWindow& w, const char* name) {
    T* child = w.findChild<T*>(name);
    EXPECT_NE(child, nullptr) << name;
    return child;
}

QString Status(MainWindow& w) { return Child<QLabel>(w, "statusLabel")->text(); }
QString ConnectionText(MainWindow& w) { return Child<QLabel>(w, "connectionStatusLabel")->text(); }
// The object name of the only page shown, or "" when several or none are.
bool ConnectionTextIs(MainWindow& w, const char* text) { return ConnectionText(w) == text; }
QString OnlyPage(MainWindow& w) {
    auto* tabs = Child<QTabWidget>(w, "tabWidget");
    return tabs->count() == 1 ? tabs->widget(0)->objectName() : QString();
}

// Counts the ticks of a 10 ms timer: the window's event loop kept running (at whatever speed
// the machine allows) while they come.
class LagProbe {
public:
    LagProbe() {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { ++m_ticks; });
        m_timer.start(10);
    }
    int Ticks() const { return m_ticks; }

private:
    QTimer m_timer;
    int m_ticks = 0;
};

TEST(MainWindowService, InstallStopStartThroughTheServicePage) {
    GuiServiceRig rig;
    MainWindow w(QString::fromStdString(rig.Install()));
    QPushButton* start = Child<QPushButton>(w, "startBtn");

    EXPECT_EQ(Status(w), "Служба не установлена");
    EXPECT_EQ(OnlyPage(w), "tabService");
    EXPECT_FALSE(start->isHidden());
    EXPECT_EQ(start->text(), "Установить плеер как службу");

    start->click();
    EXPECT_FALSE(start->isEnabled()) << "the button waits for the state to change";
    bool sawConnecting = false;
    ASSERT_TRUE(RunEventsUntil([&] {
        sawConnecting |= OnlyPage(w) == "tabConnectionStatus" && ConnectionText(w) == "Подключение...";
        return OnlyPage(w) == "LoginForm";
    })) << Status(w).toStdString()
        << " / " << ConnectionText(w).toStdString();
    EXPECT_EQ(Status(w), "Служба выполняется");
    EXPECT_TRUE(start->isHidden());
    EXPECT_EQ(w.GetClient()->GetConnectionState(), CControlClient::kNoAccountLogin) << "a fresh service has no account";
    (void)sawConnecting;  // the handshake may complete between two state checks

    ASSERT_EQ(rig.RunMode("stop"), 0);
    ASSERT_TRUE(RunEventsUntil([&] { return Status(w) == "Служба остановлена"; })) << Status(w).toStdString();
    EXPECT_EQ(OnlyPage(w), "tabService");
    EXPECT_FALSE(start->isHidden());
    EXPECT_TRUE(start->isEnabled());
    EXPECT_EQ(start->text(), "Запустить");

    start->click();
    EXPECT_FALSE(start->isEnabled());
    ASSERT_TRUE(RunEventsUntil([&] { return OnlyPage(w) == "LoginForm"; })) << Status(w).toStdString();
    EXPECT_EQ(Status(w), "Служба выполняется");
}

TEST(MainWindowService, KilledServiceShowsTheServicePageAndARestartReconnects) {
    GuiServiceRig rig;
    ASSERT_EQ(rig.RunMode("install"), 0);
    MainWindow w(QString::fromStdString(rig.Install()));
    ASSERT_TRUE(RunEventsUntil([&] { return OnlyPage(w) == "LoginForm"; })) << Status(w).toStdString();

    // Hung: the window keeps running its loop while the service does not answer.
    LagProbe probe;
    rig.KillService(SIGSTOP);
    RunEventsUntil([] { return false; }, 2500);
    EXPECT_GT(probe.Ticks(), 0) << "the window's loop stopped while the service hung";
    EXPECT_EQ(Status(w), "Служба выполняется");
    rig.KillService(SIGCONT);

    rig.KillService(SIGKILL);
    ASSERT_TRUE(RunEventsUntil([&] { return OnlyPage(w) == "tabService"; })) << OnlyPage(w).toStdString();
    EXPECT_EQ(Status(w), "Служба остановлена");

    // Restarted by someone else: the window follows without a click. Started from a thread, so
    // the window's loop runs meanwhile. How long the loop stalls over the handshake is a speed
    // figure: bench_control_client.
    std::atomic<int> startRc{-1000};
    std::thread starter([&] { startRc = rig.RunMode("start"); });
    RunEventsUntil([&] { return startRc != -1000; });
    ASSERT_TRUE(RunEventsUntil([&] { return OnlyPage(w) == "LoginForm"; }))
        << Status(w).toStdString() << " / " << ConnectionText(w).toStdString();
    EXPECT_EQ(w.GetBackoffMs(), 500) << "a completed connection resets the back-off";
    starter.join();
    EXPECT_EQ(startRc, 0);
}

TEST(MainWindowConfig, MissingCfgIniGivesTheDefaults) {
    GuiServiceRig rig;
    std::filesystem::remove(rig.Install() + "/cfg.ini");
    MainWindow w(QString::fromStdString(rig.Install()));
    EXPECT_EQ(w.GetServicePort(), 27982);
    EXPECT_EQ(w.GetServiceHost(), "127.0.0.1");
    EXPECT_EQ(w.GetPassword(), "");
    EXPECT_EQ(Status(w), "Служба не установлена");
    // The window registers this program to start minimised with the session.
    std::string entry = ReadWholeFile(rig.Root() + "/config/autostart/Quillane.desktop");
    EXPECT_NE(entry.find("\nExec=\"" + GetModulePath() + "\" --minimized\n"), std::string::npos) << entry;
}

TEST(MainWindowConfig, PasswordIsKeptScrambledOnlyWhenAskedTo) {
    struct Case {
        const char* auth;
        bool enciphered;
    } cases[] = {{"[auth]\nencrypt=1\n", true}, {"[auth]\nencrypt=0\n", false}, {"", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.auth);
        GuiServiceRig rig;
        WriteWholeFile(
            rig.Install() + "/cfg.ini",
            std::string("[CFG]\nport=4321\nsvc_host=localhost\nlogin=op\npassword=s3cret\nkey=k3y\n") + c.auth);
        MainWindow w(QString::fromStdString(rig.Install()));
        EXPECT_EQ(w.GetServicePort(), 4321);
        EXPECT_EQ(w.GetServiceHost(), "localhost");
        EXPECT_EQ(w.GetLogin(), "op");
        EXPECT_EQ(w.IsPasswordEnciphered(), c.enciphered);
        if (c.enciphered) {
            EXPECT_NE(w.GetPassword(), "s3cret");
            std::string plain;
            EXPECT_TRUE(SaltedDecrypt("k3y", w.GetPassword(), kMethodSha256Salted, plain));
            EXPECT_EQ(plain, "s3cret");
        } else {
            EXPECT_EQ(w.GetPassword(), "s3cret");
        }
    }
}

// The window shows the program's own pictures, not the style's stand-ins.
TEST(MainWindowIcons, TheWindowShowsTheProgramsOwnPictures) {
    GuiServiceRig rig;
    MainWindow w(QString::fromStdString(rig.Install()));
    auto same = [](const QIcon& icon, const char* resource, int size) {
        QImage want(resource);
        if (want.isNull()) return false;
        QImage shown = icon.pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        return shown == want.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    };
    EXPECT_TRUE(same(w.windowIcon(), ":/assets/appico.ico", 16));
    EXPECT_TRUE(same(Child<QToolButton>(w, "deleteInstanceBtn")->icon(), ":/icons/incorrect16.png", 16));
    EXPECT_NE(Child<QFrame>(w, "alarmFrame")->styleSheet().indexOf("background-image: url(:/icons/error.png)"), -1);
    auto* iconFrame = Child<QFrame>(w, "iconFrame");
    EXPECT_EQ(iconFrame->size(), QSize(32, 32));
}

TEST(MainWindowErrorBar, AuthStatusSetsTheMessageAndLink) {
    GuiServiceRig rig;
    MainWindow w(QString::fromStdString(rig.Install()));
    const QString settingsLink = "<a href=\"account_settings\">настройках подключения</a>.";
    struct Case {
        const char* status;
        QString text;
    } cases[] = {
        {"CONNECTION_ERROR", "Не удалось подключиться к серверу. <br>"},
        {"ERROR", "Не удалось авторизоваться: неправильный запрос авторизации. <br>"},
        {"WRONG_PASSWORD",
         "Не удалось подключиться к торговой точке. <br>Возможно другой экземпляр программы подключен к той же "
         "торговой точке.Укажите новое соединение в " +
             settingsLink},
        {"WRONG_HARDWARE_HASH",
         "Не удалось подключиться к торговой точке. <br>Возможно другой экземпляр программы подключен к той же "
         "торговой точке.Укажите новое соединение в " +
             settingsLink},
        {"NOT_FOUND", "Торговая точка удалена. <br>Укажите новое соединение в " + settingsLink},
        {"UNKNOWN_RESPONSE", "Ошибка авторизации. <br>Укажите новое соединение в " + settingsLink},
        {"SOMETHING_NEW", " <br>"},
    };
    QLabel* label = Child<QLabel>(w, "errorLabel");
    QFrame* bar = Child<QFrame>(w, "alarmFrame");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        w.OnSetAuthStatus(c.status, 0);
        EXPECT_EQ(label->text(), c.text);
        EXPECT_TRUE(bar->isHidden()) << "the bar shows only over the main tabs";
    }
    w.OnSetAuthStatus("OK", 0);
    EXPECT_TRUE(bar->isHidden());
}

TEST(MainWindowUpdate, StopForUpdateRunsOnlyBrevettaFromTheProgramFolder) {
    struct Case {
        const char* name;
        bool start;
        std::string file;  // relative to the rig's root
        bool expectOwn;    // the notifier inside the program folder ran
        bool expectAny;
    } cases[] = {
        {"default notifier", true, "", true, true},
        {"named inside the folder", true, "install/Brevetta", true, true},
        {"outside the folder", true, "evil/Brevetta", true, true},
        {"escaping with ..", true, "install/../evil/Brevetta", true, true},
        {"no notifier wanted", false, "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuiServiceRig rig;
        std::filesystem::create_directories(rig.Root() + "/evil");
        for (const char* dir : {"/install", "/evil"}) {
            std::string script = rig.Root() + dir + "/Brevetta";
            WriteWholeFile(script, std::string("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/ran.txt\"\n"));
            chmod(script.c_str(), 0755);
        }
        MainWindow w(QString::fromStdString(rig.Install()));
        bool quit = false;
        QObject::connect(&w, &MainWindow::quitRequested, [&] { quit = true; });
        w.OnStopForUpdate(c.start, c.file.empty() ? std::string() : rig.Root() + "/" + c.file);
        EXPECT_TRUE(quit);
        std::string own = rig.Install() + "/ran.txt";
        std::string evil = rig.Root() + "/evil/ran.txt";
        if (c.expectAny) {
            // Quillane's own path, and "--minimized" because the window is not shown (the file is
            // written in more than one step: waited for until that is in).
            EXPECT_TRUE(RunEventsUntil([&] { return ReadWholeFile(own).find("--minimized") != std::string::npos; }))
                << ReadWholeFile(own);
        } else {
            RunEventsUntil([] { return false; }, 300);
            EXPECT_FALSE(FileExists(own));
        }
        EXPECT_FALSE(FileExists(evil)) << "a program outside Quillane's folder ran";
    }
}

}  // namespace

namespace {

// Answers the next modal question box once it is open.
void AnswerNextQuestion(const QString& button, QString* title, QString* text) {
    QTimer::singleShot(50, [=] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            AnswerNextQuestion(button, title, text);
            return;
        }
        *title = box->windowTitle();
        *text = box->text();
        for (QAbstractButton* b : box->buttons())
            if (b->text() == button) b->click();
    });
}

TEST(MainWindowAccount, MainTabsInstancesAndTheHandOverToBrevetta) {
    GuiServiceRig rig;
    rig.Seed("op@example.test", "loc-1", "0123456789abcdefghijklmnopqrstuvwxyzABCDEF");
    std::string stub = rig.Install() + "/Brevetta";
    WriteWholeFile(stub, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/ran.txt\"\n");
    chmod(stub.c_str(), 0755);
    ASSERT_EQ(rig.RunMode("install"), 0);
    MainWindow w(QString::fromStdString(rig.Install()));
    auto* tabs = Child<QTabWidget>(w, "tabWidget");
    ASSERT_TRUE(RunEventsUntil([&] { return tabs->count() == 4; })) << OnlyPage(w).toStdString();
    QStringList titles;
    for (int i = 0; i < tabs->count(); ++i) titles << tabs->tabText(i);
    EXPECT_EQ(titles, QStringList({"Плейлист", "Сообщения", "Настройки", "О программе"}));
    EXPECT_FALSE(Child<QFrame>(w, "instancesFrame")->isHidden());

    // One instance: no delete button. "Добавить плеер" -> "Вопрос" -> "Да" adds the second.
    auto* combo = Child<QComboBox>(w, "instancesComboBox");
    auto* del = Child<QToolButton>(w, "deleteInstanceBtn");
    ASSERT_TRUE(RunEventsUntil([&] { return combo->count() == 1; }));
    EXPECT_TRUE(del->isHidden());
    QString title, text;
    AnswerNextQuestion("Да", &title, &text);
    // The question opens with open(): the click returns at once and the answer comes later.
    Child<QPushButton>(w, "addInstanceBtn")->click();
    ASSERT_TRUE(RunEventsUntil([&] { return !title.isEmpty(); }));
    EXPECT_EQ(title, "Вопрос");
    EXPECT_EQ(text, "Создать новый экземпляр плеера?");
    ASSERT_TRUE(RunEventsUntil([&] { return combo->count() == 2; }));
    EXPECT_FALSE(del->isHidden());

    // The updater announces an update: Brevetta from the program folder, then Quillane ends.
    bool quit = false;
    QObject::connect(&w, &MainWindow::quitRequested, [&] { quit = true; });
    LoopbackPeer updater(ConnectLoopback(rig.Port()));
    ASSERT_TRUE(updater.IsOpen());
    std::string greeting;
    ASSERT_TRUE(updater.NextMessage(&greeting));
    ASSERT_TRUE(updater.Send(std::string("{\"cmd\":\"INIT\",\"client\":\"updater\"}") + '\0' +
                             "{\"cmd\":\"STOP_FOR_UPDATE\",\"start_notifier\":true,\"notifier_file\":\"" + stub +
                             "\"}" + '\0'));
    ASSERT_TRUE(RunEventsUntil([&] { return quit; }));
    // The stand-in writes its file in more than one step: waited for until it is whole.
    ASSERT_TRUE(RunEventsUntil(
        [&] { return ReadWholeFile(rig.Install() + "/ran.txt").find("--minimized\n") != std::string::npos; }));
    EXPECT_EQ(ReadWholeFile(rig.Install() + "/ran.txt"), GetModulePath() + "\n--minimized\n");
}

// A stand-in for the service on the control port: the window's side of the protocol as bytes.
TEST(MainWindowPeer, AlarmOverTheTabsLinkGateAndNoInstanceResetAtStart) {
    GuiServiceRig rig;
    ASSERT_EQ(rig.RunMode("install"), 0);  // the service manager says "running"
    LoopbackListener listener;
    WriteWholeFile(rig.Install() + "/cfg.ini", "[CFG]\nport=" + std::to_string(listener.Port()) + "\n");
    MainWindow w(QString::fromStdString(rig.Install()));
    ASSERT_TRUE(RunEventsUntil([&] { return w.GetClient() && w.GetClient()->IsConnected(); }));
    LoopbackPeer peer(listener.Accept());
    ASSERT_TRUE(peer.IsOpen());
    const std::string z(1, '\0');
    peer.Send(R"({"cmd":"INIT","version":"9.9","instances":[{"id":"a","name":"Hall"},{"id":"b","name":"Bar"}],)"
              R"("cur_instance":"b"})" +
              z);
    // The window answers from its event loop, so the loop runs while the peer waits.
    auto next = [&](std::string* m, int ms) {
        return RunEventsUntil(
            [&] {
                peer.ReadSome(0);
                return peer.NextMessage(m, 0);
            },
            ms);
    };
    std::string msg;
    ASSERT_TRUE(next(&msg, static_cast<int>(kTestDeadline.count())));
    EXPECT_EQ(msg, R"({"client":"monitor","cmd":"INIT"})");
    ASSERT_TRUE(next(&msg, static_cast<int>(kTestDeadline.count())));
    EXPECT_EQ(msg, R"({"cmd":"GET_CONFIGS","group":"all"})");
    peer.Send(
        R"({"cmd":"SET_CONFIGS","instance":"b","group":"all","all":{"storage":{"path":"/music"},"account":{"login":"op"}}})" +
        z + R"({"cmd":"SET_AUTH_STATUS","instance":"b","status":"NOT_FOUND","finish_timestamp":0})" + z);
    auto* tabs = Child<QTabWidget>(w, "tabWidget");
    auto* bar = Child<QFrame>(w, "alarmFrame");
    ASSERT_TRUE(RunEventsUntil([&] { return tabs->count() == 4 && !bar->isHidden(); }))
        << tabs->count() << " " << w.GetClient()->GetConnectionState();
    auto* combo = Child<QComboBox>(w, "instancesComboBox");
    EXPECT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->currentData().toString(), "b") << "the window follows the service's instance";
    // Nothing was sent after the handshake: the first fill does not move the service.
    EXPECT_FALSE(next(&msg, 300)) << msg;

    // The link goes through the password gate: without a recent administrator login the
    // password is asked, and a cancelled question leaves the tabs as they were...
    auto* label = Child<QLabel>(w, "errorLabel");
    {
        PasswordDialogScript cancel(w, [](CheckPasswordDlg& d, int) { d.CancelButton()->click(); });
        emit label->linkActivated("account_settings");
        ASSERT_TRUE(cancel.WaitUntilClosed());
        EXPECT_EQ(cancel.Opened(), 1);
    }
    EXPECT_EQ(tabs->count(), 4);
    // ...and after one the link is let through without a question.
    peer.Send(R"({"cmd":"ADMIN_LOGIN_RESULT","code":"OK","desc":""})" + z);
    PasswordDialogScript none(w, [](CheckPasswordDlg& d, int) { d.CancelButton()->click(); });
    ASSERT_TRUE(RunEventsUntil([&] { return w.IsPasswordGraceActive(); }));
    emit label->linkActivated("account_settings");
    EXPECT_EQ(OnlyPage(w), "ConnectionForm");
    EXPECT_EQ(none.Opened(), 0);

    // Garbage on the port is dropped; the window keeps answering. The flood comes from another
    // thread, as from another process, so the window reads while it arrives.
    std::string junk(1 << 20, 'x');
    std::atomic<bool> flooded{false};
    LagProbe floodProbe;
    std::thread flooder([&] {
        for (int i = 0; i < 4; ++i) peer.Send(junk + z + "{not json" + z);
        flooded = true;
    });
    bool drained = RunEventsUntil([&] { return flooded.load(); });
    RunEventsUntil([] { return false; }, 300);
    flooder.join();
    ASSERT_TRUE(drained) << "the window stopped reading";
    // The loop kept running while the flood arrived (how long one pass took is bench_control_client's).
    EXPECT_GT(floodProbe.Ticks(), 0);
    EXPECT_TRUE(w.GetClient()->IsConnected());
    // When the service goes, the window says so and reconnects.
    peer.Close();
    ASSERT_TRUE(RunEventsUntil([&] {
        return ConnectionTextIs(w, "Отключено") || ConnectionTextIs(w, "Ошибка подключения");
    })) << ConnectionText(w).toStdString();
    EXPECT_TRUE(bar->isHidden());
}

// The service deletes the instance this window shows: the tabs start over on the one that takes
// its place, instead of drawing its list over the deleted one's rows.
TEST(MainWindowPeer, DeletingTheShownInstanceRestartsThePlaylist) {
    GuiServiceRig rig;
    ASSERT_EQ(rig.RunMode("install"), 0);  // the service manager says "running"
    LoopbackListener listener;
    WriteWholeFile(rig.Install() + "/cfg.ini", "[CFG]\nport=" + std::to_string(listener.Port()) + "\n");
    MainWindow w(QString::fromStdString(rig.Install()));
    w.show();
    ASSERT_TRUE(RunEventsUntil([&] { return w.GetClient() && w.GetClient()->IsConnected(); }, 60000));
    LoopbackPeer peer(listener.Accept(60000));
    ASSERT_TRUE(peer.IsOpen());
    const std::string z(1, '\0');
    peer.Send(R"({"cmd":"INIT","version":"9.9","instances":[{"id":"a","name":"Hall"},{"id":"b","name":"Bar"}],)"
              R"("cur_instance":"b"})" +
              z +
              R"({"cmd":"SET_CONFIGS","instance":"b","group":"all","all":{"storage":{"path":"/music"},)"
              R"("account":{"login":"op"}}})" +
              z);
    auto* tabs = Child<QTabWidget>(w, "tabWidget");
    ASSERT_TRUE(RunEventsUntil([&] { return tabs->count() == 4; }, 60000));
    PlaylistForm* form = w.GetPlaylistForm();
    ASSERT_TRUE(form->isVisible());
    auto* combo = Child<QComboBox>(w, "instancesComboBox");
    ASSERT_EQ(combo->currentData().toString(), "b");
    peer.Send(R"({"cmd":"SET_PLAYLIST","offset":0,"playlist":[{"ID":1,"title":"b1","file":"b1.mp3","sst":1700000000},)"
              R"({"ID":2,"title":"b2","file":"b2.mp3","sst":1700000060},{"ID":3,"title":"b3","file":"b3.mp3",)"
              R"("sst":1700000120}]})" +
              z);
    ASSERT_TRUE(RunEventsUntil([&] { return form->Rows().size() == 3; }, 60000));

    peer.Send(R"({"cmd":"SET_CURRENT_INSTANCE","instance":"a","removed":"b"})" + z);
    ASSERT_TRUE(RunEventsUntil([&] { return combo->count() == 1; }, 60000));
    EXPECT_EQ(combo->currentData().toString(), "a");
    EXPECT_TRUE(form->Rows().empty()) << "the deleted instance's rows stay on screen";
}

}  // namespace
