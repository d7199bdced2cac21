/*
 * Builds a page holding only a centred title label; each Start adds one to the start count and
 * marks the step finished, whatever firstRun is.
 */
#include "PlaceholderForm.h"

#include <QVBoxLayout>

PlaceholderForm::PlaceholderForm(const QString& objectName, const QString& title) {
    setObjectName(objectName);
    auto* layout = new QVBoxLayout(this);
    m_title = new QLabel(title, this);
    m_title->setObjectName(objectName + "Title");
    m_title->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_title);
}

void PlaceholderForm::Start(bool) {
    ++m_starts;
    m_finished = true;
}
