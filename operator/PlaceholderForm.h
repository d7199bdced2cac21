#pragma once
// Stands in for a form that has not been built yet: a titled, empty page. As a set-up step it
// reports itself finished at once, so the window never waits on it.
#include <QLabel>
#include <QWidget>

#include "IConfigWizard.h"

class PlaceholderForm : public QWidget, public IConfigWizard {
    Q_OBJECT
public:
    PlaceholderForm(const QString& objectName, const QString& title);

    void Start(bool firstRun) override;
    bool IsFinished() const override { return m_finished; }
    int GetStartCount() const { return m_starts; }

private:
    QLabel* m_title;
    bool m_finished = false;
    int m_starts = 0;
};
