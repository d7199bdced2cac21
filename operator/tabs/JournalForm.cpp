/*
 * Shows the service's journal as rich-text lines. The form subscribes to the "journal" feed while
 * visible and unsubscribes when hidden. Each record it receives is formatted by FormatRecord,
 * appended, and the view is trimmed to kMaxLines blocks while the operator's selection is kept.
 * Records have the form seconds:EVENT:detail. Known events are translated through a fixed table,
 * and errors and failures are shown in dark red. A client disconnection clears the view.
 */
#include "tabs/JournalForm.h"

#include <QGridLayout>
#include <QHash>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "client/CControlClient.h"
#include "platform/system/PlatformTime.h"

namespace {

// Russian text of each journal event; "%s" marks where the detail goes. Built at the first use,
// after the application (and any translation) is up.
const QHash<QString, QString>& EventTexts() {
    static const QHash<QString, QString> texts = {
        {"SERVICE_STARTED", JournalForm::tr("Служба запущена.")},
        {"SET_LOGIN_FAILED", JournalForm::tr("Ошибка подключения к торговой точке.")},
        {"SET_LOGIN_SUCCESS", JournalForm::tr("Подключение к торговой точке установлено.")},
        {"AUTHORIZATION_FAILED", JournalForm::tr("Ошибка подключения к торговой точке.")},
        {"AUTHORIZATION_SUCCESS", JournalForm::tr("Подключение к торговой точке установлено.")},
        {"CONNECTION_ERROR", JournalForm::tr("Ошибка подключения к серверу.")},
        {"SCHEDULE_DOWNLOADED", JournalForm::tr("Расписание на %s загружено.")},
        {"START_SCHEDULE_PLAYBACK", JournalForm::tr("Воспроизведение расписания %s.")},
        {"SCHEDULE_UPDATED", JournalForm::tr("Расписание на %s обновлено.")},
        {"PLAYLIST_DOWNLOADED", JournalForm::tr("Плейлист загружен.")},
        {"PLAYLIST_UPDATED", JournalForm::tr("Плейлист обновлён.")},
        {"SCHEDULE_DOWNLOAD_ERROR", JournalForm::tr("Ошибка загрузки расписания %s.")},
        {"PLAYLIST_DOWNLOAD_ERROR", JournalForm::tr("Ошибка загрузки плейлиста %s.")},
        {"FILE_PLAYBACK_FAILED", JournalForm::tr("Не удалось воспроизвести файл: %s.")},
        {"UPDATE_AVAILABLE", JournalForm::tr("Доступно новое обновление (версия: %s).")},
        {"UPDATE_STARTED", JournalForm::tr("Установка обновления (версия: %s).")},
        {"UPDATE_SUCCESS", JournalForm::tr("Обновление успешно установлено (версия: %s).")},
        {"UPDATE_ERROR", JournalForm::tr("Ошибка установки обновления (версия: %s).")},
        {"UPDATE_FAILED", JournalForm::tr("Не удалось установить обновление (версия: %s).")},
        {"CREATE_DIR_FAILED", JournalForm::tr("Не удалось создать директорию: %s")},
        {"INIT_DB_FAILED", JournalForm::tr("Не удалось инициализировать базу данных: %s")},
    };
    return texts;
}

// The bold local date and time of `secondsText`, or "" when it is no number or no local time.
QString DatePrefix(const std::string& secondsText) {
    // The whole text must be a base-10 integer: "17a" or a value out of range gives no prefix.
    if (secondsText.empty()) return QString();
    errno = 0;
    char* end = nullptr;
    long long seconds = std::strtoll(secondsText.c_str(), &end, 10);
    if (errno != 0 || end == secondsText.c_str() || *end != '\0') return QString();
    struct tm t {};
    if (!UnixToLocalTime(seconds, t)) return QString();
    char text[64];
    // Year first, with every other field zero-padded to two digits.
    std::snprintf(text, sizeof text, "%d.%02d.%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return QStringLiteral("<b>") + QString::fromLatin1(text) + QStringLiteral("</b>: ");
}

}  // namespace

JournalForm::JournalForm(QWidget* parent) : QWidget(parent) {
    setObjectName("JournalForm");
    setWindowTitle("Form");
    resize(594, 411);
    auto* layout = new QGridLayout(this);
    layout->setObjectName("gridLayout");
    m_textEdit = new QTextEdit(this);
    m_textEdit->setObjectName("textEdit");
    m_textEdit->setReadOnly(true);
    m_textEdit->setFont(QFont("Arial", 9));
    layout->addWidget(m_textEdit, 0, 0);
}

void JournalForm::SetClient(CControlClient* client) {
    if (m_client) disconnect(m_client, nullptr, this, nullptr);
    m_client = client;
    if (!client) return;
    connect(client, &CControlClient::journalRecordsReceived, this, &JournalForm::AddRecords);
    connect(client, &CControlClient::disconnected, this, &JournalForm::Clear);
}

QString JournalForm::FormatRecord(const std::string& record) {
    // For example, "100:PLAYLIST_UPDATED:" yields the bold local time followed by "Плейлист
    // обновлён.".
    size_t first = record.find(':');
    // Everything from the service is plain text inside the rich-text line: file names and ids
    // may hold markup characters.
    if (first == std::string::npos) return QString::fromUtf8(record.data(), int(record.size())).toHtmlEscaped();
    QString line = DatePrefix(record.substr(0, first));
    size_t second = record.find(':', first + 1);
    // A record with a single colon shows only the date prefix, which is empty when the first field
    // is no number.
    if (second == std::string::npos) return line;
    QString event = QString::fromUtf8(record.data() + first + 1, int(second - first - 1));
    QString detail = QString::fromUtf8(record.data() + second + 1, int(record.size() - second - 1));
    // Any event name containing ERROR or FAILED is shown in red, whether or not it is known.
    bool red = event.contains("ERROR") || event.contains("FAILED");
    if (red) line += QStringLiteral("<font color=\"#AA0000\">");
    auto known = EventTexts().constFind(event);
    if (known != EventTexts().constEnd()) {
        // One pass over the template, so a detail holding "%s" is never expanded again.
        QStringList parts = known.value().split(QStringLiteral("%s"));
        // A template without "%s" drops the detail, since split then gives a single part.
        line += parts.join(detail.toHtmlEscaped());
    } else {
        // Unknown events keep their raw name and detail after the date prefix.
        line += (event + ':' + detail).toHtmlEscaped();
    }
    if (red) line += QStringLiteral("</font>");
    return line;
}

void JournalForm::AddRecords(const JSONArray& records) {
    // A null array adds nothing.
    if (records.IsNull()) return;
    size_t count = records.Size();
    // Only the lines that survive the limit are worth formatting.
    size_t start = count > size_t(kMaxLines) ? count - kMaxLines : 0;
    for (size_t i = start; i < count; ++i) m_textEdit->append(FormatRecord(records[i].AsString()));
    // Trimming still runs, because the lines already shown plus the new ones may exceed the limit.
    TrimToLimit();
}

void JournalForm::TrimToLimit() {
    QTextDocument* document = m_textEdit->document();
    // The surplus is how many leading blocks have to go.
    int surplus = document->blockCount() - kMaxLines;
    if (surplus <= 0) return;
    // The operator's selection or reading position survives the trim, shifted with the text.
    QTextCursor kept = m_textEdit->textCursor();
    // The start of the first kept block is also the number of characters removed.
    int removed = document->findBlockByNumber(surplus).position();
    // For example, removing 50 characters moves a cursor at 120 to 70; a cursor inside the removed
    // text goes to 0.
    int anchor = std::max(0, kept.anchor() - removed);
    int position = std::max(0, kept.position() - removed);
    QTextCursor cut(document);
    cut.setPosition(0);
    cut.setPosition(removed, QTextCursor::KeepAnchor);
    cut.removeSelectedText();
    QTextCursor restored(document);
    // characterCount includes the final paragraph separator, so the last valid position is one
    // less.
    int last = document->characterCount() - 1;
    restored.setPosition(std::min(anchor, last));
    restored.setPosition(std::min(position, last), QTextCursor::KeepAnchor);
    m_textEdit->setTextCursor(restored);
}

void JournalForm::Clear() { m_textEdit->clear(); }

void JournalForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The journal is requested only while the tab is visible, and every show subscribes again.
    if (m_client) m_client->SendSubscribe("journal");
}

void JournalForm::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Hiding unsubscribes, so a hidden tab receives no records.
    if (m_client) m_client->SendUnsubscribe("journal");
}
