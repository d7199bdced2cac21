/*
 * Implements the password dialog. Each non-spontaneous show resets the dialog and fills in the
 * stored login. When a stored password can be had (deciphered under the key if one is set), the
 * dialog sends it at once. Send ciphers the login and password under the client's admin-login key
 * and marks the dialog waiting. OnAdminLoginResult and OnDisconnected act only while it waits:
 * they map the answer through Outcome either to accept or to a red error text. Waiting also
 * disables the enter button, so one request is in flight at a time, and done clears the typed
 * password on every exit.
 */
#include "dialogs/CheckPasswordDlg.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include "client/CControlClient.h"
#include "crypto/CSaltedCipher.h"
#include "util/TextConvert.h"

namespace {
// The size is passed explicitly, so the conversion does not depend on a terminating zero.
QString FromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }
}  // namespace

// Maps a result code to the dialog's reaction. For example, "WRONG_PASSWORD" with an empty desc
// gives the default refusal text and clears the password, while "SRV_ERROR" ignores desc entirely.
CheckPasswordDlg::ResultOutcome CheckPasswordDlg::Outcome(const std::string& code, const std::string& desc) {
    ResultOutcome out;
    if (code == "OK") {
        out.accepted = true;
    } else if (code == "SRV_ERROR") {
        out.text = tr("Ошибка сервера").toStdString();
    } else if (code == "CONNECTION_ERROR") {
        out.text = tr("Не удалось подключиться к серверу").toStdString();
    } else if (code == "ERROR") {
        // A plain "ERROR" answer is shown with the same text as a request that could not be sent
        // at all.
        out.text = SendFailedText().toStdString();
    } else if (code == "WRONG_PASSWORD" || code == "NOT_FOUND") {
        out.text = desc.empty() ? tr("Неправильный логин или пароль").toStdString() : desc;
        out.credentialsRefused = true;
    } else {
        // An unknown answer without a description must not leave an older, unrelated message
        // (or the design text "неправильный пароль") standing as if it were the reason.
        out.text = desc.empty() ? tr("Ошибка авторизации.").toStdString() : desc;
    }
    return out;
}

// Every widget is created as a child of the dialog, so Qt deletes them with it.
CheckPasswordDlg::CheckPasswordDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      m_loginLabel(new QLabel(tr("Введите логин"), this)),
      m_loginEdit(new QLineEdit(this)),
      m_passwordLabel(new QLabel(tr("Введите пароль"), this)),
      m_passwordEdit(new QLineEdit(this)),
      m_errorLabel(new QLabel(tr("неправильный пароль"), this)),
      m_enterBtn(new QPushButton(tr("Продолжить"), this)),
      m_cancelBtn(new QPushButton(tr("отмена"), this)) {
    setObjectName("CheckPasswordDlg");
    setModal(true);
    setWindowTitle(tr("Проверка пароля"));
    setFont(QFont("Arial", 10));
    // Only the widget whose object name is errorLabel turns red, which is why that name is set
    // below.
    setStyleSheet("#errorLabel {\n\tcolor: red;\n}");
    m_loginLabel->setObjectName("loginLabel");
    m_loginEdit->setObjectName("loginEdit");
    m_passwordLabel->setObjectName("passwordLabel");
    m_passwordEdit->setObjectName("passwordEdit");
    m_passwordEdit->setEchoMode(QLineEdit::Password);
    m_errorLabel->setObjectName("errorLabel");
    // The description comes from the content server: never read as markup.
    m_errorLabel->setTextFormat(Qt::PlainText);
    m_errorLabel->setWordWrap(true);
    m_errorLabel->setMaximumHeight(50);
    m_errorLabel->hide();
    // With no default button, pressing Enter never also clicks Продолжить or отмена through
    // QDialog's default-button handling; Enter in the password field reaches only returnPressed.
    for (QPushButton* b : {m_enterBtn, m_cancelBtn}) {
        b->setAutoDefault(false);
        b->setDefault(false);
        b->setMinimumWidth(90);
    }
    m_enterBtn->setObjectName("enterBtn");
    m_cancelBtn->setObjectName("cancelBtn");

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_enterBtn);
    buttons->addWidget(m_cancelBtn);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->addWidget(m_loginLabel);
    column->addWidget(m_loginEdit);
    column->addWidget(m_passwordLabel);
    column->addWidget(m_passwordEdit);
    column->addWidget(m_errorLabel);
    column->addStretch(1);
    column->addLayout(buttons);
    setFixedSize(430, 230);

    connect(m_enterBtn, &QPushButton::clicked, this, &CheckPasswordDlg::on_enterBtn_clicked);
    connect(m_passwordEdit, &QLineEdit::returnPressed, this, &CheckPasswordDlg::on_passwordEdit_returnPressed);
    connect(m_cancelBtn, &QPushButton::clicked, this, &CheckPasswordDlg::on_cancelBtn_clicked);
    connect(m_loginEdit, &QLineEdit::textChanged, this, &CheckPasswordDlg::on_loginEdit_textChanged);
    connect(m_passwordEdit, &QLineEdit::textChanged, this, &CheckPasswordDlg::on_passwordEdit_textChanged);
    // The button starts disabled; UpdateEnterButton enables it once both fields hold text and no
    // request is waiting.
    m_enterBtn->setEnabled(false);
}

CheckPasswordDlg::~CheckPasswordDlg() { WipeString(m_storedPassword); }

QString CheckPasswordDlg::SendFailedText() { return tr("Ошибка. Не удалось отправить запрос."); }

void CheckPasswordDlg::SetClient(CControlClient* client) {
    if (m_client) disconnect(m_client, nullptr, this, nullptr);
    m_client = client;
    if (!client) return;
    connect(client, &CControlClient::adminLoginResult, this, &CheckPasswordDlg::OnAdminLoginResult);
    connect(client, &CControlClient::disconnected, this, &CheckPasswordDlg::OnDisconnected);
}

void CheckPasswordDlg::SetStoredCredentials(const std::string& login, const std::string& password,
                                            const std::string& key) {
    m_storedLogin = login;
    WipeString(m_storedPassword);
    m_storedPassword = password;
    m_storedKey = key;
}

bool CheckPasswordDlg::StoredPassword(std::string& plain) const {
    // Both a login and a password must be stored; a stored password alone is never sent by itself.
    if (m_storedLogin.empty() || m_storedPassword.empty()) return false;
    // With a key, cfg.ini's password is scrambled: scrambled there by hand, or by the window
    // at start-up. Without one it is used as it stands.
    if (m_storedKey.empty()) {
        plain = m_storedPassword;
        return true;
    }
    // A password that fails to decipher gives false, so showEvent falls back to asking the
    // operator.
    if (!SaltedDecrypt(m_storedKey, m_storedPassword, kMethodSha256Salted, plain)) {
        qWarning("Password dialog: the stored password cannot be deciphered; not sending it");
        WipeString(plain);
        return false;
    }
    return true;
}

void CheckPasswordDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Coming back from a minimised state is not a new question.
    if (event->spontaneous()) return;
    m_errorLabel->hide();
    m_passwordEdit->clear();
    m_waiting = false;
    // An empty stored login leaves whatever the login field held from an earlier showing.
    if (!m_storedLogin.empty()) m_loginEdit->setText(FromUtf8(m_storedLogin));
    std::string plain;
    if (StoredPassword(plain)) {
        m_passwordEdit->setText(FromUtf8(plain));
        WipeString(plain);
        // The sent request is answered through OnAdminLoginResult exactly like a typed attempt; a
        // refusal leaves the dialog open for typing.
        Send();
        return;
    }
    // Focus goes to the first field that still needs input.
    if (m_loginEdit->text().isEmpty())
        m_loginEdit->setFocus();
    else
        m_passwordEdit->setFocus();
    UpdateEnterButton();
}

void CheckPasswordDlg::done(int result) {
    // With waiting cleared, OnAdminLoginResult ignores a late answer that arrives after the dialog
    // has closed.
    m_waiting = false;
    m_passwordEdit->clear();
    QDialog::done(result);
}

void CheckPasswordDlg::on_enterBtn_clicked() { Send(); }
void CheckPasswordDlg::on_passwordEdit_returnPressed() { Send(); }
void CheckPasswordDlg::on_cancelBtn_clicked() { reject(); }
void CheckPasswordDlg::on_loginEdit_textChanged(const QString&) { UpdateEnterButton(); }
void CheckPasswordDlg::on_passwordEdit_textChanged(const QString&) { UpdateEnterButton(); }

void CheckPasswordDlg::UpdateEnterButton() {
    m_enterBtn->setEnabled(!m_waiting && !m_loginEdit->text().isEmpty() && !m_passwordEdit->text().isEmpty());
}

void CheckPasswordDlg::ShowError(const QString& text) {
    // An empty text keeps the label's previous text, such as the design text "неправильный пароль"
    // set in the constructor.
    if (!text.isEmpty()) m_errorLabel->setText(text);
    m_errorLabel->show();
}

void CheckPasswordDlg::Send() {
    // A second Enter or click while a request is out sends nothing.
    if (m_waiting) return;
    std::string login = m_loginEdit->text().toUtf8().toStdString();
    std::string password = m_passwordEdit->text().toUtf8().toStdString();
    // The service would only ask the content server about an account without a name.
    if (login.empty() || password.empty()) {
        WipeString(password);
        return;
    }
    // Both fields are ciphered under the client's fixed admin-login key, not the cfg.ini key, and
    // the same method id is sent with them.
    std::string cipheredLogin = SaltedEncrypt(CControlClient::kAdminLoginKey, login, kMethodSha256Salted);
    std::string cipheredPassword = SaltedEncrypt(CControlClient::kAdminLoginKey, password, kMethodSha256Salted);
    WipeString(password);
    // A missing client or a refused send shows the send-failure text and leaves the dialog not
    // waiting, so the operator can try again.
    if (!m_client || !m_client->SendAdminLogin(cipheredLogin, cipheredPassword, kMethodSha256Salted)) {
        ShowError(SendFailedText());
        return;
    }
    // Waiting keeps the enter button disabled until an answer or a disconnection arrives.
    m_waiting = true;
    m_errorLabel->hide();
    UpdateEnterButton();
}

void CheckPasswordDlg::OnAdminLoginResult(const std::string& code, const std::string& desc) {
    // Only the answer to this dialog's own question counts (the login page asks the same one).
    if (!m_waiting) return;
    // Waiting is cleared before the outcome is handled, so each request is answered only once.
    m_waiting = false;
    ResultOutcome outcome = Outcome(code, desc);
    if (outcome.accepted) {
        m_errorLabel->hide();
        accept();
        return;
    }
    ShowError(FromUtf8(outcome.text));
    // Only refused credentials clear the password; other errors keep it, so resending needs one
    // click.
    if (outcome.credentialsRefused) m_passwordEdit->clear();
    UpdateEnterButton();
}

void CheckPasswordDlg::OnDisconnected() {
    // A disconnection while idle changes nothing; only a request in flight is reported as lost.
    if (!m_waiting) return;
    m_waiting = false;
    // The service went away while the dialog waited for its answer.
    ShowError(tr("Нет связи со службой"));
    UpdateEnterButton();
}
