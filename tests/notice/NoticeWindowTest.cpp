// Brevetta's window as the operator sees it: its title, its message and its icons; and when it
// first tries to reach the service.
#include <gtest/gtest.h>

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <cstdlib>

#include "../support/LoopbackPeer.h"
#include "../support/WaitFor.h"
#include "CSocketWatcher.h"
#include "MainWindow.h"

namespace {

QApplication& Application() {
    static QApplication* app = [] {
        if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "tests_notice";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *app;
}

TEST(NoticeWindow, TellsTheOperatorAnUpdateIsBeingInstalled) {
    Application();
    // The event loop never runs here, so the window tries no connection.
    MainWindow window({"Brevetta", "/nonexistent/Quillane"}, nullptr);
    EXPECT_EQ(window.windowTitle(), QString::fromUtf8("Обновление..."));
    QLabel* label = window.findChild<QLabel*>("label");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QString::fromUtf8("Выполняется обновление программы..."));
    EXPECT_TRUE(label->wordWrap());
    EXPECT_STREQ(MainWindow::kTrayIconPath, ":/assets/icon_16.png");
    EXPECT_FALSE(QImage(MainWindow::kTrayIconPath).isNull()) << "the tray icon is not compiled in";
}

// The first attempt to reach the service comes with the first tick of the 5-second poll timer,
// not at once; the socket is then followed by the shared watcher, whose notifiers are its own.
TEST(NoticeWindow, FirstConnectionAttemptComesWithTheFirstTick) {
    Application();
    MainWindow window({"Brevetta", "/nonexistent/Quillane"}, nullptr);
    const QTimer* timer = window.PollTimer();
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), MainWindow::kPollIntervalMs);
    EXPECT_FALSE(timer->isSingleShot());
    int ticks = 0;
    QObject::connect(timer, &QTimer::timeout, [&] { ++ticks; });
    // The event loop runs a while, well before the tick: nothing is tried.
    WaitFor(
        [] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            return false;
        },
        std::chrono::milliseconds(300));
    ASSERT_EQ(ticks, 0);
    EXPECT_FALSE(window.Client().IsSocketValid());
    EXPECT_FALSE(window.Client().HasError());
    const CSocketWatcher* watcher = window.Watcher();
    ASSERT_NE(watcher, nullptr);
    EXPECT_EQ(watcher->parent(), &window);
    EXPECT_EQ(watcher->Socket(), -1);

    // The tick tries (whatever answers on the default port here), and the watcher follows.
    QMetaObject::invokeMethod(const_cast<QTimer*>(timer), "timeout", Qt::DirectConnection);
    EXPECT_TRUE(window.Client().IsSocketValid() || window.Client().HasError());
    EXPECT_EQ(watcher->Socket(), window.Client().GetSocket());
    for (QSocketNotifier* n : watcher->findChildren<QSocketNotifier*>()) EXPECT_EQ(n->parent(), watcher);
}

}  // namespace
