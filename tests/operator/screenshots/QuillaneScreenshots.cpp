// Saves one PNG per Quillane page and state, taken from the real main window against the real
// Merrowdeck service (and, for the error bar, a stand-in peer that reports a refused location).
// Usage: quillane_screenshots <Merrowdeck binary> <output folder>; run under an X server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "AboutForm.h"
#include "CheckPasswordDlg.h"
#include "MainWindow.h"
#include "SettingsForm.h"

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

// A listening loopback socket on a port the kernel picks.
int Listen(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    return fd;
}

class Shooter {
public:
    Shooter(const QString& out) : m_out(out) { QDir().mkpath(out); }
    bool Save(QWidget& w, const QString& name) {
        RunEventsUntil([] { return false; }, 300);  // let layouts and fonts settle
        QString path = m_out + "/" + name + ".png";
        bool ok = w.grab().save(path, "PNG");
        printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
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

QString Status(MainWindow& w) { return w.findChild<QLabel*>("statusLabel")->text(); }
QString OnlyPage(MainWindow& w) {
    auto* tabs = w.findChild<QTabWidget*>("tabWidget");
    return tabs->count() == 1 ? tabs->widget(0)->objectName() : QString();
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
    int probe = Listen(&servicePort);
    close(probe);
    WriteFile(install + "/cfg.ini", "[CFG]\nport=" + std::to_string(servicePort) + "\n");

    QApplication app(argc, argv);
    Shooter shots(QString::fromLocal8Bit(argv[2]));
    {
        MainWindow w(QString::fromStdString(install));
        w.show();
        shots.Save(w, "MainWindow_service_not_installed");
        if (RunMerrowdeck(exe, "install") != 0) shots.Fail("install failed");
        if (!RunEventsUntil([&] { return OnlyPage(w) == "loginForm"; }, 30000)) shots.Fail("no login page");
        shots.Save(w, "MainWindow_login_page");
        RunMerrowdeck(exe, "stop");
        if (!RunEventsUntil([&] { return Status(w) == "Служба остановлена"; }, 10000)) shots.Fail("not stopped");
        shots.Save(w, "MainWindow_service_stopped");
        RunMerrowdeck(exe, "start");
        RunEventsUntil([&] { return Status(w) == "Служба выполняется"; }, 30000);
    }
    // Nobody on the configured port: the connection page.
    int silentPort = 0;
    int silent = Listen(&silentPort);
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
    int listener = Listen(&peerPort);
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
        settings->ConnectionSettingsButton()->click();
        steps.stop();
        if (stage != 2) shots.Fail("no password dialog with an error");
        if (peer >= 0) close(peer);
    }
    close(listener);
    RunMerrowdeck(exe, "stop");
    RunMerrowdeck(exe, "uninstall");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return shots.Failed() ? 1 : 0;
}
