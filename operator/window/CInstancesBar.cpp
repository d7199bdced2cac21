/*
 * Keeps the instance combo box in step with the control client and turns the operator's choices
 * into requests. The client's instance list, current-instance and title signals refill, reselect
 * and rename items, each change made under m_updating so the box's own index signal sends nothing.
 * Only a selection the bar did not make itself reaches OnIndexChanged's request, which sends
 * SetInstance and emits instanceChanged. Creating and deleting go through a confirmation question
 * whose callback sends the request.
 */
#include "window/CInstancesBar.h"

#include <QComboBox>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

#include "client/CControlClient.h"
#include "dialogs/CQuestion.h"

namespace {
QString FromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }
std::string ToUtf8(const QString& text) { return text.toUtf8().toStdString(); }
}  // namespace

CInstancesBar::CInstancesBar(QComboBox* box, QToolButton* deleteButton, QPushButton* addButton, QObject* parent)
    : QObject(parent), m_box(box), m_deleteButton(deleteButton) {
    // The popup uses a list view parented to the box; the style sheet gives its items at least 28
    // px of height and 50 px of width.
    auto* list = new QListView(m_box);
    m_box->setView(list);
    m_box->setStyleSheet("QComboBox QAbstractItemView::item { min-height: 28px; min-width: 50px; }");
    // QOverload picks the int overload of currentIndexChanged.
    connect(m_box, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &CInstancesBar::OnIndexChanged);
    connect(addButton, &QPushButton::clicked, this, &CInstancesBar::AskAdd);
    connect(m_deleteButton, &QToolButton::clicked, this, &CInstancesBar::AskDelete);
}

void CInstancesBar::SetClient(CControlClient* client) {
    if (m_client) disconnect(m_client, nullptr, this, nullptr);
    m_client = client;
    if (!client) return;
    connect(client, &CControlClient::instancesReceived, this, &CInstancesBar::OnSetInstances);
    connect(client, &CControlClient::currentInstanceChanged, this, &CInstancesBar::OnSetCurrentInstance);
    connect(client, &CControlClient::titleReceived, this, &CInstancesBar::OnSetTitle);
}

// Linear search on the id stored as item data; the first match wins and -1 means the id is not
// listed.
int CInstancesBar::FindInstanceIndex(const QString& instanceId) const {
    for (int i = 0; i < m_box->count(); ++i)
        if (m_box->itemData(i, Qt::UserRole).toString() == instanceId) return i;
    return -1;
}

void CInstancesBar::AskAdd() {
    // The callback checks through a QPointer, at the time it runs, that the bar still exists and
    // still has a client.
    QPointer<CInstancesBar> self(this);
    CQuestion::Ask(m_box->window(), tr("Создать новый экземпляр плеера?"), false, [self] {
        if (self && self->m_client) self->m_client->SendCreateInstance();
    });
}

void CInstancesBar::AskDelete() {
    int index = m_box->currentIndex();
    // No item chosen, as with an empty box: nothing to delete.
    if (index < 0) return;
    // The id is captured when asking, so the request names the instance shown in the question even
    // if the selection changes before the answer.
    const std::string id = ToUtf8(m_box->itemData(index, Qt::UserRole).toString());
    QPointer<CInstancesBar> self(this);
    CQuestion::Ask(m_box->window(), tr("Вы действительно хотите удалить экземпляр плеера") + m_box->currentText() + "?",
                   false, [self, id] {
                       if (self && self->m_client) self->m_client->SendDeleteInstance(id);
                   });
}

void CInstancesBar::OnIndexChanged(int index) {
    // Ignores changes the bar makes itself, the -1 of a cleared box and a missing client.
    if (m_updating || index < 0 || !m_client) return;
    m_client->SendSetInstance(ToUtf8(m_box->itemData(index, Qt::UserRole).toString()));
    emit instanceChanged();
}

void CInstancesBar::OnSetInstances(const JSONArray& instances) {
    // Read before clear(), which drops the selection.
    QString remembered = m_box->currentData(Qt::UserRole).toString();
    m_updating = true;
    m_box->clear();
    for (size_t i = 0; i < instances.Size(); ++i) {
        JSONValue entry = instances[i];
        m_box->addItem(FromUtf8(entry["name"].AsString()), FromUtf8(entry["id"].AsString()));
    }
    // With nothing selected before (the first fill after a connect), follow the instance the
    // service gave this client, so a start never moves the service to another instance.
    QString wanted = remembered.isEmpty() && m_client ? FromUtf8(m_client->GetCurrentInstance()) : remembered;
    // Example: remembered "b" and a new list of "a" and "c": no index is found, "a" is selected
    // and, after the flag is cleared, sent as this window's instance.
    int index = FindInstanceIndex(wanted);
    // An id not found falls back to the first item; on an empty list the box stays at -1.
    m_box->setCurrentIndex(index >= 0 ? index : 0);
    // The delete button shows only with two or more instances, so the last one cannot be deleted
    // from here.
    m_deleteButton->setVisible(m_box->count() > 1);
    m_updating = false;
    // Only a remembered instance that has gone makes the window choose another one.
    if (!remembered.isEmpty() && index < 0 && m_box->count() > 0 && m_client)
        m_client->SendSetInstance(ToUtf8(m_box->currentData(Qt::UserRole).toString()));
}

void CInstancesBar::OnSetCurrentInstance(const std::string& instance, const std::string& removed) {
    // Read before the removal: removing the selected item selects another one by itself.
    const QString before = m_box->currentData(Qt::UserRole).toString();
    m_updating = true;
    // The delete button's visibility is only re-evaluated when an item is removed.
    if (!removed.empty()) {
        int index = FindInstanceIndex(FromUtf8(removed));
        if (index >= 0) m_box->removeItem(index);
        m_deleteButton->setVisible(m_box->count() > 1);
    }
    // Example: selection "a", removed "a", instance "b": "a" goes, "b" is selected and
    // instanceChanged is emitted; an unlisted instance selects nothing and emits nothing.
    int index = FindInstanceIndex(FromUtf8(instance));
    if (index >= 0) m_box->setCurrentIndex(index);
    m_updating = false;
    // The service moved this window to another instance (its own was deleted): the tabs
    // follow, as after a choice in the combo box.
    if (index >= 0 && !before.isEmpty() && before != FromUtf8(instance)) emit instanceChanged();
}

void CInstancesBar::OnSetTitle(const std::string& instance, const std::string& name, const std::string& group,
                               const std::string& project) {
    // Titles of unlisted instances are dropped; a later OnSetInstances sets the plain names again.
    int index = FindInstanceIndex(FromUtf8(instance));
    if (index < 0) return;
    QString text;
    // Empty parts are skipped: project "P", no group and name "N" give "P > N".
    if (!project.empty()) text += FromUtf8(project) + " > ";
    if (!group.empty()) text += FromUtf8(group) + " > ";
    text += FromUtf8(name);
    m_box->setItemText(index, text);
}
