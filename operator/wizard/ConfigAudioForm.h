#pragma once
// Settings page for the sound card the service plays on and its channel mode.
#include <QComboBox>
#include <QPushButton>
#include <string>

#include "wizard/CWizardPage.h"

class ConfigAudioForm : public CWizardPage {
    Q_OBJECT
public:
    explicit ConfigAudioForm(IWizardHost* host, QWidget* parent = nullptr);

    void Start(bool firstRun) override;
    // SET_CONFIGS arrived: the lists follow the service while the page is open.
    void OnSetConfigs();
    // SET_CONFIGS_RESULT of group "audio_device".
    void OnAudioResult(const std::string& code);

    QComboBox* DevicesBox() const { return m_devices; }
    QComboBox* ModesBox() const { return m_modes; }
    QPushButton* SaveButton() const { return m_saveBtn; }

private:
    void Fill();
    void UpdateSaveButton();
    void Save();
    void SetControlsEnabled(bool enabled);
    void OnReplyTimeout() override;
    void ConnectSignals(CControlClient& client) override;

    QComboBox* m_devices;
    QComboBox* m_modes;
    QComboBox* m_drivers;
    QLabel* m_driverLabel;
    QPushButton* m_saveBtn;
    std::string m_deviceInEffect;
    std::string m_driverInEffect;
    int m_modeInEffect = -1;
    bool m_started = false;
};
