#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStringList>

#include "../support/WaitFor.h"
#include "CBroadcastNotifier.h"
#include "RuntimeEnv.h"

namespace {
QCoreApplication* App() {
    static int argc = 1;
    static char name[] = "tests_gui";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return app;
}
}  // namespace

// The event loop hands each broadcast to the listening program, as a window message would.
TEST(BroadcastNotifier, EventLoopDeliversEachMessage) {
    App();
    testutil::RuntimeEnv env;
    CBroadcastNotifier notifier;
    QStringList got;
    QObject::connect(&notifier, &CBroadcastNotifier::messageReceived, [&](const QString& name) { got << name; });
    ASSERT_TRUE(notifier.Listen("Quillane"));
    EXPECT_TRUE(notifier.IsListening());
    EXPECT_EQ(CBroadcastNotifier::Broadcast("WM_START_ANOTHER_INSTANCE"), 1);
    EXPECT_EQ(CBroadcastNotifier::Broadcast("WM_STOP_MERROWDECK"), 1);
    // Delivered whatever the load: the deadline only ends a hung test.
    WaitFor([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return got.size() >= 2;
    });
    EXPECT_EQ(got, (QStringList{"WM_START_ANOTHER_INSTANCE", "WM_STOP_MERROWDECK"}));
    std::string path = notifier.GetPath();
    notifier.Close();
    EXPECT_FALSE(notifier.IsListening());
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}
