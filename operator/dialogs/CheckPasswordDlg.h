#pragma once
// The "Проверка пароля" dialog behind the main window's administrator-password gate. It asks for
// the account login and password, sends both ciphered with ADMIN_LOGIN through the service
// (which checks them against the content server) and is accepted only when the service answers
// "OK". Without a client it sends nothing; Cancel (or closing the window) always ends it.
//
// Threading: the GUI thread only. The gate opens it with open(): the event loop goes on while it
// is open, and the dialog hears the answer from the control client's signals.
#include <QDialog>
#include <string>

class CControlClient;
class QLabel;
class QLineEdit;
class QPushButton;

class CheckPasswordDlg : public QDialog {
    Q_OBJECT
public:
    // What one ADMIN_LOGIN_RESULT does to the dialog.
    struct ResultOutcome {
        bool accepted = false;            // "OK": the gate is passed
        std::string text;                 // the red error text ("" with "OK")
        bool credentialsRefused = false;  // the password is cleared and typed again
    };
    static ResultOutcome Outcome(const std::string& code, const std::string& desc);

    explicit CheckPasswordDlg(QWidget* parent = nullptr);
    ~CheckPasswordDlg() override;

    // The client ADMIN_LOGIN goes through and whose answers the dialog hears; null sends
    // nothing. Not owned; set before the dialog is shown.
    void SetClient(CControlClient* client);
    // cfg.ini's login, password and key. With a key the password is a scrambled text, deciphered
    // under that key. With login and password present the dialog sends them by itself when shown.
    void SetStoredCredentials(const std::string& login, const std::string& password, const std::string& key);

    void OnAdminLoginResult(const std::string& code, const std::string& desc);
    // The control connection has gone: a request in flight will never be answered.
    void OnDisconnected();

    bool IsWaiting() const { return m_waiting; }
    QLineEdit* LoginEdit() const { return m_loginEdit; }
    QLineEdit* PasswordEdit() const { return m_passwordEdit; }
    QLabel* ErrorLabel() const { return m_errorLabel; }
    QPushButton* EnterButton() const { return m_enterBtn; }
    QPushButton* CancelButton() const { return m_cancelBtn; }

public slots:
    // Every way out (accept, Cancel, Escape, the close button) ends here: the password goes.
    void done(int result) override;

protected:
    void showEvent(QShowEvent* event) override;

private slots:
    void on_enterBtn_clicked();
    void on_passwordEdit_returnPressed();
    void on_cancelBtn_clicked();
    void on_loginEdit_textChanged(const QString& text);
    void on_passwordEdit_textChanged(const QString& text);

private:
    static QString SendFailedText();
    void Send();
    void UpdateEnterButton();
    void ShowError(const QString& text);
    // The stored password in plain text; false when there is none or it cannot be deciphered.
    bool StoredPassword(std::string& plain) const;

    QLabel* m_loginLabel;
    QLineEdit* m_loginEdit;
    QLabel* m_passwordLabel;
    QLineEdit* m_passwordEdit;
    QLabel* m_errorLabel;
    QPushButton* m_enterBtn;
    QPushButton* m_cancelBtn;

    CControlClient* m_client = nullptr;
    bool m_waiting = false;
    std::string m_storedLogin;
    std::string m_storedPassword;
    std::string m_storedKey;
};
