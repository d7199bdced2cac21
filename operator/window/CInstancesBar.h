#pragma once
// The main window's instances bar: the combo box of the service's player instances (one item
// per instance, its id as item data), the button that deletes the chosen one and the one that
// creates another. It follows the control client's instance list, current instance and titles,
// and tells the service which instance this window follows.
//
// Threading: the GUI thread only.
#include <QObject>
#include <QString>
#include <string>

#include "json/JSONValue.h"

class CControlClient;
class QComboBox;
class QPushButton;
class QToolButton;

class CInstancesBar : public QObject {
    Q_OBJECT
public:
    CInstancesBar(QComboBox* box, QToolButton* deleteButton, QPushButton* addButton, QObject* parent);

    // Not owned; null sends nothing.
    void SetClient(CControlClient* client);
    int FindInstanceIndex(const QString& instanceId) const;

    void OnSetInstances(const JSONArray& instances);
    void OnSetCurrentInstance(const std::string& instance, const std::string& removed);
    void OnSetTitle(const std::string& instance, const std::string& name, const std::string& group,
                    const std::string& project);

signals:
    // The window now follows another instance (the operator's choice, or the service moved
    // it): the tabs start over.
    void instanceChanged();

private:
    void OnIndexChanged(int index);
    void AskAdd();
    void AskDelete();

    QComboBox* m_box;
    QToolButton* m_deleteButton;
    CControlClient* m_client = nullptr;
    // Set while the bar fills the box itself: its change signal sends nothing then.
    bool m_updating = false;
};
