#pragma once
// Brevetta's window: tells the operator that an update is being installed, tries to reach the
// service every 5 seconds, and when the service answers again starts Quillane and quits.
#include <QMainWindow>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QWindow>
#include <memory>
#include <string>
#include <vector>

#include "ControlClient.h"

class CNamedMutex;
class CSocketWatcher;
class QAction;
class QLabel;
class QMenu;
class QTimer;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int kPollIntervalMs = 5000;
    static constexpr int kDefaultPort = 27982;
    static constexpr const char* kTrayIconPath = ":/assets/icon_16.png";

    // `args` is the program's own argument vector (name first); `mutex` is the single-instance
    // lock, released just before Quillane starts.
    MainWindow(const std::vector<std::string>& args, CNamedMutex* mutex, QWidget* parent = nullptr);
    ~MainWindow() override;

    const std::string& GetHost() const { return m_host; }
    int GetPort() const { return m_port; }
    // Tests: the poll timer, the client it drives, the socket watcher and the tray (null
    // without a system tray).
    const QTimer* PollTimer() const { return m_timer; }
    const ControlClient& Client() const { return m_client; }
    const CSocketWatcher* Watcher() const { return m_watcher; }
    QSystemTrayIcon* TrayIcon() const { return m_trayIcon; }
    // True while the balloon waits for the tray icon to be docked.
    bool IsBalloonPending() const { return m_balloonPending; }

public slots:
    // Another copy was started: come to the front.
    void onAnotherInstance();

private slots:
    void on_update();
    void on_trayIcon_activated(QSystemTrayIcon::ActivationReason reason);

protected:
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void LoadConfig();
    void BuildForm();
    void CreateTray();
    void RemoveTray();
    // Whether the tray icon has its place on screen: it has no window of Qt's (the system
    // draws it), or one of its windows is exposed (a panel has docked it).
    bool TrayIconPlaced() const;
    void ShowBalloon();
    void ShowBalloonIfPlaced();
    // Polls the client and has the watcher follow its descriptor, so a message is handled
    // when it arrives instead of at the next 5-second tick.
    void PollClient();
    void RestartQuillaneAndQuit();

    std::vector<std::string> m_args;
    CNamedMutex* m_mutex;
    std::string m_host = "127.0.0.1";
    int m_port = kDefaultPort;
    QLabel* m_label = nullptr;
    QTimer* m_timer = nullptr;
    ControlClient m_client;
    CSocketWatcher* m_watcher;
    bool m_restarting = false;
    QSystemTrayIcon* m_trayIcon = nullptr;
    QMenu* m_trayMenu = nullptr;
    QAction* m_quitAction = nullptr;
    // The windows Qt made for the tray icon when it became visible (none where the system
    // draws the icon).
    std::vector<QPointer<QWindow>> m_trayWindows;
    bool m_balloonPending = false;
};
