/*
 * Runs the main window's cycle. One single-shot timer calls on_update, which queries the service
 * manager every two seconds and creates the control client once the service runs. While the
 * service runs it also hands the connection state to the page router at most once a second, and
 * later by a doubling back-off while disconnected. The constructor reads cfg.ini, builds the
 * widgets, then creates the gate, router and instances bar before the first tick, and the
 * destructor tears the router down before the client. The rest answers the client's signals (auth
 * status, stop for update, errors) and window, tray and button events, forwarding page and
 * password requests to the router and gate.
 */
#include "window/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <algorithm>
#include <cstring>

#include "GuiResources.h"
#include "crypto/CSaltedCipher.h"
#include "dialogs/CAdminGate.h"
#include "platform/desktop/PlatformAutostart.h"
#include "platform/fs/PlatformPaths.h"
#include "platform/process/PlatformProcess.h"
#include "platform/process/PlatformSpawn.h"
#include "platform/service/PlatformService.h"
#include "platform/system/PlatformTime.h"
#include "tabs/JournalForm.h"
#include "tabs/PlaylistForm.h"
#include "tabs/SettingsForm.h"
#include "util/CIniFile.h"
#include "window/CInstancesBar.h"
#include "window/CPageRouter.h"
#include "wizard/LoginForm.h"

const char* const MainWindow::kServiceName = "Tarnholt Merrowdeck";

namespace {
// How often the service manager is asked, and how often the connection state is acted on.
constexpr uint64_t kServiceCheckMs = 2000;
constexpr uint64_t kStateCheckMs = 1000;
// Back-off added to the next state check while disconnected, in milliseconds: 500, then 1000,
// 2000, 4000, then held at 5000.
constexpr int64_t kBackoffStartMs = 500;
constexpr int64_t kBackoffMaxMs = 5000;

// Passing the size converts the whole string, including any embedded zero bytes.
QString FromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }
std::string ToUtf8(const QString& text) { return text.toUtf8().toStdString(); }

// True when `path` names a file inside `directory` (after resolving links and "..").
bool IsInsideDirectory(const QString& path, const QString& directory) {
    QString file = QFileInfo(path).canonicalFilePath();
    QString dir = QFileInfo(directory).canonicalFilePath();
    // canonicalFilePath is empty for a path that does not exist, so a missing file or folder is
    // never inside.
    if (file.isEmpty() || dir.isEmpty()) return false;
    // The trailing '/' keeps a sibling from matching: /opt/app2/x does not start with /opt/app/,
    // while /opt/app/x does and passes.
    return file.startsWith(dir.endsWith('/') ? dir : dir + '/');
}
}  // namespace

MainWindow::MainWindow(const QString& programDirectory, QWidget* parent) : QMainWindow(parent) {
    InitGuiResources();
    // An empty argument falls back to the executable's own folder, which is also where cfg.ini is
    // read from.
    m_programDirectory = programDirectory.isEmpty() ? FromUtf8(GetModuleDirectory()) : programDirectory;
    // ReadConfig runs before anything uses the host, port or credentials, so cfg.ini values
    // replace the member defaults first.
    ReadConfig();
    m_ui.Build(this);
    // Build must come first: it sets the object names (startBtn, errorLabel) that
    // connectSlotsByName wires to the on_ slots.
    QMetaObject::connectSlotsByName(this);
    WsaStartup();

    m_timer = new QTimer(this);
    // Single-shot: ScheduleUpdate restarts it at the end of every on_update for the nearest
    // deadline.
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &MainWindow::on_update);

    m_gate = new CAdminGate(this);
    m_gate->SetStoredCredentials(m_login, m_password, m_key);
    // The router creates the forms, so the Get...Form calls below work only from here on.
    m_router.reset(new CPageRouter(m_ui, this));
    // The settings form's request to change the connection goes through the administrator gate,
    // and a recent login may be reused.
    connect(GetSettingsForm(), &SettingsForm::connectionSettingsRequested, this, [this] {
        CheckAdminPassword(true, [this](bool passed) {
            if (passed) ShowConnectionPage(false);
        });
    });
    // With a key the cfg.ini password is scrambled (in the file, or by ReadConfig): the page
    // deciphers it under that key.
    GetLoginForm()->SetStoredCredentials(m_login, m_password, m_key);
    m_instances = new CInstancesBar(m_ui.instancesComboBox, m_ui.deleteInstanceBtn, m_ui.addInstanceBtn, this);
    // A switch of instance restarts the playlist form and clears the journal.
    connect(m_instances, &CInstancesBar::instanceChanged, this, [this] {
        GetPlaylistForm()->Restart();
        GetJournalForm()->Clear();
    });

    // Starts with an empty tab widget; the direct on_update call then queries the service at once
    // and arms the timer.
    m_router->RemoveAllTabs();
    on_update();
    CreateTrayIcon();
    SetAutostart();
    m_ui.alarmFrame->hide();
    m_ui.instancesFrame->hide();
}

MainWindow::~MainWindow() {
    m_timer->stop();
    if (m_trayIcon) m_trayIcon->hide();
    // The forms let go of the client before it goes.
    m_router.reset();
    m_client.reset();
    WsaCleanup();
}

PlaylistForm* MainWindow::GetPlaylistForm() const { return m_router->GetPlaylistForm(); }
JournalForm* MainWindow::GetJournalForm() const { return m_router->GetJournalForm(); }
ConfigPathForm* MainWindow::GetStoragePathForm() const { return m_router->GetStoragePathForm(); }
ConfigAudioForm* MainWindow::GetAudioForm() const { return m_router->GetAudioForm(); }
LoginForm* MainWindow::GetLoginForm() const { return m_router->GetLoginForm(); }
ConnectionForm* MainWindow::GetConnectionForm() const { return m_router->GetConnectionForm(); }
SettingsForm* MainWindow::GetSettingsForm() const { return m_router->GetSettingsForm(); }
AboutForm* MainWindow::GetAboutForm() const { return m_router->GetAboutForm(); }

void MainWindow::ReadConfig() {
    CIniFile ini;
    std::string path = JoinPath(ToUtf8(m_programDirectory), "cfg.ini");
    if (!ini.Load(path)) return;  // a missing cfg.ini leaves every default standing
    m_port = ini.GetInt(m_port, "CFG", "port");
    m_host = FromUtf8(ini.GetString("CFG", "svc_host", ToUtf8(m_host)));
    m_login = ini.GetString("CFG", "login", "");
    m_password = ini.GetString("CFG", "password", "");
    m_key = ini.GetString("CFG", "key", "");
    // encrypt is read from the [auth] section, the rest from [CFG]; it counts as 0 when absent.
    int encrypt = ini.GetInt(0, "auth", "encrypt");
    // Scrambling needs both a non-empty key and a non-zero encrypt; otherwise the password stays
    // as read and m_passwordEnciphered stays false.
    if (!m_key.empty() && encrypt != 0) {
        // Kept scrambled in memory; the password dialog and the login page decipher it again.
        m_password = SaltedEncrypt(m_key, m_password, kMethodSha256Salted);
        m_passwordEnciphered = true;
    }
}

void MainWindow::CreateTrayIcon() {
    // Without a system tray m_trayIcon stays null, which makes closeEvent minimise instead of
    // hide, and changeEvent leave a minimised window visible.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    m_trayMenu = new QMenu(this);
    QAction* quit = m_trayMenu->addAction(QIcon(":/icons/exit.png"), tr("&Выход"));
    // The tray's quit entry emits quitRequested, since closing the window never ends the program.
    connect(quit, &QAction::triggered, this, &MainWindow::QuitApplication);
    m_trayIcon = new QSystemTrayIcon(QIcon(":/assets/icon_16.png"), this);
    m_trayIcon->setObjectName("trayIcon");
    m_trayIcon->setContextMenu(m_trayMenu);
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, &MainWindow::OnTrayIconActivated);
    m_trayIcon->show();
}

void MainWindow::SetAutostart() {
    std::string own = GetModulePath();
    // An empty module path means there is nothing to register.
    if (own.empty()) return;
    // A non-zero return is an error code passed to strerror; failure is only logged and start-up
    // goes on.
    if (int error = SetAutostartEntry("Quillane", own, "--minimized"))
        qWarning("Cannot register Quillane for autostart: %s", strerror(error));
}

void MainWindow::ShowAndActivate() {
    // showNormal also restores a minimised or hidden window before it is raised.
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::QuitApplication() { emit quitRequested(); }

// ---- service page

int MainWindow::QueryServiceState() {
    // Failing to open the service manager reports kServiceQueryFailed rather than any state.
    if (ScOpenManager(false) != 0) return kServiceQueryFailed;
    SServiceStatus status;
    uint32_t rc = ScQueryServiceStatus(kServiceName, &status);
    // A missing service is its own state, so the service page can offer to install it.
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
        // Any other service manager state maps to kServiceUnknown.
        default:
            return kServiceUnknown;
    }
}

QString MainWindow::ServiceStateText(int state) {
    switch (state) {
        case kServiceQueryFailed:
            return tr("Не удалось получить информацию о службе");
        case kServiceNotInstalled:
            return tr("Служба не установлена");
        case kServiceRunning:
            return tr("Служба выполняется");
        case kServiceStartPending:
            return tr("Служба запускается...");
        case kServiceStopPending:
            return tr("Служба останавливается...");
        case kServiceStopped:
            return tr("Служба остановлена");
        default:
            return tr("Не удалось определить состояние службы");
    }
}

void MainWindow::UpdateServiceStatus() {
    // Runs every two seconds from on_update and again on each start-button press.
    m_serviceState = QueryServiceState();
    // A press keeps the button disabled until the state it was pressed in has changed.
    if (m_serviceState != m_requestedState) {
        // Example: pressing the button while stopped records 6; queries that still return 6 keep
        // it disabled, and the first different state, such as 4 (start pending), re-enables it and
        // clears the record.
        m_ui.startBtn->setEnabled(true);
        m_requestedState = 0;
    }
    m_ui.statusLabel->setText(ServiceStateText(m_serviceState));
    // The button shows only in the two states it can act on, with matching text: install or start.
    if (m_serviceState == kServiceNotInstalled) {
        m_ui.startBtn->setText(tr("Установить плеер как службу"));
        m_ui.startBtn->show();
    } else if (m_serviceState == kServiceStopped) {
        m_ui.startBtn->setText(tr("Запустить"));
        m_ui.startBtn->show();
    } else {
        m_ui.startBtn->hide();
    }
    // A client created earlier stays while the service does not run, unwatched, and resumes
    // when the service runs again.
    if (m_client) m_client->SetWatching(m_serviceState == kServiceRunning);
    if (m_serviceState == kServiceRunning) {
        // The client is created once, on the first running state; later runs of the service reuse
        // it.
        if (!m_client) CreateControlClient();
    } else {
        // Any other state, including a failed query, replaces all tabs with the service page.
        m_router->ShowOnlyPage(m_ui.tabService, tr("Служба"));
    }
}

void MainWindow::CreateControlClient() {
    m_client.reset(new CControlClient());
    m_client->SetProgramDirectory(ToUtf8(m_programDirectory));
    // The gate first: a password success is on record before anything acts on it.
    m_gate->SetClient(m_client.get());
    m_router->SetClient(m_client.get());
    m_instances->SetClient(m_client.get());
    connect(m_client.get(), &CControlClient::disconnected, this, &MainWindow::OnDisconnected);
    connect(m_client.get(), &CControlClient::authStatusReceived, this, &MainWindow::OnSetAuthStatus);
    connect(m_client.get(), &CControlClient::stopForUpdate, this, &MainWindow::OnStopForUpdate);
    connect(m_client.get(), &CControlClient::errorReceived, this, &MainWindow::OnShowError);
    // Connect only starts the attempt; on_update's Poll and the router's state check find out
    // whether it worked.
    m_client->Connect(ToUtf8(m_host), m_port);
    // The connection page follows at once instead of after the first state check.
    m_nextStateCheck = 0;
}

void MainWindow::on_startBtn_clicked() {
    // Refreshing first makes the press act on the service's current state rather than on the label
    // last shown.
    UpdateServiceStatus();
    if (m_serviceState != kServiceNotInstalled && m_serviceState != kServiceStopped) return;
    // Merrowdeck asks for administrator rights itself when it lacks them.
    std::string program = JoinPath(ToUtf8(m_programDirectory), "Merrowdeck");
    // Not installed runs install and stopped runs start; every other state has already returned
    // above.
    const char* mode = m_serviceState == kServiceNotInstalled ? "install" : "start";
    int error = 0;
    // SpawnDetached returns 0 on failure and puts the code in `error`; the button then stays
    // enabled for another try.
    if (SpawnDetached({program, "-mode", mode}, &error) == 0) {
        qWarning("Cannot run %s -mode %s: %s", program.c_str(), mode, strerror(error));
        return;
    }
    m_requestedState = m_serviceState;
    m_ui.startBtn->setEnabled(false);
}

// ---- the tick

void MainWindow::on_update() {
    // Monotonic milliseconds, so wall-clock changes cannot move the deadlines.
    uint64_t now = GetMonotonicMs();
    // The first tick always queries; later ones only once more than 2000 ms have passed since the
    // last query.
    if (!m_serviceChecked || now - m_lastServiceCheck > kServiceCheckMs) {
        m_serviceChecked = true;
        m_lastServiceCheck = now;
        // Only while the state is still unknown are the tabs replaced by the service page and the
        // instances bar hidden before the query.
        if (m_serviceState == kServiceUnknown) {
            m_router->ShowOnlyPage(m_ui.tabService, tr("Служба"));
            m_ui.instancesFrame->hide();
        }
        UpdateServiceStatus();
    }
    if (m_client && m_serviceState == kServiceRunning) {
        // The client watches its socket by itself; this poll lets the state check below see a
        // connect that failed at once (a refused loopback port) in the same tick.
        m_client->Poll();
        // Strictly greater: with m_nextStateCheck at 10000 the check runs at 11001 or later, and
        // the back-off moves m_nextStateCheck itself forward.
        if (now > m_nextStateCheck + kStateCheckMs) {
            m_nextStateCheck = now;
            UpdateStateDisplay();
        }
    }
    // Every path reschedules, so the single-shot timer keeps the cycle going for the window's
    // whole life.
    ScheduleUpdate();
}

void MainWindow::ScheduleUpdate() {
    uint64_t now = GetMonotonicMs();
    // The +1 matches the strict '>' tests in on_update, so the tick lands just past the deadline,
    // never one millisecond early; a query at 10000 gives due 12001.
    uint64_t due = m_lastServiceCheck + kServiceCheckMs + 1;
    // The state deadline counts only with a client and a running service, the same condition
    // on_update checks.
    if (m_client && m_serviceState == kServiceRunning) due = std::min(due, m_nextStateCheck + kStateCheckMs + 1);
    // A deadline already past gives 0, an immediate timeout.
    m_timer->start(static_cast<int>(due > now ? due - now : 0));
}

void MainWindow::UpdateStateDisplay() {
    m_router->UpdateStateDisplay(ToUtf8(m_host), m_port);
    // While disconnected, each check comes later by the back-off, which doubles up to its cap.
    if (m_client->IsConnected()) {
        m_backoffMs = kBackoffStartMs;
    } else {
        // Example: disconnected at 20000 with back-off 500, m_nextStateCheck becomes 20500, so the
        // next check waits until after 21500, and the back-off grows to 1000.
        m_nextStateCheck += static_cast<uint64_t>(m_backoffMs);
        m_backoffMs = std::min(m_backoffMs * 2, kBackoffMaxMs);
    }
}

// ---- pages and the gate

void MainWindow::ShowStoragePathPage() { m_router->ShowStoragePathPage(); }
void MainWindow::ShowAudioSettingsPage() { m_router->ShowAudioSettingsPage(); }
void MainWindow::ShowConnectionPage(bool firstRun) { m_router->ShowConnectionPage(firstRun); }
bool MainWindow::IsCurrentPage(const IConfigWizard* page) const { return m_router->IsCurrentPage(page); }
int MainWindow::FindInstanceIndex(const QString& instanceId) const {
    return m_instances->FindInstanceIndex(instanceId);
}

// Lets a set-up page force a state check now; the next check and the timer then count from this
// moment.
void MainWindow::RefreshState() {
    // Without a client or a running service there is nothing to route, the same condition
    // on_update uses.
    if (!m_client || m_serviceState != kServiceRunning) return;
    m_nextStateCheck = GetMonotonicMs();
    UpdateStateDisplay();
    ScheduleUpdate();
}

// Connecting another location always asks, whatever was given a moment ago.
void MainWindow::PassAdminGate(std::function<void(bool)> done) { m_gate->Ask(std::move(done)); }

// `reuseAllowed` lets a recent administrator login pass without the dialog.
void MainWindow::CheckAdminPassword(bool reuseAllowed, std::function<void(bool)> done) {
    m_gate->Check(reuseAllowed, std::move(done));
}

bool MainWindow::IsPasswordGraceActive() const { return m_gate->IsGraceActive(); }
CheckPasswordDlg* MainWindow::GetPasswordDialog() const { return m_gate->Dialog(); }

// ---- window events

void MainWindow::changeEvent(QEvent* event) {
    // The hide is posted with a zero-length timer, so it runs after this state-change event has
    // been handled.
    QMainWindow::changeEvent(event);
    // Without a tray icon a hidden window could not be reached again.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && m_trayIcon)
        QTimer::singleShot(0, this, &QWidget::hide);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing never ends the program; only quitRequested does.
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
    // Every hide, including to the tray, makes the gate and the playlist form forget what was
    // confirmed, so nothing confirmed before carries over.
    m_gate->Forget();
    GetPlaylistForm()->ForgetTestConfirmation();
}

void MainWindow::OnTrayIconActivated(QSystemTrayIcon::ActivationReason reason) {
    // Only a plain click (Trigger) restores the window; a context click opens the tray menu set up
    // in CreateTrayIcon.
    if (reason == QSystemTrayIcon::Trigger) ShowAndActivate();
}

// ---- what the service says

void MainWindow::OnDisconnected() {
    // A lost connection clears the auth error; a status received after reconnecting sets it again.
    m_ui.alarmFrame->hide();
    m_router->SetAuthProblem(false);
}

void MainWindow::OnSetAuthStatus(const std::string& status, int64_t) {
    if (status == "OK") {
        m_ui.alarmFrame->hide();
        m_router->SetAuthProblem(false);
        return;
    }
    const QString newConnection =
        tr("Укажите новое соединение в <a href=\"account_settings\">настройках подключения</a>.");
    QString message, link;
    if (status == "CONNECTION_ERROR") {
        message = tr("Не удалось подключиться к серверу.");
    } else if (status == "ERROR") {
        message = tr("Не удалось авторизоваться: неправильный запрос авторизации.");
    } else if (status == "WRONG_PASSWORD" || status == "WRONG_HARDWARE_HASH") {
        // Both statuses get the same text and the hint that another copy may hold the same
        // location.
        message = tr("Не удалось подключиться к торговой точке.");
        link = tr("Возможно другой экземпляр программы подключен к той же торговой точке.") + newConnection;
    } else if (status == "NOT_FOUND") {
        message = tr("Торговая точка удалена.");
        link = newConnection;
    } else if (status == "UNKNOWN_RESPONSE") {
        message = tr("Ошибка авторизации.");
        link = newConnection;
    }
    // The label is rich text, and the href account_settings is the one link
    // on_errorLabel_linkActivated accepts.
    m_ui.errorLabel->setText(message + " <br>" + link);
    m_router->SetAuthProblem(true);
    // The bar shows at once only on a ready connection; otherwise the flag lets the router show it
    // with the main tabs.
    if (m_client && m_client->GetConnectionState() == CControlClient::kReady) m_ui.alarmFrame->show();
}

void MainWindow::on_errorLabel_linkActivated(const QString& link) {
    // Only the link built in OnSetAuthStatus leads anywhere; any other href is ignored.
    if (link != "account_settings") return;
    CheckAdminPassword(true, [this](bool passed) {
        if (passed) ShowConnectionPage(false);
    });
}

void MainWindow::OnStopForUpdate(bool startNotifier, const std::string& notifierFile) {
    QString own = FromUtf8(GetModulePath());
    // Without a request to start the notifier, or without this program's own path to pass on, the
    // program just quits.
    if (startNotifier && !own.isEmpty()) {
        // The file name comes over the unauthenticated local port: only a program inside our
        // own folder is run, anything else falls back to our own Brevetta.
        QString notifier = QDir(m_programDirectory).filePath("Brevetta");
        QString asked = FromUtf8(notifierFile);
        if (!asked.isEmpty()) {
            // An absolute name replaces the folder here, so it must still pass the check: Brevetta
            // resolves inside and runs, while ../x or a path elsewhere falls back to the default.
            QString candidate = QDir(m_programDirectory).filePath(asked);
            if (IsInsideDirectory(candidate, m_programDirectory))
                notifier = QFileInfo(candidate).canonicalFilePath();
            else
                qWarning("Refusing to run the notifier %s from outside %s", qPrintable(asked),
                         qPrintable(m_programDirectory));
        }
        // The notifier receives this program's own path as its argument.
        std::vector<std::string> argv = {ToUtf8(notifier), ToUtf8(own)};
        // A hidden window passes on --minimized, the flag autostart also registers.
        if (!isVisible()) argv.push_back("--minimized");
        int error = 0;
        if (SpawnDetached(argv, &error) == 0) qWarning("Cannot start %s: %s", qPrintable(notifier), strerror(error));
    }
    // Quits whether or not the spawn worked.
    QuitApplication();
}

void MainWindow::OnShowError(const std::string& error) {
    // One known code gets a translated text; any other error is shown as sent.
    QString text = error == "can_not_remove_player" ? tr("Нельзя удалить последний плеер") : FromUtf8(error);
    // Parented to the window and deleted on close; open() shows it window-modal and returns at
    // once, so the timer keeps running.
    auto* box = new QMessageBox(QMessageBox::Critical, tr("Ошибка"), text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
