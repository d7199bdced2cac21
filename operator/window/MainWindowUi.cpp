/*
 * Builds the main window's widgets in code: an error bar, an instances bar and the tab widget
 * stacked in the central widget, plus the service and connection-status pages kept outside any
 * layout. Widgets the window reacts to get object names, so MainWindow's connectSlotsByName can
 * wire on_startBtn_clicked and on_errorLabel_linkActivated to them; Build therefore has to run
 * before that call.
 */
#include "window/MainWindowUi.h"

#include <QComboBox>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

void MainWindowUi::Build(QMainWindow* window) {
    window->setWindowTitle(tr("Merrowdeck"));
    window->resize(743, 542);
    window->setMinimumSize(550, 450);
    // Width is capped at 800, while a 10000 limit leaves the height practically free.
    window->setMaximumSize(800, 10000);
    window->setStyleSheet("QWidget {\n\tfont-family: Arial;\n}");
    window->setWindowIcon(QIcon(":/assets/appico.ico"));

    auto* central = new QWidget(window);
    central->setObjectName("centralWidget");
    auto* layout = new QVBoxLayout(central);

    QFont big;
    big.setPointSize(12);

    alarmFrame = new QFrame(central);
    alarmFrame->setObjectName("alarmFrame");
    // The stylesheet targets object names: #iconFrame draws the error icon as its background, and
    // #alarmFrame gives the bar a white background.
    alarmFrame->setStyleSheet(
        "#iconFrame {\n\tbackground-image: url(:/icons/error.png);\n\tborder: 0px;\n}\n\n#alarmFrame {\n\t"
        "background-color: white;\n/*\tbackground-color: #FFFEF5;*/\n}");
    auto* alarmLayout = new QHBoxLayout(alarmFrame);
    alarmLayout->setContentsMargins(12, 8, 8, 8);
    auto* iconFrame = new QFrame(alarmFrame);
    iconFrame->setObjectName("iconFrame");
    iconFrame->setFixedSize(32, 32);
    alarmLayout->addWidget(iconFrame);
    errorLabel = new QLabel(alarmFrame);
    errorLabel->setObjectName("errorLabel");
    QFont errorFont;
    errorFont.setPointSize(11);
    errorLabel->setFont(errorFont);
    errorLabel->setWordWrap(true);
    // Rich text lets the auth message's account_settings link be clicked, which fires
    // linkActivated.
    errorLabel->setTextFormat(Qt::RichText);
    alarmLayout->addWidget(errorLabel, 1);
    layout->addWidget(alarmFrame);

    instancesFrame = new QFrame(central);
    instancesFrame->setObjectName("instancesFrame");
    instancesFrame->setMinimumHeight(30);
    auto* instancesLayout = new QHBoxLayout(instancesFrame);
    instancesLayout->setContentsMargins(0, 0, 0, 0);
    QFont small;
    small.setPointSize(10);
    instancesComboBox = new QComboBox(instancesFrame);
    instancesComboBox->setObjectName("instancesComboBox");
    instancesComboBox->setFixedHeight(26);
    instancesComboBox->setFont(small);
    instancesComboBox->setEditable(false);
    // A stretch of 20 gives the combo box nearly the whole row beside the two buttons.
    instancesLayout->addWidget(instancesComboBox, 20);
    deleteInstanceBtn = new QToolButton(instancesFrame);
    deleteInstanceBtn->setObjectName("deleteInstanceBtn");
    deleteInstanceBtn->setFixedSize(26, 26);
    deleteInstanceBtn->setIcon(QIcon(":/icons/incorrect16.png"));
    deleteInstanceBtn->setCursor(Qt::PointingHandCursor);
    deleteInstanceBtn->hide();
    instancesLayout->addWidget(deleteInstanceBtn);
    addInstanceBtn = new QPushButton(tr("Добавить плеер"), instancesFrame);
    addInstanceBtn->setObjectName("addInstanceBtn");
    addInstanceBtn->setFixedHeight(26);
    addInstanceBtn->setFont(small);
    addInstanceBtn->setCursor(Qt::PointingHandCursor);
    instancesLayout->addWidget(addInstanceBtn);
    layout->addWidget(instancesFrame);

    tabWidget = new QTabWidget(central);
    tabWidget->setObjectName("tabWidget");
    layout->addWidget(tabWidget, 1);

    // The service and connection pages are parented to the window, not to any layout, and hidden
    // below, so only the page router puts them in the tab widget.
    tabService = new QWidget(window);
    tabService->setObjectName("tabService");
    auto* serviceLayout = new QVBoxLayout(tabService);
    // Stretches of 1 above and 2 below place the label and button about a third of the way down
    // the page.
    serviceLayout->addStretch(1);
    statusLabel = new QLabel(tabService);
    statusLabel->setObjectName("statusLabel");
    statusLabel->setFont(big);
    statusLabel->setMinimumSize(300, 30);
    statusLabel->setMaximumWidth(450);
    statusLabel->setAlignment(Qt::AlignCenter);
    serviceLayout->addWidget(statusLabel, 0, Qt::AlignHCenter);
    startBtn = new QPushButton(tabService);
    startBtn->setObjectName("startBtn");
    startBtn->setFont(big);
    startBtn->setMinimumSize(150, 30);
    startBtn->setMaximumSize(450, 50);
    startBtn->setCursor(Qt::PointingHandCursor);
    // Hidden until UpdateServiceStatus gives it install or start text.
    startBtn->hide();
    serviceLayout->addWidget(startBtn, 0, Qt::AlignHCenter);
    serviceLayout->addStretch(2);

    tabConnectionStatus = new QWidget(window);
    tabConnectionStatus->setObjectName("tabConnectionStatus");
    auto* connectionLayout = new QVBoxLayout(tabConnectionStatus);
    connectionStatusLabel = new QLabel(tabConnectionStatus);
    connectionStatusLabel->setObjectName("connectionStatusLabel");
    connectionStatusLabel->setFont(big);
    connectionStatusLabel->setFixedHeight(50);
    connectionStatusLabel->setAlignment(Qt::AlignCenter);
    connectionLayout->addStretch(1);
    connectionLayout->addWidget(connectionStatusLabel);
    connectionLayout->addStretch(2);
    tabService->hide();
    tabConnectionStatus->hide();

    window->setCentralWidget(central);
    auto* bar = new QStatusBar(window);
    bar->setObjectName("statusBar");
    window->setStatusBar(bar);
}
