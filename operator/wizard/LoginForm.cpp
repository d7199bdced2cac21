/*
 * Logs the operator into the service's account, by hand or automatically from stored credentials.
 * Start fills in what it has and, given a stored login and password, calls Login at once. Login
 * encrypts both the login and the password with SaltedEncrypt under CControlClient::kAdminLoginKey
 * and sends ADMIN_LOGIN. m_waiting marks the outstanding request, blocking a second send and
 * ignoring replies not meant for this page. CWizardRules::LoginReply turns the reply into a label
 * and flags, and a finished login opens the connection page through the host.
 */
#include "wizard/LoginForm.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "client/CControlClient.h"
#include "crypto/CSaltedCipher.h"
#include "util/TextConvert.h"
#include "wizard/CWizardRules.h"

LoginForm::LoginForm(IWizardHost* host, QWidget* parent)
    : CWizardPage(host, parent),
      m_loginEdit(new QLineEdit(this)),
      m_passwordEdit(new QLineEdit(this)),
      m_enterBtn(new QPushButton(tr("Войти"), this)) {
    setObjectName("LoginForm");
    resize(741, 489);
    m_loginEdit->setObjectName("loginEdit");
    m_passwordEdit->setObjectName("passwordEdit");
    m_passwordEdit->setEchoMode(QLineEdit::Password);
    m_enterBtn->setObjectName("enterBtn");
    m_enterBtn->setFont(PageFont(12));
    m_errorLabel->setMaximumSize(500, 60);
    auto* authLabel = new QLabel(tr("Введите параметры авторизации"), this);
    authLabel->setObjectName("authLabel");
    authLabel->setFont(PageFont(11));
    authLabel->setWordWrap(true);
    authLabel->setMaximumHeight(30);
    auto* loginLabel = new QLabel(tr("Логин"), this);
    loginLabel->setObjectName("loginLabel");
    auto* passwordLabel = new QLabel(tr("Пароль"), this);
    passwordLabel->setObjectName("passwordLabel");
    for (QLabel* label : {loginLabel, passwordLabel}) {
        label->setFont(PageFont(10));
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    }
    auto* fields = new QGridLayout;
    fields->addWidget(loginLabel, 0, 0);
    fields->addWidget(m_loginEdit, 0, 1);
    fields->addWidget(passwordLabel, 1, 0);
    fields->addWidget(m_passwordEdit, 1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_enterBtn);
    buttons->addWidget(m_cancelBtn);
    auto* column = new QVBoxLayout(this);
    column->addStretch();
    column->addWidget(authLabel);
    column->addLayout(fields);
    column->addWidget(m_errorLabel);
    column->addLayout(buttons);
    column->addStretch();
    connect(m_loginEdit, &QLineEdit::textChanged, this, [this] { UpdateEnterButton(); });
    connect(m_passwordEdit, &QLineEdit::textChanged, this, [this] { UpdateEnterButton(); });
    connect(m_enterBtn, &QPushButton::clicked, this, [this] { Login(); });
    // Pressing Enter in the password field logs in even with the button off; Login checks the
    // fields itself.
    connect(m_passwordEdit, &QLineEdit::returnPressed, this, [this] { Login(); });
}

void LoginForm::ConnectSignals(CControlClient& client) {
    // The password dialog asks the same question: the answer is this page's only while it is
    // the step the window shows.
    connect(&client, &CControlClient::adminLoginResult, this, [this](const std::string& code, const std::string& desc) {
        // The admin-password dialog produces the same signal, so a result is taken only while this
        // page is the shown step.
        if (IsCurrent()) OnAdminLoginResult(code, desc);
    });
}

// Read at the next Start; an empty key means the stored password is plain text.
void LoginForm::SetStoredCredentials(const std::string& login, const std::string& password, const std::string& key) {
    m_storedLogin = login;
    m_storedPassword = password;
    m_storedKey = key;
}

void LoginForm::UpdateEnterButton() {
    // While a reply is awaited the button keeps its "connecting" text and stays off.
    if (m_waiting) return;
    m_enterBtn->setText(tr("Войти"));
    m_enterBtn->setEnabled(!m_loginEdit->text().isEmpty() && !m_passwordEdit->text().isEmpty());
}

void LoginForm::Start(bool firstSetup) {
    StopReplyTimer();
    m_waiting = false;
    m_finished = false;
    UpdateEnterButton();
    m_cancelBtn->setEnabled(true);
    m_enterBtn->setVisible(true);
    SetError(QString());
    m_cancelBtn->setVisible(!firstSetup);
    CControlClient* client = Client();
    // Outside first setup the login field is prefilled with the service's current account login.
    if (!firstSetup && client) m_loginEdit->setText(QString::fromStdString(client->GetAccountLogin()));
    // Automatic login needs both a stored login and a stored password; with a key the password is
    // deciphered first.
    if (!m_storedLogin.empty() && !m_storedPassword.empty()) {
        std::string password;
        bool usable = true;
        if (m_storedKey.empty()) {
            password = m_storedPassword;
        } else if (!SaltedDecrypt(m_storedKey, m_storedPassword, kMethodSha256Salted, password)) {
            // A password that does not decipher would only earn a "wrong password" from the
            // server; let the operator type it instead.
            qWarning("Login: the stored password cannot be deciphered; not logging in by itself");
            usable = false;
        }
        if (usable) {
            m_loginEdit->setText(QString::fromStdString(m_storedLogin));
            m_passwordEdit->setText(QString::fromStdString(password));
            // The deciphered copy is wiped once the field holds it.
            WipeString(password);
            // Returns before the clear below, since Login reads the password from the field.
            Login();
            return;
        }
    }
    // Without usable stored credentials the password is never prefilled, and Enter starts off.
    m_passwordEdit->clear();
    m_enterBtn->setEnabled(false);
}

void LoginForm::Login() {
    CControlClient* client = Client();
    if (!client || m_waiting) return;
    std::string login = m_loginEdit->text().toStdString();
    std::string password = m_passwordEdit->text().toStdString();
    SetError(QString());
    const CControlClient::EConnectionState state = client->GetConnectionState();
    // Sends only in kReady or kNoAccountLogin and with both fields filled; otherwise it returns
    // quietly after wiping.
    if ((state != CControlClient::kReady && state != CControlClient::kNoAccountLogin) || login.empty() ||
        password.empty()) {
        WipeString(password);
        return;
    }
    // Both values use the same key and method, and each plain copy is wiped right after it is
    // encrypted.
    std::string cipheredPassword = SaltedEncrypt(CControlClient::kAdminLoginKey, password, kMethodSha256Salted);
    WipeString(password);
    std::string cipheredLogin = SaltedEncrypt(CControlClient::kAdminLoginKey, login, kMethodSha256Salted);
    WipeString(login);
    if (client->SendAdminLogin(cipheredLogin, cipheredPassword, kMethodSha256Salted)) {
        m_waiting = true;
        m_enterBtn->setEnabled(false);
        m_enterBtn->setText(tr("Подключение к серверу..."));
        m_cancelBtn->setEnabled(false);
        StartReplyTimer();
    } else {
        // On a failed send m_waiting stays false and Cancel stays enabled, so the operator can
        // retry or leave.
        SetError(tr("Ошибка. Не удалось отправить запрос."));
    }
}

void LoginForm::OnAdminLoginResult(const std::string& code, const std::string& desc) {
    // The admin-password dialog asks the same question; only an answer to this page counts.
    if (!m_waiting) return;
    StopReplyTimer();
    m_waiting = false;
    // The rules see the current error text to decide whether the label changes.
    CWizardRules::LoginOutcome outcome = CWizardRules::LoginReply(code, desc, ErrorText().toStdString());
    if (outcome.changeLabel) SetError(outcome.label);
    if (outcome.finished) {
        m_finished = true;
        // Start hides Cancel only on first setup, so its hidden state carries that flag on.
        const bool firstSetup = m_cancelBtn->isHidden();
        // Deferred until this slot has returned, so the host switches pages outside the signal
        // from the client.
        QTimer::singleShot(0, this, [this, firstSetup] {
            if (m_host) m_host->OpenConnectionForm(firstSetup);
        });
        return;
    }
    if (outcome.clearPassword) m_passwordEdit->clear();
    UpdateEnterButton();
    // Applied after UpdateEnterButton, so the rules' verdict overrides the filled-in fields.
    if (outcome.disableEnter) m_enterBtn->setEnabled(false);
    // Cancel stays off after a failed login until the page is started again: the way out is a
    // login that works.
}

void LoginForm::OnReplyTimeout() {
    if (!m_waiting) return;
    qWarning("Login: no answer to ADMIN_LOGIN");
    // With m_waiting cleared, a reply that arrives late is dropped by OnAdminLoginResult.
    m_waiting = false;
    SetError(tr("Не удалось подключиться к серверу"));
    UpdateEnterButton();
    // A login that never got its answer failed like any other: cancel stays off.
}
