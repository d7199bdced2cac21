#pragma once
// The widgets of Quillane's main window, built by hand: the error bar, the instances bar, the
// tab widget, and the service and connection pages that the tab widget shows alone. The window
// owns the widgets (through Qt's parents); this class only builds them and names them.
#include <QCoreApplication>

class QComboBox;
class QFrame;
class QLabel;
class QMainWindow;
class QPushButton;
class QTabWidget;
class QToolButton;
class QWidget;

class MainWindowUi {
    Q_DECLARE_TR_FUNCTIONS(MainWindowUi)
public:
    // Builds every widget into `window` (its central widget and status bar).
    void Build(QMainWindow* window);

    QTabWidget* tabWidget = nullptr;
    QWidget* tabService = nullptr;
    QWidget* tabConnectionStatus = nullptr;
    QLabel* statusLabel = nullptr;
    QPushButton* startBtn = nullptr;
    QLabel* connectionStatusLabel = nullptr;
    QFrame* alarmFrame = nullptr;
    QLabel* errorLabel = nullptr;
    QFrame* instancesFrame = nullptr;
    QComboBox* instancesComboBox = nullptr;
    QToolButton* deleteInstanceBtn = nullptr;
    QPushButton* addInstanceBtn = nullptr;
};
