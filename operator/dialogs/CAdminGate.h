#pragma once
// The main window's administrator-password gate: a recent administrator login lets a gate that
// allows reuse pass unasked (CPasswordGrace); otherwise the password dialog is opened with
// open() and the caller hears the answer once the dialog has closed. One question at a time.
//
// Threading: the GUI thread only.
#include <QObject>
#include <QPointer>
#include <functional>
#include <string>

#include "dialogs/CPasswordGrace.h"

class CControlClient;
class CheckPasswordDlg;
class QWidget;

class CAdminGate : public QObject {
    Q_OBJECT
public:
    // `window` is the dialog's parent (the dialog is modal to that window only).
    explicit CAdminGate(QWidget* window);

    // cfg.ini's login, password and key, handed to every dialog.
    void SetStoredCredentials(const std::string& login, const std::string& password, const std::string& key);
    // The client the dialog asks through; its "OK" answers start a grace, its disconnection
    // ends one. Not owned.
    void SetClient(CControlClient* client);

    // Passes at once (`done(true)`) when reuse is allowed and the grace is active; otherwise
    // asks. While a question is open, any other gate is refused at once (`done(false)`).
    void Check(bool reuseAllowed, std::function<void(bool passed)> done);
    // Always asks (and so ends any grace, whatever the answer).
    void Ask(std::function<void(bool passed)> done);
    void Forget() { m_grace.Forget(); }
    bool IsGraceActive() const;
    // The open dialog, or null.
    CheckPasswordDlg* Dialog() const;

private:
    QWidget* m_window;
    CControlClient* m_client = nullptr;
    CPasswordGrace m_grace;
    QPointer<CheckPasswordDlg> m_dialog;
    std::string m_login, m_password, m_key;
};
