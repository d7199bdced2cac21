#pragma once
// Quillane's main window: watches the Merrowdeck service through the platform service manager,
// installs or starts it on request, keeps the control connection alive with a back-off, and
// shows the error bar and the hand-over to Brevetta that the service asks for. Which page the
// tab widget shows is CPageRouter's job, the instances bar CInstancesBar's and the
// administrator-password gate CAdminGate's; the forms hear the control client themselves.
//
// Threading: the GUI thread only. The window never polls on a fixed short tick: the control
// client watches its own socket, and one single-shot timer wakes the window at the nearest
// deadline (next service query, next state check).
#include <QMainWindow>
#include <QSystemTrayIcon>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/CControlClient.h"
#include "window/MainWindowUi.h"
#include "wizard/IWizardHost.h"

class QMenu;
class QTimer;
class AboutForm;
class CAdminGate;
class CInstancesBar;
class CPageRouter;
class CheckPasswordDlg;
class ConfigAudioForm;
class ConfigPathForm;
class ConnectionForm;
class JournalForm;
class LoginForm;
class PlaylistForm;
class SettingsForm;

class MainWindow : public QMainWindow, public IWizardHost {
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

    CControlClient* GetClient() { return m_client.get(); }
    PlaylistForm* GetPlaylistForm() const;
    JournalForm* GetJournalForm() const;
    ConfigPathForm* GetStoragePathForm() const;
    ConfigAudioForm* GetAudioForm() const;
    LoginForm* GetLoginForm() const;
    ConnectionForm* GetConnectionForm() const;
    SettingsForm* GetSettingsForm() const;
    AboutForm* GetAboutForm() const;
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

    // The administrator-password gate (the settings form's and the error bar's way to the
    // connection page): `done` hears whether it was passed, once the dialog has closed.
    void CheckAdminPassword(bool reuseAllowed, std::function<void(bool passed)> done);
    // True while a recent administrator login lets a gate that allows reuse pass unasked.
    bool IsPasswordGraceActive() const;
    // The open password dialog, or null.
    CheckPasswordDlg* GetPasswordDialog() const;
    void ShowStoragePathPage();
    void ShowAudioSettingsPage();
    void ShowConnectionPage(bool firstRun);
    int FindInstanceIndex(const QString& instanceId) const;

    // What the client's signals of the same names do here.
    void OnSetAuthStatus(const std::string& status, int64_t finishTimestamp);
    void OnStopForUpdate(bool startNotifier, const std::string& notifierFile);
    void OnShowError(const std::string& error);

    // IWizardHost
    CControlClient* GetControlClient() override { return m_client.get(); }
    bool IsCurrentPage(const IConfigWizard* page) const override;
    void RefreshState() override;
    void OpenConnectionForm(bool firstSetup) override { ShowConnectionPage(firstSetup); }
    void PassAdminGate(std::function<void(bool passed)> done) override;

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
    void on_errorLabel_linkActivated(const QString& link);
    void OnTrayIconActivated(QSystemTrayIcon::ActivationReason reason);

private:
    void ReadConfig();
    void CreateTrayIcon();
    void SetAutostart();
    int QueryServiceState();
    static QString ServiceStateText(int state);
    void UpdateServiceStatus();
    void CreateControlClient();
    void UpdateStateDisplay();
    void OnDisconnected();
    // Starts the single-shot timer for the nearest deadline.
    void ScheduleUpdate();
    void QuitApplication();

    QString m_programDirectory;
    QString m_host = "127.0.0.1";
    int m_port = 27982;
    std::string m_login, m_password, m_key;
    bool m_passwordEnciphered = false;

    MainWindowUi m_ui;
    QTimer* m_timer = nullptr;
    std::unique_ptr<CControlClient> m_client;
    uint64_t m_lastServiceCheck = 0;
    uint64_t m_nextStateCheck = 0;
    bool m_serviceChecked = false;
    int m_serviceState = kServiceUnknown;
    int m_requestedState = 0;
    int64_t m_backoffMs = 500;

    CAdminGate* m_gate = nullptr;
    CInstancesBar* m_instances = nullptr;
    std::unique_ptr<CPageRouter> m_router;

    QSystemTrayIcon* m_trayIcon = nullptr;
    QMenu* m_trayMenu = nullptr;
};
