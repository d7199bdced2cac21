// The journal tab: record formatting, the line limit, the subscription while shown and the
// clearing on disconnection.
#include <gtest/gtest.h>

#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <cstdlib>
#include <ctime>

#include "FormPeer.h"
#include "tabs/JournalForm.h"

namespace {

// A fixed zone makes FormatRecord's local times predictable.
class JournalFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        FormTestApplication();
        // 1699952598 is 09:03:18 UTC, which shows as 12:03:18 in this zone.
        setenv("TZ", "Europe/Moscow", 1);  // UTC+3 all year
        tzset();
    }
    void TearDown() override {
        // Unsetting TZ and calling tzset again returns later tests to the default zone.
        unsetenv("TZ");
        tzset();
    }
};

// Each record is "seconds:PLAYLIST_UPDATED:i" with seconds 1700000000+i. For example, i=1 gives
// 22:13:21 UTC, shown as 01:13:21 on the next day.
JSONArray Records(int from, int count) {
    JSONValue array = MakeJSONArray();
    for (int i = from; i < from + count; ++i)
        array.GetArray().PushBack(JSONValue(std::to_string(1700000000 + i) + ":PLAYLIST_UPDATED:" + std::to_string(i)));
    return array.GetArray();
}

// The rows cover translated kinds, unknown kinds kept as they are, red text for kinds ending in
// FAILED or ERROR, and HTML escaping. A kind with no text after it gives an empty message, and a
// non-numeric time drops the bold time prefix. Text such as %s stays literal.
TEST_F(JournalFormTest, RecordsBecomeLinesOfEscapedRichText) {
    struct Row {
        const char* record;
        const char* html;
    } rows[] = {
        {"1699952598:SCHEDULE_DOWNLOADED:2023-11-14",
         "<b>2023.11.14 12:03:18</b>: Расписание на 2023-11-14 загружено."},
        {"1699952598:SCHEDULE_DOWNLOAD_ERROR:2023-11-14",
         "<b>2023.11.14 12:03:18</b>: <font color=\"#AA0000\">Ошибка загрузки расписания 2023-11-14.</font>"},
        {"1699952598:MY_OWN_FAILED:x:y",
         "<b>2023.11.14 12:03:18</b>: <font color=\"#AA0000\">MY_OWN_FAILED:x:y</font>"},
        {"1699952598:SOMETHING_NEW:detail", "<b>2023.11.14 12:03:18</b>: SOMETHING_NEW:detail"},
        {"1699952598:SERVICE_STARTED:", "<b>2023.11.14 12:03:18</b>: Служба запущена."},
        {"1699952598:SERVICE_STARTED", "<b>2023.11.14 12:03:18</b>: "},
        {"no colon <i>here</i>", "no colon &lt;i&gt;here&lt;/i&gt;"},
        {"soon:SERVICE_STARTED:", "Служба запущена."},
        {"1699952598:FILE_PLAYBACK_FAILED:<b>a.mp3</b>",
         "<b>2023.11.14 12:03:18</b>: <font color=\"#AA0000\">Не удалось воспроизвести файл: "
         "&lt;b&gt;a.mp3&lt;/b&gt;.</font>"},
        {"1699952598:SCHEDULE_UPDATED:%s%s", "<b>2023.11.14 12:03:18</b>: Расписание на %s%s обновлено."},
        {"1699952598:<img src=x>:%s", "<b>2023.11.14 12:03:18</b>: &lt;img src=x&gt;:%s"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(JournalForm::FormatRecord(row.record).toStdString(), std::string(row.html)) << row.record;
}

TEST_F(JournalFormTest, KeepsTheNewestHundredLines) {
    JournalForm form;
    form.show();
    form.AddRecords(Records(0, 60));
    // 60 plus 41 gives 101 lines, so record 0 is the one dropped.
    form.AddRecords(Records(60, 41));
    QTextDocument* doc = form.TextEdit()->document();
    ASSERT_EQ(doc->blockCount(), 100);
    EXPECT_TRUE(doc->firstBlock().text().endsWith("Плейлист обновлён.")) << doc->firstBlock().text().toStdString();
    EXPECT_TRUE(doc->firstBlock().text().contains("2023.11.15 01:13:21"));  // record 1, not 0
    // A batch larger than the limit keeps its own last hundred.
    form.AddRecords(Records(1000, 250));
    ASSERT_EQ(doc->blockCount(), 100);
    EXPECT_TRUE(doc->firstBlock().text().contains("2023.11.15 01:32:30"));  // record 1150
    EXPECT_TRUE(doc->lastBlock().text().contains("2023.11.15 01:34:09"));   // record 1249
    form.Clear();
    EXPECT_TRUE(form.TextEdit()->toPlainText().isEmpty());
}

TEST_F(JournalFormTest, SubscribesWhileShown) {
    FormPeer peer;
    ASSERT_TRUE(peer.Ready);
    JournalForm form;
    form.SetClient(&peer.client);
    form.show();
    std::string msg;
    ASSERT_TRUE(peer.Next(&msg));
    EXPECT_EQ(msg, R"({"cmd":"SUBSCRIBE","target":"journal"})");
    form.hide();
    ASSERT_TRUE(peer.Next(&msg));
    EXPECT_EQ(msg, R"({"cmd":"UNSUBSCRIBE","target":"journal"})");
}

}  // namespace
