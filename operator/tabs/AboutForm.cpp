/*
 * Renders the About page as HTML in a read-only text edit and keeps it centred. ShowVersion builds
 * the page, centres every block horizontally, then centres the text vertically. An event filter on
 * the viewport repeats the vertical centring on each resize. Vertical centring sets the root
 * frame's top margin to half the height left over.
 */
#include "tabs/AboutForm.h"

#include <QDate>
#include <QEvent>
#include <QGridLayout>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFrame>
#include <QtGlobal>

#include "platform/system/PlatformVersion.h"

namespace {
// Converts UTF-8 to a QString and escapes it, so text from the service shows literally and is
// never read as markup.
QString Escaped(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size())).toHtmlEscaped();
}
}  // namespace

AboutForm::AboutForm(QWidget* parent) : QWidget(parent), m_textEdit(new QTextEdit(this)) {
    setObjectName("aboutForm");
    setWindowTitle("Form");
    resize(654, 433);
    m_textEdit->setObjectName("textEdit");
    m_textEdit->setFont(QFont("Arial", 8));
    m_textEdit->setFrameShape(QFrame::NoFrame);
    m_textEdit->setLineWidth(0);
    m_textEdit->setUndoRedoEnabled(false);
    m_textEdit->setReadOnly(true);
    m_textEdit->setAcceptRichText(false);
    auto* grid = new QGridLayout(this);
    grid->setObjectName("gridLayout");
    grid->addWidget(m_textEdit, 0, 0);
    // The viewport gets its size when the tab is first shown, long after this form was resized
    // (a hidden tab's resize waits): the centring follows the viewport itself.
    m_textEdit->viewport()->installEventFilter(this);
    // An empty version renders this program's own version at once, so the page is never blank.
    ShowVersion(std::string());
}

// The licence names are those of the Debian builds the programs run on: FFmpeg is built with its
// GPL parts enabled (GPL 2 or later as a whole), Qt 5.15's base libraries are LGPL 3 or GPL 2.
QString AboutForm::BuildHtml(const std::string& version, const std::string& extraText, int year,
                             const QString& qtVersion) {
    QString html;
    html += "<p style=\"font-size: 16pt;\"><B>Merrowdeck Osmarund</B></p>";
    html += "<p style=\"font-size: 14pt;\">" + tr("версия: %1").arg(Escaped(version)) + "</p>";
    html += "<p>" + tr("© %1 Tarnholt. Все права защищены.").arg(year) + "</p>";
    html += "<p>" +
            tr("Это программное обеспечение использует библиотеки из проекта FFmpeg под лицензией GPLv2 или более "
               "поздней версии.<br/>Исходный код FFmpeg можно получить на официальном сайте проекта "
               "<u>https://ffmpeg.org</u> или в архиве исходных пакетов Debian "
               "<u>https://sources.debian.org/src/ffmpeg/</u>") +
            "</p>";
    html += "<p>" +
            tr("Данная программа использует Qt версии %1 под лицензией LGPLv3 или GPLv2.<br/>Исходный код Qt можно "
               "получить на официальном сайте проекта <u>https://download.qt.io/archive/qt/</u> или в архиве "
               "исходных пакетов Debian <u>https://sources.debian.org/src/qtbase-opensource-src/</u>")
                .arg(qtVersion.toHtmlEscaped()) +
            "</p>";
    if (!extraText.empty()) html += "<p>" + Escaped(extraText) + "</p>";
    return html;
}

void AboutForm::ShowVersion(const std::string& version) {
    m_textEdit->clear();
    // An empty version falls back to the version compiled into this program.
    const std::string shown = version.empty() ? GetFileVersionString() : version;
    m_textEdit->setHtml(BuildHtml(shown, m_extraText, QDate::currentDate().year(), QString::fromLatin1(qVersion())));
    QTextCursor cursor = m_textEdit->textCursor();
    // Centring is applied after setHtml because setHtml replaces every block and its format.
    cursor.select(QTextCursor::Document);
    QTextBlockFormat centred;
    centred.setAlignment(Qt::AlignCenter);
    cursor.mergeBlockFormat(centred);
    // Collapses the whole-document selection back to the start, so the page is not left selected.
    cursor.setPosition(0);
    m_textEdit->setTextCursor(cursor);
    CentreVertically();
}

bool AboutForm::eventFilter(QObject* watched, QEvent* event) {
    // Returning the base result lets the resize go on to the viewport as usual.
    if (watched == m_textEdit->viewport() && event->type() == QEvent::Resize) CentreVertically();
    return QWidget::eventFilter(watched, event);
}

void AboutForm::CentreVertically() {
    QTextDocument* document = m_textEdit->document();
    // Lays the document out at the viewport's width, so its height is the one that will be drawn.
    document->setTextWidth(m_textEdit->viewport()->width());
    QTextFrameFormat format = document->rootFrame()->frameFormat();
    // The current top margin is subtracted so that only the text's own height counts, for example
    // a 300-high document with a 100 margin gives 200.
    const qreal textHeight = document->size().height() - format.topMargin();
    const qreal room = m_textEdit->viewport()->height() - textHeight;
    // For example, a 400-high viewport and 200 of text leave 200 of room and a margin of 100; text
    // taller than the viewport falls back to the document margin.
    const qreal margin = qMax(document->documentMargin(), room / 2);
    // A change under one pixel is skipped, so the document is not laid out again for nothing.
    if (qAbs(format.topMargin() - margin) < 1) return;
    format.setTopMargin(margin);
    document->rootFrame()->setFrameFormat(format);
}
