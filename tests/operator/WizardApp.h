#pragma once
// One QApplication for the widget tests of this binary, on the offscreen platform unless the
// environment chose another.
#include <QApplication>
#include <cstdlib>

inline QApplication* WizardApp() {
    static int argc = 1;
    static char name[] = "tests_operator";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        new QApplication(argc, argv);
    }
    return static_cast<QApplication*>(QApplication::instance());
}

// A fixture's first member: the application exists before any widget member is made.
struct WizardAppHolder {
    WizardAppHolder() { WizardApp(); }
};
