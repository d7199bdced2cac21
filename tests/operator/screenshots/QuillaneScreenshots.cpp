// Saves one PNG per Quillane page and state, taken from the real main window against the real
// Merrowdeck service: the service and connection pages, the set-up pages of a fresh service and
// the tabs of one that plays a day schedule (and of one whose short items and jingle show the
// playing row after six items and after the jingle), all fed by the fake HTTPS content server,
// and the error bar and the about page over a stand-in peer.
// Usage: quillane_screenshots <Merrowdeck binary> <output folder>; run under an X server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "FakeContentServer.h"
#include "SqliteCli.h"
#include "TestProcess.h"
#include "dialogs/CheckPasswordDlg.h"
#include "tabs/AboutForm.h"
#include "tabs/JournalForm.h"
#include "tabs/PlaylistForm.h"
#include "tabs/PlaylistItem.h"
#include "tabs/SettingsForm.h"
#include "window/MainWindow.h"
#include "wizard/ConfigAudioForm.h"
#include "wizard/ConfigPathForm.h"
#include "wizard/ConnectionForm.h"
#include "wizard/LoginForm.h"

namespace {

bool RunEventsUntil(const std::function<bool()>& done, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

int RunMerrowdeck(const std::string& exe, const char* mode) {
    pid_t pid = fork();
    if (pid == 0) {
        execl(exe.c_str(), exe.c_str(), "--mode", mode, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Shooter {
public:
    Shooter(const QString& out) : m_out(out) { QDir().mkpath(out); }
    bool Save(QWidget& w, const QString& name) {
        RunEventsUntil([] { return false; }, 300);  // let layouts and fonts settle
        QString path = m_out + "/" + name + ".png";
        bool ok = w.grab().save(path, "PNG");
        printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
        fflush(stdout);  // a forked helper must not repeat buffered lines
        m_failed |= !ok;
        return ok;
    }
    void Fail(const char* what) {
        fprintf(stderr, "screenshots: %s\n", what);
        m_failed = true;
    }
    bool Failed() const { return m_failed; }

private:
    QString m_out;
    bool m_failed = false;
};

QString OnlyPage(MainWindow& w) {
    auto* tabs = w.findChild<QTabWidget*>("tabWidget");
    return tabs->count() == 1 ? tabs->widget(0)->objectName() : QString();
}
QString Status(MainWindow& w) { return w.findChild<QLabel*>("statusLabel")->text(); }
int TabCount(MainWindow& w) { return w.findChild<QTabWidget*>("tabWidget")->count(); }

// A program folder of its own (a copy of Merrowdeck beside its cfg.ini), with the service's
// data, the session's autostart folder and the runtime folder under the same temporary root.
struct ServiceFolder {
    std::string root, install, exe;
    ServiceFolder(const char* merrowdeck, const std::string& cfg) {
        char tmpl[] = "/tmp/quillane-shots-XXXXXX";
        root = mkdtemp(tmpl) ? tmpl : "/tmp/quillane-shots";
        install = root + "/install";
        for (const char* d : {"/install", "/pd", "/config", "/runtime"}) std::filesystem::create_directories(root + d);
        chmod((root + "/runtime").c_str(), 0700);
        exe = install + "/Merrowdeck";
        std::filesystem::copy_file(merrowdeck, exe);
        setenv("PROGRAMDATA", (root + "/pd").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
        std::ofstream(install + "/cfg.ini") << cfg;
    }
    void Seed(const std::string& sql) {
        std::string data = root + "/pd/Tarnholt/Merrowdeck";
        std::filesystem::create_directories(data);
        RunSqlite(
            data + "/configs.db",
            "CREATE TABLE IF NOT EXISTS configs(`group` TEXT, name TEXT, value TEXT, UNIQUE(`group`, name));\n" + sql);
    }
    ~ServiceFolder() {
        RunMerrowdeck(exe, "stop");
        RunMerrowdeck(exe, "uninstall");
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

int Tone(const std::string& path, int frequency, int seconds) {
    std::string cmd = "sox -n -r 8000 -c 1 -b 16 '" + path + "' synth " + std::to_string(seconds) + " sine " +
                      std::to_string(frequency) + " vol 0.3";
    return std::system(cmd.c_str());
}

PlaylistItem* RowOfFile(PlaylistForm* form, const std::string& file) {
    for (PlaylistItem* row : form->Rows())
        if (row->File() == file) return row;
    return nullptr;
}

const char* const kToken = "0123456789abcdefghijklmnopqrstuvwxyzABCDEF";

// What is wrong with the playing day's rows, or "" when each row shows what its entry says: the
// music in white, the jingle in its colour, a row without a file only as a gap or a separator,
// the current icon and a bar on the one playing row alone.
std::string RowFault(PlaylistForm* form) {
    const QString currentIcon = "QFrame{background-image: url(:/icons/current16.png)}";
    const QString gapIcon = "QFrame{background-image: url(:/icons/error16.png)}";
    int current = 0;
    for (size_t i = 0; i < form->Rows().size(); ++i) {
        PlaylistItem* row = form->Rows()[i];
        const std::string at =
            "row " + std::to_string(i) + " (" + row->File() + ", type " + std::to_string(row->Type()) + "): ";
        if (row->File() == "music/long.wav") {
            if (row->Type() != 0 || row->Background() != PlaylistItem::kPlaylistColor || row->Title() != "Long")
                return at + "not shown as music";
        } else if (row->File() == "ads/jingle.wav") {
            if (row->Type() != 1 || row->Background() != PlaylistItem::kJingleColor || row->Title() != "Morning")
                return at + "not shown as the jingle";
        } else if (row->File().empty()) {
            if (row->Type() != 10 && row->Type() != 11 && row->Type() != 12) return at + "no file but no gap";
        } else {
            return at + "a file the day does not hold";
        }
        if ((row->IconStyle() == gapIcon) != (row->Type() == 10)) return at + "gap icon";
        if (row->IsCurrent()) ++current;
        if ((row->IconStyle() == currentIcon) != row->IsCurrent()) return at + "current icon";
        if ((row->ProgressBar() != nullptr) != row->IsCurrent()) return at + "progress bar";
        if (row->IsPlayed() && row->TimeColor() != QColor(Qt::black)) return at + "played time not black";
    }
    if (current != 1) return std::to_string(current) + " rows current";
    return std::string();
}

// A fresh service against the content server: the login page, a refused password, the
// location tree, then the tabs with the bar of the service's own refused login.
void ShootSetUp(const char* merrowdeck, Shooter& shots) {
    testutil::FakeContentServer content(
        u8R"({"accounts":[
    {"login":"admin@example.test","password":"right pass","identity":"admin-identity","token":"Adm1n-token-0123456789abcdefghijkl"},
    {"identity":"loc-101","token":")" +
        std::string(kToken) +
        u8R"("},
    {"login":"shop@example.test","password":"new pass","identity":"shop-identity","token":"Sh0p-token-0123456789abcdefghijklm"}],
  "locations":[{"name":"Россия","fid":1,"children":[
    {"name":"Центр","fid":2,"children":[{"name":"Москва","id":101,"identity":"loc-101"},
                                        {"name":"Московский проспект","id":103,"identity":"loc-101"},
                                        {"name":"Тверь","id":102,"connected":true}]},
    {"name":"Юг","fid":3,"children":[{"name":"Сочи","id":104}]}]}]})");
    if (content.Port() == 0) return shots.Fail("no content server");
    int port = 0;
    close(ListenLoopback(&port));
    ServiceFolder folder(merrowdeck, "[CFG]\nport=" + std::to_string(port) + "\nhostname=" + content.Host() +
                                         "\nbase_uri=/api/\nlogin_uri=/login\n");
    folder.Seed(
        "INSERT OR REPLACE INTO configs VALUES('account','login','shop@example.test'),"
        "('account','password','old pass');\n");
    if (RunMerrowdeck(folder.exe, "install") != 0) return shots.Fail("install failed");
    MainWindow w(QString::fromStdString(folder.install));
    w.show();
    if (!RunEventsUntil([&] { return OnlyPage(w) == "LoginForm"; }, 30000)) return shots.Fail("no login page");
    LoginForm* login = w.GetLoginForm();
    login->LoginEdit()->setText("admin@example.test");
    shots.Save(w, "LoginForm_first_setup");
    login->PasswordEdit()->setText("wrong pass");
    login->EnterButton()->click();
    if (!RunEventsUntil([&] { return !login->ErrorText().isEmpty(); }, 30000)) shots.Fail("no login answer");
    shots.Save(w, "LoginForm_wrong_password");
    login->PasswordEdit()->setText("right pass");
    login->EnterButton()->click();
    if (!RunEventsUntil([&] { return OnlyPage(w) == "ConnectionForm"; }, 30000)) return shots.Fail("no location page");
    ConnectionForm* connection = w.GetConnectionForm();
    auto find = [&](const char* name) {
        return connection->Tree()->findItems(QString::fromUtf8(name), Qt::MatchExactly | Qt::MatchRecursive).value(0);
    };
    if (!RunEventsUntil([&] { return find("Москва") != nullptr; }, 30000)) return shots.Fail("no location tree");
    shots.Save(w, "ConnectionForm_first_setup");
    connection->SearchEdit()->setText(QString::fromUtf8("моск"));
    if (QTreeWidgetItem* moscow = find("Москва")) moscow->setSelected(true);
    shots.Save(w, "ConnectionForm_search");
    connection->ConnectButton()->click();
    if (!RunEventsUntil([&] { return TabCount(w) == 4; }, 30000)) return shots.Fail("no tabs after the location");
    shots.Save(w, "MainWindow_tabs_refused_login");
}

// The service of a location playing the content server's day from its noon, installed (and so
// started) in a folder of its own; null when the install failed.
std::unique_ptr<ServiceFolder> InstallPlayingService(const char* merrowdeck, testutil::FakeContentServer& content,
                                                     long long day) {
    content.Control("/control/clock",
                    R"({"running_from":)" + std::to_string(day + 12 * 3600) + R"(,"timezone":"UTC"})");
    int port = 0;
    close(ListenLoopback(&port));
    auto folder = std::make_unique<ServiceFolder>(
        merrowdeck, "[CFG]\nport=" + std::to_string(port) + "\nhostname=" + content.Host() + "\nbase_uri=/api/\n");
    folder->Seed(std::string("INSERT OR REPLACE INTO configs VALUES('account','login','loc-1'),"
                             "('auth','identity','loc-1'),('auth','token','") +
                 kToken + "');\n");
    if (RunMerrowdeck(folder->exe, "install") != 0) return nullptr;
    return folder;
}

// A service playing a day schedule of the content server: the playlist (a jingle queued, the
// background playing, then a row under test playback), the journal, and the settings pages.
void ShootPlaying(const char* merrowdeck, Shooter& shots) {
    char tmpl[] = "/tmp/quillane-media-XXXXXX";
    std::string media = mkdtemp(tmpl) ? tmpl : "/tmp";
    if (Tone(media + "/long.wav", 440, 600) != 0 || Tone(media + "/jingle.wav", 880, 4) != 0)
        return shots.Fail("sox failed");
    const long long day = 1797120000;
    testutil::FakeContentServer content(R"({"accounts":[{"identity":"loc-1","token":")" + std::string(kToken) + R"("}],
  "media":{"music/long.wav":{"path":")" +
                                        media + R"(/long.wav"},"ads/jingle.wav":{"path":")" + media + R"(/jingle.wav"}},
  "playlists":{"pl-1":{"files":[{"name":"music/long.wav","title":"Long","hash":"hl","duration":600000}]}},
  "schedules":{"day-1":{"date":)" + std::to_string(day) +
                                        R"(,"random":"",
    "schedule":[{"playlist_id":"pl-1","start_time":"12:00","stop_time":"14:00"}],
    "blocks":[{"start_time":"12:00:40","files":[{"name":"ads/jingle.wav","type":"jingle","title":"Morning",
      "hash":"hj","duration":4000}]}]}}})");
    if (content.Port() == 0) return shots.Fail("no content server");
    std::unique_ptr<ServiceFolder> folder = InstallPlayingService(merrowdeck, content, day);
    if (!folder) return shots.Fail("install failed");
    MainWindow w(QString::fromStdString(folder->install));
    w.show();
    if (!RunEventsUntil([&] { return TabCount(w) == 4; }, 30000)) return shots.Fail("no tabs");
    PlaylistForm* playlist = w.GetPlaylistForm();
    if (!RunEventsUntil(
            [&] {
                PlaylistItem* row = RowOfFile(playlist, "music/long.wav");
                return RowOfFile(playlist, "ads/jingle.wav") && row && row->IsCurrent() && row->ProgressBar() &&
                       row->ProgressBar()->value() > 0;
            },
            60000))
        shots.Fail("nothing plays");
    shots.Save(w, "PlaylistForm_playing");
    if (PlaylistItem* row = RowOfFile(playlist, "ads/jingle.wav")) {
        playlist->SetConfirm([] { return true; });
        QEvent enter(QEvent::Enter);
        QApplication::sendEvent(row, &enter);
        playlist->PlayButton()->click();
        if (!RunEventsUntil([&] { return playlist->TestRow() && playlist->TestRow()->ProgressBar(); }, 15000))
            shots.Fail("no test playback");
        shots.Save(w, "PlaylistForm_row_under_test");
        playlist->StopButton()->click();
    }
    auto* tabs = w.findChild<QTabWidget*>("tabWidget");
    tabs->setCurrentWidget(w.GetJournalForm());
    // Whatever the service journalled while it started and played (a schedule listed by the
    // check is stored in place and journals no download of its own).
    if (!RunEventsUntil([&] { return !w.GetJournalForm()->TextEdit()->toPlainText().trimmed().isEmpty(); }, 15000))
        shots.Fail("no journal");
    shots.Save(w, "JournalForm_records");
    // The service restarts while the tab shows its list: the new list, whose rows do not line
    // up with the old ones, and the new playback records land on the rows already there.
    tabs->setCurrentWidget(playlist);
    PlaylistItem* playing = RowOfFile(playlist, "music/long.wav");
    const int64_t startedBefore = playing ? playing->ScheduledStart() : 0;
    // The day moves on past its jingle meanwhile, so nothing lines up row for row.
    content.Control("/control/clock",
                    R"({"running_from":)" + std::to_string(day + 12 * 3600 + 75) + R"(,"timezone":"UTC"})");
    if (RunMerrowdeck(folder->exe, "stop") != 0) shots.Fail("stop failed");
    if (!RunEventsUntil([&] { return TabCount(w) != 4; }, 30000)) shots.Fail("the stop went unnoticed");
    if (RunMerrowdeck(folder->exe, "start") != 0) shots.Fail("start failed");
    auto playsAgain = [&] {
        if (TabCount(w) != 4) return false;
        for (PlaylistItem* row : playlist->Rows())
            if (row->File() == "music/long.wav" && row->IsCurrent() && row->ScheduledStart() > startedBefore &&
                row->ProgressBar() && row->ProgressBar()->value() > 0)
                return true;
        return false;
    };
    // The new start time comes with the new list, the bar with the new playback records.
    if (!RunEventsUntil(playsAgain, 90000)) shots.Fail("nothing plays after the restart");
    const std::string fault = RowFault(playlist);
    if (!fault.empty()) {
        shots.Fail(("after the restart: " + fault).c_str());
        for (PlaylistItem* row : playlist->Rows())
            fprintf(stderr, "  ID %d, %s, type %d, sst %lld, current %d\n", row->Id(), row->File().c_str(), row->Type(),
                    static_cast<long long>(row->ScheduledStart()), row->IsCurrent());
    }
    shots.Save(w, "PlaylistForm_after_service_restart");

    w.ShowStoragePathPage();
    shots.Save(w, "ConfigPathForm_settings");
    ConfigPathForm* path = w.GetStoragePathForm();
    path->PathEdit()->setText("/proc");
    path->SaveButton()->click();
    if (!RunEventsUntil([&] { return !path->ErrorText().isEmpty(); }, 10000)) shots.Fail("no storage error");
    shots.Save(w, "ConfigPathForm_error");
    path->CancelButton()->click();
    RunEventsUntil([&] { return TabCount(w) == 4; }, 5000);
    w.ShowAudioSettingsPage();
    RunEventsUntil([&] { return w.GetAudioForm()->ModesBox()->count() > 1; }, 5000);
    shots.Save(w, "ConfigAudioForm_settings");
    w.GetAudioForm()->CancelButton()->click();
    std::error_code ec;
    std::filesystem::remove_all(media, ec);
}

// The one row that plays now, with its green bar moving: the current row, or null.
PlaylistItem* PlayingRowWithBar(PlaylistForm* form) {
    for (PlaylistItem* row : form->Rows())
        if (row->IsCurrent() && row->ProgressBar() && row->ProgressBar()->value() > 0) return row;
    return nullptr;
}

// `condition` on a playing row that keeps its bar through several answers to the 300 ms
// playback poll: a bar that only the 5 s playlist answer puts up, and the next playback answer
// takes down, does not count.
bool RunUntilSteadilyPlaying(PlaylistForm* form, const std::function<bool(PlaylistItem*)>& condition, int ms) {
    PlaylistItem* held = nullptr;
    auto since = std::chrono::steady_clock::now();
    return RunEventsUntil(
        [&] {
            PlaylistItem* row = PlayingRowWithBar(form);
            if (!row || !condition(row)) {
                held = nullptr;
                return false;
            }
            if (row != held) {
                held = row;
                since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - since >= std::chrono::milliseconds(1500);
        },
        ms);
}

// A day of short items: six of them have sounded within a minute, and a jingle comes. An item
// is long enough to be listed (the list is asked for every 5 s) while it still plays.
// The playing row keeps its bar after the sixth item and after the jingle; without it the run
// fails.
void ShootSixItemsAndJingle(const char* merrowdeck, Shooter& shots) {
    char tmpl[] = "/tmp/quillane-media-XXXXXX";
    std::string media = mkdtemp(tmpl) ? tmpl : "/tmp";
    const int kItems = 8, kItemSeconds = 8;
    std::string files, mediaList;
    for (int i = 1; i <= kItems; ++i) {
        const std::string name = "music/s" + std::to_string(i) + ".wav";
        const std::string path = media + "/s" + std::to_string(i) + ".wav";
        if (Tone(path, 300 + 40 * i, kItemSeconds) != 0) return shots.Fail("sox failed");
        files += std::string(i > 1 ? "," : "") + R"({"name":")" + name + R"(","title":"Песня )" + std::to_string(i) +
                 R"(","hash":"h)" + std::to_string(i) + R"(","duration":)" + std::to_string(kItemSeconds * 1000) + "}";
        mediaList += R"(")" + name + R"(":{"path":")" + path + R"("},)";
    }
    if (Tone(media + "/jingle.wav", 880, 2) != 0) return shots.Fail("sox failed");
    const long long day = 1797120000;
    testutil::FakeContentServer content(R"({"accounts":[{"identity":"loc-1","token":")" + std::string(kToken) +
                                        R"("}],"media":{)" + mediaList + R"("ads/jingle.wav":{"path":")" + media +
                                        R"(/jingle.wav"}},"playlists":{"pl-1":{"files":[)" + files +
                                        R"(]}},"schedules":{"day-1":{"date":)" + std::to_string(day) +
                                        R"(,"random":"",
    "schedule":[{"playlist_id":"pl-1","start_time":"12:00","stop_time":"14:00"}],
    "blocks":[{"start_time":"12:01:30","files":[{"name":"ads/jingle.wav","type":"jingle","title":"Джингл",
      "hash":"hj","duration":2000}]}]}}})");
    if (content.Port() == 0) return shots.Fail("no content server");
    std::unique_ptr<ServiceFolder> folder = InstallPlayingService(merrowdeck, content, day);
    if (!folder) return shots.Fail("install failed");
    MainWindow w(QString::fromStdString(folder->install));
    w.resize(743, 640);
    w.show();
    if (!RunEventsUntil([&] { return TabCount(w) == 4; }, 30000)) return shots.Fail("no tabs");
    PlaylistForm* playlist = w.GetPlaylistForm();
    auto playedSongs = [&] {
        int played = 0;
        for (PlaylistItem* row : playlist->Rows()) played += row->IsPlayed() && row->File().rfind("music/", 0) == 0;
        return played;
    };
    // The seventh item plays: six have sounded before it.
    auto afterSix = [&](PlaylistItem* playing) {
        return playing->File().rfind("music/", 0) == 0 && playedSongs() >= 7;
    };
    if (!RunUntilSteadilyPlaying(playlist, afterSix, 150000)) {
        shots.Fail("after six items the playing row has no bar");
        for (PlaylistItem* row : playlist->Rows())
            fprintf(stderr, "  ID %d, %s, played %d, current %d, bar %d\n", row->Id(), row->File().c_str(),
                    row->IsPlayed(), row->IsCurrent(), row->ProgressBar() != nullptr);
    }
    shots.Save(w, "PlaylistForm_after_six_items");
    if (!PlayingRowWithBar(playlist)) shots.Fail("the picture after six items shows no bar");
    // The jingle has sounded and the background plays on after it.
    auto afterJingle = [&](PlaylistItem* playing) {
        PlaylistItem* jingle = RowOfFile(playlist, "ads/jingle.wav");
        return jingle && jingle->IsPlayed() && !jingle->IsCurrent() && playing->File().rfind("music/", 0) == 0 &&
               playing->ScheduledStart() > jingle->ScheduledStart();
    };
    if (!RunUntilSteadilyPlaying(playlist, afterJingle, 150000)) {
        shots.Fail("after the jingle the playing row has no bar");
        for (PlaylistItem* row : playlist->Rows())
            fprintf(stderr, "  ID %d, %s, type %d, played %d, current %d, bar %d\n", row->Id(), row->File().c_str(),
                    row->Type(), row->IsPlayed(), row->IsCurrent(), row->ProgressBar() != nullptr);
    }
    shots.Save(w, "PlaylistForm_after_jingle");
    if (!PlayingRowWithBar(playlist)) shots.Fail("the picture after the jingle shows no bar");
    std::error_code ec;
    std::filesystem::remove_all(media, ec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <Merrowdeck> <output folder>\n", argv[0]);
        return 2;
    }
    char tmpl[] = "/tmp/quillane-shots-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string root = tmpl;
    std::string install = root + "/install";
    for (const char* d : {"/install", "/pd", "/config", "/runtime"}) std::filesystem::create_directories(root + d);
    chmod((root + "/runtime").c_str(), 0700);
    std::string exe = install + "/Merrowdeck";
    std::filesystem::copy_file(argv[1], exe);
    setenv("PROGRAMDATA", (root + "/pd").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    int servicePort = 0;
    int probe = ListenLoopback(&servicePort);
    close(probe);
    WriteFile(install + "/cfg.ini", "[CFG]\nport=" + std::to_string(servicePort) + "\n");

    QApplication app(argc, argv);
    Shooter shots(QString::fromLocal8Bit(argv[2]));
    {
        MainWindow w(QString::fromStdString(install));
        w.show();
        shots.Save(w, "MainWindow_service_not_installed");
        if (RunMerrowdeck(exe, "install") != 0) shots.Fail("install failed");
        if (!RunEventsUntil([&] { return OnlyPage(w) == "LoginForm"; }, 30000)) shots.Fail("no login page");
        shots.Save(w, "MainWindow_login_page");
        RunMerrowdeck(exe, "stop");
        if (!RunEventsUntil([&] { return Status(w) == "Служба остановлена"; }, 10000)) shots.Fail("not stopped");
        shots.Save(w, "MainWindow_service_stopped");
        RunMerrowdeck(exe, "start");
        RunEventsUntil([&] { return Status(w) == "Служба выполняется"; }, 30000);
    }
    // Nobody on the configured port: the connection page.
    int silentPort = 0;
    int silent = ListenLoopback(&silentPort);
    close(silent);
    WriteFile(install + "/cfg.ini", "[CFG]\nport=" + std::to_string(silentPort) + "\n");
    {
        MainWindow w(QString::fromStdString(install));
        w.show();
        if (!RunEventsUntil([&] { return OnlyPage(w) == "tabConnectionStatus"; }, 10000))
            shots.Fail("no connection page");
        shots.Save(w, "MainWindow_connection_page");
    }
    // A stand-in peer with an account whose location was refused: the tabs with the error bar.
    int peerPort = 0;
    int listener = ListenLoopback(&peerPort);
    WriteFile(install + "/cfg.ini", "[CFG]\nport=" + std::to_string(peerPort) + "\n");
    {
        MainWindow w(QString::fromStdString(install));
        w.show();
        int peer = -1;
        RunEventsUntil(
            [&] {
                timeval tv{0, 0};
                fd_set set;
                FD_ZERO(&set);
                FD_SET(listener, &set);
                if (select(listener + 1, &set, nullptr, nullptr, &tv) == 1) peer = accept(listener, nullptr, nullptr);
                return peer >= 0;
            },
            10000);
        const std::string z(1, '\0');
        std::string script =
            R"({"cmd":"INIT","version":"1.0.0.1","instances":[{"id":"a","name":"Зал"},{"id":"b","name":"Кафе"}],)"
            R"("cur_instance":"a"})" +
            z +
            R"({"cmd":"SET_CONFIGS","instance":"a","group":"all","all":{"storage":{"path":"/srv/music"},)"
            R"("account":{"login":"operator"}}})" +
            z + R"({"cmd":"SET_AUTH_STATUS","instance":"a","status":"WRONG_PASSWORD","finish_timestamp":0})" + z;
        if (peer < 0 || send(peer, script.data(), script.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(script.size()))
            shots.Fail("stand-in peer not reached");
        auto* tabs = w.findChild<QTabWidget*>("tabWidget");
        if (!RunEventsUntil([&] { return tabs->count() == 4; }, 10000)) shots.Fail("no main tabs");
        shots.Save(w, "MainWindow_tabs_error_bar");

        // The updater has an update ready: the settings tab offers it.
        std::string offer = R"({"cmd":"UPDATE_READY","ready":true,"version":"1.0.1.0"})" + z;
        if (peer >= 0) send(peer, offer.data(), offer.size(), MSG_NOSIGNAL);
        SettingsForm* settings = w.GetSettingsForm();
        tabs->setCurrentWidget(settings);
        if (!RunEventsUntil([&] { return !settings->InstallUpdateButton()->isHidden(); }, 10000))
            shots.Fail("no update offer");
        shots.Save(w, "MainWindow_settings_update_ready");

        tabs->setCurrentWidget(w.GetAboutForm());
        shots.Save(w, "MainWindow_about");

        // "Настройка подключения" asks the administrator password; the service refuses it.
        tabs->setCurrentWidget(settings);
        int stage = 0;
        QTimer steps;
        QObject::connect(&steps, &QTimer::timeout, [&] {
            CheckPasswordDlg* dialog = w.GetPasswordDialog();
            if (!dialog || !dialog->isVisible()) return;
            if (stage == 0) {
                stage = 1;
                dialog->LoginEdit()->setText("admin@example.test");
                dialog->PasswordEdit()->setText("wrong");
                dialog->EnterButton()->click();
                std::string refusal = R"({"cmd":"ADMIN_LOGIN_RESULT","code":"WRONG_PASSWORD","desc":""})" + z;
                if (peer >= 0) send(peer, refusal.data(), refusal.size(), MSG_NOSIGNAL);
            } else if (stage == 1 && !dialog->IsWaiting()) {
                stage = 2;
                shots.Save(*dialog, "CheckPasswordDlg_wrong_password");
                dialog->CancelButton()->click();
            }
        });
        steps.start(20);
        // The gate opens its dialog with open(): the click returns at once.
        settings->ConnectionSettingsButton()->click();
        RunEventsUntil([&] { return stage == 2 && !w.GetPasswordDialog(); }, 30000);
        steps.stop();
        if (stage != 2) shots.Fail("no password dialog with an error");
        if (peer >= 0) close(peer);
    }
    close(listener);
    RunMerrowdeck(exe, "stop");
    RunMerrowdeck(exe, "uninstall");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    ShootSetUp(argv[1], shots);
    ShootPlaying(argv[1], shots);
    ShootSixItemsAndJingle(argv[1], shots);
    return shots.Failed() ? 1 : 0;
}
