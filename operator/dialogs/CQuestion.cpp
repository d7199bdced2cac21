/*
 * Builds a self-deleting yes/no box opened window-modal and calls onYes only when "Да" was the
 * button clicked.
 */
#include "dialogs/CQuestion.h"

#include <QMessageBox>
#include <QPushButton>

QMessageBox* CQuestion::Ask(QWidget* parent, const QString& text, bool yesIsDefault, std::function<void()> onYes) {
    auto* box = new QMessageBox(QMessageBox::Question, tr("Вопрос"), text, QMessageBox::NoButton, parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* yes = box->addButton(tr("Да"), QMessageBox::YesRole);
    box->addButton(tr("Нет"), QMessageBox::NoRole);
    if (yesIsDefault) box->setDefaultButton(yes);
    // The box is the connection's context, so the connection and the captured callback go with the
    // box.
    QObject::connect(box, &QMessageBox::finished, box, [box, yes, onYes = std::move(onYes)] {
        if (box->clickedButton() == yes && onYes) onYes();
    });
    box->open();
    return box;
}
