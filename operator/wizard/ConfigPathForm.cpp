/*
 * Lets the operator choose the folder the service stores its media in and sends it to the service.
 * Typing or browsing re-runs UpdateSaveButton, which asks CWizardRules whether the text may be
 * saved. Save sends the trimmed path, keeps it in m_pending and starts the reply timer. A
 * "storage" configsResult reaches OnStoragePathResult, which accepts only the reply for that exact
 * path: OK calls Finish, any other code shows an error, and the timeout does the same. While
 * m_pending is non-empty a request is outstanding, so Save and Cancel stay off.
 */
#include "wizard/ConfigPathForm.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "client/CControlClient.h"
#include "platform/fs/PlatformFiles.h"
#include "wizard/CWizardRules.h"

ConfigPathForm::ConfigPathForm(IWizardHost* host, QWidget* parent)
    : CWizardPage(host, parent),
      m_pathEdit(new QLineEdit(this)),
      m_selectBtn(new QPushButton("...", this)),
      m_saveBtn(new QPushButton(tr("Сохранить"), this)) {
    setObjectName("ConfigPathForm");
    resize(741, 489);
    m_pathEdit->setObjectName("pathEdit");
    m_selectBtn->setObjectName("selectPathBtn");
    m_saveBtn->setObjectName("saveStoragePathBtn");
    m_pathEdit->setFont(PageFont(10));
    m_selectBtn->setFont(PageFont(10, true));
    m_saveBtn->setFont(PageFont(12));
    m_errorLabel->setAlignment(Qt::AlignCenter);
    m_errorLabel->setMaximumHeight(35);
    auto* title = new QLabel(tr("Укажите путь к каталогу, в котором будет храниться музыка:"), this);
    title->setObjectName("pathSelectionLabel");
    title->setFont(PageFont(11));
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(m_pathEdit);
    pathRow->addWidget(m_selectBtn);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_saveBtn);
    buttons->addWidget(m_cancelBtn);
    auto* column = new QVBoxLayout(this);
    column->addStretch();
    column->addWidget(title);
    column->addLayout(pathRow);
    column->addWidget(m_errorLabel);
    column->addLayout(buttons);
    column->addStretch();
    // Every edit re-checks the rules, so the button follows the text even while the dialog is
    // open.
    connect(m_pathEdit, &QLineEdit::textChanged, this, [this] { UpdateSaveButton(); });
    connect(m_selectBtn, &QPushButton::clicked, this, [this] { ChooseDirectory(); });
    connect(m_saveBtn, &QPushButton::clicked, this, [this] { Save(); });
}

void ConfigPathForm::ConnectSignals(CControlClient& client) {
    // configsResult carries every settings group, so only "storage" is handled here, with the path
    // read from the nested "storage" object.
    connect(&client, &CControlClient::configsResult, this, [this](const JSONValue& message) {
        if (message.Get("group").AsString() == "storage")
            OnStoragePathResult(message.Get("code").AsString(), message.Get("storage").Get("path").AsString());
    });
}

void ConfigPathForm::Start(bool firstSetup) {
    StopReplyTimer();
    m_pending.clear();
    m_finished = false;
    SetError(QString());
    // On first setup Cancel is hidden, so the only way out is a saved path.
    m_cancelBtn->setVisible(!firstSetup);
    CControlClient* client = Client();
    // The browse dialog shows this machine's file system, so it is offered only when the service
    // runs on the local host.
    const bool local = client && CWizardRules::IsLocalHost(client->GetHost());
    m_selectBtn->setVisible(local);
    // On first setup the field keeps its text; otherwise it shows the service's current path, or
    // stays empty with no client.
    if (!firstSetup) m_pathEdit->setText(client ? QString::fromStdString(client->GetStoragePath()) : QString());
    UpdateSaveButton();
    m_cancelBtn->setEnabled(true);
}

bool ConfigPathForm::IsFinished() const {
    CControlClient* client = Client();
    // An OK reply alone is not enough: while the client still reports kNoStoragePath the page
    // counts as unfinished.
    return m_finished && client && client->GetConnectionState() != CControlClient::kNoStoragePath;
}

void ConfigPathForm::UpdateSaveButton() {
    CControlClient* client = Client();
    // With no client, or with a request outstanding, saving is off whatever the text says.
    if (!client || !m_pending.empty()) {
        m_saveBtn->setEnabled(false);
        return;
    }
    const std::string text = m_pathEdit->text().toStdString();
    const std::string host = client->GetHost();
    // The folder can be checked only for a local service; for a remote host the rule always gets
    // false here.
    const bool exists = CWizardRules::IsLocalHost(host) && IsDirectoryUtf8(CWizardRules::Trimmed(text));
    m_saveBtn->setEnabled(CWizardRules::CanSaveStoragePath(host, text, client->GetStoragePath(), exists));
}

void ConfigPathForm::ChooseDirectory() {
    // Opened with open(): the event loop (and the control connection) goes on meanwhile.
    auto* dialog = new QFileDialog(this, tr("Укажите директорию"), m_pathEdit->text());
    // The dialog deletes itself when closed; a chosen folder sets the text, which re-runs
    // UpdateSaveButton.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& dir) {
        if (!dir.isEmpty()) m_pathEdit->setText(dir);
    });
    dialog->open();
}

void ConfigPathForm::Save() {
    CControlClient* client = Client();
    if (!client) return;
    // The reply is matched against this trimmed string: "  /music " is sent as "/music", and only
    // a reply for "/music" is accepted.
    m_pending = CWizardRules::Trimmed(m_pathEdit->text().toStdString());
    client->SendSetStoragePath(m_pending);
    StartReplyTimer();
    m_saveBtn->setEnabled(false);
    m_cancelBtn->setEnabled(false);
    SetError(QString());
}

void ConfigPathForm::ShowSaveError(const std::string& path) {
    m_cancelBtn->setEnabled(true);
    // Called after m_pending has been cleared, so Save may come back on if the rules allow it.
    UpdateSaveButton();
    SetError(tr("Не удалось сохранить данные, путь:\n%1").arg(QString::fromStdString(path)));
}

void ConfigPathForm::OnStoragePathResult(const std::string& code, const std::string& path) {
    // Replies for another path, or arriving when nothing is pending, are ignored.
    if (m_pending.empty() || path != m_pending) return;
    StopReplyTimer();
    m_pending.clear();
    if (code == "OK") {
        Finish();
    } else {
        ShowSaveError(path);
    }
}

void ConfigPathForm::OnReplyTimeout() {
    if (m_pending.empty()) return;
    std::string path;
    // swap empties m_pending, so a reply that arrives after the timeout is dropped by
    // OnStoragePathResult.
    path.swap(m_pending);
    qWarning("Storage path: no answer to the new path \"%s\"", path.c_str());
    ShowSaveError(path);
}
