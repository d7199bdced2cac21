/*
 * Lists the locations the service fetches and connects the one the operator picks. Start clears
 * everything and calls Request, which sends GET_LOCATIONS. OnSetLocations stores the list in
 * m_locations, and Rebuild draws it filtered by the search text and the hide checkbox. A node with
 * an "id" is a location and any other node is a folder, and only a location can be connected.
 * ConnectItem may ask about reconnecting, then ConnectLocation sends the connect, and the page
 * finishes on the OK LOGIN_RESULT that follows it. m_waiting names the one outstanding request, so
 * a single reply timer covers all of them.
 */
#include "wizard/ConnectionForm.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QVBoxLayout>

#include "client/CControlClient.h"
#include "dialogs/CQuestion.h"
#include "wizard/CWizardRules.h"

ConnectionForm::ConnectionForm(IWizardHost* host, QWidget* parent)
    : CWizardPage(host, parent),
      m_hideConnected(new QCheckBox(tr("Не показывать подключенные точки"), this)),
      m_searchEdit(new QLineEdit(this)),
      m_updateBtn(new QToolButton(this)),
      m_tree(new QTreeWidget(this)),
      m_connectBtn(new QPushButton(tr("Подключить"), this)) {
    setObjectName("ConnectionForm");
    resize(745, 487);
    m_hideConnected->setObjectName("hideConnectedCheckBox");
    m_searchEdit->setObjectName("searchEdit");
    m_searchEdit->setPlaceholderText(tr("Введите название точки"));
    m_updateBtn->setObjectName("updateTreeBtn");
    m_updateBtn->setIcon(QIcon(":/icons/update.png"));
    m_updateBtn->setToolTip(tr("Обновить"));
    m_tree->setObjectName("treeWidget");
    m_tree->setColumnCount(1);
    m_tree->setHeaderHidden(true);
    m_tree->setRootIsDecorated(true);
    m_tree->setAnimated(true);
    m_tree->setExpandsOnDoubleClick(false);
    m_tree->setDropIndicatorShown(false);
    m_tree->setStyleSheet(
        "#treeWidget { background: #EEEEEE; border: 1px solid #E1E1E1; color: #555354;"
        " font-family: Calibri, Arial, sans-serif; font-size: 16px; }");
    m_connectBtn->setObjectName("connectBtn");
    m_connectBtn->setFont(PageFont(12));
    m_searchEdit->setFont(PageFont(10));
    m_errorLabel->setMinimumHeight(50);
    m_errorLabel->setMaximumSize(500, 60);
    auto* searchIcon = new QFrame(this);
    searchIcon->setObjectName("searchIcon");
    searchIcon->setFixedSize(32, 32);
    searchIcon->setStyleSheet("#searchIcon { background-image: url(:/icons/search.png); border: 0px; }");
    auto* searchRow = new QHBoxLayout;
    searchRow->addWidget(searchIcon);
    searchRow->addWidget(m_searchEdit);
    searchRow->addWidget(m_updateBtn);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_connectBtn);
    buttons->addWidget(m_cancelBtn);
    auto* column = new QVBoxLayout(this);
    column->addWidget(m_hideConnected);
    column->addLayout(searchRow);
    column->addWidget(m_tree, 1);
    column->addWidget(m_errorLabel);
    column->addLayout(buttons);
    // The search text and the checkbox both redraw the tree from m_locations, with no new request
    // to the service.
    connect(m_searchEdit, &QLineEdit::textChanged, this, [this] { Rebuild(); });
    connect(m_hideConnected, &QCheckBox::toggled, this, [this] { Rebuild(); });
    // Folder icons follow expansion, and the state is written back to the node so that a rebuild
    // keeps it.
    connect(m_tree, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* i) { OnItemExpanded(i, true); });
    connect(m_tree, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem* i) { OnItemExpanded(i, false); });
    connect(m_tree, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateConnectButton(); });
    connect(m_tree, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* i, int) { OnDoubleClicked(i); });
    connect(m_connectBtn, &QPushButton::clicked, this, [this] {
        QList<QTreeWidgetItem*> selected = m_tree->selectedItems();
        if (!selected.isEmpty()) ConnectItem(selected.first());
    });
    connect(m_updateBtn, &QToolButton::clicked, this, [this] { Request(); });
}

// Shared by a failed send, an error reply and a timeout of the list request.
QString ConnectionForm::LoadError() { return tr("Не удалось загрузить список торговых точек (локаций)"); }

void ConnectionForm::ConnectSignals(CControlClient& client) {
    connect(&client, &CControlClient::locationsReceived, this, &ConnectionForm::OnSetLocations);
    connect(&client, &CControlClient::locationConnectResult, this, &ConnectionForm::OnLocationConnectResult);
    connect(&client, &CControlClient::loginResult, this, &ConnectionForm::OnLoginResult);
}

// While busy every input is off; afterwards the connect button depends on the selection and on
// m_waiting again.
void ConnectionForm::SetBusy(bool busy) {
    m_cancelBtn->setEnabled(!busy);
    m_tree->setEnabled(!busy);
    m_hideConnected->setEnabled(!busy);
    m_updateBtn->setEnabled(!busy);
    if (busy) {
        m_connectBtn->setEnabled(false);
    } else {
        UpdateConnectButton();
    }
}

void ConnectionForm::Start(bool firstSetup) {
    StopReplyTimer();
    m_waiting = Waiting::Nothing;
    {
        // Blocked so that the toggled signal does not rebuild the tree from the list that is about
        // to be cleared.
        QSignalBlocker block(m_hideConnected);
        m_hideConnected->setChecked(firstSetup);
    }
    m_cancelBtn->setVisible(!firstSetup);
    SetError(QString());
    m_finished = false;
    // 0 means no remembered selection for Rebuild to restore.
    m_selectedId = 0;
    m_locations.Clear();
    m_tree->clear();
    m_connectBtn->setEnabled(false);
    Request();
}

void ConnectionForm::Request() {
    CControlClient* client = Client();
    if (!client) return;
    SetBusy(true);
    // If the request cannot be sent, the controls come back and m_waiting stays Nothing, so no
    // timer runs.
    if (client->SendGetLocations()) {
        m_waiting = Waiting::Locations;
        StartReplyTimer();
    } else {
        SetBusy(false);
        SetError(LoadError());
    }
}

void ConnectionForm::UpdateConnectButton() {
    QList<QTreeWidgetItem*> selected = m_tree->selectedItems();
    JSONValue* node = selected.isEmpty() ? nullptr : m_locations.NodeOf(selected.first());
    // Only a location node has an "id"; its id is remembered for Rebuild, and the button stays off
    // while any reply is awaited.
    if (node && node->GetObject().HasMember("id")) {
        m_selectedId = node->Get("id").AsInt64();
        m_connectBtn->setEnabled(m_waiting == Waiting::Nothing);
    } else {
        m_connectBtn->setEnabled(false);
    }
}

void ConnectionForm::Rebuild() {
    m_connectBtn->setEnabled(false);
    SetError(QString());
    {
        // The selection is restored by the rebuild; the intermediate empty one must not forget
        // which location the operator had chosen.
        QSignalBlocker block(m_tree);
        m_locations.Rebuild(m_tree, m_searchEdit->text(), m_hideConnected->isChecked(), m_selectedId);
    }
    // Expansion signals were blocked: give every folder the icon of its state.
    for (QTreeWidgetItemIterator it(m_tree); *it; ++it) {
        JSONValue* node = m_locations.NodeOf(*it);
        if (node && !node->GetObject().HasMember("id")) (*it)->setIcon(0, m_locations.FolderIcon((*it)->isExpanded()));
    }
    // While a reply is awaited the connect button stays off, as Rebuild turned it off above.
    if (m_waiting == Waiting::Nothing) UpdateConnectButton();
}

void ConnectionForm::OnItemExpanded(QTreeWidgetItem* item, bool expanded) {
    JSONValue* node = m_locations.NodeOf(item);
    if (!node || node->GetObject().HasMember("id")) return;
    item->setIcon(0, m_locations.FolderIcon(expanded));
    // The folder's "expanded" flag in its JSON node is updated only while m_locations.IsGuarded()
    // is false.
    if (!m_locations.IsGuarded()) (*node)["expanded"] = expanded;
}

void ConnectionForm::OnDoubleClicked(QTreeWidgetItem* item) {
    JSONValue* node = m_locations.NodeOf(item);
    if (!node) return;
    if (node->GetObject().HasMember("id")) {
        // Going through the button's state means a double-click obeys the same rules: nothing
        // pending and a location selected.
        if (m_connectBtn->isEnabled()) ConnectItem(item);
    } else {
        // Double-click expansion is turned off in the constructor, so folders are toggled here
        // instead.
        item->setExpanded(!item->isExpanded());
    }
}

void ConnectionForm::ConnectItem(QTreeWidgetItem* item) {
    JSONValue* found = m_locations.NodeOf(item);
    if (!found || !found->GetObject().HasMember("id")) return;
    const std::string id = found->Get("id").AsString();
    const JSONValue& connected = found->Get("connected");
    // A location whose "connected" is missing or false is connected without a question.
    if (connected.IsNull() || !connected.AsBool()) {
        ConnectLocation(id);
        return;
    }
    const QString question = tr("Выбранная точка уже подключена. Переподключить?");
    // An injected callback answers at once, with no message box.
    if (m_askReconnect) {
        if (m_askReconnect(question)) ConnectLocation(id);
        return;
    }
    // While a question box is open, a second request to connect is ignored.
    if (m_question) return;  // one question at a time
    // The answer comes after open() returns; if the page is destroyed by then, self is null and
    // nothing is sent.
    QPointer<ConnectionForm> self(this);
    m_question = CQuestion::Ask(this, question, true, [self, id] {
        if (self) self->ConnectLocation(id);
    });
    connect(m_question, &QMessageBox::finished, this, [this] { m_question = nullptr; });
}

void ConnectionForm::ConnectLocation(const std::string& id) {
    CControlClient* client = Client();
    if (!client) return;
    SetError(QString());
    SetBusy(true);
    if (client->SendConnectLocation(id)) {
        m_waiting = Waiting::Connect;
        // A login result stashed for an earlier attempt must not count for this one.
        m_earlyLogin = false;
        StartReplyTimer();
    } else {
        SetBusy(false);
        // A failed send is reported with the code "ERROR" and an empty description.
        SetError(CWizardRules::LocationConnectError("ERROR", ""));
    }
}

void ConnectionForm::OnSetLocations(const std::string& code, const JSONArray& root) {
    // The timer stops only if the list was asked for, but a list that arrives unasked still
    // redraws the tree.
    if (m_waiting == Waiting::Locations) {
        StopReplyTimer();
        m_waiting = Waiting::Nothing;
    }
    SetBusy(false);
    if (code == "OK") {
        m_locations.Replace(root);
        Rebuild();
    } else if (code == "FORBIDDEN") {
        // FORBIDDEN asks for the admin password: if it is given the list is requested again,
        // otherwise the page finishes.
        if (!m_host) return;
        m_host->PassAdminGate([this](bool passed) {
            if (passed)
                Request();
            else
                Finish();
        });
    } else {
        SetError(LoadError());
    }
}

void ConnectionForm::OnLocationConnectResult(const std::string& code, const std::string& desc) {
    if (m_waiting != Waiting::Connect) return;
    if (code == "OK") {
        // A connect OK is only half the way: the page now waits for the login, and the timer
        // restarts for it.
        m_waiting = Waiting::Login;
        StartReplyTimer();
        if (m_earlyLogin) {
            m_earlyLogin = false;
            // Replays a LOGIN_RESULT that came before this connect answer, now that m_waiting is
            // Login.
            OnLoginResult(m_earlyLoginCode, m_earlyLoginDesc);
        }
        return;
    }
    m_earlyLogin = false;
    StopReplyTimer();
    m_waiting = Waiting::Nothing;
    SetBusy(false);
    if (code == "FORBIDDEN") {
        if (!m_host) return;
        // After the password, the selected item goes through ConnectItem again, so a reconnect
        // question is asked again if needed.
        m_host->PassAdminGate([this](bool passed) {
            if (!passed) return;
            QList<QTreeWidgetItem*> selected = m_tree->selectedItems();
            if (!selected.isEmpty()) ConnectItem(selected.first());
        });
        return;
    }
    SetError(CWizardRules::LocationConnectError(code, desc));
}

void ConnectionForm::OnLoginResult(const std::string& code, const std::string& desc) {
    // A login result ahead of the connect answer is kept, and a later one overwrites it.
    if (m_waiting == Waiting::Connect) {
        m_earlyLogin = true;
        m_earlyLoginCode = code;
        m_earlyLoginDesc = desc;
        return;
    }
    // Login results that no connect of this page asked for are ignored.
    if (m_waiting != Waiting::Login) return;
    StopReplyTimer();
    m_waiting = Waiting::Nothing;
    if (code == "OK") {
        Finish();
        return;
    }
    SetBusy(false);
    bool change = false;
    // The rules get the current error text and set change only when the label should be replaced.
    std::string label = CWizardRules::LocationLoginError(code, desc, ErrorText().toStdString(), change);
    if (change) SetError(label);
}

void ConnectionForm::OnReplyTimeout() {
    // The state is read before the reset; with Nothing pending, the timeout only re-enables the
    // controls.
    const Waiting was = m_waiting;
    m_waiting = Waiting::Nothing;
    SetBusy(false);
    if (was == Waiting::Locations) {
        qWarning("Locations: no answer to GET_LOCATIONS");
        SetError(LoadError());
    } else if (was == Waiting::Connect || was == Waiting::Login) {
        qWarning("Locations: no answer to the location connect");
        SetError(CWizardRules::LocationConnectError("", ""));
    }
}
