#pragma once
// What the four set-up pages share: the host window, the finished flag, the red error label
// (plain text only: descriptions come from the content server; grey when disabled), the cancel
// button and the reply time-out that gives the controls back when an answer never comes.
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "client/CControlClient.h"
#include "wizard/IConfigWizard.h"
#include "wizard/IWizardHost.h"

class CWizardPage : public QWidget, public IConfigWizard {
    Q_OBJECT
public:
    static const int kDefaultReplyTimeoutMs = 60000;

    CWizardPage(IWizardHost* host, QWidget* parent);

    bool IsFinished() const override { return m_finished; }
    // The client whose answers this page hears (not owned; null hears nothing); the page
    // connects the signals it needs.
    void Listen(CControlClient* client);
    void SetReplyTimeout(int ms) { m_replyTimer.setInterval(ms); }

    QString ErrorText() const { return m_errorLabel->text(); }
    QPushButton* CancelButton() const { return m_cancelBtn; }

    // "Arial" at `points`, the pages' one type face.
    static QFont PageFont(int points, bool bold = false);
    // The error label's text colours: red while the page is usable (active or inactive window),
    // grey when it is disabled.
    static constexpr QRgb kErrorColor = 0xFFFF0000;
    static constexpr QRgb kDisabledErrorColor = 0xFF787878;  // (120, 120, 120)
    static QPalette ErrorLabelPalette(QPalette palette);

protected:
    CControlClient* Client() const { return m_host ? m_host->GetControlClient() : nullptr; }
    void SetError(const QString& text) { m_errorLabel->setText(text); }
    void SetError(const std::string& text) { m_errorLabel->setText(QString::fromStdString(text)); }
    void SetError(const char* text) { m_errorLabel->setText(QString::fromUtf8(text)); }
    void StartReplyTimer() { m_replyTimer.start(); }
    void StopReplyTimer() { m_replyTimer.stop(); }
    bool AwaitingReply() const { return m_replyTimer.isActive(); }
    // Sets the finished flag and lets the window re-evaluate once this call has returned, so a
    // page never disappears from under the listener call that finished it.
    void Finish();
    virtual void OnReplyTimeout() = 0;
    // Connects the client's signals this page acts on.
    virtual void ConnectSignals(CControlClient& client) = 0;
    bool IsCurrent() const { return m_host && m_host->IsCurrentPage(this); }

    IWizardHost* m_host;
    bool m_finished = false;
    QLabel* m_errorLabel;
    QPushButton* m_cancelBtn;

private:
    QTimer m_replyTimer;
    QPointer<CControlClient> m_listened;
};
