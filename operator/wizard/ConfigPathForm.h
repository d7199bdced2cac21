#pragma once
// Set-up page for the folder where the service keeps its media and storage.db.
#include <QLineEdit>
#include <QPushButton>
#include <string>

#include "wizard/CWizardPage.h"

class ConfigPathForm : public CWizardPage {
    Q_OBJECT
public:
    explicit ConfigPathForm(IWizardHost* host, QWidget* parent = nullptr);

    void Start(bool firstRun) override;
    // Done only once the service reports a storage path, whatever the reply said.
    bool IsFinished() const override;

    // SET_CONFIGS_RESULT of group "storage": the code and the path it carries.
    void OnStoragePathResult(const std::string& code, const std::string& path);

    QLineEdit* PathEdit() const { return m_pathEdit; }
    QPushButton* SaveButton() const { return m_saveBtn; }
    QPushButton* SelectButton() const { return m_selectBtn; }

private:
    void UpdateSaveButton();
    void ChooseDirectory();
    void Save();
    void OnReplyTimeout() override;
    void ConnectSignals(CControlClient& client) override;
    void ShowSaveError(const std::string& path);

    QLineEdit* m_pathEdit;
    QPushButton* m_selectBtn;
    QPushButton* m_saveBtn;
    std::string m_pending;
};
