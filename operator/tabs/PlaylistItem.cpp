/*
 * Draws one playlist row: a time label, a title label, an optional 16×16 status icon and an
 * optional progress bar at the bottom, over a background chosen by the item type. Update copies a
 * list entry or a playback record into the row's fields and calls the Apply* helpers. Each helper
 * touches a widget only when its text, colour or style actually changes. The bar is created when
 * the row becomes current or gets a test position, and it is removed once the row is neither
 * current nor under test. Pointer entry and exit set m_hovered and emit hoverChanged.
 */
#include "tabs/PlaylistItem.h"

#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <algorithm>

const QColor PlaylistItem::kPlaylistColor(255, 255, 255);
const QColor PlaylistItem::kJingleColor(255, 221, 134);
const QColor PlaylistItem::kAdvertisementColor(255, 244, 216);
const QColor PlaylistItem::kGreyColor(223, 223, 223);
const QColor PlaylistItem::kLineColor(144, 144, 144);
const char* const PlaylistItem::kGreenBarStyle =
    "QProgressBar{\tborder: 1px solid #E0E0E0;\tborder-radius: 0px;\tcolor: #EEEEEE;\tbackground-color: "
    "#EEEEEE;\tpadding: 0px;}QProgressBar::chunk {\tbackground-color: #00AA00;\twidth: 1px;\tmargin: 0px; }";
const char* const PlaylistItem::kRedBarStyle =
    "QProgressBar{\tborder: 1px solid #E0E0E0;\tborder-radius: 0px;\tcolor: #EEEEEE;\tbackground-color: "
    "#EEEEEE;\tpadding: 0px;}QProgressBar::chunk {\tbackground-color: #DF0000;\twidth: 1px;\tmargin: 0px; }";

namespace {
// Types with their own look. Jingles and advertisements carry the service's item types
// (1 "jingle", 2 "ad"), so each is painted in the colour its legend box names.
constexpr int kTypeJingle = 1;
constexpr int kTypeAdvertisement = 2;
constexpr int kTypeNoPlaylist = 10;
constexpr int kTypeSeparator = 12;

// Changes a label's text colour only when it differs, so repeated updates do not reset its
// palette.
void SetLabelColor(QLabel* label, const QColor& color) {
    QPalette palette = label->palette();
    if (palette.color(QPalette::WindowText) == color) return;
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}
}  // namespace

// LayOut moves the labels to their working x positions on the first resize; the time text starts
// grey, the look of an unplayed item.
PlaylistItem::PlaylistItem(QWidget* parent) : QFrame(parent) {
    setAutoFillBackground(true);
    setFixedHeight(kHeight);
    m_time = new QLabel(this);
    m_time->setGeometry(30, 4, 82, 22);
    m_time->setFont(QFont("Arial", 10));
    m_time->setAlignment(Qt::AlignCenter);
    m_time->setTextFormat(Qt::PlainText);
    m_titleLabel = new QLabel(this);
    m_titleLabel->setGeometry(130, 4, 170, 22);
    m_titleLabel->setFont(QFont("Arial", 10));
    m_titleLabel->setTextFormat(Qt::PlainText);
    SetLabelColor(m_time, Qt::gray);
}

void PlaylistItem::Update(const JSONValue& entry, bool underTest, Source source) {
    // Every field comes from the new entry, with its default when the entry omits it: a row is
    // reused for whatever entry lands on it, and nothing of the entry it showed before may stay.
    // Playback records are the one exception: they describe the row's own item (same ID) and
    // never carry its volume, scheduled start or piece, which the list entry gave.
    const bool record = source == Source::PlaybackRecord;
    const JSONValue& id = entry.Get("ID");
    // A missing ID becomes 0, and the form skips rows with ID 0 when it applies playback records.
    m_id = id.IsNull() ? 0 : id.AsInt();
    const JSONValue& volume = entry.Get("V");
    // A list entry without "V" gets 100, while a record without one keeps the row's volume. File
    // and title, by contrast, are reset by records too.
    if (!volume.IsNull())
        m_volume = volume.AsInt();
    else if (!record)
        m_volume = 100;
    const JSONValue& file = entry.Get("file");
    m_file = file.IsNull() ? std::string() : file.AsString();
    const JSONValue& title = entry.Get("title");
    m_title = title.IsNull() ? std::string() : title.AsString();

    const JSONValue& type = entry.Get("T");
    int newType = type.IsNull() ? 0 : type.AsInt();
    if (newType != m_type) {
        // Switching to or from a separator moves the title, so the row is laid out again;
        // ApplyType then also redraws the time.
        bool relayout = m_type == kTypeSeparator || newType == kTypeSeparator;
        m_type = newType;
        if (relayout) LayOut();
        ApplyType();
    }
    QString shownTitle = m_type == kTypeNoPlaylist ? tr("плейлист не задан") : QString::fromStdString(m_title);
    if (m_titleLabel->text() != shownTitle) m_titleLabel->setText(shownTitle);

    // Any "error" member marks the row, whatever its value.
    m_error = entry.IsObject() && entry.GetObject().HasMember("error");

    // A record's "sp" is where its playback began, not where this piece of it starts.
    if (!record) m_startPosition = entry.Get("sp").AsInt64();
    const JSONValue& sst = entry.Get("sst");
    // A list entry always sets the start (0 when absent) and the offset; a record sets them only
    // when it carries "sst".
    if (!sst.IsNull() || !record) {
        int64_t start = sst.IsNull() ? 0 : sst.AsInt64();
        int offset = entry.Get("O").AsInt();
        if (start != m_scheduledStart || offset != m_offset) {
            m_scheduledStart = start;
            m_offset = offset;
            ApplyTime();
        }
    }

    const JSONValue& position = entry.Get("P");
    m_position = position.IsNull() ? 0 : position.AsInt();
    // Example: ID 5 with P 0 is unplayed, and with P 12 it is played; a row with ID 0 is never
    // played.
    bool played = m_id != 0 && m_position != 0;
    if (played != m_played) {
        m_played = played;
        ApplyPlayed();
    }

    int duration = entry.Get("D").AsInt();
    // A playing entry gets a bar sized to its duration "D", red when the row is under test;
    // otherwise the bar goes unless a test holds it.
    if (entry.Get("play").AsBool()) {
        if (!m_bar) MakeBar(underTest ? kRedBarStyle : kGreenBarStyle, duration);
        m_current = true;
    } else {
        m_current = false;
        if (!underTest) RemoveBar();
    }
    // The test bar's range and value belong to SetTestPosition, so Update leaves them. Example: D
    // 180 and P 200 show a full bar at 180.
    if (m_bar && !underTest) {
        if (m_bar->maximum() != duration) m_bar->setRange(0, std::max(0, duration));
        int value = std::min(m_position, m_bar->maximum());
        if (m_bar->value() != value) m_bar->setValue(value);
    }
    ApplyIcon();
}

void PlaylistItem::LeaveCurrent(bool underTest) {
    m_current = false;
    if (!underTest) RemoveBar();
    ApplyIcon();
}

void PlaylistItem::EnterTest() {
    if (m_bar) m_bar->setStyleSheet(kRedBarStyle);
}

void PlaylistItem::LeaveTest() {
    if (m_bar) m_bar->setStyleSheet(kGreenBarStyle);
    if (!m_current) RemoveBar();
}

void PlaylistItem::SetTestPosition(int64_t pos, int64_t len) {
    if (!m_bar) MakeBar(kRedBarStyle, 0);
    // Example: a length of 5,000,000,000 clamps to INT32_MAX, and a negative position shows as 0.
    int maximum = int(std::clamp<int64_t>(len, 0, INT32_MAX));
    if (m_bar->maximum() != maximum) m_bar->setRange(0, maximum);
    m_bar->setValue(int(std::clamp<int64_t>(pos, 0, maximum)));
}

QColor PlaylistItem::Background() const { return palette().color(QPalette::Window); }
QColor PlaylistItem::TitleColor() const { return m_titleLabel->palette().color(QPalette::WindowText); }
QColor PlaylistItem::TimeColor() const { return m_time->palette().color(QPalette::WindowText); }
QString PlaylistItem::TimeText() const { return m_time->text(); }
QString PlaylistItem::Title() const { return m_titleLabel->text(); }

void PlaylistItem::ApplyType() {
    QColor background;
    // Types 0, kTypeNoPlaylist and 11 share the playlist colour; any type not listed leaves the
    // colour invalid, so the row keeps the background it had.
    switch (m_type) {
        case 0:
        case kTypeNoPlaylist:
        case 11:
            background = kPlaylistColor;
            break;
        case kTypeAdvertisement:
            background = kAdvertisementColor;
            break;
        case kTypeJingle:
            background = kJingleColor;
            break;
        case kTypeSeparator:
            background = kGreyColor;
            break;
        default:
            break;
    }
    if (background.isValid() && palette().color(QPalette::Window) != background) {
        QPalette p = palette();
        p.setColor(QPalette::Window, background);  // all colour groups
        setPalette(p);
    }
    SetLabelColor(m_titleLabel, m_type == kTypeNoPlaylist ? QColor(Qt::gray) : QColor(Qt::black));
    ApplyTime();
}

void PlaylistItem::ApplyTime() {
    QString text;
    // Separators and starts of 0 or less show no time.
    if (m_type != kTypeSeparator && m_scheduledStart > 0) {
        // The schedule's clock is UTC: the time of day of the start, no zone shift.
        int64_t seconds = m_scheduledStart + m_offset;
        // Example: a start of 90030 with offset 0 is 3630 seconds into the day, "01:00:30"; a sum
        // of -30 wraps to 86370, "23:59:30".
        int64_t ofDay = ((seconds % 86400) + 86400) % 86400;
        text = QString::asprintf("%02d:%02d:%02d", int(ofDay / 3600), int(ofDay / 60 % 60), int(ofDay % 60));
    }
    if (m_time->text() != text) m_time->setText(text);
}

void PlaylistItem::ApplyPlayed() { SetLabelColor(m_time, m_played ? QColor(Qt::black) : QColor(Qt::gray)); }

void PlaylistItem::ApplyIcon() {
    QString style;
    // Priority is no-playlist, then current, then error, then played; none of these gives no icon.
    if (m_type == kTypeNoPlaylist)
        style = "QFrame{background-image: url(:/icons/error16.png)}";
    else if (m_current)
        style = "QFrame{background-image: url(:/icons/current16.png)}";
    else if (m_error)
        style = "QFrame{background-image: url(:/icons/incorrect16.png)}";
    else if (m_played)
        style = "QFrame{background-image: url(:/icons/complete16.png)}";
    if (style == m_iconStyle) return;
    m_iconStyle = style;
    // The icon frame is made the first time a non-empty style is needed, and afterwards it is only
    // hidden, not deleted.
    if (!m_icon) {
        if (style.isEmpty()) return;
        m_icon = new QFrame(this);
        m_icon->setGeometry(5, 7, 16, 16);
        m_icon->setFrameShape(QFrame::NoFrame);
    }
    m_icon->setStyleSheet(style);
    m_icon->setVisible(!style.isEmpty());
}

void PlaylistItem::LayOut() {
    int w = width();
    int x;
    // Separators show no time, so the title starts near the left edge. Other rows put the time at
    // x 18 and the title after it, at 102 with the 82-wide time label; the bar spans under the
    // title.
    if (m_type == kTypeSeparator) {
        x = 4;
    } else {
        m_time->move(18, m_time->y());
        x = m_time->width() + 20;
    }
    m_titleLabel->setGeometry(x, m_titleLabel->y(), std::max(0, w - x - 2), m_titleLabel->height());
    if (m_bar) m_bar->setGeometry(x, height() - 6, std::max(0, w - x - 2), 5);
}

void PlaylistItem::MakeBar(const char* style, int maximum) {
    m_bar = new QProgressBar(this);
    m_bar->setTextVisible(false);
    m_bar->setStyleSheet(style);
    m_bar->setRange(0, std::max(0, maximum));
    // Laid out after the bar exists, so the bar takes its place under the title at once.
    LayOut();
    m_bar->show();
}

void PlaylistItem::RemoveBar() {
    delete m_bar;
    m_bar = nullptr;
}

void PlaylistItem::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    LayOut();
}

void PlaylistItem::paintEvent(QPaintEvent* event) {
    {
        // Scoped so that this painter ends before QFrame::paintEvent paints the same widget; the
        // lines run along the bottom and right edges.
        QPainter painter(this);
        painter.setPen(kLineColor);
        painter.drawLine(0, height() - 1, width() - 1, height() - 1);
        painter.drawLine(width() - 1, 0, width() - 1, height() - 1);
    }
    QFrame::paintEvent(event);
}

void PlaylistItem::enterEvent(QEvent* event) {
    QFrame::enterEvent(event);
    m_hovered = true;
    // hoverChanged reaches the form's OnRowHover, which moves the shared play button onto or off
    // this row.
    emit hoverChanged(true);
}

void PlaylistItem::leaveEvent(QEvent* event) {
    QFrame::leaveEvent(event);
    m_hovered = false;
    emit hoverChanged(false);
}
