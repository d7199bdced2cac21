/*
 * Main window of the operator console. A single-shot timer tick asks the service manager for the
 * service state about every two seconds, creates a CControlClient once the service runs, polls it,
 * and about once a second turns the client's connection state into what the window shows: the
 * service page, the connection status page, a set-up page, or the main tabs. Socket notifiers on
 * the client's descriptor wake the window between ticks. The window is the client's listener and
 * forwards each message to the form it concerns. It also owns the admin password dialog and the
 * grace period after a successful admin login.
 */
#include "MainWindow.h"

#include "GuiResources.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStatusBar>
#include <QIcon>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>

#include "AboutForm.h"
#include "CIniFile.h"
#include "CSaltedCipher.h"
#include "CheckPasswordDlg.h"
#include "ConfigAudioForm.h"
#include "ConfigPathForm.h"
#include "ConnectionForm.h"
#include "JournalForm.h"
#include "LoginForm.h"
#include "PlatformAutostart.h"
#include "PlatformPaths.h"
#include "PlatformProcess.h"
#include "PlatformService.h"
#include "PlatformSpawn.h"
#include "PlatformTime.h"
#include "PlaylistForm.h"
#include "SettingsForm.h"

// Name under which the service is looked up in the service manager.
const char* const MainWindow::kServiceName = "Tarnholt Merrowdeck";

namespace {
// Set at the end of construction; the destructor clears it only while it still names that window.
MainWindow* g_mainWindow = nullptr;

// How often the service manager is asked, and how often the connection state is acted on.
constexpr uint64_t kServiceCheckMs = 2000;
constexpr uint64_t kStateCheckMs = 1000;
// While disconnected, the back-off gives the delays 500, 1000, 2000, 4000 and then 5000 ms, and
// stays at the cap.
constexpr int64_t kBackoffStartMs = 500;
constexpr int64_t kBackoffMaxMs = 5000;
// While a host name is looked up there is no descriptor to wait on.
constexpr int kResolvePollMs = 50;

// The "account_settings" anchor in these texts is handled by on_errorLabel_linkActivated.
const char* const kLinkWrongPassword =
    "Возможно другой экземпляр программы подключен к той же торговой точке.Укажите новое соединение в "
    "<a href=\"account_settings\">настройках подключения</a>.";
const char* const kLinkNewConnection =
    "Укажите новое соединение в <a href=\"account_settings\">настройках подключения</a>.";

// Any value outside the listed kService* states gets the last, generic text.
QString ServiceStateText(int state) {
    switch (state) {
        case MainWindow::kServiceQueryFailed:
            return "Не удалось получить информацию о службе";
        case MainWindow::kServiceNotInstalled:
            return "Служба не установлена";
        case MainWindow::kServiceRunning:
            return "Служба выполняется";
        case MainWindow::kServiceStartPending:
            return "Служба запускается...";
        case MainWindow::kServiceStopPending:
            return "Служба останавливается...";
        case MainWindow::kServiceStopped:
            return "Служба остановлена";
        default:
            return "Не удалось определить состояние службы";
    }
}

// The size is passed explicitly, so embedded NUL characters are kept.
QString FromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }
std::string ToUtf8(const QString& text) { return text.toUtf8().toStdString(); }

// True when `path` names a file inside `directory` (after resolving links and "..").
bool IsInsideDirectory(const QString& path, const QString& directory) {
    // canonicalFilePath is empty for a path that does not exist, so a missing file or folder gives
    // false.
    QString file = QFileInfo(path).canonicalFilePath();
    QString dir = QFileInfo(directory).canonicalFilePath();
    if (file.isEmpty() || dir.isEmpty()) return false;
    // The trailing slash stops a sibling with a longer name from passing: "/opt/app/x" is inside
    // "/opt/app", but "/opt/application/x" is not.
    return file.startsWith(dir.endsWith('/') ? dir : dir + '/');
}
}  // namespace

MainWindow* MainWindow::Instance() { return g_mainWindow; }

// Order matters: the program directory is needed for cfg.ini in ReadConfig, and BuildUi must
// create the widgets before the forms and the tick use them.
MainWindow::MainWindow(const QString& programDirectory, QWidget* parent) : QMainWindow(parent) {
    InitGuiResources();
    // An empty argument falls back to the folder of the running module.
    m_programDirectory = programDirectory.isEmpty() ? FromUtf8(GetModuleDirectory()) : programDirectory;
    ReadConfig();
    BuildUi();
    g_mainWindow = this;
    WsaStartup();

    // Single-shot: every on_update re-arms the timer through ScheduleUpdate with the next
    // deadline.
    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &MainWindow::on_update);

    m_playlistForm.reset(new PlaylistForm());
    m_journalForm.reset(new JournalForm());
    // The settings page gets a function rather than the pointer, so it always reaches the current
    // client even after m_client is replaced.
    m_settingsForm.reset(new SettingsForm([this] { return m_client.get(); }));
    connect(m_settingsForm.get(), &SettingsForm::storageSettingsRequested, this, &MainWindow::ShowStoragePathPage);
    connect(m_settingsForm.get(), &SettingsForm::audioSettingsRequested, this, &MainWindow::ShowAudioSettingsPage);
    connect(m_settingsForm.get(), &SettingsForm::connectionSettingsRequested, this, [this] {
        // Opening the connection settings needs the admin password; a recent success is accepted.
        if (CheckAdminPassword(true)) ShowConnectionPage(false);
    });
    // The about page shows no extra text: cfg.ini's password, even scrambled, is readable by
    // anyone at the console, and this tab has no gate.
    m_aboutForm.reset(new AboutForm());
    m_storagePathForm.reset(new ConfigPathForm(this));
    m_audioForm.reset(new ConfigAudioForm(this));
    m_loginForm.reset(new LoginForm(this));
    // With a key the cfg.ini password is scrambled (in the file, or by ReadConfig): the page
    // deciphers it under that key.
    m_loginForm->SetStoredCredentials(m_login, m_password, m_key);
    m_connectionForm.reset(new ConnectionForm(this));

    // A QListView as the popup view makes the item rule in the next style sheet take effect.
    auto* list = new QListView(m_instancesComboBox);
    m_instancesComboBox->setView(list);
    m_instancesComboBox->setStyleSheet("QComboBox QAbstractItemView::item { min-height: 28px; min-width: 50px; }");

    // Starts with no tabs; the first tick then shows the service page.
    RemoveAllTabs();
    // The first tick runs at once and checks the service, because it has not been checked yet.
    on_update();
    CreateTrayIcon();
    SetAutostart();
    m_alarmFrame->hide();
    m_instancesFrame->hide();
}

// The timer and notifiers go first, so no callback reaches a window being destroyed. The forms are
// then detached from the client before the client is destroyed, and WsaCleanup runs only after
// that.
MainWindow::~MainWindow() {
    m_timer->stop();
    DropSocketNotifiers();
    // The tabs do not own the forms; take them out before the forms go.
    m_tabWidget->clear();
    if (m_trayIcon) m_trayIcon->hide();
    m_playlistForm->SetClient(nullptr);
    m_journalForm->SetClient(nullptr);
    m_client.reset();
    WsaCleanup();
    if (g_mainWindow == this) g_mainWindow = nullptr;
}

void MainWindow::ReadConfig() {
    CIniFile ini;
    std::string path = JoinPath(ToUtf8(m_programDirectory), "cfg.ini");
    if (!ini.Load(path)) return;  // a missing cfg.ini leaves every default standing
    // Each current value is passed as the default, so a key missing from the file keeps it.
    m_port = ini.GetInt(m_port, "CFG", "port");
    m_host = FromUtf8(ini.GetString("CFG", "svc_host", ToUtf8(m_host)));
    m_login = ini.GetString("CFG", "login", "");
    m_password = ini.GetString("CFG", "password", "");
    m_key = ini.GetString("CFG", "key", "");
    int encrypt = ini.GetInt(0, "auth", "encrypt");
    // Scrambling needs both a key and a nonzero auth/encrypt; otherwise the password stays as read
    // and m_passwordEnciphered stays false.
    if (!m_key.empty() && encrypt != 0) {
        // Kept scrambled in memory; the password dialog and the login page decipher it again.
        m_password = SaltedEncrypt(m_key, m_password, kMethodSha256Salted);
        m_passwordEnciphered = true;
    }
}

void MainWindow::BuildUi() {
    setWindowTitle("Merrowdeck");
    resize(743, 542);
    setMinimumSize(550, 450);
    setMaximumSize(800, 10000);
    setStyleSheet("QWidget {\n\tfont-family: Arial;\n}");
    setWindowIcon(QIcon(":/assets/appico.ico"));

    auto* central = new QWidget(this);
    central->setObjectName("centralWidget");
    auto* layout = new QVBoxLayout(central);

    QFont big;
    big.setPointSize(12);

    // The alarm frame is hidden by the constructor and shown only while an authorisation problem
    // is known.
    m_alarmFrame = new QFrame(central);
    m_alarmFrame->setObjectName("alarmFrame");
    m_alarmFrame->setStyleSheet(
        "#iconFrame {\n\tbackground-image: url(:/icons/error.png);\n\tborder: 0px;\n}\n\n#alarmFrame {\n\t"
        "background-color: white;\n/*\tbackground-color: #FFFEF5;*/\n}");
    auto* alarmLayout = new QHBoxLayout(m_alarmFrame);
    alarmLayout->setContentsMargins(12, 8, 8, 8);
    auto* iconFrame = new QFrame(m_alarmFrame);
    iconFrame->setObjectName("iconFrame");
    iconFrame->setFixedSize(32, 32);
    alarmLayout->addWidget(iconFrame);
    m_errorLabel = new QLabel(m_alarmFrame);
    m_errorLabel->setObjectName("errorLabel");
    QFont errorFont;
    errorFont.setPointSize(11);
    m_errorLabel->setFont(errorFont);
    m_errorLabel->setWordWrap(true);
    m_errorLabel->setTextFormat(Qt::RichText);
    alarmLayout->addWidget(m_errorLabel, 1);
    layout->addWidget(m_alarmFrame);

    m_instancesFrame = new QFrame(central);
    m_instancesFrame->setObjectName("instancesFrame");
    m_instancesFrame->setMinimumHeight(30);
    auto* instancesLayout = new QHBoxLayout(m_instancesFrame);
    instancesLayout->setContentsMargins(0, 0, 0, 0);
    QFont small;
    small.setPointSize(10);
    m_instancesComboBox = new QComboBox(m_instancesFrame);
    m_instancesComboBox->setObjectName("instancesComboBox");
    m_instancesComboBox->setFixedHeight(26);
    m_instancesComboBox->setFont(small);
    m_instancesComboBox->setEditable(false);
    instancesLayout->addWidget(m_instancesComboBox, 20);
    m_deleteInstanceBtn = new QToolButton(m_instancesFrame);
    m_deleteInstanceBtn->setObjectName("deleteInstanceBtn");
    m_deleteInstanceBtn->setFixedSize(26, 26);
    m_deleteInstanceBtn->setIcon(QIcon(":/icons/incorrect16.png"));
    m_deleteInstanceBtn->setCursor(Qt::PointingHandCursor);
    m_deleteInstanceBtn->hide();
    instancesLayout->addWidget(m_deleteInstanceBtn);
    m_addInstanceBtn = new QPushButton("Добавить плеер", m_instancesFrame);
    m_addInstanceBtn->setObjectName("addInstanceBtn");
    m_addInstanceBtn->setFixedHeight(26);
    m_addInstanceBtn->setFont(small);
    m_addInstanceBtn->setCursor(Qt::PointingHandCursor);
    instancesLayout->addWidget(m_addInstanceBtn);
    layout->addWidget(m_instancesFrame);

    m_tabWidget = new QTabWidget(central);
    m_tabWidget->setObjectName("tabWidget");
    layout->addWidget(m_tabWidget, 1);

    // The pages are owned by the window, not by the tab widget, so taking them in and out of the
    // tabs never deletes them.
    m_tabService = new QWidget(this);
    m_tabService->setObjectName("tabService");
    auto* serviceLayout = new QVBoxLayout(m_tabService);
    serviceLayout->addStretch(1);
    m_statusLabel = new QLabel(m_tabService);
    m_statusLabel->setObjectName("statusLabel");
    m_statusLabel->setFont(big);
    m_statusLabel->setMinimumSize(300, 30);
    m_statusLabel->setMaximumWidth(450);
    m_statusLabel->setAlignment(Qt::AlignCenter);
    serviceLayout->addWidget(m_statusLabel, 0, Qt::AlignHCenter);
    m_startBtn = new QPushButton(m_tabService);
    m_startBtn->setObjectName("startBtn");
    m_startBtn->setFont(big);
    m_startBtn->setMinimumSize(150, 30);
    m_startBtn->setMaximumSize(450, 50);
    m_startBtn->setCursor(Qt::PointingHandCursor);
    m_startBtn->hide();
    serviceLayout->addWidget(m_startBtn, 0, Qt::AlignHCenter);
    serviceLayout->addStretch(2);

    m_tabConnectionStatus = new QWidget(this);
    m_tabConnectionStatus->setObjectName("tabConnectionStatus");
    auto* connectionLayout = new QVBoxLayout(m_tabConnectionStatus);
    m_connectionStatusLabel = new QLabel(m_tabConnectionStatus);
    m_connectionStatusLabel->setObjectName("connectionStatusLabel");
    m_connectionStatusLabel->setFont(big);
    m_connectionStatusLabel->setFixedHeight(50);
    m_connectionStatusLabel->setAlignment(Qt::AlignCenter);
    connectionLayout->addStretch(1);
    connectionLayout->addWidget(m_connectionStatusLabel);
    connectionLayout->addStretch(2);
    m_tabService->hide();
    m_tabConnectionStatus->hide();

    setCentralWidget(central);
    auto* bar = new QStatusBar(this);
    bar->setObjectName("statusBar");
    setStatusBar(bar);
    // Connects the on_<objectName>_<signal> slots, such as on_startBtn_clicked, to the widgets
    // named above; it has to come after all of them exist.
    QMetaObject::connectSlotsByName(this);
}

void MainWindow::CreateTrayIcon() {
    // Without a system tray m_trayIcon stays null, which changeEvent and closeEvent check.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    m_trayMenu = new QMenu(this);
    QAction* quit = m_trayMenu->addAction(QIcon(":/icons/exit.png"), tr("&Выход"));
    connect(quit, &QAction::triggered, this, &MainWindow::QuitApplication);
    m_trayIcon = new QSystemTrayIcon(QIcon(":/assets/icon_16.png"), this);
    m_trayIcon->setObjectName("trayIcon");
    m_trayIcon->setContextMenu(m_trayMenu);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::OnTrayIconActivated);
    m_trayIcon->show();
}

void MainWindow::SetAutostart() {
    std::string own = GetModulePath();
    if (own.empty()) return;
    // A failure is only logged; the program runs on without autostart.
    if (int error = SetAutostartEntry("Quillane", own, "--minimized"))
        qWarning("Cannot register Quillane for autostart: %s", strerror(error));
}

void MainWindow::ShowAndActivate() {
    showNormal();
    raise();
    activateWindow();
}

// The window only signals that it should quit; whoever receives quitRequested ends the program.
void MainWindow::QuitApplication() { emit quitRequested(); }

// ---- service page

int MainWindow::QueryServiceState() {
    // Failing to open the manager and any query error other than a missing service both count as a
    // failed query; a state not listed below counts as unknown.
    if (ScOpenManager(false) != 0) return kServiceQueryFailed;
    SServiceStatus status;
    uint32_t rc = ScQueryServiceStatus(kServiceName, &status);
    if (rc == ERROR_SERVICE_DOES_NOT_EXIST) return kServiceNotInstalled;
    if (rc != 0) return kServiceQueryFailed;
    switch (status.currentState) {
        case SERVICE_RUNNING:
            return kServiceRunning;
        case SERVICE_START_PENDING:
            return kServiceStartPending;
        case SERVICE_STOP_PENDING:
            return kServiceStopPending;
        case SERVICE_STOPPED:
            return kServiceStopped;
        default:
            return kServiceUnknown;
    }
}

void MainWindow::UpdateServiceStatus() {
    m_serviceState = QueryServiceState();
    // A press keeps the button disabled until the state it was pressed in has changed.
    if (m_serviceState != m_requestedState) {
        m_startBtn->setEnabled(true);
        m_requestedState = 0;
    }
    m_statusLabel->setText(ServiceStateText(m_serviceState));
    if (m_serviceState == kServiceNotInstalled) {
        m_startBtn->setText("Установить плеер как службу");
        m_startBtn->show();
    } else if (m_serviceState == kServiceStopped) {
        m_startBtn->setText("Запустить");
        m_startBtn->show();
    } else {
        m_startBtn->hide();
    }
    // The client is created only once the service runs and is kept when the service stops; any
    // state other than running shows only the service page.
    if (m_serviceState == kServiceRunning) {
        if (!m_client) CreateControlClient();
    } else {
        ShowOnlyPage(m_tabService, "Служба");
    }
}

void MainWindow::CreateControlClient() {
    // Any earlier client is destroyed here and replaced.
    m_client.reset(new CControlClient());
    m_client->SetListener(this);
    m_client->SetProgramDirectory(ToUtf8(m_programDirectory));
    m_client->Connect(ToUtf8(m_host), m_port);
    // The client lives as long as the window: the tabs may keep it.
    m_playlistForm->SetClient(m_client.get());
    m_journalForm->SetClient(m_client.get());
    // The connection page follows at once instead of after the first state check.
    m_nextStateCheck = 0;
}

void MainWindow::on_startBtn_clicked() {
    // The state is refreshed first, so the mode chosen below matches the service as it is now.
    UpdateServiceStatus();
    if (m_serviceState != kServiceNotInstalled && m_serviceState != kServiceStopped) return;
    // Merrowdeck asks for administrator rights itself when it lacks them.
    std::string program = JoinPath(ToUtf8(m_programDirectory), "Merrowdeck");
    const char* mode = m_serviceState == kServiceNotInstalled ? "install" : "start";
    int error = 0;
    // SpawnDetached returns 0 on failure and sets error; the button then stays enabled.
    if (SpawnDetached({program, "-mode", mode}, &error) == 0) {
        qWarning("Cannot run %s -mode %s: %s", program.c_str(), mode, strerror(error));
        return;
    }
    m_requestedState = m_serviceState;
    m_startBtn->setEnabled(false);
}

// ---- the tick

void MainWindow::on_update() {
    uint64_t now = GetMonotonicMs();
    // The first tick always checks; after that, a check comes when more than kServiceCheckMs have
    // passed since the last one.
    if (!m_serviceChecked || now - m_lastServiceCheck > kServiceCheckMs) {
        m_serviceChecked = true;
        m_lastServiceCheck = now;
        // A state still unknown from the last query shows the service page and hides the instance
        // bar before asking again.
        if (m_serviceState == kServiceUnknown) {
            ShowOnlyPage(m_tabService, "Служба");
            m_instancesFrame->hide();
        }
        UpdateServiceStatus();
    }
    if (m_client && m_serviceState == kServiceRunning) {
        // Polling runs listener calls, so m_client is tested again before the state check.
        PollClient();
        // A state check comes once more than kStateCheckMs have passed since m_nextStateCheck,
        // which the back-off in UpdateStateDisplay pushes later while disconnected.
        if (m_client && now > m_nextStateCheck + kStateCheckMs) {
            m_nextStateCheck = now;
            UpdateStateDisplay();
        }
    }
    // Polling may have opened, changed or closed the descriptor, so the notifiers are matched to
    // it before the next tick is scheduled.
    SyncSocketNotifiers();
    ScheduleUpdate();
}

void MainWindow::ScheduleUpdate() {
    uint64_t now = GetMonotonicMs();
    // The extra 1 ms puts the deadline just past the strict ">" tests in on_update. Example: a
    // last check at 10000 gives a due time of 12001.
    uint64_t due = m_lastServiceCheck + kServiceCheckMs + 1;
    if (m_client && m_serviceState == kServiceRunning) {
        due = std::min(due, m_nextStateCheck + kStateCheckMs + 1);
        // A valid socket without a descriptor is still looking up its host, so the tick comes back
        // every kResolvePollMs.
        if (m_client->IsSocketValid() && m_client->GetSocket() < 0) due = std::min(due, now + kResolvePollMs);
    }
    // An overdue deadline arms the timer with 0 ms.
    m_timer->start(static_cast<int>(due > now ? due - now : 0));
}

void MainWindow::PollClient() {
    // m_polling blocks re-entry: a modal dialog opened from inside a listener call runs the event
    // loop, which can fire the timer or the notifiers.
    if (!m_client || m_polling) return;
    m_polling = true;
    m_client->Poll();
    m_polling = false;
}

void MainWindow::OnSocketActivity() {
    if (m_polling) {
        // A modal dialog opened from inside a listener call runs the event loop; the socket
        // waits until that call returns (the descriptor may even be closed by then).
        DropSocketNotifiers();
        return;
    }
    if (m_serviceState == kServiceRunning) PollClient();
    SyncSocketNotifiers();
    ScheduleUpdate();
}

void MainWindow::SyncSocketNotifiers() {
    // The descriptor counts only while a client exists and the service runs; otherwise -1 removes
    // the notifiers.
    int fd = (m_client && m_serviceState == kServiceRunning) ? m_client->GetSocket() : -1;
    if (fd != m_notifiedFd) {
        DropSocketNotifiers();
        if (fd < 0) return;
        m_notifiedFd = fd;
        m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(m_readNotifier, &QSocketNotifier::activated, this, &MainWindow::OnSocketActivity);
        m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
        connect(m_writeNotifier, &QSocketNotifier::activated, this, &MainWindow::OnSocketActivity);
    }
    // The write notifier is enabled only while the client has data to send; a writable socket
    // would otherwise keep waking the window.
    if (m_writeNotifier) m_writeNotifier->setEnabled(m_client->WantsWrite());
}

void MainWindow::DropSocketNotifiers() {
    // deleteLater rather than delete, since this can run inside the notifier's own activated
    // signal (OnSocketActivity).
    for (QSocketNotifier** n : {&m_readNotifier, &m_writeNotifier}) {
        if (!*n) continue;
        (*n)->setEnabled(false);
        (*n)->deleteLater();
        *n = nullptr;
    }
    // Resetting to -1 makes the next sync create fresh notifiers for any valid descriptor.
    m_notifiedFd = -1;
}

void MainWindow::UpdateStateDisplay() {
    // An open set-up page holds the display until it reports it is finished; only then does the
    // connection state decide again.
    if (m_currentWizard) {
        if (!m_currentWizard->IsFinished()) return;
        m_currentWizard = nullptr;
    }
    // States 1 and 3 start a new connection. States 5 and 6 start their set-up page only when it
    // is not already the only tab, so it is not restarted on every check.
    switch (m_client->GetConnectionState()) {
        case 1:
            m_connectionStatusLabel->setText("Отключено");
            ShowOnlyPage(m_tabConnectionStatus, "Подключение");
            m_client->Connect(ToUtf8(m_host), m_port);
            break;
        case 2:
            m_connectionStatusLabel->setText("Подключение...");
            ShowOnlyPage(m_tabConnectionStatus, "Подключение");
            break;
        case 3:
            m_connectionStatusLabel->setText("Ошибка подключения");
            ShowOnlyPage(m_tabConnectionStatus, "Подключение");
            m_client->Connect(ToUtf8(m_host), m_port);
            break;
        case 4:
            ShowMainTabs();
            break;
        case 5:
            if (ShowWizardPage(m_storagePathForm.get())) ShowSetupPage(m_storagePathForm.get(), true);
            break;
        case 6:
            if (ShowWizardPage(m_loginForm.get())) ShowSetupPage(m_loginForm.get(), true);
            break;
        default:
            break;
    }
    // While disconnected, each check comes later by the back-off, which doubles up to its cap.
    if (m_client->IsConnected()) {
        // Example: a disconnected check at t with a 500 ms back-off moves m_nextStateCheck to
        // t+500, so the next check comes after t+1500 and the back-off becomes 1000.
        m_backoffMs = kBackoffStartMs;
    } else {
        m_nextStateCheck += static_cast<uint64_t>(m_backoffMs);
        m_backoffMs = std::min(m_backoffMs * 2, kBackoffMaxMs);
    }
}

// ---- pages

void MainWindow::ShowOnlyPage(QWidget* page, const QString& title) {
    // When the page is already the only tab nothing changes, so repeated checks do not rebuild the
    // tabs.
    if (m_tabWidget->count() == 1 && m_tabWidget->widget(0) == page) return;
    RemoveAllTabs();
    m_tabWidget->addTab(page, title);
}

// Returns whether the tabs changed; the set-up page gets no title.
bool MainWindow::ShowWizardPage(QWidget* page) {
    if (m_tabWidget->count() == 1 && m_tabWidget->widget(0) == page) return false;
    RemoveAllTabs();
    m_tabWidget->addTab(page, QString());
    return true;
}

// The page becomes the current wizard until its IsFinished returns true.
void MainWindow::ShowSetupPage(IConfigWizard* page, bool firstRun) {
    m_currentWizard = page;
    page->Start(firstRun);
}

void MainWindow::RemoveAllTabs() {
    if (m_mainTabs && m_rememberedTab < 0) m_rememberedTab = -1;
    while (m_tabWidget->count() > 0) m_tabWidget->removeTab(0);
    m_mainTabs = false;
    m_instancesFrame->hide();
}

void MainWindow::ShowMainTabs() {
    // Already showing the main tabs leaves them untouched, so the operator's current tab stays
    // selected.
    if (m_mainTabs) return;
    // The alarm becomes visible only together with the main tabs.
    if (m_authProblem) m_alarmFrame->show();
    RemoveAllTabs();
    m_instancesFrame->show();
    // The about page shows the version the client holds at the moment the tabs are built.
    m_aboutForm->ShowVersion(m_client ? m_client->GetServerVersion() : std::string());
    m_tabWidget->addTab(m_playlistForm.get(), "Плейлист");
    m_tabWidget->addTab(m_journalForm.get(), "Сообщения");
    m_tabWidget->addTab(m_settingsForm.get(), "Настройки");
    m_tabWidget->addTab(m_aboutForm.get(), "О программе");
    m_mainTabs = true;
    // Returns to the tab that was open when a settings page replaced the main tabs.
    if (m_rememberedTab >= 0) {
        m_tabWidget->setCurrentIndex(m_rememberedTab);
        m_rememberedTab = -1;
    }
}

void MainWindow::ShowStoragePathPage() {
    // The index is remembered only when leaving the main tabs, so moving between settings pages
    // does not overwrite it.
    if (m_mainTabs) m_rememberedTab = m_tabWidget->currentIndex();
    // The result is ignored here: the page is started again even when it is already shown.
    ShowWizardPage(m_storagePathForm.get());
    ShowSetupPage(m_storagePathForm.get(), false);
}

void MainWindow::ShowAudioSettingsPage() {
    if (m_mainTabs) m_rememberedTab = m_tabWidget->currentIndex();
    ShowWizardPage(m_audioForm.get());
    ShowSetupPage(m_audioForm.get(), false);
}

void MainWindow::ShowConnectionPage(bool firstRun) {
    if (m_mainTabs) m_rememberedTab = m_tabWidget->currentIndex();
    ShowWizardPage(m_connectionForm.get());
    ShowSetupPage(m_connectionForm.get(), firstRun);
}

void MainWindow::RefreshState() {
    // Used by the set-up pages through IWizardHost to have the state acted on at once instead of
    // at the next check.
    if (!m_client || m_serviceState != kServiceRunning) return;
    m_nextStateCheck = GetMonotonicMs();
    UpdateStateDisplay();
    SyncSocketNotifiers();
    ScheduleUpdate();
}

bool MainWindow::PassAdminGate() {
    // Connecting another location always asks, whatever was given a moment ago.
    return RunPasswordDialog();
}

bool MainWindow::CheckAdminPassword(bool reuseAllowed) {
    // With a dialog already open the answer is false rather than a second dialog.
    if (m_passwordDialog) return false;  // one question at a time
    // A recent successful admin login, recorded in OnAdminLoginResult, passes without a question
    // when reuse is allowed.
    if (m_passwordGrace.Allows(GetMonotonicMs(), reuseAllowed)) return true;
    return RunPasswordDialog();
}

bool MainWindow::IsPasswordGraceActive() const { return m_passwordGrace.Allows(GetMonotonicMs(), true); }

bool MainWindow::RunPasswordDialog() {
    if (m_passwordDialog) return false;  // one question at a time
    // Asking again ends any earlier grace, whatever this answer will be.
    m_passwordGrace.Forget();
    CheckPasswordDlg dialog(this);
    dialog.SetStoredCredentials(m_login, m_password, m_key);
    // Inside a listener call the window cannot poll until the dialog has closed: the dialog
    // polls the connection itself so that the answer reaches it.
    if (m_polling) {
        // The socket is the dialog's until it closes.
        DropSocketNotifiers();
        // AttachClient is used when a listener call is running, SetClient otherwise.
        dialog.AttachClient(m_client.get());
    } else {
        dialog.SetClient(m_client.get());
    }
    // While the dialog runs, listener calls forward the admin login result and a disconnect to it;
    // the pointer names a stack object and is cleared as soon as exec returns.
    m_passwordDialog = &dialog;
    const bool accepted = dialog.exec() == QDialog::Accepted;
    m_passwordDialog = nullptr;
    return accepted;
}

// Linear search over the ids kept in Qt::UserRole; returns -1 when the id is absent.
int MainWindow::FindInstanceIndex(const QString& instanceId) const {
    for (int i = 0; i < m_instancesComboBox->count(); ++i)
        if (m_instancesComboBox->itemData(i, Qt::UserRole).toString() == instanceId) return i;
    return -1;
}

// ---- window events

void MainWindow::changeEvent(QEvent* event) {
    // The hide is queued through a zero-time timer rather than done inside the state-change
    // handling.
    QMainWindow::changeEvent(event);
    // Without a tray icon a hidden window could not be reached again.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && m_trayIcon)
        QTimer::singleShot(0, this, &QWidget::hide);
}

// Closing the window never quits. Here quitting goes only through QuitApplication, called from the
// tray menu and OnStopForUpdate.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (m_trayIcon) {
        event->ignore();
        hide();
    } else {
        // No tray: closing only minimises, so the program stays reachable from the task bar.
        event->ignore();
        showMinimized();
    }
}

void MainWindow::hideEvent(QHideEvent* event) {
    QMainWindow::hideEvent(event);
    // Hiding the window ends the password grace and the playlist's test confirmation, so both must
    // be given again after it is reopened.
    m_passwordGrace.Forget();
    m_playlistForm->ForgetTestConfirmation();
}

void MainWindow::OnTrayIconActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) ShowAndActivate();
}

// ---- instances

bool MainWindow::AskYesNo(const QString& text) {
    // Custom buttons are used, so only a click on "Yes" gives true; closing the box counts as no.
    QMessageBox box(QMessageBox::Question, "Вопрос", text, QMessageBox::NoButton, this);
    QPushButton* yes = box.addButton("Да", QMessageBox::YesRole);
    box.addButton("Нет", QMessageBox::NoRole);
    box.exec();
    return box.clickedButton() == yes;
}

void MainWindow::on_addInstanceBtn_clicked() {
    // The question is asked even without a client; the request is sent only when one exists.
    if (AskYesNo("Создать новый экземпляр плеера?") && m_client) m_client->SendCreateInstance();
}

void MainWindow::on_deleteInstanceBtn_clicked() {
    int index = m_instancesComboBox->currentIndex();
    if (index < 0) return;
    QString id = m_instancesComboBox->itemData(index, Qt::UserRole).toString();
    if (AskYesNo("Вы действительно хотите удалить экземпляр плеера" + m_instancesComboBox->currentText() + "?") &&
        m_client)
        m_client->SendDeleteInstance(ToUtf8(id));
}

void MainWindow::on_instancesComboBox_currentIndexChanged(int index) {
    // m_updatingInstances stops the window's own fills of the combo box from sending instance
    // changes to the service.
    if (m_updatingInstances || index < 0 || !m_client) return;
    m_client->SendSetInstance(ToUtf8(m_instancesComboBox->itemData(index, Qt::UserRole).toString()));
    // After a switch to another instance, the playlist starts again and the journal is emptied.
    m_playlistForm->Restart();
    m_journalForm->Clear();
}

void MainWindow::OnSetInstances(const JSONArray& instances) {
    // The selected id is read before clear() wipes the selection.
    QString remembered = m_instancesComboBox->currentData(Qt::UserRole).toString();
    m_updatingInstances = true;
    m_instancesComboBox->clear();
    for (size_t i = 0; i < instances.Size(); ++i) {
        JSONValue entry = instances[i];
        m_instancesComboBox->addItem(FromUtf8(entry["name"].AsString()), FromUtf8(entry["id"].AsString()));
    }
    // With nothing selected before (the first fill after a connect), follow the instance the
    // service gave this client, so a start never moves the service to another instance.
    QString wanted = remembered.isEmpty() && m_client ? FromUtf8(m_client->GetCurrentInstance()) : remembered;
    int index = FindInstanceIndex(wanted);
    // An id not found in the list falls back to the first item.
    m_instancesComboBox->setCurrentIndex(index >= 0 ? index : 0);
    // The delete button shows only when more than one instance exists.
    m_deleteInstanceBtn->setVisible(m_instancesComboBox->count() > 1);
    m_updatingInstances = false;
    // Only a remembered instance that has gone makes the window choose another one.
    if (!remembered.isEmpty() && index < 0 && m_instancesComboBox->count() > 0 && m_client)
        m_client->SendSetInstance(ToUtf8(m_instancesComboBox->currentData(Qt::UserRole).toString()));
}

void MainWindow::OnSetCurrentInstance(const std::string& instance, const std::string& removed) {
    // Read before the removal: removing the selected item selects another one by itself.
    const QString before = m_instancesComboBox->currentData(Qt::UserRole).toString();
    m_updatingInstances = true;
    if (!removed.empty()) {
        int index = FindInstanceIndex(FromUtf8(removed));
        if (index >= 0) m_instancesComboBox->removeItem(index);
        m_deleteInstanceBtn->setVisible(m_instancesComboBox->count() > 1);
    }
    int index = FindInstanceIndex(FromUtf8(instance));
    // An instance not in the list leaves the selection unchanged.
    if (index >= 0) m_instancesComboBox->setCurrentIndex(index);
    m_updatingInstances = false;
    // The service moved this window to another instance (its own was deleted): the tabs
    // follow, as after a choice in the combo box.
    if (index >= 0 && !before.isEmpty() && before != FromUtf8(instance)) {
        m_playlistForm->Restart();
        m_journalForm->Clear();
    }
}

// Builds "project > group > name", skipping empty parts. Example: project "North", group "", name
// "Hall" gives "North > Hall".
void MainWindow::OnSetTitle(const std::string& instance, const std::string& name, const std::string& group,
                            const std::string& project) {
    int index = FindInstanceIndex(FromUtf8(instance));
    // A title for an instance that is not in the list is dropped.
    if (index < 0) return;
    QString text;
    if (!project.empty()) text += FromUtf8(project) + " > ";
    if (!group.empty()) text += FromUtf8(group) + " > ";
    text += FromUtf8(name);
    m_instancesComboBox->setItemText(index, text);
}

// ---- listener

void MainWindow::OnDisconnected() {
    // A disconnect closes the set-up flow and the grace, clears the authorisation alarm, and tells
    // an open password dialog.
    m_currentWizard = nullptr;
    m_passwordGrace.Forget();
    m_alarmFrame->hide();
    m_authProblem = false;
    m_settingsForm->ShowUpdateReady(false, std::string());
    if (m_passwordDialog) m_passwordDialog->OnDisconnected();
    m_journalForm->Clear();
    m_playlistForm->ConnectionLost();
}

void MainWindow::OnSetConfigs() {
    m_settingsForm->RefreshFromConfigs();
    // The audio page gets the fresh configs only while it is the current set-up page.
    if (m_currentWizard == m_audioForm.get()) m_audioForm->OnSetConfigs();
}

// Results are routed by group; a group other than these two is ignored.
void MainWindow::OnSetConfigsResult(const JSONValue& message) {
    const std::string group = message.Get("group").AsString();
    const std::string code = message.Get("code").AsString();
    if (group == "storage")
        m_storagePathForm->OnStoragePathResult(code, message.Get("storage").Get("path").AsString());
    else if (group == "audio_device")
        m_audioForm->OnAudioResult(code);
}

void MainWindow::OnSetPlaylist(const JSONArray& playlist) { m_playlistForm->ShowPlaylist(playlist); }
void MainWindow::OnSetPlaybackInfo(const JSONArray& items) { m_playlistForm->ShowPlaybackInfo(items); }
void MainWindow::OnSetState(const JSONObject& state) { m_playlistForm->ShowState(state); }
void MainWindow::OnAddJournalRecords(const JSONArray& records) { m_journalForm->AddRecords(records); }
void MainWindow::OnTestPlaybackPos(int64_t pos, int64_t len) { m_playlistForm->TestPlaybackPos(pos, len); }
void MainWindow::OnTestPlaybackStop() { m_playlistForm->TestPlaybackStopped(); }

void MainWindow::OnLoginResult(const std::string& code, const std::string& desc) {
    m_connectionForm->OnLoginResult(code, desc);
}
void MainWindow::OnSetLocations(const std::string& result, const JSONArray& root) {
    m_connectionForm->OnSetLocations(result, root);
}
void MainWindow::OnLocationConnectResult(const std::string& code, const std::string& desc) {
    m_connectionForm->OnLocationConnectResult(code, desc);
}

void MainWindow::OnUpdateReady(bool ready, const std::string& version) {
    m_settingsForm->ShowUpdateReady(ready, version);
}

void MainWindow::OnAdminLoginResult(const std::string& code, const std::string& desc) {
    // Only "OK" starts the grace. The result still reaches the open dialog, and the login page
    // when that page is current.
    if (code == "OK") m_passwordGrace.RecordSuccess(GetMonotonicMs());
    if (m_passwordDialog) m_passwordDialog->OnAdminLoginResult(code, desc);
    if (m_currentWizard == m_loginForm.get()) m_loginForm->OnAdminLoginResult(code, desc);
}

// The second argument is not used. Any status other than "OK" marks a problem; an unlisted one
// leaves the message empty.
void MainWindow::OnSetAuthStatus(const std::string& status, int64_t) {
    if (status == "OK") {
        m_alarmFrame->hide();
        m_authProblem = false;
        return;
    }
    QString message, link;
    if (status == "CONNECTION_ERROR") {
        message = "Не удалось подключиться к серверу.";
    } else if (status == "ERROR") {
        message = "Не удалось авторизоваться: неправильный запрос авторизации.";
    } else if (status == "WRONG_PASSWORD" || status == "WRONG_HARDWARE_HASH") {
        message = "Не удалось подключиться к торговой точке.";
        link = kLinkWrongPassword;
    } else if (status == "NOT_FOUND") {
        message = "Торговая точка удалена.";
        link = kLinkNewConnection;
    } else if (status == "UNKNOWN_RESPONSE") {
        message = "Ошибка авторизации.";
        link = kLinkNewConnection;
    }
    m_errorLabel->setText(message + " <br>" + link);
    m_authProblem = true;
    // The alarm shows at once only in the ready state (4); otherwise ShowMainTabs shows it later
    // through m_authProblem.
    if (m_client && m_client->GetConnectionState() == 4) m_alarmFrame->show();
}

void MainWindow::on_errorLabel_linkActivated(const QString& link) {
    // Only the "account_settings" anchor is acted on, and only after the admin password.
    if (link != "account_settings") return;
    if (!CheckAdminPassword(true)) return;
    ShowConnectionPage(false);
}

void MainWindow::OnStopForUpdate(bool startNotifier, const std::string& notifierFile) {
    QString own = FromUtf8(GetModulePath());
    // The notifier runs only when asked for and when the module path is known. The window quits in
    // every case.
    if (startNotifier && !own.isEmpty()) {
        // The file name comes over the unauthenticated local port: only a program inside our
        // own folder is run, anything else falls back to our own Brevetta.
        QString notifier = QDir(m_programDirectory).filePath("Brevetta");
        QString asked = FromUtf8(notifierFile);
        if (!asked.isEmpty()) {
            // A relative name is resolved against the program folder; an absolute one is kept as
            // it is and must still pass the check below.
            QString candidate = QDir(m_programDirectory).filePath(asked);
            if (IsInsideDirectory(candidate, m_programDirectory))
                notifier = QFileInfo(candidate).canonicalFilePath();
            else
                qWarning("Refusing to run the notifier %s from outside %s", qPrintable(asked),
                         qPrintable(m_programDirectory));
        }
        std::vector<std::string> argv = {ToUtf8(notifier), ToUtf8(own)};
        // The notifier gets this program's path, and "--minimized" when the window is hidden.
        if (!isVisible()) argv.push_back("--minimized");
        int error = 0;
        if (SpawnDetached(argv, &error) == 0) qWarning("Cannot start %s: %s", qPrintable(notifier), strerror(error));
    }
    // The window quits even when starting the notifier failed.
    QuitApplication();
}

void MainWindow::OnShowError(const std::string& error) {
    // One known error code is shown as a fixed text; any other text from the service is shown as
    // it came.
    QString text = error == "can_not_remove_player" ? QString("Нельзя удалить последний плеер") : FromUtf8(error);
    QMessageBox box(QMessageBox::Critical, "Ошибка", text, QMessageBox::Ok, this);
    box.exec();
}
