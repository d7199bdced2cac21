#pragma once
// The console's yes/no question: a "Вопрос" message box with "Да" and "Нет", opened window-modal
// with open() so that the caller returns at once and the event loop (and with it the control
// connection) goes on; the answer arrives later.
#include <QCoreApplication>
#include <QString>
#include <functional>

class QMessageBox;
class QWidget;

class CQuestion {
    Q_DECLARE_TR_FUNCTIONS(CQuestion)
public:
    // Opens the question over `parent` and returns the box (it deletes itself once answered).
    // `onYes` runs when the operator chose "Да"; closing the box in any other way is "Нет".
    // With `yesIsDefault`, Enter answers "Да".
    static QMessageBox* Ask(QWidget* parent, const QString& text, bool yesIsDefault, std::function<void()> onYes);
};
