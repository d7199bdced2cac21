/*
 * Builds the settings tab in code and keeps its update controls in step with the control client.
 * The operator's changes to the auto-install box or the install time go out through
 * SendUpdateSettings as a flag and an HH:mm time. Configuration from the service comes in through
 * RefreshFromConfigs, which fills the controls under m_guard so that filling sends nothing back.
 * Update reports from the client show or hide the install notice and button, and the three set-up
 * buttons only re-emit signals for the window to act on.
 */
#include "tabs/SettingsForm.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "client/CControlClient.h"

namespace {
// One format serves both the edit's display and the time sent to and read from the service, e.g.
// 4:00 is shown and sent as "04:00".
const char* const kTimeFormat = "HH:mm";

QString FromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }
}  // namespace

SettingsForm::SettingsForm(QWidget* parent) : QWidget(parent) {
    // The guard is held for the whole construction, so no change signal raised while the controls
    // are set up sends settings; it is released on the last line.
    m_guard = true;
    setObjectName("settingsForm");
    setWindowTitle("Form");
    resize(604, 485);
    setFont(QFont("Arial", 10));

    m_updateGroupBox = new QGroupBox(tr("Обновления"), this);
    m_updateGroupBox->setObjectName("updateGroupBox");
    m_updateGroupBox->setMinimumWidth(350);
    m_updateGroupBox->setMaximumHeight(180);
    m_frame = new QFrame(m_updateGroupBox);
    m_frame->setObjectName("frame");
    m_autoInstallUpdateCheckBox = new QCheckBox(tr("Автоматически устанавливать обновления"), m_frame);
    m_autoInstallUpdateCheckBox->setObjectName("autoInstallUpdateCheckBox");
    m_updateTimeLabel = new QLabel(tr("Время установки обновлений"), m_frame);
    m_updateTimeLabel->setObjectName("updateTimeLabel");
    // Starts at 04:00 until the service's configuration replaces it.
    m_updateTimeEdit = new QTimeEdit(QTime(4, 0), m_frame);
    m_updateTimeEdit->setObjectName("updateTimeEdit");
    m_updateTimeEdit->setDisplayFormat(kTimeFormat);
    m_updateTimeEdit->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_updateInfoLabel = new QLabel(tr("Доступно новое обновление"), m_frame);
    m_updateInfoLabel->setObjectName("updateInfoLabel");
    // The version comes from the update server: never read as markup.
    m_updateInfoLabel->setTextFormat(Qt::PlainText);
    m_installUpdateBtn = new QPushButton(tr("Установить"), m_frame);
    m_installUpdateBtn->setObjectName("installUpdateBtn");
    QFont big("Arial", 12);
    m_updateInfoLabel->setFont(big);
    m_installUpdateBtn->setFont(big);

    // Row 0 holds the check box across both columns, row 1 the time label and edit, row 2 the
    // update notice and its install button.
    auto* frameLayout = new QGridLayout(m_frame);
    frameLayout->addWidget(m_autoInstallUpdateCheckBox, 0, 0, 1, 2);
    frameLayout->addWidget(m_updateTimeLabel, 1, 0);
    frameLayout->addWidget(m_updateTimeEdit, 1, 1);
    frameLayout->addWidget(m_updateInfoLabel, 2, 0);
    frameLayout->addWidget(m_installUpdateBtn, 2, 1);
    auto* groupLayout = new QVBoxLayout(m_updateGroupBox);
    groupLayout->addWidget(m_frame);

    m_pathSettingsBtn = new QPushButton(tr("Настройка хранилища"), this);
    m_pathSettingsBtn->setObjectName("pathSettingsBtn");
    m_connectionSettingsBtn = new QPushButton(tr("Настройка подключения"), this);
    m_connectionSettingsBtn->setObjectName("connectionSettingsBtn");
    m_audioSettingsBtn = new QPushButton(tr("Настройка звука"), this);
    m_audioSettingsBtn->setObjectName("audioSettingsBtn");

    auto* column = new QVBoxLayout(this);
    column->addWidget(m_updateGroupBox, 0, Qt::AlignHCenter);
    column->addSpacing(12);
    for (QPushButton* b : {m_pathSettingsBtn, m_connectionSettingsBtn, m_audioSettingsBtn}) {
        b->setMinimumSize(350, 50);
        b->setCursor(Qt::PointingHandCursor);
        column->addWidget(b, 0, Qt::AlignHCenter);
    }
    column->addStretch(1);

    connect(m_pathSettingsBtn, &QPushButton::clicked, this, &SettingsForm::on_pathSettingsBtn_clicked);
    connect(m_connectionSettingsBtn, &QPushButton::clicked, this, &SettingsForm::on_connectionSettingsBtn_clicked);
    connect(m_audioSettingsBtn, &QPushButton::clicked, this, &SettingsForm::on_audioSettingsBtn_clicked);
    connect(m_autoInstallUpdateCheckBox, &QCheckBox::clicked, this,
            &SettingsForm::on_autoInstallUpdateCheckBox_clicked);
    connect(m_updateTimeEdit, &QTimeEdit::timeChanged, this, &SettingsForm::on_updateTimeEdit_timeChanged);
    connect(m_installUpdateBtn, &QPushButton::clicked, this, &SettingsForm::on_installUpdateBtn_clicked);

    // The time controls start disabled because the box starts unchecked; the offer stays hidden
    // until ShowUpdateReady reports one.
    UpdateTimeEnabled();
    m_updateInfoLabel->hide();
    m_installUpdateBtn->hide();
    m_installUpdateBtn->setEnabled(true);
    m_guard = false;
}

void SettingsForm::SetClient(CControlClient* client) {
    // Drops every connection from the previous client to this form, the lambda included, so
    // switching clients never delivers a signal twice or from the old client.
    if (m_client) disconnect(m_client, nullptr, this, nullptr);
    m_client = client;
    if (!client) return;
    connect(client, &CControlClient::configsChanged, this, &SettingsForm::RefreshFromConfigs);
    connect(client, &CControlClient::updateReady, this, &SettingsForm::ShowUpdateReady);
    // Losing the connection hides any install offer.
    connect(client, &CControlClient::disconnected, this, [this] { ShowUpdateReady(false, std::string()); });
}

void SettingsForm::UpdateTimeEnabled() {
    const bool on = m_autoInstallUpdateCheckBox->isChecked();
    m_updateTimeLabel->setEnabled(on);
    m_updateTimeEdit->setEnabled(on);
}

void SettingsForm::SendUpdateSettings() {
    // Skipped while the form fills itself or has no client. Otherwise sends the box state and the
    // edit's time as HH:mm, e.g. true and "04:00".
    if (m_guard || !m_client) return;
    m_client->SendSetUpdateConfig(m_autoInstallUpdateCheckBox->isChecked(),
                                  m_updateTimeEdit->time().toString(kTimeFormat).toStdString());
}

void SettingsForm::RefreshFromConfigs() {
    if (!m_client) return;
    // setChecked raises no clicked signal, but setTime raises timeChanged, which without the guard
    // would send the service's own values straight back to it.
    m_guard = true;
    m_autoInstallUpdateCheckBox->setChecked(m_client->GetAutoInstall());
    const std::string text = m_client->GetInstallTime();
    // An empty install time leaves the edit as it is; one that does not parse, such as "25:00",
    // only logs a warning and also leaves it.
    if (!text.empty()) {
        QTime time = QTime::fromString(FromUtf8(text), kTimeFormat);
        if (!time.isValid()) {
            qWarning("Settings: the service's install time \"%s\" is not HH:mm; the edit keeps %s", text.c_str(),
                     qPrintable(m_updateTimeEdit->time().toString(kTimeFormat)));
        } else if (time != m_updateTimeEdit->time()) {
            // An unchanged time is not set again, so an edit under way keeps its cursor.
            m_updateTimeEdit->setTime(time);
        }
    }
    // Needed here because setChecked does not go through the click slot that normally enables or
    // disables the time controls.
    UpdateTimeEnabled();
    m_guard = false;
}

void SettingsForm::ShowUpdateReady(bool ready, const std::string& version) {
    // Notice and button show or hide together; the text is set only when showing, so a hidden
    // label keeps its last version.
    m_updateInfoLabel->setVisible(ready);
    m_installUpdateBtn->setVisible(ready);
    if (ready) m_updateInfoLabel->setText(tr("Доступно новое обновление (версия: %1)").arg(FromUtf8(version)));
    // The button is enabled again on every report, undoing the lock a previous install click left.
    m_installUpdateBtn->setEnabled(true);
}

void SettingsForm::on_pathSettingsBtn_clicked() { emit storageSettingsRequested(); }
void SettingsForm::on_connectionSettingsBtn_clicked() { emit connectionSettingsRequested(); }
void SettingsForm::on_audioSettingsBtn_clicked() { emit audioSettingsRequested(); }

// The time controls follow the box before the new state is sent.
void SettingsForm::on_autoInstallUpdateCheckBox_clicked(bool) {
    UpdateTimeEnabled();
    SendUpdateSettings();
}

void SettingsForm::on_updateTimeEdit_timeChanged(const QTime&) { SendUpdateSettings(); }

// The button stays disabled after a click, even with no client, so one offer sends one request;
// only ShowUpdateReady enables it again.
void SettingsForm::on_installUpdateBtn_clicked() {
    if (m_client) m_client->SendInstallUpdate();
    m_installUpdateBtn->setEnabled(false);
}
