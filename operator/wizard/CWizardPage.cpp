/*
 * Builds what every set-up page shares: the error label and cancel button as children of the page,
 * styled with the page font and error palette, and a single-shot reply timer that hands its expiry
 * to the subclass's OnReplyTimeout. Listen swaps the client a page hears, dropping the previous
 * client's connections before the subclass connects its own. Cancel and a subclass's success both
 * go through Finish, which leaves the host's re-evaluation to the event loop.
 */
#include "wizard/CWizardPage.h"

CWizardPage::CWizardPage(IWizardHost* host, QWidget* parent)
    : QWidget(parent), m_host(host), m_errorLabel(new QLabel(this)), m_cancelBtn(new QPushButton(tr("Отмена"), this)) {
    m_errorLabel->setObjectName("errorDescLabel");
    m_errorLabel->setTextFormat(Qt::PlainText);
    m_errorLabel->setWordWrap(true);
    m_errorLabel->setPalette(ErrorLabelPalette(m_errorLabel->palette()));
    m_errorLabel->setFont(PageFont(10));
    m_cancelBtn->setObjectName("cancelBtn");
    m_cancelBtn->setFont(PageFont(12));
    // Cancel only finishes the page; nothing is sent to the service.
    connect(m_cancelBtn, &QPushButton::clicked, this, [this] { Finish(); });
    // One shot per StartReplyTimer; SetReplyTimeout may later replace the default interval.
    m_replyTimer.setSingleShot(true);
    m_replyTimer.setInterval(kDefaultReplyTimeoutMs);
    connect(&m_replyTimer, &QTimer::timeout, this, [this] { OnReplyTimeout(); });
}

void CWizardPage::Listen(CControlClient* client) {
    // Drops every connection from the old client to this page, so listening to the same client
    // twice does not duplicate handlers; a destroyed client has already nulled the QPointer and is
    // skipped.
    if (m_listened) disconnect(m_listened, nullptr, this, nullptr);
    m_listened = client;
    if (client) ConnectSignals(*client);
}

QPalette CWizardPage::ErrorLabelPalette(QPalette palette) {
    // Through the palette, not a style sheet, so a disabled page greys its error out too.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
        palette.setColor(group, QPalette::WindowText, kErrorColor);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, kDisabledErrorColor);
    return palette;
}

QFont CWizardPage::PageFont(int points, bool bold) {
    QFont font("Arial", points);
    font.setBold(bold);
    return font;
}

void CWizardPage::Finish() {
    m_finished = true;
    // With the page as context the deferred call is dropped if the page is destroyed first.
    QTimer::singleShot(0, this, [this] {
        if (m_host) m_host->RefreshState();
    });
}
