/*
 * The audio set-up page: device, channel mode and driver lists filled from the client, whose
 * choices Save sends in one request. Start resets the page and asks for the "audio_device" group;
 * a configs change refills the lists only while the page is current, started, unfinished and not
 * waiting for a save. Save disables the controls and arms the reply timer; an "audio_device"
 * result or the time-out gives them back, and "OK" finishes the page. Whether Save is enabled
 * comes from CWizardRules::CanSaveAudio, comparing the selection with the values Fill recorded as
 * in effect.
 */
#include "wizard/ConfigAudioForm.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <vector>

#include "client/CControlClient.h"
#include "wizard/CWizardRules.h"

ConfigAudioForm::ConfigAudioForm(IWizardHost* host, QWidget* parent)
    : CWizardPage(host, parent),
      m_devices(new QComboBox(this)),
      m_modes(new QComboBox(this)),
      m_drivers(new QComboBox(this)),
      m_driverLabel(new QLabel(tr("Драйвер"), this)),
      m_saveBtn(new QPushButton(tr("Сохранить"), this)) {
    setObjectName("ConfigAudioForm");
    resize(741, 489);
    m_devices->setObjectName("devicesComboBox");
    m_modes->setObjectName("channelsModeComboBox");
    m_drivers->setObjectName("driversComboBox");
    m_saveBtn->setObjectName("saveBtn");
    m_saveBtn->setFont(PageFont(12));
    auto* deviceLabel = new QLabel(tr("Устройство"), this);
    deviceLabel->setObjectName("deviceLabel");
    deviceLabel->setFont(PageFont(12));
    auto* modeLabel = new QLabel(tr("Режим"), this);
    modeLabel->setObjectName("channelsModeLabel");
    m_driverLabel->setObjectName("driverLabel");
    auto* form = new QFormLayout;
    form->addRow(deviceLabel, m_devices);
    form->addRow(modeLabel, m_modes);
    form->addRow(m_driverLabel, m_drivers);
    // The driver row stays hidden, but Fill still fills its list and Save still sends its text.
    m_driverLabel->hide();
    m_drivers->hide();
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_saveBtn);
    // The base class made the cancel button and error label; this page only places them in its
    // layout.
    buttons->addWidget(m_cancelBtn);
    auto* column = new QVBoxLayout(this);
    column->addStretch();
    column->addLayout(form);
    column->addWidget(m_errorLabel);
    column->addLayout(buttons);
    column->addStretch();
    // Every selection change re-evaluates Save; Fill blocks these signals and calls
    // UpdateSaveButton once at its end.
    auto changed = [this] { UpdateSaveButton(); };
    connect(m_devices, QOverload<int>::of(&QComboBox::currentIndexChanged), this, changed);
    connect(m_modes, QOverload<int>::of(&QComboBox::currentIndexChanged), this, changed);
    connect(m_drivers, QOverload<int>::of(&QComboBox::currentIndexChanged), this, changed);
    connect(m_saveBtn, &QPushButton::clicked, this, [this] { Save(); });
}

void ConfigAudioForm::ConnectSignals(CControlClient& client) {
    // Pages that are not shown ignore config changes.
    connect(&client, &CControlClient::configsChanged, this, [this] {
        if (IsCurrent()) OnSetConfigs();
    });
    connect(&client, &CControlClient::configsResult, this, [this](const JSONValue& message) {
        // Results for other groups never end this page's save.
        if (message.Get("group").AsString() == "audio_device") OnAudioResult(message.Get("code").AsString());
    });
}

void ConfigAudioForm::SetControlsEnabled(bool enabled) {
    m_cancelBtn->setEnabled(enabled);
    m_devices->setEnabled(enabled);
    m_modes->setEnabled(enabled);
    m_drivers->setEnabled(enabled);
}

void ConfigAudioForm::Start(bool) {
    // Stopping the timer first makes OnAudioResult drop any reply to a save from an earlier run.
    StopReplyTimer();
    m_saveBtn->setEnabled(false);
    SetControlsEnabled(true);
    SetError(QString());
    m_finished = false;
    m_started = true;
    // Fill shows what the client holds now; the request asks for the group again, and OnSetConfigs
    // refills when the client reports a change.
    Fill();
    if (CControlClient* client = Client()) client->SendGetConfigs("audio_device");
}

void ConfigAudioForm::OnSetConfigs() {
    // While a save is outstanding the lists stay as the operator chose them.
    if (m_started && !m_finished && !AwaitingReply()) Fill();
}

void ConfigAudioForm::Fill() {
    CControlClient* client = Client();
    if (!client) return;
    {
        // Blocked until the end of this block, so clearing and refilling never calls
        // UpdateSaveButton on half-filled lists.
        QSignalBlocker b1(m_devices), b2(m_modes), b3(m_drivers);
        std::vector<std::string> names;
        m_deviceInEffect = client->GetAudioDeviceNames(names);
        m_devices->clear();
        // The default entry shifts the names by one: names {"A", "B"} with "B" in effect select
        // index 2; an empty or unlisted name in effect leaves index 0.
        m_devices->addItem(tr("По умолчанию"));
        int deviceIndex = 0;
        for (size_t i = 0; i < names.size(); ++i) {
            m_devices->addItem(QString::fromStdString(names[i]));
            if (names[i] == m_deviceInEffect) deviceIndex = static_cast<int>(i) + 1;
        }
        m_devices->setCurrentIndex(deviceIndex);

        m_modes->clear();
        // Stays -1 when no entry is marked current; the combo then rests on its first entry, which
        // Qt selects on the first addItem.
        m_modeInEffect = -1;
        JSONArray modes = client->GetChannelsModes();
        if (!modes.IsNull()) {
            for (const JSONValue& mode : modes) {
                // The value is stored as item data; UpdateSaveButton and Save read it back through
                // currentData.
                const int value = mode.Get("value").AsInt();
                m_modes->addItem(QString::fromStdString(CWizardRules::ChannelModeLabel(mode.Get("name").AsString())),
                                 value);
                // If several entries are marked current, the last one is selected and in effect.
                if (mode.Get("current").AsBool()) {
                    m_modes->setCurrentIndex(m_modes->count() - 1);
                    m_modeInEffect = value;
                }
            }
        }

        std::vector<std::string> drivers;
        m_driverInEffect = client->GetAudioDrivers(drivers);
        m_drivers->clear();
        int driverIndex = 0;
        for (size_t i = 0; i < drivers.size(); ++i) {
            m_drivers->addItem(QString::fromStdString(drivers[i]));
            // No default entry here, so indices are 0-based and an unlisted driver in effect
            // leaves the first driver selected.
            if (drivers[i] == m_driverInEffect) driverIndex = static_cast<int>(i);
        }
        // An empty list leaves the combo at -1 with empty text, which is what Save then sends.
        if (!drivers.empty()) m_drivers->setCurrentIndex(driverIndex);
    }
    UpdateSaveButton();
}

void ConfigAudioForm::UpdateSaveButton() {
    // While a save is outstanding Save stays off whatever the operator changes.
    if (AwaitingReply()) return;
    // An empty mode list gives -1.
    const int mode = m_modes->currentIndex() < 0 ? -1 : m_modes->currentData().toInt();
    m_saveBtn->setEnabled(CWizardRules::CanSaveAudio(mode, m_modeInEffect, m_devices->currentIndex(),
                                                     m_devices->currentText().toStdString(), m_deviceInEffect));
}

void ConfigAudioForm::Save() {
    CControlClient* client = Client();
    if (!client) return;
    const std::string name =
        CWizardRules::DeviceToSend(m_devices->currentIndex(), m_devices->currentText().toStdString());
    // With no mode selected the mode in effect is sent again, -1 if Fill found none.
    const int mode = m_modes->currentIndex() < 0 ? m_modeInEffect : m_modes->currentData().toInt();
    client->SendSetAudioConfig(name, m_drivers->currentText().toStdString(), mode);
    // From here AwaitingReply is true, so OnSetConfigs leaves the lists alone and UpdateSaveButton
    // keeps Save off.
    StartReplyTimer();
    m_saveBtn->setEnabled(false);
    SetControlsEnabled(false);
    SetError(QString());
}

void ConfigAudioForm::OnAudioResult(const std::string& code) {
    // A reply that comes after the time-out or after a restart finds no timer running and is
    // dropped.
    if (!AwaitingReply()) return;
    StopReplyTimer();
    if (code == "OK") {
        // The controls stay disabled; the host re-evaluates once this call has returned.
        Finish();
        return;
    }
    // The selection is kept and the in-effect values are unchanged, so Save becomes enabled again
    // for a retry.
    SetControlsEnabled(true);
    SetError(tr("Не удалось изменить параметры."));
    UpdateSaveButton();
}

void ConfigAudioForm::OnReplyTimeout() {
    // The timer has already stopped, so a late reply is dropped by OnAudioResult.
    qWarning("Audio settings: no answer to SET_CONFIGS");
    SetControlsEnabled(true);
    SetError(tr("Не удалось изменить параметры."));
    UpdateSaveButton();
}
