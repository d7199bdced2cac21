// The forms inside Quillane's real main window, against the real Merrowdeck service started
// through its management modes and the fake HTTPS content server: the playlist and journal tabs
// of a service that plays a day schedule, the set-up pages of a fresh service, the settings
// pages, and the error bar of a login the content server refuses.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextEdit>
#include <QTreeWidget>
#include <functional>
#include <string>

#include "FakeContentServer.h"
#include "GuiTestSupport.h"
#include "LoopbackPeer.h"
#include "PasswordDialogScript.h"
#include "dialogs/CheckPasswordDlg.h"
#include "tabs/JournalForm.h"
#include "tabs/PlaylistForm.h"
#include "tabs/PlaylistItem.h"
#include "window/MainWindow.h"
#include "wizard/ConfigAudioForm.h"
#include "wizard/ConfigPathForm.h"
#include "wizard/ConnectionForm.h"
#include "wizard/LoginForm.h"

namespace {

// 2026-12-13 00:00:00 UTC: a fixed day of the content server's clock, never today's.
constexpr int64_t kDay = 1797120000;
constexpr int64_t kNoon = kDay + 12 * 3600;
const char* const kToken = "0123456789abcdefghijklmnopqrstuvwxyzABCDEF";

template <class T>
T* Child(QWidget& w, const char* name) {
    T* child = w.findChild<T*>(name);
    EXPECT_NE(child, nullptr) << name;
    return child;
}

QString OnlyPage(MainWindow& w) {
    auto* tabs = w.findChild<QTabWidget*>("tabWidget");
    return tabs->count() == 1 ? tabs->widget(0)->objectName() : QString();
}

int TabCount(MainWindow& w) { return w.findChild<QTabWidget*>("tabWidget")->count(); }

// Answers the next modal question box from inside its own event loop; counts the questions.
void AnswerNextQuestion(const QString& button, int* asked, QString* text) {
    QTimer::singleShot(20, [=] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            AnswerNextQuestion(button, asked, text);
            return;
        }
        ++*asked;
        *text = box->windowTitle() + "|" + box->text();
        for (QAbstractButton* b : box->buttons())
            if (b->text() == button) b->click();
    });
}

// A sine tone made by sox: the media the content server hands out.
void Tone(const std::string& path, int frequency, int seconds) {
    auto r = RunTestProcess({"/usr/bin/sox", "-n", "-r", "8000", "-c", "1", "-b", "16", path, "synth",
                             std::to_string(seconds), "sine", std::to_string(frequency), "vol", "0.3"},
                            {}, 30000);
    ASSERT_EQ(r.exitCode, 0) << "sox " << path;
}

void Hover(PlaylistItem* row, bool inside) {
    QEvent event(inside ? QEvent::Enter : QEvent::Leave);
    QApplication::sendEvent(row, &event);
}

PlaylistItem* RowOfFile(PlaylistForm* form, const std::string& file) {
    for (PlaylistItem* row : form->Rows())
        if (row->File() == file) return row;
    return nullptr;
}

PlaylistItem* CurrentRow(PlaylistForm* form) {
    for (PlaylistItem* row : form->Rows())
        if (row->IsCurrent() && row->ProgressBar()) return row;
    return nullptr;
}

// A long background tone under a 12:00–14:00 playlist block, and a jingle at 12:00:25 of the
// content server's clock, which starts at noon.
std::string PlayingScenario(const testutil::TempDir& dir) {
    return R"({"accounts":[{"identity":"loc-1","token":")" + std::string(kToken) +
           R"("}],
  "media":{"music/long.wav":{"path":")" +
           (dir / "long.wav") + R"("},"ads/jingle.wav":{"path":")" + (dir / "jingle.wav") + R"("}},
  "playlists":{"pl-1":{"files":[{"name":"music/long.wav","title":"Long","hash":"hl","duration":600000}]}},
  "schedules":{"day-1":{"date":)" +
           std::to_string(kDay) + R"(,"random":"",
    "schedule":[{"playlist_id":"pl-1","start_time":"12:00","stop_time":"14:00"}],
    "blocks":[{"start_time":"12:00:25","files":[{"name":"ads/jingle.wav","type":"jingle","title":"Morning",
      "hash":"hj","duration":4000}]}]}}})";
}

TEST(MainWindowTabs, PlaylistAndJournalOfAPlayingServiceThenADisconnect) {
    testutil::TempDir media;
    Tone(media / "long.wav", 440, 600);
    Tone(media / "jingle.wav", 880, 4);
    testutil::FakeContentServer content(PlayingScenario(media));
    ASSERT_GT(content.Port(), 0);
    content.Control("/control/clock", R"({"running_from":)" + std::to_string(kNoon) + R"(,"timezone":"UTC"})");
    GuiServiceRig rig("hostname=" + content.Host() + "\nbase_uri=/api/\n");
    rig.SetEnvironment("TZ", "UTC");
    rig.Seed("loc-1", "loc-1", kToken);
    ASSERT_EQ(rig.RunMode("install"), 0);

    MainWindow w(QString::fromStdString(rig.Install()));
    w.show();
    ASSERT_TRUE(RunEventsUntil([&] { return TabCount(w) == 4; })) << OnlyPage(w).toStdString();
    auto* tabs = Child<QTabWidget>(w, "tabWidget");
    PlaylistForm* playlist = w.GetPlaylistForm();
    ASSERT_EQ(tabs->currentWidget(), playlist);

    // The schedule's rows: the background item, then the queued jingle in the jingle colour, at
    // its UTC start time.
    ASSERT_TRUE(RunEventsUntil([&] { return RowOfFile(playlist, "ads/jingle.wav") && CurrentRow(playlist); }))
        << playlist->Rows().size() << " rows; " << rig.Root();
    PlaylistItem* jingle = RowOfFile(playlist, "ads/jingle.wav");
    EXPECT_EQ(jingle->Background(), PlaylistItem::kJingleColor);
    EXPECT_EQ(jingle->TimeText(), "12:00:25");
    EXPECT_EQ(jingle->Title(), "Morning");
    PlaylistItem* background = RowOfFile(playlist, "music/long.wav");
    ASSERT_NE(background, nullptr);
    EXPECT_EQ(background->Background(), PlaylistItem::kPlaylistColor);
    EXPECT_EQ(background->Title(), "Long");
    EXPECT_TRUE(playlist->StatusLabel()->text().startsWith("Воспроизведение: "))
        << playlist->StatusLabel()->text().toStdString();

    // The green bar moves on the current row.
    PlaylistItem* current = CurrentRow(playlist);
    EXPECT_EQ(current->ProgressBar()->styleSheet().toStdString(), PlaylistItem::kGreenBarStyle);
    int before = current->ProgressBar()->value();
    EXPECT_TRUE(
        RunEventsUntil([&] { return CurrentRow(playlist) == current && current->ProgressBar()->value() > before; }));

    // The jingle sounds: its row becomes the current one and counts as played.
    ASSERT_TRUE(RunEventsUntil([&] {
        PlaylistItem* row = RowOfFile(playlist, "ads/jingle.wav");
        return row && row == CurrentRow(playlist) && row->IsPlayed();
    }));

    // Test playback of the background row: asked once, a red bar while the service plays it.
    background = RowOfFile(playlist, "music/long.wav");
    int asked = 0;
    QString question;
    Hover(background, true);
    ASSERT_EQ(playlist->PlayButton()->parentWidget(), background);
    AnswerNextQuestion("Да", &asked, &question);
    // The question opens with open(): the click returns at once and the answer comes later.
    playlist->PlayButton()->click();
    ASSERT_TRUE(RunEventsUntil([&] { return asked == 1; }));
    EXPECT_EQ(question, "Вопрос|Воспроизвести выбранный трек?");
    ASSERT_TRUE(RunEventsUntil([&] {
        PlaylistItem* row = playlist->TestRow();
        return row && row->ProgressBar() && row->ProgressBar()->styleSheet() == PlaylistItem::kRedBarStyle &&
               row->ProgressBar()->value() > 0;
    }));
    playlist->StopButton()->click();
    EXPECT_EQ(playlist->TestRow(), nullptr);
    // Within the hour no second question...
    background = RowOfFile(playlist, "music/long.wav");
    Hover(background, false);
    Hover(background, true);
    playlist->PlayButton()->click();
    EXPECT_EQ(asked, 1);
    ASSERT_NE(playlist->TestRow(), nullptr);
    playlist->StopButton()->click();
    // The journal tab subscribes when shown: bold local date and time, then the event's text.
    JournalForm* journal = w.GetJournalForm();
    tabs->setCurrentWidget(journal);
    const QRegularExpression started("^\\d{4}\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d: Служба запущена\\.$");
    auto lines = [&] { return journal->TextEdit()->toPlainText().split('\n'); };
    ASSERT_TRUE(RunEventsUntil([&] { return !lines().filter(started).isEmpty(); }))
        << journal->TextEdit()->toPlainText().toStdString();
    QTextBlock first = journal->TextEdit()->document()->firstBlock();
    while (first.isValid() && !started.match(first.text()).hasMatch()) first = first.next();
    ASSERT_TRUE(first.isValid());
    EXPECT_EQ(first.begin().fragment().charFormat().fontWeight(), QFont::Bold);
    // The schedule was listed by the check before its download, which journals nothing;
    // its playback is.
    ASSERT_TRUE(RunEventsUntil([&] { return !lines().filter("Воспроизведение расписания day-1.").isEmpty(); }))
        << journal->TextEdit()->toPlainText().toStdString();

    tabs->setCurrentWidget(playlist);
    // After the window was hidden the question comes again.
    w.hide();
    w.show();
    ASSERT_TRUE(RunEventsUntil([&] { return tabs->currentWidget() == playlist && playlist->isVisible(); }));
    background = RowOfFile(playlist, "music/long.wav");
    Hover(background, false);
    Hover(background, true);
    AnswerNextQuestion("Да", &asked, &question);
    playlist->PlayButton()->click();
    ASSERT_TRUE(RunEventsUntil([&] { return asked == 2; }));
    ASSERT_TRUE(RunEventsUntil([&] { return playlist->TestRow() && playlist->TestRow()->ProgressBar(); }));

    // The service dies: the journal is emptied, the playlist keeps its rows and shows the test
    // playback stopped, and the window goes back to the service page.
    const size_t rows = playlist->Rows().size();
    ASSERT_NE(playlist->TestRow(), nullptr);
    rig.KillService(SIGKILL);
    ASSERT_TRUE(RunEventsUntil([&] { return journal->TextEdit()->toPlainText().isEmpty(); }));
    EXPECT_EQ(playlist->TestRow(), nullptr);
    EXPECT_EQ(playlist->Rows().size(), rows);
    EXPECT_TRUE(RunEventsUntil([&] { return OnlyPage(w) == "tabService"; })) << OnlyPage(w).toStdString();
}

// A playlist of three 8 s background items that loops from noon, and at 12:00:12 a block of a
// jingle and an advertisement (3 s each) over it.
std::string LoopingScenario(const testutil::TempDir& dir) {
    std::string media, files;
    for (const char* name : {"a", "b", "c"}) {
        media +=
            std::string(R"("music/)") + name + R"(.wav":{"path":")" + (dir / (std::string(name) + ".wav")) + R"("},)";
        files += std::string(files.empty() ? "" : ",") + R"({"name":"music/)" + name + R"(.wav","title":")" + name +
                 R"(","hash":"h)" + name + R"(","duration":8000})";
    }
    return R"({"accounts":[{"identity":"loc-1","token":")" + std::string(kToken) + R"("}],
  "media":{)" +
           media + R"("ads/jingle.wav":{"path":")" + (dir / "jingle.wav") + R"("},"ads/sale.wav":{"path":")" +
           (dir / "sale.wav") + R"("}},
  "playlists":{"pl-1":{"files":[)" +
           files + R"(]}},
  "schedules":{"day-1":{"date":)" +
           std::to_string(kDay) + R"(,"random":"",
    "schedule":[{"playlist_id":"pl-1","start_time":"12:00","stop_time":"13:00"}],
    "blocks":[{"start_time":"12:00:12","files":[
      {"name":"ads/jingle.wav","type":"jingle","title":"Morning","hash":"hj","duration":3000},
      {"name":"ads/sale.wav","type":"ad","title":"Sale","hash":"hs","duration":3000}]}]}}})";
}

std::string DescribeRows(PlaylistForm* form) {
    std::string out;
    for (PlaylistItem* row : form->Rows())
        out += "\n  ID " + std::to_string(row->Id()) + " " + row->File() + " type " + std::to_string(row->Type()) +
               (row->IsPlayed() ? " played" : "") + (row->IsCurrent() ? " current" : "") +
               (row->ProgressBar() ? " bar " + std::to_string(row->ProgressBar()->value()) : "");
    return out;
}

// Quillane marks the playing row from the playback information, of which it reads the first
// five records: after a jingle block the background row it paused carries the bar again, and
// after six items the seventh carries it.
TEST(MainWindowTabs, ThePlayingRowCarriesItsBarAfterAJingleBlockAndAfterSixItems) {
    testutil::TempDir media;
    Tone(media / "a.wav", 440, 8);
    Tone(media / "b.wav", 550, 8);
    Tone(media / "c.wav", 660, 8);
    Tone(media / "jingle.wav", 880, 3);
    Tone(media / "sale.wav", 990, 3);
    testutil::FakeContentServer content(LoopingScenario(media));
    ASSERT_GT(content.Port(), 0);
    content.Control("/control/clock", R"({"running_from":)" + std::to_string(kNoon) + R"(,"timezone":"UTC"})");
    GuiServiceRig rig("hostname=" + content.Host() + "\nbase_uri=/api/\n");
    rig.SetEnvironment("TZ", "UTC");
    // Sound into a file at the pace of the sound card: the items follow one another in time.
    rig.SetEnvironment("SDL_AUDIODRIVER", "disk");
    rig.SetEnvironment("SDL_DISKAUDIOFILE", rig.Root() + "/out.raw");
    rig.Seed("loc-1", "loc-1", kToken);
    ASSERT_EQ(rig.RunMode("install"), 0);

    MainWindow w(QString::fromStdString(rig.Install()));
    w.show();
    ASSERT_TRUE(RunEventsUntil([&] { return TabCount(w) == 4; })) << OnlyPage(w).toStdString();
    PlaylistForm* playlist = w.GetPlaylistForm();
    // The one row marked as current, once its green bar has moved; none while two are marked.
    auto playing = [&]() -> PlaylistItem* {
        PlaylistItem* found = nullptr;
        for (PlaylistItem* row : playlist->Rows()) {
            if (!row->IsCurrent()) continue;
            if (found) return nullptr;
            found = row;
        }
        return found && found->ProgressBar() && found->ProgressBar()->value() > 0 ? found : nullptr;
    };
    // Seven items and the block take some 40 s of sound, whatever the machine's load.
    const int soundMs = static_cast<int>(kTestDeadline.count()) + 60000;

    // The block has sounded (both its rows played, neither current): the background plays on.
    ASSERT_TRUE(RunEventsUntil(
        [&] {
            PlaylistItem* jingle = RowOfFile(playlist, "ads/jingle.wav");
            PlaylistItem* sale = RowOfFile(playlist, "ads/sale.wav");
            PlaylistItem* row = playing();
            return jingle && sale && jingle->IsPlayed() && sale->IsPlayed() && !jingle->IsCurrent() &&
                   !sale->IsCurrent() && row && row->Type() == 0;
        },
        soundMs))
        << DescribeRows(playlist) << "\n"
        << rig.Root();
    EXPECT_EQ(playing()->ProgressBar()->styleSheet().toStdString(), PlaylistItem::kGreenBarStyle);

    // Six items have sounded (five of the background and the block's two): the next one, beyond
    // the first five records, is marked.
    ASSERT_TRUE(RunEventsUntil(
        [&] {
            PlaylistItem* row = playing();
            return row && row->Type() == 0 && row->Id() >= 7;
        },
        soundMs))
        << DescribeRows(playlist);
    PlaylistItem* seventh = playing();
    EXPECT_EQ(seventh->ProgressBar()->styleSheet().toStdString(), PlaylistItem::kGreenBarStyle);
    EXPECT_EQ(seventh->IconStyle().toStdString(), "QFrame{background-image: url(:/icons/current16.png)}");
    EXPECT_EQ(seventh->File().compare(0, 6, "music/"), 0) << seventh->File();
}

// Accounts of the content server: the administrator who connects locations, the location
// "Москва" whose token the server hands out, and the login a service was set up with.
std::string SetupScenario() {
    return u8R"({"accounts":[
    {"login":"admin@example.test","password":"right pass","identity":"admin-identity","token":"Adm1n-token-0123456789abcdefghijkl"},
    {"identity":"loc-101","token":")" +
           std::string(kToken) +
           u8R"("},
    {"login":"shop@example.test","password":"new pass","identity":"shop-identity","token":"Sh0p-token-0123456789abcdefghijklm"}],
  "locations":[{"name":"Россия","fid":1,"children":[
    {"name":"Центр","fid":2,"children":[{"name":"Москва","id":101,"identity":"loc-101"},
                                        {"name":"Тверь","id":102,"identity":"nobody","connected":true}]},
    {"name":"Юг","fid":3,"children":[]}]}]})";
}

// A service whose stored account password the content server refuses (403): the error bar
// waits for the tabs; the operator logs in as administrator, picks a location in the tree, and
// the tabs come with the bar, whose link asks for the password first.
TEST(MainWindowSetup, LoginAndLocationPagesLeadToTheTabsWithTheRefusedLoginsErrorBar) {
    testutil::FakeContentServer content(SetupScenario());
    ASSERT_GT(content.Port(), 0);
    GuiServiceRig rig("hostname=" + content.Host() + "\nbase_uri=/api/\nlogin_uri=/login\n");
    std::string data = rig.Root() + "/pd/Tarnholt/Merrowdeck";
    std::filesystem::create_directories(data);
    RunSqlite(data + "/configs.db",
              "CREATE TABLE IF NOT EXISTS configs(`group` TEXT, name TEXT, value TEXT, UNIQUE(`group`, name));\n"
              "INSERT OR REPLACE INTO configs VALUES('account','login','shop@example.test'),"
              "('account','password','old pass');\n");
    ASSERT_EQ(rig.RunMode("install"), 0);

    MainWindow w(QString::fromStdString(rig.Install()));
    w.show();
    ASSERT_TRUE(RunEventsUntil([&] { return OnlyPage(w) == "LoginForm"; })) << OnlyPage(w).toStdString();
    // The service's own login was refused: the message waits, hidden, for the tabs.
    auto* errorLabel = Child<QLabel>(w, "errorLabel");
    auto* bar = Child<QFrame>(w, "alarmFrame");
    ASSERT_TRUE(RunEventsUntil([&] {
        return errorLabel->text().startsWith("Не удалось подключиться к торговой точке.");
    })) << errorLabel->text().toStdString();
    EXPECT_TRUE(bar->isHidden());

    LoginForm* login = w.GetLoginForm();
    EXPECT_TRUE(login->CancelButton()->isHidden()) << "first set-up: no way around the page";
    login->LoginEdit()->setText("admin@example.test");
    login->PasswordEdit()->setText("wrong pass");
    login->EnterButton()->click();
    ASSERT_TRUE(RunEventsUntil([&] { return !login->ErrorText().isEmpty(); }));
    EXPECT_TRUE(login->ErrorText().startsWith("Неправильный логин или пароль")) << login->ErrorText().toStdString();
    EXPECT_TRUE(login->PasswordEdit()->text().isEmpty());
    EXPECT_EQ(OnlyPage(w), "LoginForm");

    login->PasswordEdit()->setText("right pass");
    login->EnterButton()->click();
    ASSERT_TRUE(RunEventsUntil([&] { return OnlyPage(w) == "ConnectionForm"; })) << OnlyPage(w).toStdString();
    ConnectionForm* connection = w.GetConnectionForm();
    EXPECT_TRUE(connection->HideConnectedBox()->isChecked());
    EXPECT_TRUE(connection->CancelButton()->isHidden());
    auto find = [&](const char* name) {
        return connection->Tree()->findItems(QString::fromUtf8(name), Qt::MatchExactly | Qt::MatchRecursive).value(0);
    };
    ASSERT_TRUE(RunEventsUntil([&] { return find("Москва") != nullptr; })) << connection->ErrorText().toStdString();
    EXPECT_EQ(find("Тверь"), nullptr) << "connected locations are hidden at first set-up";
    EXPECT_EQ(find("Юг"), nullptr) << "an empty folder below the top level vanishes";
    connection->SearchEdit()->setText(QString::fromUtf8("моск"));
    QTreeWidgetItem* moscow = find("Москва");
    ASSERT_NE(moscow, nullptr);
    moscow->setSelected(true);
    ASSERT_TRUE(connection->ConnectButton()->isEnabled());
    connection->ConnectButton()->click();

    // The location's token becomes the service's account: the tabs, with the refused login's bar.
    ASSERT_TRUE(RunEventsUntil([&] { return TabCount(w) == 4; }))
        << OnlyPage(w).toStdString() << " " << connection->ErrorText().toStdString();
    EXPECT_EQ(w.GetClient()->GetAccountLogin(), "loc-101");
    EXPECT_FALSE(bar->isHidden());
    EXPECT_EQ(errorLabel->text(),
              "Не удалось подключиться к торговой точке. <br>Возможно другой экземпляр программы подключен к той же "
              "торговой точке.Укажите новое соединение в <a href=\"account_settings\">настройках подключения</a>.");
    EXPECT_FALSE(Child<QFrame>(w, "instancesFrame")->isHidden());
    // The content server saw the administrator's login, the tree and the token request.
    std::string trace = content.Trace();
    EXPECT_NE(trace.find("get_locations"), std::string::npos) << trace;
    EXPECT_NE(trace.find("get_location_token"), std::string::npos) << trace;

    // The link goes through the password gate: the administrator logged in a moment ago, so the
    // location page opens at once, now with a way back.
    emit errorLabel->linkActivated("account_settings");
    ASSERT_EQ(OnlyPage(w), "ConnectionForm");
    EXPECT_FALSE(connection->CancelButton()->isHidden());
    ASSERT_TRUE(RunEventsUntil([&] { return connection->CancelButton()->isEnabled(); }));
    connection->CancelButton()->click();
    ASSERT_TRUE(RunEventsUntil([&] { return TabCount(w) == 4; })) << OnlyPage(w).toStdString();
    // Hiding the window ends that grace: the password is asked, and a cancelled question leaves
    // the tabs as they were.
    w.hide();
    w.show();
    {
        PasswordDialogScript cancel(w, [](CheckPasswordDlg& d, int) { d.CancelButton()->click(); });
        emit errorLabel->linkActivated("account_settings");
        ASSERT_TRUE(cancel.WaitUntilClosed());
        EXPECT_EQ(cancel.Opened(), 1);
    }
    EXPECT_EQ(TabCount(w), 4);
}

// The storage-path and audio pages as the settings open them: each replaces the tabs, saves
// against the real service, and gives back the tab that was open.
TEST(MainWindowSetup, StoragePathAndAudioPagesReturnToTheTabThatWasOpen) {
    GuiServiceRig rig;
    rig.Seed("op@example.test", "loc-1", kToken);
    ASSERT_EQ(rig.RunMode("install"), 0);
    MainWindow w(QString::fromStdString(rig.Install()));
    w.show();
    ASSERT_TRUE(RunEventsUntil([&] { return TabCount(w) == 4; })) << OnlyPage(w).toStdString();
    auto* tabs = Child<QTabWidget>(w, "tabWidget");
    tabs->setCurrentIndex(1);

    w.ShowStoragePathPage();
    ASSERT_EQ(OnlyPage(w), "ConfigPathForm");
    ConfigPathForm* path = w.GetStoragePathForm();
    EXPECT_FALSE(path->CancelButton()->isHidden());
    EXPECT_EQ(path->PathEdit()->text().toStdString(), w.GetClient()->GetStoragePath());
    testutil::TempDir storage;
    path->PathEdit()->setText(QString::fromStdString(storage.Path() + "/missing"));
    EXPECT_FALSE(path->SaveButton()->isEnabled());
    path->PathEdit()->setText(QString::fromStdString(storage.Path()));
    ASSERT_TRUE(path->SaveButton()->isEnabled());
    path->SaveButton()->click();
    ASSERT_TRUE(RunEventsUntil([&] { return TabCount(w) == 4; })) << path->ErrorText().toStdString();
    EXPECT_EQ(tabs->currentIndex(), 1);
    // The service answers the save first and sends the settings that now hold right after it.
    EXPECT_TRUE(RunEventsUntil([&] { return w.GetClient()->GetStoragePath() == storage.Path(); }))
        << w.GetClient()->GetStoragePath();
    EXPECT_TRUE(std::filesystem::is_directory(storage.Path() + "/media"));

    // "/proc" exists but takes no files: the page stays, with the error and its buttons back;
    // cancel leaves it.
    w.ShowStoragePathPage();
    path->PathEdit()->setText("/proc");
    path->SaveButton()->click();
    ASSERT_TRUE(RunEventsUntil([&] { return !path->ErrorText().isEmpty(); }));
    EXPECT_EQ(path->ErrorText().toStdString(), "Не удалось сохранить данные, путь:\n/proc");
    EXPECT_EQ(OnlyPage(w), "ConfigPathForm");
    ASSERT_TRUE(path->CancelButton()->isEnabled());
    path->CancelButton()->click();
    ASSERT_TRUE(RunEventsUntil([&] { return TabCount(w) == 4; }));
    EXPECT_EQ(w.GetClient()->GetStoragePath(), storage.Path());

    tabs->setCurrentIndex(0);
    w.ShowAudioSettingsPage();
    ASSERT_EQ(OnlyPage(w), "ConfigAudioForm");
    ConfigAudioForm* audio = w.GetAudioForm();
    ASSERT_TRUE(RunEventsUntil([&] { return audio->ModesBox()->count() > 1; }));
    EXPECT_FALSE(audio->SaveButton()->isEnabled()) << "unchanged settings are not sent again";
    audio->ModesBox()->setCurrentIndex((audio->ModesBox()->currentIndex() + 1) % audio->ModesBox()->count());
    const int mode = audio->ModesBox()->currentData().toInt();
    ASSERT_TRUE(audio->SaveButton()->isEnabled());
    audio->SaveButton()->click();
    ASSERT_TRUE(RunEventsUntil([&] { return TabCount(w) == 4; })) << audio->ErrorText().toStdString();
    EXPECT_EQ(tabs->currentIndex(), 0);
    bool inEffect = false;
    for (const JSONValue& m : w.GetClient()->GetChannelsModes())
        inEffect |= m.Get("current").AsBool() && m.Get("value").AsInt() == mode;
    EXPECT_TRUE(inEffect);
}

// A service without a storage path (state 5; a stand-in peer plays it, since the real service
// always starts with its data folder): the storage-path page comes first, without a way
// around it, and the login page follows once the path is in force.
TEST(MainWindowSetup, FirstSetUpAsksTheStoragePathThenTheLogin) {
    GuiServiceRig rig;
    ASSERT_EQ(rig.RunMode("install"), 0);  // the service manager says "running"
    LoopbackListener listener;
    WriteWholeFile(rig.Install() + "/cfg.ini", "[CFG]\nport=" + std::to_string(listener.Port()) + "\n");
    MainWindow w(QString::fromStdString(rig.Install()));
    w.show();
    ASSERT_TRUE(RunEventsUntil([&] { return w.GetClient() && w.GetClient()->IsConnected(); }));
    LoopbackPeer peer(listener.Accept());
    ASSERT_TRUE(peer.IsOpen());
    const std::string z(1, '\0');
    auto next = [&](const char* command, std::string* m) {
        return RunEventsUntil([&] {
            peer.ReadSome(0);
            while (peer.NextMessage(m, 0))
                if (m->find(command) != std::string::npos) return true;
            return false;
        });
    };
    peer.Send(
        R"({"cmd":"INIT","version":"9.9","instances":[{"id":"a","name":"Hall"}],"cur_instance":"a"})" + z +
        R"({"cmd":"SET_CONFIGS","instance":"a","group":"all","all":{"storage":{"path":""},"account":{"login":""}}})" +
        z);
    ASSERT_TRUE(RunEventsUntil([&] { return OnlyPage(w) == "ConfigPathForm"; })) << OnlyPage(w).toStdString();
    ConfigPathForm* path = w.GetStoragePathForm();
    EXPECT_TRUE(path->CancelButton()->isHidden());
    EXPECT_FALSE(path->SaveButton()->isEnabled());
    testutil::TempDir storage;
    path->PathEdit()->setText(QString::fromStdString(storage.Path()));
    ASSERT_TRUE(path->SaveButton()->isEnabled());
    path->SaveButton()->click();
    std::string msg;
    ASSERT_TRUE(next("\"storage\"", &msg));
    EXPECT_EQ(msg, R"({"cmd":"SET_CONFIGS","group":"storage","storage":{"path":")" + storage.Path() + R"("}})");

    // "OK" alone does not leave the page: the path must be in force first.
    peer.Send(R"({"cmd":"SET_CONFIGS_RESULT","instance":"a","group":"storage","code":"OK","storage":{"path":")" +
              storage.Path() + R"("}})" + z);
    RunEventsUntil([] { return false; }, 1500);
    EXPECT_EQ(OnlyPage(w), "ConfigPathForm");
    peer.Send(R"({"cmd":"SET_CONFIGS","instance":"a","group":"storage","storage":{"path":")" + storage.Path() +
              R"("}})" + z);
    ASSERT_TRUE(RunEventsUntil([&] { return OnlyPage(w) == "LoginForm"; })) << OnlyPage(w).toStdString();
    EXPECT_TRUE(w.GetLoginForm()->CancelButton()->isHidden());
}

}  // namespace
