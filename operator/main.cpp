// Quillane: the operator's tray program for the Merrowdeck service.
#include <QApplication>
#include <string>

#include "MainWindow.h"
#include "PlatformPaths.h"

// Starts the operator tray program and runs the event loop. The main window is shown unless
// "--minimized" is given, and the inner scope destroys it before the QApplication.
int main(int argc, char** argv) {
    InitModulePath();
    bool minimized = false;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--minimized") minimized = true;
    QApplication app(argc, argv);
    int rc = 0;
    {
        MainWindow window;
        if (!minimized) window.show();
        rc = app.exec();
    }
    return rc;
}
