#pragma once
// Set-up page for the location this player plays for: the service fetches the location tree
// from the content server, the operator picks a location, the service connects it and logs in.
#include <QCheckBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>
#include <cstdint>
#include <functional>
#include <string>

#include "wizard/CLocationTree.h"
#include "wizard/CWizardPage.h"

class ConnectionForm : public CWizardPage {
    Q_OBJECT
public:
    explicit ConnectionForm(IWizardHost* host, QWidget* parent = nullptr);

    void Start(bool firstRun) override;

    void OnSetLocations(const std::string& code, const JSONArray& root);
    void OnLocationConnectResult(const std::string& code, const std::string& desc);
    void OnLoginResult(const std::string& code, const std::string& desc);

    // The reconnect question answered at once (true means "Да"); without it the page asks with
    // a message box opened with open(), and connects once the operator says yes.
    void SetReconnectQuestion(std::function<bool(const QString&)> ask) { m_askReconnect = std::move(ask); }

    QTreeWidget* Tree() const { return m_tree; }
    QLineEdit* SearchEdit() const { return m_searchEdit; }
    QCheckBox* HideConnectedBox() const { return m_hideConnected; }
    QPushButton* ConnectButton() const { return m_connectBtn; }
    QToolButton* UpdateButton() const { return m_updateBtn; }
    CLocationTree& Locations() { return m_locations; }
    // Connects the location of `item` (asks first when it is connected already).
    void ConnectItem(QTreeWidgetItem* item);
    // The open reconnect question, or null.
    QMessageBox* Question() const { return m_question.data(); }

private:
    static QString LoadError();
    void ConnectLocation(const std::string& id);
    void Rebuild();
    void Request();
    void SetBusy(bool busy);
    void UpdateConnectButton();
    void OnItemExpanded(QTreeWidgetItem* item, bool expanded);
    void OnDoubleClicked(QTreeWidgetItem* item);
    void OnReplyTimeout() override;
    void ConnectSignals(CControlClient& client) override;

    enum class Waiting { Nothing, Locations, Connect, Login };

    QCheckBox* m_hideConnected;
    QLineEdit* m_searchEdit;
    QToolButton* m_updateBtn;
    QTreeWidget* m_tree;
    QPushButton* m_connectBtn;
    CLocationTree m_locations;
    int64_t m_selectedId = 0;
    Waiting m_waiting = Waiting::Nothing;
    // The service may announce the location's login before it answers the connect itself;
    // that LOGIN_RESULT is kept until the answer comes.
    bool m_earlyLogin = false;
    std::string m_earlyLoginCode, m_earlyLoginDesc;
    std::function<bool(const QString&)> m_askReconnect;
    QPointer<QMessageBox> m_question;
};
