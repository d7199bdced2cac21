#pragma once
// Set-up page for the account login at the content server. The service checks the credentials
// (ADMIN_LOGIN); both texts travel ciphered under the key shared with it.
#include <QLineEdit>
#include <QPushButton>
#include <string>

#include "wizard/CWizardPage.h"

class LoginForm : public CWizardPage {
    Q_OBJECT
public:
    explicit LoginForm(IWizardHost* host, QWidget* parent = nullptr);

    // Credentials from this program's cfg.ini; `key` non-empty means the password is stored
    // ciphered under it. Both login and password given: the page logs in by itself at Start.
    void SetStoredCredentials(const std::string& login, const std::string& password, const std::string& key);

    void Start(bool firstRun) override;
    void OnAdminLoginResult(const std::string& code, const std::string& desc);

    QLineEdit* LoginEdit() const { return m_loginEdit; }
    QLineEdit* PasswordEdit() const { return m_passwordEdit; }
    QPushButton* EnterButton() const { return m_enterBtn; }

private:
    void UpdateEnterButton();
    void Login();
    void OnReplyTimeout() override;
    void ConnectSignals(CControlClient& client) override;

    QLineEdit* m_loginEdit;
    QLineEdit* m_passwordEdit;
    QPushButton* m_enterBtn;
    std::string m_storedLogin;
    std::string m_storedPassword;
    std::string m_storedKey;
    bool m_waiting = false;
};
