// Brevetta: stands in for Quillane while an update is installed, then starts it again.
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CBroadcastNotifier.h"
#include "MainWindow.h"
#include "RestartCommand.h"
#include "platform/desktop/CNamedMutex.h"
#include "platform/fs/PlatformPaths.h"

namespace {
// Shared with Quillane, so that the two never run at the same time.
const char kMutexName[] = "{0a7f8940-6023-39e2-dbf0-7444415e0dff}";
const char kStartAnotherInstance[] = "WM_START_ANOTHER_INSTANCE";
// How long a running copy gets to let go after being asked to show itself.
const int kLockWaitMs = 1000;
}  // namespace

int main(int argc, char** argv) {
    InitModulePath();
    // Taken before Qt removes its own options from the vector.
    std::vector<std::string> args(argv, argv + argc);
    const bool hidden = HasMinimizedArgument(args);

    CNamedMutex mutex;
    int error = 0;
    CNamedMutex::Result result = mutex.Create(kMutexName, &error);
    if (result == CNamedMutex::Result::AlreadyExists) {
        CLocalBroadcast::Broadcast(kStartAnotherInstance);
        result = mutex.Create(kMutexName, &error, kLockWaitMs);
        if (result == CNamedMutex::Result::AlreadyExists) {
            fprintf(stderr, "Brevetta: another copy of Quillane or Brevetta is running\n");
            return 1;
        }
    }
    // Without a usable runtime folder there is no single-instance check; the notice still runs.
    if (result == CNamedMutex::Result::Failed)
        fprintf(stderr, "Brevetta: single-instance lock unavailable: %s\n", strerror(error));

    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    MainWindow window(args, &mutex);
    CBroadcastNotifier notifier;
    QObject::connect(&notifier, &CBroadcastNotifier::messageReceived, &window, [&window](const QString& name) {
        if (name == kStartAnotherInstance) window.onAnotherInstance();
    });
    if (!notifier.Listen("Brevetta", &error))
        fprintf(stderr, "Brevetta: cannot listen for other copies: %s\n", strerror(error));
    if (!hidden) window.show();
    int code = app.exec();
    mutex.Close();
    return code;
}
