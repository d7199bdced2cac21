/*
 * Decides whether an administrator action may go ahead. A recent successful admin login, recorded
 * in the grace, lets a reusable check pass at once. Otherwise a CheckPasswordDlg is opened without
 * blocking, and the callback gets whether it was accepted. The grace is fed by the client's "OK"
 * login results and cleared when the client disconnects, so it only works once SetClient has been
 * called. Only one dialog exists at a time, and any request made while it is open is refused.
 */
#include "dialogs/CAdminGate.h"

#include <QWidget>

#include "client/CControlClient.h"
#include "dialogs/CheckPasswordDlg.h"
#include "platform/system/PlatformTime.h"

CAdminGate::CAdminGate(QWidget* window) : QObject(window), m_window(window) {}

void CAdminGate::SetStoredCredentials(const std::string& login, const std::string& password, const std::string& key) {
    m_login = login;
    m_password = password;
    m_key = key;
}

void CAdminGate::SetClient(CControlClient* client) {
    // Cuts the previous client's connections to this gate, so its results and disconnection no
    // longer touch the grace.
    if (m_client) disconnect(m_client, nullptr, this, nullptr);
    m_client = client;
    if (!client) return;
    // Connected before any dialog: a success is on record by the time the dialog acts on it.
    connect(client, &CControlClient::adminLoginResult, this, [this](const std::string& code, const std::string&) {
        if (code == "OK") m_grace.RecordSuccess(GetMonotonicMs());
    });
    connect(client, &CControlClient::disconnected, this, [this] { m_grace.Forget(); });
}

void CAdminGate::Check(bool reuseAllowed, std::function<void(bool)> done) {
    if (m_dialog) {
        // A second question while one is open is refused rather than queued; the open dialog's
        // callback is unaffected.
        done(false);
        return;
    }
    if (m_grace.Allows(GetMonotonicMs(), reuseAllowed)) {
        done(true);
        return;
    }
    Ask(std::move(done));
}

bool CAdminGate::IsGraceActive() const { return m_grace.Allows(GetMonotonicMs(), true); }

void CAdminGate::Ask(std::function<void(bool)> done) {
    if (m_dialog) {
        done(false);
        return;
    }
    // Asking again ends any earlier grace, whatever this answer will be.
    m_grace.Forget();
    // Each question gets a fresh dialog with the current credentials and client, so later
    // SetStoredCredentials calls reach the next dialog.
    auto* dialog = new CheckPasswordDlg(m_window);
    dialog->SetStoredCredentials(m_login, m_password, m_key);
    dialog->SetClient(m_client);
    m_dialog = dialog;
    connect(dialog, &QDialog::finished, this, [this, dialog, done = std::move(done)](int result) {
        // The pointer is cleared before done runs, so the callback may call Check or Ask again
        // without being refused as busy.
        if (m_dialog == dialog) m_dialog = nullptr;
        dialog->deleteLater();
        done(result == QDialog::Accepted);
    });
    dialog->open();
}

CheckPasswordDlg* CAdminGate::Dialog() const { return m_dialog.data(); }
