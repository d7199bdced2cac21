#pragma once
// The "Настройки" tab of Quillane's main window: unattended installation of updates and its
// time of day (the service's "update" settings), the button that installs an update the
// updater has ready, and the buttons that open the storage, connection and sound set-up pages.
//
// Threading: the GUI thread only.
#include <QWidget>
#include <string>

class CControlClient;
class QCheckBox;
class QFrame;
class QGroupBox;
class QLabel;
class QPushButton;
class QTime;
class QTimeEdit;

class SettingsForm : public QWidget {
    Q_OBJECT
public:
    explicit SettingsForm(QWidget* parent = nullptr);

    // The client the settings go through and come from (null, the default, sends nothing); not
    // owned. The form follows its configuration, its update offers and its disconnection.
    void SetClient(CControlClient* client);

    // The kept configuration changed (every SET_CONFIGS): the controls follow it; nothing is sent.
    void RefreshFromConfigs();
    // UPDATE_READY: the install offer is shown (with the version) or hidden.
    void ShowUpdateReady(bool ready, const std::string& version);

    QCheckBox* AutoInstallCheckBox() const { return m_autoInstallUpdateCheckBox; }
    QTimeEdit* UpdateTimeEdit() const { return m_updateTimeEdit; }
    QLabel* UpdateTimeLabel() const { return m_updateTimeLabel; }
    QLabel* UpdateInfoLabel() const { return m_updateInfoLabel; }
    QPushButton* InstallUpdateButton() const { return m_installUpdateBtn; }
    QPushButton* PathSettingsButton() const { return m_pathSettingsBtn; }
    QPushButton* ConnectionSettingsButton() const { return m_connectionSettingsBtn; }
    QPushButton* AudioSettingsButton() const { return m_audioSettingsBtn; }

signals:
    // The operator asks for a set-up page; the window opens it (the connection page behind the
    // administrator-password gate).
    void storageSettingsRequested();
    void connectionSettingsRequested();
    void audioSettingsRequested();

private slots:
    void on_pathSettingsBtn_clicked();
    void on_connectionSettingsBtn_clicked();
    void on_audioSettingsBtn_clicked();
    void on_autoInstallUpdateCheckBox_clicked(bool checked);
    void on_updateTimeEdit_timeChanged(const QTime& time);
    void on_installUpdateBtn_clicked();

private:
    void SendUpdateSettings();
    void UpdateTimeEnabled();

    CControlClient* m_client = nullptr;
    // Set while the form fills its controls itself: their change signals send nothing then.
    bool m_guard = false;

    QGroupBox* m_updateGroupBox;
    QFrame* m_frame;
    QCheckBox* m_autoInstallUpdateCheckBox;
    QLabel* m_updateTimeLabel;
    QTimeEdit* m_updateTimeEdit;
    QLabel* m_updateInfoLabel;
    QPushButton* m_installUpdateBtn;
    QPushButton* m_pathSettingsBtn;
    QPushButton* m_connectionSettingsBtn;
    QPushButton* m_audioSettingsBtn;
};
