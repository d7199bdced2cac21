// Brevetta's tray as a desktop panel gets it, under Xvfb with a small XEmbed system tray beside
// it (tests/notice/tray): the program's icon, the one quit entry and the balloon that says an
// update is being installed. Run by the X11 test of Notice.cmake.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include "../support/WaitFor.h"
#include "MainWindow.h"

namespace {

// Both as the screen's pixmaps hold them (premultiplied), so a picture and the icon made from it
// compare equal.
QImage Pixels(const QIcon& icon) {
    return icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}
QImage Pixels(const char* path) {
    return QPixmap::fromImage(QImage(path)).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// The test tray as a child process whose lines are read as they come.
class SystemTray {
public:
    SystemTray() {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            const std::string path = std::string(MD_BINARY_DIR) + "/tests/fake_system_tray";
            execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        m_out = out[0];
    }
    ~SystemTray() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) close(m_out);
    }
    // Waits for a line that starts with `prefix`, running `step` (the event loop) meanwhile.
    bool WaitLine(const std::string& prefix, const std::function<void()>& step) {
        return WaitFor([&] {
            step();
            pollfd p{m_out, POLLIN, 0};
            while (m_out >= 0 && poll(&p, 1, 0) == 1) {
                char c;
                if (read(m_out, &c, 1) != 1) return false;
                if (c != '\n') {
                    m_line += c;
                    continue;
                }
                const bool match = m_line.rfind(prefix, 0) == 0;
                m_line.clear();
                if (match) return true;
            }
            return false;
        });
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_line;
};

void RunEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); }

// Notes where Qt's balloon is when it is first shown.
class BalloonWatch : public QObject {
public:
    QRect first;
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (event->type() == QEvent::Show && widget && !first.isValid() &&
            QString(widget->metaObject()->className()) == "QBalloonTip")
            first = widget->geometry();
        return false;
    }
};

TEST(NoticeTrayX11, TheTrayShowsTheProgramIconTheQuitEntryAndTheBalloon) {
    if (!std::getenv("DISPLAY")) {
        if (std::getenv("MD_REQUIRE_DISPLAY")) ADD_FAILURE() << "no X display";
        GTEST_SKIP() << "needs an X display; ctest runs it as NoticeTrayXvfb";
    }
    // The whole-process run has made its application already, on the offscreen platform.
    if (QCoreApplication::instance())
        GTEST_SKIP() << "needs an application of its own; ctest runs it as NoticeTrayXvfb";
    SystemTray panel;
    ASSERT_TRUE(panel.WaitLine("ready", [] {}));
    static int argc = 1;
    static char name[] = "tests_notice";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());

    // Where the balloon first appears: it must point at the docked icon from the start.
    BalloonWatch watch;
    app.installEventFilter(&watch);
    MainWindow window({"Brevetta", "/nonexistent/Quillane"}, nullptr);
    QSystemTrayIcon* tray = window.TrayIcon();
    ASSERT_NE(tray, nullptr);
    EXPECT_TRUE(tray->isVisible());
    ASSERT_FALSE(Pixels(":/assets/icon_16.png").isNull());
    EXPECT_EQ(Pixels(tray->icon()), Pixels(":/assets/icon_16.png")) << "the tray shows the program icon";
    EXPECT_NE(Pixels(tray->icon()), Pixels(":/icons/update.png"));
    ASSERT_NE(tray->contextMenu(), nullptr);
    const QList<QAction*> actions = tray->contextMenu()->actions();
    ASSERT_EQ(actions.size(), 1);
    EXPECT_EQ(actions[0]->text(), QString::fromUtf8("&Выход"));
    EXPECT_EQ(Pixels(actions[0]->icon()), Pixels(":/icons/exit.png"));
    // The panel embeds the icon's window.
    EXPECT_TRUE(panel.WaitLine("docked", RunEvents));
    // The balloon, drawn by Qt beside the docked icon.
    QWidget* balloon = nullptr;
    ASSERT_TRUE(WaitFor([&] {
        RunEvents();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (QString(w->metaObject()->className()) == "QBalloonTip" && w->isVisible()) balloon = w;
        return balloon != nullptr;
    }));
    // The icon sits in the panel at the top right; the balloon's arrow touches its middle.
    const QRect icon = tray->geometry();
    EXPECT_GT(icon.left(), 512) << "the icon is in the panel: " << icon.x() << "," << icon.y();
    ASSERT_TRUE(watch.first.isValid());
    EXPECT_TRUE(watch.first.adjusted(-2, -2, 2, 2).contains(icon.center()))
        << "the balloon first appeared at " << watch.first.x() << "," << watch.first.y() << " " << watch.first.width()
        << "x" << watch.first.height() << ", the icon is at " << icon.x() << "," << icon.y();
    EXPECT_FALSE(window.IsBalloonPending());
    QStringList texts;
    for (QLabel* label : balloon->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains(QString::fromUtf8("Информация"))) << texts.join('|').toStdString();
    EXPECT_TRUE(texts.contains(QString::fromUtf8("Устанавливается обновление..."))) << texts.join('|').toStdString();
}

}  // namespace
