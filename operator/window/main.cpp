// Quillane: the operator's tray program for the Merrowdeck service. One copy runs per user; a
// second start asks the running copy to show itself, "-stop" asks it to quit.
#include <QApplication>
#include <cstdio>
#include <cstring>
#include <string>

#include "CBroadcastNotifier.h"
#include "platform/desktop/CLocalBroadcast.h"
#include "platform/desktop/CNamedMutex.h"
#include "platform/fs/PlatformPaths.h"
#include "window/MainWindow.h"

namespace {
// Shared with Brevetta, so that the two never run at the same time.
const char kMutexName[] = "{0a7f8940-6023-39e2-dbf0-7444415e0dff}";
const char kStartAnotherInstance[] = "WM_START_ANOTHER_INSTANCE";
const char kStopMessage[] = "WM_STOP_MERROWDECK";
constexpr int kStopAttempts = 11;
constexpr int kStopWaitMs = 500;

// Exit codes of "-stop". A copy that still holds the lock after every attempt gives the same 1
// as one that quit: the code says only whether the lock could be reached; the message on
// stderr tells the two apart.
constexpr int kStopNoLock = 0;        // the lock could never be probed
constexpr int kStopDone = 1;          // the lock could be probed
constexpr int kStopNoBroadcast = 10;  // the runtime folder cannot be read

int StopRunningCopy() {
    bool probed = false;
    for (int attempt = 0; attempt < kStopAttempts; ++attempt) {
        int error = 0;
        if (CLocalBroadcast::Broadcast(kStopMessage, &error) < 0) {
            fprintf(stderr, "Quillane: cannot send the stop message: %s\n", strerror(error));
            return kStopNoBroadcast;
        }
        // Wakes as soon as the running copy lets go of the lock, at most after the wait.
        CNamedMutex probe;
        CNamedMutex::Result result = probe.Create(kMutexName, &error, kStopWaitMs);
        if (result == CNamedMutex::Result::Created) return kStopDone;
        if (result == CNamedMutex::Result::AlreadyExists) probed = true;
    }
    if (!probed) return kStopNoLock;
    fprintf(stderr, "Quillane: the running copy did not quit\n");
    return kStopDone;
}
}  // namespace

int main(int argc, char** argv) {
    InitModulePath();
    bool minimized = false;
    bool stop = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--minimized") minimized = true;
        if (std::string(argv[i]) == "-stop") stop = true;
    }
    if (stop) return StopRunningCopy();

    CNamedMutex mutex;
    int error = 0;
    CNamedMutex::Result result = mutex.Create(kMutexName, &error);
    if (result == CNamedMutex::Result::AlreadyExists) {
        CLocalBroadcast::Broadcast(kStartAnotherInstance);
        return 0;
    }
    // Without a usable runtime folder there is no single-instance check; the program still runs.
    if (result == CNamedMutex::Result::Failed)
        fprintf(stderr, "Quillane: single-instance lock unavailable: %s\n", strerror(error));

    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    int rc = 0;
    {
        MainWindow window;
        QObject::connect(&window, &MainWindow::quitRequested, &app, &QCoreApplication::quit, Qt::QueuedConnection);
        CBroadcastNotifier notifier;
        QObject::connect(&notifier, &CBroadcastNotifier::messageReceived, &window, [&](const QString& name) {
            if (name == kStartAnotherInstance) window.ShowAndActivate();
            if (name == kStopMessage) QCoreApplication::quit();
        });
        if (!notifier.Listen("Quillane", &error))
            fprintf(stderr, "Quillane: cannot listen for other copies: %s\n", strerror(error));
        if (!minimized) window.show();
        rc = app.exec();
    }
    mutex.Close();
    return rc;
}
