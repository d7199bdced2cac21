#pragma once
// Acts on the main window's password dialog while it is open. The gate opens the dialog with
// open(): the test's own call (a click that reaches the gate) returns at once, and the test
// runs the event loop until the dialog has closed.
#include <QByteArray>
#include <QTimer>
#include <QVariant>
#include <functional>

#include "GuiTestSupport.h"
#include "dialogs/CheckPasswordDlg.h"
#include "window/MainWindow.h"

class PasswordDialogScript {
public:
    // `step` runs every 10 ms while a dialog is shown, with the dialog and how many dialogs the
    // window has opened since the script started (1 for the first).
    PasswordDialogScript(MainWindow& window, std::function<void(CheckPasswordDlg&, int)> step)
        : m_window(window),
          m_step(std::move(step)),
          m_mark("md_seen_" + QByteArray::number(reinterpret_cast<quintptr>(this))) {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            CheckPasswordDlg* dialog = m_window.GetPasswordDialog();
            if (!dialog || !dialog->isVisible()) return;
            // Marked per script, so two scripts alive at once each count the dialog.
            if (!dialog->property(m_mark.constData()).toBool()) {
                dialog->setProperty(m_mark.constData(), true);
                ++m_opened;
            }
            m_step(*dialog, m_opened);
        });
        m_timer.start(10);
    }
    int Opened() const { return m_opened; }
    // Runs the event loop until the window has no open password dialog.
    bool WaitUntilClosed() {
        return RunEventsUntil([this] { return m_window.GetPasswordDialog() == nullptr; });
    }

private:
    MainWindow& m_window;
    std::function<void(CheckPasswordDlg&, int)> m_step;
    QByteArray m_mark;
    QTimer m_timer;
    int m_opened = 0;
};
