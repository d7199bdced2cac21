#pragma once
// Quillane's main window: watches the Merrowdeck service through the platform service manager,
// installs or starts it on request, keeps the control connection alive with a back-off, decides
// from the connection state which page the window shows (service page, connection page, one
// set-up page, or the normal tabs) and forwards what the service says to the forms.
//
// Threading: the GUI thread only. The window never polls on a fixed short tick: the control
// client is polled when its socket is ready, and one single-shot timer wakes the window at the
// nearest deadline (next service query, next state check).
#include <QMainWindow>
#include <QSystemTrayIcon>
#include <cstdint>
#include <memory>
#include <string>

#include "CControlClient.h"
#include "CPasswordGrace.h"
#include "IClientListener.h"
#include "IWizardHost.h"

class QComboBox;
class QFrame;
class QLabel;
class QMenu;
class QPushButton;
class QSocketNotifier;
class QTabWidget;
class QTimer;
class QToolButton;
class AboutForm;
class CheckPasswordDlg;
class ConfigAudioForm;
class ConfigPathForm;
class ConnectionForm;
class IConfigWizard;
class JournalForm;
class LoginForm;
class PlaylistForm;
class SettingsForm;

class MainWindow : public QMainWindow, public IClientListener, public IWizardHost {
    Q_OBJECT
public:
    // Quillane's own service states, as the service page shows them.
    enum EServiceState {
        kServiceUnknown = 0,
        kServiceQueryFailed = 1,
        kServiceNotInstalled = 2,
        kServiceRunning = 3,
        kServiceStartPending = 4,
        kServiceStopPending = 5,
        kServiceStopped = 6,
    };
    static const char* const kServiceName;  // "Tarnholt Merrowdeck"

    // `programDirectory` holds cfg.ini and the Merrowdeck and Brevetta programs; "" means this
    // program's own folder.
    explicit MainWindow(const QString& programDirectory = QString(), QWidget* parent = nullptr);
    ~MainWindow() override;

    // The one window, for the forms; null when none exists.
    static MainWindow* Instance();

    CControlClient* GetClient() { return m_client.get(); }
    PlaylistForm* GetPlaylistForm() const { return m_playlistForm.get(); }
    JournalForm* GetJournalForm() const { return m_journalForm.get(); }
    ConfigPathForm* GetStoragePathForm() const { return m_storagePathForm.get(); }
    ConfigAudioForm* GetAudioForm() const { return m_audioForm.get(); }
    LoginForm* GetLoginForm() const { return m_loginForm.get(); }
    ConnectionForm* GetConnectionForm() const { return m_connectionForm.get(); }
    int GetServiceState() const { return m_serviceState; }
    int GetServicePort() const { return m_port; }
    const QString& GetServiceHost() const { return m_host; }
    int64_t GetBackoffMs() const { return m_backoffMs; }
    const QString& GetProgramDirectory() const { return m_programDirectory; }
    // cfg.ini's login and password (the password scrambled under "key" when "encrypt" is set).
    const std::string& GetLogin() const { return m_login; }
    const std::string& GetPassword() const { return m_password; }
    const std::string& GetKey() const { return m_key; }
    bool IsPasswordEnciphered() const { return m_passwordEnciphered; }

    // Shows the window normally and brings it to the front (tray click, a second start).
    void ShowAndActivate();

    // The administrator-password gate; also called by the settings form and the connection page.
    bool CheckAdminPassword(bool reuseAllowed);
    SettingsForm* GetSettingsForm() const { return m_settingsForm.get(); }
    AboutForm* GetAboutForm() const { return m_aboutForm.get(); }
    // True while a recent administrator login lets a gate that allows reuse pass unasked.
    bool IsPasswordGraceActive() const;
    // The open password dialog, or null.
    CheckPasswordDlg* GetPasswordDialog() const { return m_passwordDialog; }
    void ShowStoragePathPage();
    void ShowAudioSettingsPage();
    void ShowConnectionPage(bool firstRun);
    // False when the tab widget already holds exactly this page.
    bool ShowWizardPage(QWidget* page);
    void RemoveAllTabs();
    void ShowMainTabs();
    int FindInstanceIndex(const QString& instanceId) const;

    // IClientListener
    void OnDisconnected() override;
    void OnSetConfigs() override;
    void OnSetConfigsResult(const JSONValue& message) override;
    void OnSetPlaylist(const JSONArray& playlist) override;
    void OnSetPlaybackInfo(const JSONArray& items) override;
    void OnLoginResult(const std::string& code, const std::string& desc) override;
    void OnSetState(const JSONObject& state) override;
    void OnAddJournalRecords(const JSONArray& records) override;
    void OnSetTitle(const std::string& instance, const std::string& name, const std::string& group,
                    const std::string& project) override;
    void OnSetAuthStatus(const std::string& status, int64_t finishTimestamp) override;
    void OnStopForUpdate(bool startNotifier, const std::string& notifierFile) override;
    void OnUpdateReady(bool ready, const std::string& version) override;
    void OnTestPlaybackPos(int64_t pos, int64_t len) override;
    void OnTestPlaybackStop() override;
    void OnAdminLoginResult(const std::string& code, const std::string& desc) override;
    void OnSetLocations(const std::string& result, const JSONArray& root) override;
    void OnLocationConnectResult(const std::string& code, const std::string& desc) override;
    void OnSetInstances(const JSONArray& instances) override;
    void OnSetCurrentInstance(const std::string& instance, const std::string& removed) override;
    void OnShowError(const std::string& error) override;

    // IWizardHost
    CControlClient* GetControlClient() override { return m_client.get(); }
    void RefreshState() override;
    void OpenConnectionForm(bool firstSetup) override { ShowConnectionPage(firstSetup); }
    bool PassAdminGate() override;

signals:
    // The program should end (tray "Выход", STOP_FOR_UPDATE); the program's entry quits on it.
    void quitRequested();

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private slots:
    void on_update();
    void on_startBtn_clicked();
    void on_addInstanceBtn_clicked();
    void on_deleteInstanceBtn_clicked();
    void on_instancesComboBox_currentIndexChanged(int index);
    void on_errorLabel_linkActivated(const QString& link);
    void OnTrayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void OnSocketActivity();

private:
    void ReadConfig();
    void BuildUi();
    void CreateTrayIcon();
    void SetAutostart();
    int QueryServiceState();
    void UpdateServiceStatus();
    void CreateControlClient();
    void UpdateStateDisplay();
    void ShowOnlyPage(QWidget* page, const QString& title);
    void ShowSetupPage(IConfigWizard* page, bool firstRun);
    // Asks the administrator password in a modal dialog; true when the service accepted it.
    bool RunPasswordDialog();
    void PollClient();
    // Watches the client's current socket (reading always, writing while it wants to).
    void SyncSocketNotifiers();
    void DropSocketNotifiers();
    // Starts the single-shot timer for the nearest deadline.
    void ScheduleUpdate();
    bool AskYesNo(const QString& text);
    void QuitApplication();

    QString m_programDirectory;
    QString m_host = "127.0.0.1";
    int m_port = 27982;
    std::string m_login, m_password, m_key;
    bool m_passwordEnciphered = false;

    QTimer* m_timer = nullptr;
    std::unique_ptr<CControlClient> m_client;
    bool m_polling = false;
    bool m_updatingInstances = false;
    uint64_t m_lastServiceCheck = 0;
    uint64_t m_nextStateCheck = 0;
    bool m_serviceChecked = false;
    CPasswordGrace m_passwordGrace;
    CheckPasswordDlg* m_passwordDialog = nullptr;
    int m_serviceState = kServiceUnknown;
    int m_requestedState = 0;
    int64_t m_backoffMs = 500;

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

    QTabWidget* m_tabWidget = nullptr;
    QWidget* m_tabService = nullptr;
    QWidget* m_tabConnectionStatus = nullptr;
    QLabel* m_statusLabel = nullptr;
    QPushButton* m_startBtn = nullptr;
    QLabel* m_connectionStatusLabel = nullptr;
    QFrame* m_alarmFrame = nullptr;
    QLabel* m_errorLabel = nullptr;
    QFrame* m_instancesFrame = nullptr;
    QComboBox* m_instancesComboBox = nullptr;
    QToolButton* m_deleteInstanceBtn = nullptr;
    QPushButton* m_addInstanceBtn = nullptr;

    QSystemTrayIcon* m_trayIcon = nullptr;
    QMenu* m_trayMenu = nullptr;

    int m_notifiedFd = -1;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
};
