#pragma once
// Which page Quillane's tab widget shows: the service page, the connection page, one set-up page
// alone, or the four main tabs. The router owns the eight forms, acts on the control client's
// connection state (and reconnects while there is none) and keeps a set-up page on screen
// until the page says it is done.
//
// Threading: the GUI thread only.
#include <QObject>
#include <QString>
#include <memory>
#include <string>

class AboutForm;
class CControlClient;
class ConfigAudioForm;
class ConfigPathForm;
class ConnectionForm;
class IConfigWizard;
class IWizardHost;
class JournalForm;
class LoginForm;
class MainWindowUi;
class PlaylistForm;
class QWidget;
class SettingsForm;

class CPageRouter : public QObject {
    Q_OBJECT
public:
    // `ui` holds the tab widget and the pages it shows; `host` is what the set-up pages see.
    CPageRouter(MainWindowUi& ui, IWizardHost* host);
    ~CPageRouter() override;

    // Hands the client to every form and forgets the current set-up page on a disconnection.
    void SetClient(CControlClient* client);

    // Acts on the client's connection state: the connection page (reconnecting to `host` and
    // `port` while there is no connection), a first set-up page, or the main tabs. Nothing
    // happens without a client, or while a set-up page is on screen and not finished.
    void UpdateStateDisplay(const std::string& host, int port);
    void ShowOnlyPage(QWidget* page, const QString& title);
    // False when the tab widget already holds exactly this page.
    bool ShowWizardPage(QWidget* page);
    void RemoveAllTabs();
    void ShowMainTabs();
    void ShowStoragePathPage();
    void ShowAudioSettingsPage();
    void ShowConnectionPage(bool firstRun);
    bool IsCurrentPage(const IConfigWizard* page) const { return page && page == m_currentWizard; }
    // Set while the service reports an authorisation problem: the main tabs show the error bar.
    void SetAuthProblem(bool problem) { m_authProblem = problem; }

    PlaylistForm* GetPlaylistForm() const { return m_playlistForm.get(); }
    JournalForm* GetJournalForm() const { return m_journalForm.get(); }
    SettingsForm* GetSettingsForm() const { return m_settingsForm.get(); }
    AboutForm* GetAboutForm() const { return m_aboutForm.get(); }
    ConfigPathForm* GetStoragePathForm() const { return m_storagePathForm.get(); }
    ConfigAudioForm* GetAudioForm() const { return m_audioForm.get(); }
    LoginForm* GetLoginForm() const { return m_loginForm.get(); }
    ConnectionForm* GetConnectionForm() const { return m_connectionForm.get(); }

private:
    void ShowSetupPage(IConfigWizard* page, bool firstRun);
    void RememberTab();

    MainWindowUi& m_ui;
    // Forms, created once, without parent (the tab widget shows them in turn).
    std::unique_ptr<PlaylistForm> m_playlistForm;
    std::unique_ptr<JournalForm> m_journalForm;
    std::unique_ptr<SettingsForm> m_settingsForm;
    std::unique_ptr<AboutForm> m_aboutForm;
    std::unique_ptr<ConfigPathForm> m_storagePathForm;
    std::unique_ptr<ConfigAudioForm> m_audioForm;
    std::unique_ptr<LoginForm> m_loginForm;
    std::unique_ptr<ConnectionForm> m_connectionForm;
    IConfigWizard* m_currentWizard = nullptr;
    bool m_mainTabs = false;
    int m_rememberedTab = -1;
    bool m_authProblem = false;
    CControlClient* m_client = nullptr;
};
