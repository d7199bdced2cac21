#include "MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QStyle>
#include <QTimer>
#include <cstring>

#include "CSocketWatcher.h"
#include "GuiResources.h"
#include "RestartCommand.h"
#include "platform/desktop/CNamedMutex.h"
#include "platform/fs/PlatformPaths.h"
#include "platform/process/PlatformSpawn.h"
#include "util/CIniFile.h"

MainWindow::MainWindow(const std::vector<std::string>& args, CNamedMutex* mutex, QWidget* parent)
    : QMainWindow(parent), m_args(args), m_mutex(mutex), m_watcher(new CSocketWatcher(this)) {
    InitGuiResources();
    LoadConfig();
    BuildForm();
    m_client.SetConfigsHandler([this]() { RestartQuillaneAndQuit(); });
    connect(m_watcher, &CSocketWatcher::ready, this, &MainWindow::PollClient);
    CreateTray();
    // The first attempt comes with the first tick: the service Quillane just asked to stop
    // for an update is not back that soon.
    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, &MainWindow::on_update);
    m_timer->start(kPollIntervalMs);
}

// The watcher goes before the client closes the descriptor it watches.
MainWindow::~MainWindow() { delete m_watcher; }

void MainWindow::LoadConfig() {
    CIniFile ini;
    if (!ini.Load(GetModuleDirectory() + "cfg.ini")) return;
    m_port = ini.GetInt(m_port, "CFG", "port");
    m_host = ini.GetString("CFG", "svc_host", m_host);
}

void MainWindow::BuildForm() {
    setObjectName("MainWindow");
    resize(667, 451);
    setMinimumSize(400, 300);
    setMaximumSize(800, 600);
    setWindowTitle(tr("Обновление..."));
    QWidget* central = new QWidget(this);
    central->setObjectName("centralWidget");
    QGridLayout* grid = new QGridLayout(central);
    grid->setObjectName("gridLayout");
    grid->setSpacing(6);
    grid->setContentsMargins(11, 11, 11, 11);
    m_label = new QLabel(central);
    m_label->setObjectName("label");
    QFont font("Arial");
    font.setPointSize(14);
    m_label->setFont(font);
    m_label->setAlignment(Qt::AlignCenter);
    m_label->setWordWrap(true);
    m_label->setText(tr("Выполняется обновление программы..."));
    grid->addWidget(m_label, 0, 0);
    setCentralWidget(central);
}

void MainWindow::CreateTray() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    m_quitAction = new QAction(QIcon(":/icons/exit.png"), tr("&Выход"), this);
    connect(m_quitAction, &QAction::triggered, qApp, &QApplication::quit);
    m_trayMenu = new QMenu(this);
    m_trayMenu->addAction(m_quitAction);
    QIcon icon(kTrayIconPath);
    if (icon.isNull()) icon = style()->standardIcon(QStyle::SP_MessageBoxInformation);
    m_trayIcon = new QSystemTrayIcon(icon, this);
    m_trayIcon->setContextMenu(m_trayMenu);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::on_trayIcon_activated);
    // The balloon points at the icon, so it waits until the icon has its place. Where Qt draws
    // the icon itself in a window that a desktop panel embeds, that window is made when the
    // icon becomes visible and is mapped (exposed) only once the panel has docked it; shown
    // before, the balloon sits at the screen's corner. An icon that the system draws has no
    // such window, and its message goes out at once.
    const QWindowList before = QGuiApplication::allWindows();
    m_trayIcon->setVisible(true);
    for (QWindow* window : QGuiApplication::allWindows())
        if (!before.contains(window)) m_trayWindows.push_back(window);
    m_balloonPending = true;
    if (TrayIconPlaced())
        ShowBalloon();
    else
        qApp->installEventFilter(this);
}

bool MainWindow::TrayIconPlaced() const {
    if (m_trayWindows.empty()) return true;
    for (const QPointer<QWindow>& window : m_trayWindows)
        if (window && window->isExposed()) return true;
    return false;
}

void MainWindow::ShowBalloon() {
    if (!m_balloonPending || !m_trayIcon) return;
    m_balloonPending = false;
    qApp->removeEventFilter(this);
    m_trayIcon->showMessage(tr("Информация"), tr("Устанавливается обновление..."), QSystemTrayIcon::Information, 10000);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (m_balloonPending && event->type() == QEvent::Expose) {
        for (const QPointer<QWindow>& window : m_trayWindows) {
            if (window.data() != watched) continue;
            // After the exposure has been handled, when the window counts as exposed.
            QMetaObject::invokeMethod(this, &MainWindow::ShowBalloonIfPlaced, Qt::QueuedConnection);
            break;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::ShowBalloonIfPlaced() {
    if (TrayIconPlaced()) ShowBalloon();
}

void MainWindow::RemoveTray() {
    m_balloonPending = false;
    qApp->removeEventFilter(this);
    m_trayWindows.clear();
    if (m_trayIcon) m_trayIcon->hide();
    delete m_trayIcon;
    m_trayIcon = nullptr;
    delete m_trayMenu;
    m_trayMenu = nullptr;
    delete m_quitAction;
    m_quitAction = nullptr;
}

void MainWindow::on_update() {
    if (m_restarting) return;
    if (m_client.IsConnected() || m_client.IsSocketValid()) {
        PollClient();
        return;
    }
    // A refused or failed attempt is silent: the next tick tries again.
    m_client.Connect(m_host, m_port);
    m_watcher->Follow(m_client);
}

void MainWindow::PollClient() {
    if (m_restarting) return;
    m_client.Poll();
    if (!m_restarting) m_watcher->Follow(m_client);
}

void MainWindow::RestartQuillaneAndQuit() {
    if (m_restarting) return;
    m_restarting = true;
    m_timer->stop();
    m_watcher->Stop();
    // Quillane takes the single-instance lock at start, so it must be free before.
    if (m_mutex) m_mutex->Close();
    RemoveTray();
    RestartCommand command = BuildRestartCommand(m_args, GetModuleDirectory(), !isVisible());
    if (command.program.empty()) {
        qWarning("Brevetta: cannot start Quillane: the program's own folder is unknown");
    } else {
        std::vector<std::string> argv;
        argv.push_back(command.program);
        argv.insert(argv.end(), command.arguments.begin(), command.arguments.end());
        int error = 0;
        if (SpawnDetached(argv, &error) <= 0)
            qWarning("Brevetta: cannot start \"%s\": %s", command.program.c_str(), strerror(error));
    }
    // Deferred: this runs inside the client's message handler.
    QTimer::singleShot(0, qApp, &QApplication::quit);
}

void MainWindow::onAnotherInstance() {
    showNormal();
    activateWindow();
    raise();
}

void MainWindow::on_trayIcon_activated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) onAnotherInstance();
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Hidden, the window is reached through the tray icon; without one it stays minimised.
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) && m_trayIcon)
        QTimer::singleShot(0, this, &QWidget::hide);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing the window does not end the wait; the tray's quit action does.
    event->ignore();
    if (m_trayIcon)
        hide();
    else
        showMinimized();
}
