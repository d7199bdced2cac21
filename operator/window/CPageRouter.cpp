/*
 * Decides which pages the main window's tab widget shows. The router holds every tab and set-up
 * form, hands each the control client, and on each UpdateStateDisplay call maps the client's
 * connection state to the connection status page, the four main tabs or a first-run set-up page. A
 * set-up form started through ShowSetupPage becomes m_currentWizard and holds the display until it
 * reports itself finished or the connection drops. The main tab index is remembered when a set-up
 * page replaces the tabs and restored the next time they are shown.
 */
#include "window/CPageRouter.h"

#include <QFrame>
#include <QLabel>
#include <QTabWidget>

#include "client/CControlClient.h"
#include "tabs/AboutForm.h"
#include "tabs/JournalForm.h"
#include "tabs/PlaylistForm.h"
#include "tabs/SettingsForm.h"
#include "window/MainWindowUi.h"
#include "wizard/ConfigAudioForm.h"
#include "wizard/ConfigPathForm.h"
#include "wizard/ConnectionForm.h"
#include "wizard/LoginForm.h"

CPageRouter::CPageRouter(MainWindowUi& ui, IWizardHost* host)
    : m_ui(ui),
      m_playlistForm(new PlaylistForm()),
      m_journalForm(new JournalForm()),
      m_settingsForm(new SettingsForm()),
      // The about page shows no extra text: cfg.ini's password, even scrambled, is readable by
      // anyone at the console, and this tab has no gate.
      m_aboutForm(new AboutForm()),
      m_storagePathForm(new ConfigPathForm(host)),
      m_audioForm(new ConfigAudioForm(host)),
      m_loginForm(new LoginForm(host)),
      m_connectionForm(new ConnectionForm(host)) {
    // The settings tab's storage and sound buttons open their set-up pages directly, not as first
    // runs.
    connect(m_settingsForm.get(), &SettingsForm::storageSettingsRequested, this, &CPageRouter::ShowStoragePathPage);
    connect(m_settingsForm.get(), &SettingsForm::audioSettingsRequested, this, &CPageRouter::ShowAudioSettingsPage);
}

CPageRouter::~CPageRouter() {
    // The tabs do not own the forms; take them out before the forms go.
    m_ui.tabWidget->clear();
    // Disconnects the router and every form from the client before the forms are destroyed.
    SetClient(nullptr);
}

void CPageRouter::SetClient(CControlClient* client) {
    if (m_client) disconnect(m_client, nullptr, this, nullptr);
    m_client = client;
    m_playlistForm->SetClient(client);
    m_journalForm->SetClient(client);
    m_settingsForm->SetClient(client);
    m_storagePathForm->Listen(client);
    m_audioForm->Listen(client);
    m_loginForm->Listen(client);
    m_connectionForm->Listen(client);
    // A dropped connection abandons the running set-up page, so the next state update is not held
    // back by it.
    if (client) connect(client, &CControlClient::disconnected, this, [this] { m_currentWizard = nullptr; });
}

void CPageRouter::UpdateStateDisplay(const std::string& host, int port) {
    if (!m_client) return;
    CControlClient& client = *m_client;
    // An unfinished set-up page keeps the display as it is; once finished it is dropped and the
    // state decides again.
    if (m_currentWizard) {
        if (!m_currentWizard->IsFinished()) return;
        m_currentWizard = nullptr;
    }
    switch (client.GetConnectionState()) {
        case CControlClient::kNotConnected:
            m_ui.connectionStatusLabel->setText(tr("Отключено"));
            ShowOnlyPage(m_ui.tabConnectionStatus, tr("Подключение"));
            // Each call in this state starts a new connect attempt, as does each call in the
            // failed state below.
            client.Connect(host, port);
            break;
        case CControlClient::kConnecting:
            m_ui.connectionStatusLabel->setText(tr("Подключение..."));
            ShowOnlyPage(m_ui.tabConnectionStatus, tr("Подключение"));
            break;
        case CControlClient::kConnectionFailed:
            m_ui.connectionStatusLabel->setText(tr("Ошибка подключения"));
            ShowOnlyPage(m_ui.tabConnectionStatus, tr("Подключение"));
            client.Connect(host, port);
            break;
        case CControlClient::kReady:
            ShowMainTabs();
            break;
        case CControlClient::kNoStoragePath:
            // The wizard starts only when its page is newly placed, so a finished wizard whose
            // state persists stays shown but is not restarted.
            if (ShowWizardPage(m_storagePathForm.get())) ShowSetupPage(m_storagePathForm.get(), true);
            break;
        case CControlClient::kNoAccountLogin:
            if (ShowWizardPage(m_loginForm.get())) ShowSetupPage(m_loginForm.get(), true);
            break;
    }
}

void CPageRouter::ShowOnlyPage(QWidget* page, const QString& title) {
    // Already the only tab: it is left alone rather than removed and added again.
    if (m_ui.tabWidget->count() == 1 && m_ui.tabWidget->widget(0) == page) return;
    RemoveAllTabs();
    m_ui.tabWidget->addTab(page, title);
}

// Returns false when the page is already the only tab, true after placing it as the only tab with
// an empty title.
bool CPageRouter::ShowWizardPage(QWidget* page) {
    if (m_ui.tabWidget->count() == 1 && m_ui.tabWidget->widget(0) == page) return false;
    RemoveAllTabs();
    m_ui.tabWidget->addTab(page, QString());
    return true;
}

void CPageRouter::ShowSetupPage(IConfigWizard* page, bool firstRun) {
    m_currentWizard = page;
    page->Start(firstRun);
}

// removeTab only takes pages out of the widget; the forms stay with the router. The instances bar
// belongs to the main tabs and is hidden with them.
void CPageRouter::RemoveAllTabs() {
    if (m_mainTabs && m_rememberedTab < 0) m_rememberedTab = -1;
    while (m_ui.tabWidget->count() > 0) m_ui.tabWidget->removeTab(0);
    m_mainTabs = false;
    m_ui.instancesFrame->hide();
}

void CPageRouter::ShowMainTabs() {
    // Already showing: nothing is rebuilt, so the chosen tab stays.
    if (m_mainTabs) return;
    if (m_authProblem) m_ui.alarmFrame->show();
    RemoveAllTabs();
    m_ui.instancesFrame->show();
    m_aboutForm->ShowVersion(m_client ? m_client->GetServerVersion() : std::string());
    // This order fixes the indices 0 to 3 that RememberTab stores and the restore below relies on.
    m_ui.tabWidget->addTab(m_playlistForm.get(), tr("Плейлист"));
    m_ui.tabWidget->addTab(m_journalForm.get(), tr("Сообщения"));
    m_ui.tabWidget->addTab(m_settingsForm.get(), tr("Настройки"));
    m_ui.tabWidget->addTab(m_aboutForm.get(), tr("О программе"));
    m_mainTabs = true;
    // The remembered index is used once, then cleared.
    if (m_rememberedTab >= 0) {
        m_ui.tabWidget->setCurrentIndex(m_rememberedTab);
        m_rememberedTab = -1;
    }
}

void CPageRouter::RememberTab() {
    // Only an index of the main tabs is kept; called from a set-up page it changes nothing.
    if (m_mainTabs) m_rememberedTab = m_ui.tabWidget->currentIndex();
}

void CPageRouter::ShowStoragePathPage() {
    RememberTab();
    // The result is ignored: the wizard is started again even when its page is already shown.
    ShowWizardPage(m_storagePathForm.get());
    ShowSetupPage(m_storagePathForm.get(), false);
}

void CPageRouter::ShowAudioSettingsPage() {
    RememberTab();
    ShowWizardPage(m_audioForm.get());
    ShowSetupPage(m_audioForm.get(), false);
}

void CPageRouter::ShowConnectionPage(bool firstRun) {
    RememberTab();
    ShowWizardPage(m_connectionForm.get());
    ShowSetupPage(m_connectionForm.get(), firstRun);
}
