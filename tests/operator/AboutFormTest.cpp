// The "О программе" tab: what the page reads for each version and extra text.
#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QDate>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <functional>
#include <string>
#include <utility>

#include "GuiTestSupport.h"
#include "tabs/AboutForm.h"

namespace {

TEST(AboutForm, RenderingByVersionAndExtraText) {
    TestApplication();
    const std::string year = std::to_string(QDate::currentDate().year());
    const std::string qt = qVersion();
    struct Row {
        std::string version;
        std::string extra;
        std::string versionLine;  // as the page reads it
    } rows[] = {
        {"", "", std::string("версия: ") + MD_VERSION_TEXT},
        {"2.4.0.17", "", "версия: 2.4.0.17"},
        {"", "Служебная заметка", std::string("версия: ") + MD_VERSION_TEXT},
        {"2.4.0.17", "Служебная заметка", "версия: 2.4.0.17"},
        // The service's text is shown as it is, never as markup.
        {"<b>7</b><img src=x>", "<i>a</i> & b", "версия: <b>7</b><img src=x>"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.version + " / " + r.extra);
        AboutForm form;
        form.SetExtraText(r.extra);
        form.ShowVersion(r.version);
        QTextEdit* view = form.TextEdit();
        EXPECT_TRUE(view->isReadOnly());
        EXPECT_FALSE(view->acceptRichText());
        EXPECT_FALSE(view->textCursor().hasSelection()) << "nothing stays selected";
        EXPECT_EQ(view->textCursor().position(), 0);
        QStringList lines = view->toPlainText().split('\n');
        ASSERT_GE(lines.size(), 5);
        EXPECT_EQ(lines[0].toStdString(), "Merrowdeck Osmarund");
        EXPECT_EQ(lines[1].toStdString(), r.versionLine);
        EXPECT_EQ(lines[2].toStdString(), "© " + year + " Tarnholt. Все права защищены.");
        const std::string all = view->toPlainText().toStdString();
        EXPECT_NE(all.find("FFmpeg под лицензией GPLv2 или более поздней версии"), std::string::npos) << all;
        EXPECT_NE(all.find("Qt версии " + qt + " под лицензией LGPLv3 или GPLv2"), std::string::npos) << all;
        // The Qt notice closes the page unless there is extra text; then that is the last line.
        const std::string lastLine = lines.back().toStdString();
        if (r.extra.empty())
            EXPECT_EQ(lastLine.rfind("Исходный код Qt", 0), 0u) << lastLine;
        else
            EXPECT_EQ(lastLine, r.extra);
        // Every paragraph is centred.
        for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next())
            EXPECT_EQ(static_cast<int>(b.blockFormat().alignment() & Qt::AlignHorizontal_Mask),
                      static_cast<int>(Qt::AlignHCenter))
                << b.text().toStdString();
    }
    // At construction the page already shows this program's own version.
    AboutForm fresh;
    EXPECT_NE(fresh.TextEdit()->toPlainText().toStdString().find(std::string("версия: ") + MD_VERSION_TEXT),
              std::string::npos);
    EXPECT_EQ(AboutForm::BuildHtml("1", "", 2030, "5.15.8").count("<p"), 5);
    EXPECT_EQ(AboutForm::BuildHtml("1", "x", 2030, "5.15.8").count("<p"), 6);
}

// The text stands in the middle of the page, the room above it as high as the room below (give
// or take the document's own margin), also for the tab that is shown only after the window was
// laid out, and again after each change of size.
TEST(AboutForm, TextIsCentredHorizontallyAndVertically) {
    TestApplication();
    QTabWidget tabs;
    tabs.resize(743, 542);
    auto* first = new QWidget;
    auto* about = new AboutForm;
    tabs.addTab(first, "Плейлист");
    tabs.addTab(about, "О программе");
    tabs.show();
    QTextEdit* view = about->TextEdit();
    auto rooms = [&] {
        QApplication::processEvents();
        QTextDocument* document = view->document();
        QAbstractTextDocumentLayout* layout = document->documentLayout();
        const qreal top = layout->blockBoundingRect(document->firstBlock()).top();
        const qreal bottom = layout->blockBoundingRect(document->lastBlock()).bottom();
        const int scrolled = view->verticalScrollBar()->value();
        return std::make_pair(top - scrolled, view->viewport()->height() - (bottom - scrolled));
    };
    const qreal slack = view->document()->documentMargin() + 1;
    struct Step {
        const char* what;
        std::function<void()> act;
    } steps[] = {
        {"shown after the window", [&] { tabs.setCurrentWidget(about); }},
        {"taller", [&] { tabs.resize(743, 800); }},
        {"smaller", [&] { tabs.resize(600, 450); }},
        {"a new version", [&] { about->ShowVersion("2.4.0.17"); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        auto room = rooms();
        EXPECT_GT(room.first, 40) << "the text does not start at the top";
        EXPECT_NEAR(room.first, room.second, slack) << "above " << room.first << ", below " << room.second;
        for (QTextBlock b = view->document()->begin(); b.isValid(); b = b.next())
            EXPECT_EQ(static_cast<int>(b.blockFormat().alignment() & Qt::AlignHorizontal_Mask),
                      static_cast<int>(Qt::AlignHCenter));
    }
}

}  // namespace
