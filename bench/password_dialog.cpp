// Cost of Quillane's administrator-password dialog while it waits, opened from inside a listener
// call (so it polls the control connection itself), under the offscreen platform.
//  password_dialog_cpu: CPU time of this process with the dialog open ÷ the wall time it was
//  open (5 s, or the first argument), measured in the same run. The target is below 0.10 (a
//  tenth of one core); a dialog that polls on every pass of its event loop takes a whole core.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "../tests/support/TestProcess.h"
#include "BenchTiming.h"
#include "client/CControlClient.h"
#include "dialogs/CheckPasswordDlg.h"

int main(int argc, char** argv) {
    const double openSeconds = (argc > 1 && atof(argv[1]) > 0) ? atof(argv[1]) : 5.0;
    if (!getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A listening socket stands in for the service: the client's connection is accepted and
    // then left idle, as while the content server takes its time over the login.
    int port = 0;
    int listener = ListenLoopback(&port, 1);
    if (listener < 0) {
        printf("password_dialog_cpu: no loopback listener\n");
        return 1;
    }
    CControlClient client;
    client.Connect("127.0.0.1", port);
    int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);

    CheckPasswordDlg dialog;
    dialog.SetClient(&client);
    dialog.SetStoredCredentials("admin", "secret", "");  // sent at once; no answer comes
    double cpu0 = 0, cpu = 0, wall = 0;
    std::chrono::steady_clock::time_point t0;
    // Showing (fonts, the first layout) is not waiting time: measuring starts a moment later.
    QTimer::singleShot(500, [&] {
        cpu0 = ProcessCpuSeconds(getpid());
        t0 = std::chrono::steady_clock::now();
        QTimer::singleShot(static_cast<int>(openSeconds * 1000), Qt::PreciseTimer, &dialog, [&] {
            cpu = ProcessCpuSeconds(getpid()) - cpu0;
            wall = Seconds(t0, std::chrono::steady_clock::now());
            dialog.reject();
        });
    });
    dialog.exec();
    printf("password_dialog_cpu: %.4f (ours %.3f s CPU, reference %.3f s wall; target below 0.10)\n",
           wall > 0 ? cpu / wall : 0.0, cpu, wall);
    if (peer >= 0) close(peer);
    close(listener);
    return 0;
}
