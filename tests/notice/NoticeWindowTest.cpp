// Brevetta's window as the operator sees it: its title, its message and its icons.
#include <gtest/gtest.h>

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <cstdlib>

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
    EXPECT_FALSE(QIcon(":/icons/update.png").isNull()) << "the tray icon is not compiled in";
}

}  // namespace
