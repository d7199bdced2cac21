/*
 * Drives the playlist tab with two request-reply polls. on_update and on_update_playback each stop
 * their period timer, send one command and arm a single-shot reply timer. The matching Show*
 * handler stops that reply timer and re-arms the period timer while the form is visible.
 * ShowPlaylist maps list entries onto a reused vector of PlaylistItem rows, stacked by hand inside
 * the scroll area, and ShowPlaybackInfo then marks the current row from playback records. The
 * shared play and stop buttons move between rows by reparenting, and the row that is a button's
 * parent widget is the only record of the hovered row or the test-playback row.
 */
#include "tabs/PlaylistForm.h"

#include <QCursor>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "client/CControlClient.h"
#include "dialogs/CQuestion.h"
#include "platform/system/PlatformTime.h"
#include "tabs/PlaylistItem.h"

namespace {

// Builds one legend swatch: an 18×18 boxed frame filled through a style sheet, the colour written
// as six hex digits, so the jingle colour (255,221,134) becomes #FFDD86.
QFrame* LegendBox(QWidget* parent, const char* name, const QColor& color) {
    auto* box = new QFrame(parent);
    box->setObjectName(name);
    box->setFixedSize(18, 18);
    box->setFrameShape(QFrame::Box);
    box->setStyleSheet(QStringLiteral("QFrame{background-color:#") +
                       QString::asprintf("%02X%02X%02X", color.red(), color.green(), color.blue()) + ";}");
    return box;
}

QLabel* LegendLabel(QWidget* parent, const char* name, const QString& text) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setFont(QFont("Arial", 9));
    return label;
}

// Creates a hidden 24×24 button with a pointing-hand cursor inside `parent`; the form makes two of
// these and moves each onto one row at a time, at (3,3).
QToolButton* SharedButton(QWidget* parent, const char* style) {
    auto* button = new QToolButton(parent);
    button->setStyleSheet(style);
    button->setGeometry(3, 3, 24, 24);
    button->setCursor(Qt::PointingHandCursor);
    button->hide();
    return button;
}

const char* const kFormStyle =
    "QSlider::groove:horizontal { border: 1px solid #999999; height: 12px; border-radius: 6px; }"
    "QSlider::handle:horizontal { background: #EE6060; border: 1px solid #E03030; width: 10px; margin: 0px;"
    " border-radius: 5px; }"
    "QSlider::add-page:horizontal { background: #FFFFFF; border: 2px solid #303030; border-top-right-radius: 6px;"
    " border-bottom-right-radius: 6px; }"
    "QSlider::sub-page:horizontal { background: #FF9090; border: 2px solid #303030; border-top-left-radius: 6px;"
    " border-bottom-left-radius: 6px; }"
    "QToolButton#muteBtn, QToolButton#startVideoBtn { background: transparent; border-radius: 23px; margin: 0px; }"
    "QToolButton#muteBtn:hover, QToolButton#startVideoBtn:hover { background: qradialgradient(cx:0.5, cy:0.5,"
    " radius:1, fx:0.5, fy:0.5, stop:0.40 rgba(255,150,150,1), stop:0.45 rgba(255,0,0,0)); }";

}  // namespace

PlaylistForm::PlaylistForm(QWidget* parent) : QWidget(parent) {
    BuildForm();
    // The period timers are not single-shot, but each handler stops its timer before sending, so a
    // timer only decides when the next poll goes out and the reply handler restarts it.
    m_playlistTimer = new QTimer(this);
    m_playlistTimer->setInterval(kPlaylistPollMs);
    connect(m_playlistTimer, &QTimer::timeout, this, &PlaylistForm::on_update);
    m_playbackTimer = new QTimer(this);
    m_playbackTimer->setInterval(kPlaybackPollMs);
    connect(m_playbackTimer, &QTimer::timeout, this, &PlaylistForm::on_update_playback);
    m_volumeTimer = new QTimer(this);
    m_volumeTimer->setInterval(kVolumeIntervalMs);
    connect(m_volumeTimer, &QTimer::timeout, this, &PlaylistForm::on_volume_timer);
    // A reply that never comes (a lost or oversized message) must not end polling.
    m_playlistReplyTimer = new QTimer(this);
    m_playlistReplyTimer->setSingleShot(true);
    m_playlistReplyTimer->setInterval(kPlaylistReplyTimeoutMs);
    connect(m_playlistReplyTimer, &QTimer::timeout, this, &PlaylistForm::on_update);
    m_playbackReplyTimer = new QTimer(this);
    m_playbackReplyTimer->setSingleShot(true);
    m_playbackReplyTimer->setInterval(kPlaybackReplyTimeoutMs);
    connect(m_playbackReplyTimer, &QTimer::timeout, this, &PlaylistForm::on_update_playback);
    // Started here so the first REFRESH_PLAYLIST can go out no sooner than kRefreshIntervalMs
    // after construction.
    m_refreshClock.start();
}

void PlaylistForm::SetClient(CControlClient* client) {
    // Drops every connection from the previous client to this form first, so a replaced client's
    // signals no longer reach it.
    if (m_client) disconnect(m_client, nullptr, this, nullptr);
    m_client = client;
    if (!client) return;
    connect(client, &CControlClient::playlistReceived, this, &PlaylistForm::ShowPlaylist);
    connect(client, &CControlClient::playbackInfoReceived, this, &PlaylistForm::ShowPlaybackInfo);
    connect(client, &CControlClient::stateReceived, this, &PlaylistForm::ShowState);
    connect(client, &CControlClient::testPlaybackPosition, this, &PlaylistForm::TestPlaybackPos);
    connect(client, &CControlClient::testPlaybackStopped, this, &PlaylistForm::TestPlaybackStopped);
    connect(client, &CControlClient::disconnected, this, &PlaylistForm::ConnectionLost);
}

PlaylistForm::~PlaylistForm() {
    // The shared buttons must not die with a row.
    for (PlaylistItem* row : m_rows) DetachButtons(row);
}

void PlaylistForm::BuildForm() {
    setObjectName("PlaylistForm");
    setWindowTitle("Form");
    resize(624, 431);
    setStyleSheet(kFormStyle);
    auto* layout = new QVBoxLayout(this);
    auto* legend = new QHBoxLayout;
    legend->addWidget(LegendBox(this, "playlistClrFrame", PlaylistItem::kPlaylistColor));
    legend->addWidget(LegendLabel(this, "playlistLabel", tr("Плейлист")));
    legend->addWidget(LegendBox(this, "jingleClrFrame", PlaylistItem::kJingleColor));
    legend->addWidget(LegendLabel(this, "jingleLabel", tr("Джинглы")));
    legend->addWidget(LegendBox(this, "adClrFrame", PlaylistItem::kAdvertisementColor));
    legend->addWidget(LegendLabel(this, "adLabel", tr("Реклама")));
    legend->addStretch();
    layout->addLayout(legend);

    m_scrollArea = new QScrollArea(this);
    m_scrollArea->setObjectName("scrollArea");
    m_scrollArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_scrollArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Not resizable: LayOutRows sets the contents' size itself, from the viewport's width and the
    // rows' heights.
    m_scrollArea->setWidgetResizable(false);
    m_contents = new QWidget;
    m_contents->setObjectName("scrollAreaWidgetContents");
    m_scrollArea->setWidget(m_contents);
    layout->addWidget(m_scrollArea, 1);

    auto* bottom = new QHBoxLayout;
    m_statusLabel = new QLabel(this);
    m_statusLabel->setObjectName("statusLabel");
    m_statusLabel->setFont(QFont("Arial", 11));
    m_statusLabel->setMinimumWidth(150);
    // Ids come from the content server: never markup.
    m_statusLabel->setTextFormat(Qt::PlainText);
    bottom->addWidget(m_statusLabel, 1);
    m_volumeSlider = new QSlider(Qt::Horizontal, this);
    m_volumeSlider->setObjectName("volumeSlider");
    m_volumeSlider->setRange(0, 100);
    // Set before the valueChanged connection below, so this initial value sends nothing;
    // m_lastVolume is still -1, so the first state that carries a volume always applies it.
    m_volumeSlider->setValue(60);
    m_volumeSlider->setTracking(true);
    m_volumeSlider->setMaximumWidth(100);
    bottom->addWidget(m_volumeSlider);
    m_muteBtn = new QToolButton(this);
    m_muteBtn->setObjectName("muteBtn");
    m_muteBtn->setCheckable(true);
    QIcon muteIcon;
    muteIcon.addFile(":/icons/mute.png", QSize(), QIcon::Normal, QIcon::Off);
    muteIcon.addFile(":/icons/sound.png", QSize(), QIcon::Normal, QIcon::On);
    m_muteBtn->setIcon(muteIcon);
    m_muteBtn->setMinimumSize(46, 46);
    bottom->addWidget(m_muteBtn);
    m_startVideoBtn = new QToolButton(this);
    m_startVideoBtn->setObjectName("startVideoBtn");
    m_startVideoBtn->setIcon(QIcon(":/icons/play_video.png"));
    m_startVideoBtn->setToolTip(tr("Запустить видеоплеер"));
    m_startVideoBtn->setMinimumSize(46, 46);
    bottom->addWidget(m_startVideoBtn);
    layout->addLayout(bottom);

    connect(m_muteBtn, &QToolButton::clicked, this, &PlaylistForm::on_muteBtn_clicked);
    connect(m_startVideoBtn, &QToolButton::clicked, this, &PlaylistForm::on_startVideoBtn_clicked);
    connect(m_volumeSlider, &QSlider::valueChanged, this, &PlaylistForm::on_volumeSlider_valueChanged);

    // Both shared buttons start on the contents widget, which is not a PlaylistItem, so PlayRow
    // and TestRow begin null.
    m_playBtn = SharedButton(m_contents, "background-image: url(:/icons/play.png); border: 0px;");
    m_stopBtn = SharedButton(m_contents, "background-image: url(:/icons/stop.png); border: 0px;");
    connect(m_playBtn, &QToolButton::clicked, this, &PlaylistForm::on_play_item_clicked);
    connect(m_stopBtn, &QToolButton::clicked, this, &PlaylistForm::on_stop_item_clicked);
}

// The test row is whatever row holds the stop button; qobject_cast gives null while the button
// sits on the plain contents widget.
PlaylistItem* PlaylistForm::TestRow() const { return qobject_cast<PlaylistItem*>(m_stopBtn->parentWidget()); }
PlaylistItem* PlaylistForm::PlayRow() const { return qobject_cast<PlaylistItem*>(m_playBtn->parentWidget()); }

// With no client, neither the period timer nor the reply timer is left running, so polling resumes
// only through showEvent or Restart.
void PlaylistForm::on_update() {
    m_playlistTimer->stop();
    if (!m_client) return;
    m_client->SendCommand("GET_PLAYLIST");
    m_playlistReplyTimer->start();
}

void PlaylistForm::on_update_playback() {
    m_playbackTimer->stop();
    if (!m_client) return;
    m_client->SendCommand("GET_PLAYBACK_INFO");
    m_playbackReplyTimer->start();
}

// The playlist is asked for at once, while the first playback poll waits one kPlaybackPollMs.
void PlaylistForm::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_client) m_client->SendSubscribe("state");
    on_update();
    m_playbackTimer->start();
}

// A reply that is still in flight does not re-arm the period timers after this, because both Show
// handlers start them only while isVisible.
void PlaylistForm::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_playlistTimer->stop();
    m_playbackTimer->stop();
    m_playlistReplyTimer->stop();
    m_playbackReplyTimer->stop();
    if (m_client) m_client->SendUnsubscribe("state");
}

void PlaylistForm::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    LayOutRows();
}

// Does nothing while hidden; showEvent polls anyway when the tab next appears.
void PlaylistForm::Restart() {
    if (!isVisible()) return;
    m_playlistTimer->stop();
    m_playbackTimer->stop();
    // An empty list, not a missing one (which would mean "unchanged"): every row goes, so the
    // next instance's list is drawn on fresh rows.
    JSONArray none;
    none.Create();
    ShowPlaylist(none);
    on_update();
    m_playbackTimer->start();
}

// Whether or not `entries` is null, the reply timer stops and, while visible, the next poll is
// scheduled; only a non-null list rewrites the rows.
void PlaylistForm::ShowPlaylist(const JSONArray& entries) {
    m_playlistReplyTimer->stop();
    if (!entries.IsNull()) {
        m_listBehind = false;
        // Test playback follows its file (and start), never a row: rows are reused and deleted.
        PlaylistItem* testRow = TestRow();
        bool hadTest = testRow != nullptr;
        std::string testFile = hadTest ? testRow->File() : std::string();
        int64_t testStart = hadTest ? testRow->ScheduledStart() : 0;

        // Hidden entries get no row; `shown` holds pointers into `entries`, valid only for this
        // call.
        std::vector<const JSONValue*> shown;
        shown.reserve(entries.Size());
        for (size_t i = 0; i < entries.Size(); ++i)
            if (!entries[i].Get("hidden").AsBool()) shown.push_back(&entries[i]);

        // Rows whose entries scrolled off the top go to the end, so the visible rows keep
        // their widgets (and the view its place) when the list moves on by a few items.
        int recycledHeight = 0;
        if (!shown.empty()) {
            size_t first = 0;
            while (entries[first].Get("hidden").AsBool()) ++first;
            // Looks for the first unhidden entry and the entry after it on consecutive rows,
            // searching rows 1..limit, the first third of the rows. Example: 10 rows give limit 3.
            // If rows 2 and 3 hold IDs a and b, rows 0 and 1 showed entries that are gone, so they
            // move to the end and their heights add to recycledHeight. With fewer than 2 rows, or
            // no match, the order stays as it is.
            if (first + 1 < entries.Size() && m_rows.size() >= 2) {
                int a = entries[first].Get("ID").AsInt();
                int b = entries[first + 1].Get("ID").AsInt();
                size_t limit = (m_rows.size() - 1) / 3;
                for (size_t i = 1; i <= limit; ++i) {
                    if (m_rows[i]->Id() == a && m_rows[i + 1]->Id() == b) {
                        for (size_t k = 0; k < i; ++k) recycledHeight += m_rows[k]->height();
                        std::rotate(m_rows.begin(), m_rows.begin() + long(i), m_rows.end());
                        break;
                    }
                }
            }
        }
        // Rows are filled in order and created only when the list outgrows them; each new row
        // reports pointer entry and exit to OnRowHover.
        for (size_t k = 0; k < shown.size(); ++k) {
            if (k == m_rows.size()) {
                auto* row = new PlaylistItem(m_contents);
                connect(row, &PlaylistItem::hoverChanged, this, [this, row](bool inside) { OnRowHover(row, inside); });
                m_rows.push_back(row);
                row->show();
            }
            m_rows[k]->Update(*shown[k], m_rows[k] == TestRow());
        }
        // Surplus rows go from the back; DeleteRow first takes any shared button off the row, so
        // that button is not deleted with it.
        while (m_rows.size() > shown.size()) {
            DeleteRow(m_rows.back());
            m_rows.pop_back();
        }
        // The test follows a row with the same file whose scheduled start lies within 2 seconds of
        // the saved one. Without such a row, the row still holding the stop button leaves the test
        // (if that row survived) and the service is told to stop that file.
        if (hadTest) {
            PlaylistItem* found = nullptr;
            for (PlaylistItem* row : m_rows)
                if (row->File() == testFile && std::llabs(row->ScheduledStart() - testStart) < 3) {
                    found = row;
                    break;
                }
            if (found) {
                AttachStop(found);
            } else {
                if (PlaylistItem* row = TestRow()) LeaveTest(row);
                SendStop(testFile);
            }
        }
        LayOutRows();
        // Rotation put the rows that had scrolled off above at the bottom, shifting everything up
        // by recycledHeight; lowering the scroll value by the same amount keeps the same entries
        // on screen.
        if (recycledHeight > 0) {
            QScrollBar* bar = m_scrollArea->verticalScrollBar();
            bar->setValue(bar->value() - recycledHeight);
        }
        // The play button came with the pointer onto a row that showed another entry: it stays
        // only while that row has a file and the pointer is still over it.
        if (PlaylistItem* row = PlayRow()) {
            if (row->File().empty() || !PointerOver(row)) {
                m_playBtn->hide();
                m_playBtn->setParent(m_contents);
                if (!PointerOver(row)) row->ForgetHover();
            }
        }
    }
    if (isVisible()) m_playlistTimer->start();
}

// Stacks the rows from y 0 at the viewport's width and sizes the contents to their total height;
// runs after every list change and on each resize.
void PlaylistForm::LayOutRows() {
    int width = m_scrollArea->viewport()->width();
    int y = 0;
    for (PlaylistItem* row : m_rows) {
        row->setGeometry(0, y, width, row->height());
        y += row->height();
    }
    m_contents->resize(width, y);
}

void PlaylistForm::ShowPlaybackInfo(const JSONArray& items) {
    m_playbackReplyTimer->stop();
    std::vector<const JSONValue*> kept;
    if (!items.IsNull()) {
        // Only the first five items are examined, and of those only objects whose ID is present
        // and neither 0 nor -1 are kept.
        for (size_t i = 0; i < items.Size() && i < 5; ++i) {
            const JSONValue& id = items[i].Get("ID");
            if (!items[i].IsObject() || id.IsNull() || id.AsInt() == 0 || id.AsInt() == -1) continue;
            kept.push_back(&items[i]);
        }
    }
    // Rows that share a record's ID are the pieces of one background item that jingles or
    // advertisements split; the record belongs to one of them, and the others stay what the
    // list says they are. The background sounds (and has a record here) only while no jingle
    // sounds, and the service gives a later piece the item's position only once the
    // interruption before it has begun: the record belongs to the last piece the list shows
    // played, the first when none is. A piece's start position is worked out from whole
    // seconds and misses where the item really stopped by up to one, so it decides only while
    // the list is behind what plays (the interruption began after the list was made): the
    // last piece that starts before the position, the first when none does.
    std::vector<const JSONValue*> recordOf(m_rows.size(), nullptr);
    // `found` counts records that matched some row; recordOf keeps, for each row, the first record
    // assigned to it.
    size_t found = 0;
    for (const JSONValue* record : kept) {
        const int id = record->Get("ID").AsInt();
        const int64_t position = record->Get("P").AsInt64();
        size_t target = m_rows.size();
        for (size_t i = 0; i < m_rows.size(); ++i) {
            if (m_rows[i]->Id() != id) continue;
            // Example: rows 3 and 7 share ID 42 and the list is not behind. If only row 3 is
            // played, target becomes 3 and stays there; if both are played, it ends at 7. With the
            // list behind and start positions 0 and 120, a record position of 130 picks row 7, and
            // 100 picks row 3.
            const bool entered = m_listBehind ? m_rows[i]->StartPosition() < position : m_rows[i]->IsPlayed();
            if (target == m_rows.size() || entered) target = i;
        }
        if (target == m_rows.size()) continue;
        ++found;
        if (!recordOf[target]) recordOf[target] = record;
    }
    // A record of an item no row holds: something began after the list was made.
    if (found < kept.size()) m_listBehind = true;
    // Rows with ID 0 are skipped. A row that got no record but was current, or still has a bar
    // without being the test row, stops being current; LeaveCurrent keeps the bar only on the test
    // row.
    PlaylistItem* current = nullptr;
    PlaylistItem* testRow = TestRow();
    for (size_t i = 0; i < m_rows.size(); ++i) {
        PlaylistItem* row = m_rows[i];
        if (row->Id() == 0) continue;
        if (const JSONValue* record = recordOf[i]) {
            row->Update(*record, row == testRow, PlaylistItem::Source::PlaybackRecord);
            current = row;
        } else if (row->IsCurrent() || (row->ProgressBar() && row != testRow)) {
            row->LeaveCurrent(row == testRow);
        }
    }
    // Scrolls once per new current item, not on every poll. m_scrolledId advances even while the
    // operator holds the scroll bar, so that item is not scrolled to later.
    if (current && current->Id() != m_scrolledId) {
        m_scrolledId = current->Id();
        QScrollBar* bar = m_scrollArea->verticalScrollBar();
        if (!bar->isSliderDown()) {
            int viewHeight = m_scrollArea->viewport()->height();
            int top = current->y();
            int h = current->height();
            // A row that is even partly out of view is centred: a 300 px view, a 30 px row and y
            // 600 give a value of 465, placing the row at 135..165. A visible row below the middle
            // moves the view down by one row height.
            if (top < bar->value() || top + h > bar->value() + viewHeight)
                bar->setValue(top - (viewHeight - h) / 2);
            else if (top > bar->value() + viewHeight / 2)
                bar->setValue(bar->value() + h);
        }
    }
    if (isVisible()) {
        // An unmatched record means the list is stale. At most once per kRefreshIntervalMs the
        // service is asked to refresh it, and the playlist timer stops; ShowPlaylist restarts it
        // when a list next arrives.
        if (found < kept.size() && m_refreshClock.elapsed() > kRefreshIntervalMs) {
            if (m_client) m_client->SendCommand("REFRESH_PLAYLIST");
            m_refreshClock.restart();
            m_playlistTimer->stop();
        }
        m_playbackTimer->start();
    }
}

// The playback line and the download line are joined by a newline when both are present; with
// neither, the idle text is returned.
QString PlaylistForm::StatusText(const JSONObject& state) {
    QString text;
    std::string playbackId = state.Get("playbackID").AsString();
    if (!playbackId.empty()) {
        if (state.Get("playback").AsBool())
            text = tr("Воспроизведение: %1").arg(QString::fromStdString(playbackId));
        else
            text = tr("Ожидание воспроизведения");
    }
    std::string downloadId = state.Get("downloadID").AsString();
    if (!downloadId.empty()) {
        if (!text.isEmpty()) text += '\n';
        // An ID containing "update-" shows its text from the eighth character on: "update-42"
        // gives "42", and "update-" alone gives an empty name.
        if (downloadId.find("update-") != std::string::npos)
            text += tr("Обновление: %1").arg(QString::fromStdString(downloadId.size() > 7 ? downloadId.substr(7) : ""));
        else
            text += tr("Загрузка: %1").arg(QString::fromStdString(downloadId));
    }
    return text.isEmpty() ? tr("Ожидание") : text;
}

void PlaylistForm::ShowState(const JSONObject& state) {
    if (state.IsNull()) return;
    if (state.HasMember("mute")) {
        bool mute = state.Get("mute").AsBool();
        if (m_muteBtn->isChecked() != mute) m_muteBtn->setChecked(mute);
    }
    // Skipped while the operator drags the slider, so a state update does not pull the handle from
    // under the pointer.
    if (state.HasMember("volume") && !m_volumeSlider->isSliderDown()) {
        // Rounded: a float round trip must give back the value the operator set.
        int range = m_volumeSlider->maximum() - m_volumeSlider->minimum();
        // Example: a volume of 0.6 over a range of 100 gives 60, and so does 0.59999.
        int value = m_volumeSlider->minimum() + int(std::lround(state.Get("volume").AsDouble() * range));
        // m_lastVolume is set before setValue, so the valueChanged that this raises matches it and
        // is not sent back to the service.
        if (value != m_lastVolume) {
            m_lastVolume = value;
            m_volumeSlider->setValue(value);
        }
    }
    QString status = StatusText(state);
    if (m_statusLabel->text() != status) m_statusLabel->setText(status);
    // The button shows only when "video_stopped" is present as the string "true"; any other value
    // hides it.
    m_startVideoBtn->setVisible(state.HasMember("video_stopped") && state.Get("video_stopped").AsString() == "true");
}

void PlaylistForm::on_volumeSlider_valueChanged(int value) {
    // Sends at most once per kVolumeIntervalMs, always the slider's value at send time, and while
    // a delayed send is pending further moves just wait for it. Example: a move 40 ms after the
    // last send arms the timer for 61 ms, while a move 150 ms after it sends at once.
    if (value == m_lastVolume || m_volumeTimer->isActive()) return;
    if (m_volumeClock.isValid() && m_volumeClock.elapsed() <= kVolumeIntervalMs)
        m_volumeTimer->start(int(kVolumeIntervalMs - m_volumeClock.elapsed()) + 1);
    else
        SendVolume();
}

void PlaylistForm::on_volume_timer() {
    m_volumeTimer->stop();
    SendVolume();
}

void PlaylistForm::SendVolume() {
    int value = m_volumeSlider->value();
    if (value == m_lastVolume) return;
    m_lastVolume = value;
    // The clock restarts and m_lastVolume advances even with no client, so the throttle counts
    // from this attempt.
    m_volumeClock.start();
    if (!m_client) return;
    double range = m_volumeSlider->maximum() - m_volumeSlider->minimum();
    // The level goes out as a 0..1 fraction: 60 on a 0..100 slider gives 0.6.
    m_client->SendSetVolume(float((value - m_volumeSlider->minimum()) / range));
}

void PlaylistForm::on_muteBtn_clicked() {
    if (m_client) m_client->SendSetMute(m_muteBtn->isChecked());
}

void PlaylistForm::on_startVideoBtn_clicked() {
    if (m_client) m_client->SendOpenVideo();
}

void PlaylistForm::on_play_item_clicked() {
    PlaylistItem* row = PlayRow();
    if (!row || row->File().empty()) return;
    int64_t now = GetSystemTimeMs() / 1000;
    // One confirmation covers later test plays for kConfirmationSeconds. Such plays pass 0, so the
    // window keeps counting from the confirmation rather than from the latest play.
    if (m_confirmedAt != 0 && now - m_confirmedAt <= kConfirmationSeconds) {
        PlayConfirmed(row, 0);
        return;
    }
    if (m_confirm) {
        // The test hook answers synchronously and takes the place of the message box.
        if (m_confirm()) PlayConfirmed(row, now);
        return;
    }
    if (m_question) return;  // one question at a time
    // The list goes on changing while the question is open: the row may be gone by the answer.
    QPointer<PlaylistItem> asked(row);
    QPointer<PlaylistForm> self(this);
    m_question = CQuestion::Ask(this, tr("Воспроизвести выбранный трек?"), true, [self, asked, now] {
        if (self && asked) self->PlayConfirmed(asked, now);
    });
    // Clears the handle when the box closes with any answer, so a later click can ask again.
    connect(m_question, &QMessageBox::finished, this, [this] { m_question = nullptr; });
}

void PlaylistForm::PlayConfirmed(PlaylistItem* row, int64_t now) {
    if (now != 0) m_confirmedAt = now;
    // The stop button stands for a test playback the service was asked for: with the service
    // down (or the handshake not done) nothing went out, and nothing would ever stop it.
    if (!m_client || !m_client->SendTestPlay(row->File(), true, row->Volume(), row->Type(), row->ScheduledStart()))
        return;
    AttachStop(row);
}

void PlaylistForm::on_stop_item_clicked() {
    PlaylistItem* row = TestRow();
    if (!row) return;
    // The file is read before LeaveTest takes the stop button off the row. TestPlaybackStopped
    // also lands here, so a stop is sent then as well.
    std::string file = row->File();
    LeaveTest(row);
    SendStop(file);
}

void PlaylistForm::SendStop(const std::string& file) {
    // A stop is a TEST_PLAY with the play flag false, and fixed volume 100, type 0 and start 0.
    if (m_client) m_client->SendTestPlay(file, false, 100, 0, 0);
}

void PlaylistForm::TestPlaybackPos(int64_t pos, int64_t len) {
    if (PlaylistItem* row = TestRow()) row->SetTestPosition(pos, len);
}

void PlaylistForm::ConnectionLost() {
    // Only the resend timers stop, while the period timers keep their schedule; the test row shows
    // as stopped without any stop being sent.
    m_playlistReplyTimer->stop();
    m_playbackReplyTimer->stop();
    if (PlaylistItem* row = TestRow()) LeaveTest(row);
}

void PlaylistForm::AttachStop(PlaylistItem* row) {
    // A row shows at most one shared button, so the play button leaves first. Attaching to the
    // current test row again changes nothing. Otherwise the previous test row leaves its test, the
    // stop button is raised above the new row's children, and EnterTest turns that row's bar red.
    if (PlayRow() == row) {
        m_playBtn->hide();
        m_playBtn->setParent(m_contents);
    }
    PlaylistItem* old = TestRow();
    if (old == row) return;
    if (old) LeaveTest(old);
    m_stopBtn->setParent(row);
    m_stopBtn->setGeometry(3, 3, 24, 24);
    m_stopBtn->show();
    m_stopBtn->raise();
    row->EnterTest();
}

void PlaylistForm::LeaveTest(PlaylistItem* row) {
    // The stop button moves only if it is on this row, but the row's test state ends regardless; a
    // row still under the pointer then gets the play button back through OnRowHover.
    if (TestRow() == row) {
        m_stopBtn->hide();
        m_stopBtn->setParent(m_contents);
    }
    row->LeaveTest();
    if (row->IsHovered()) OnRowHover(row, true);
}

void PlaylistForm::OnRowHover(PlaylistItem* row, bool inside) {
    if (inside) {
        // The play button goes only to a row that has a file and is neither its current holder nor
        // under test; leaving that row returns the button to the contents widget.
        if (row->File().empty() || PlayRow() == row || TestRow() == row) return;
        m_playBtn->setParent(row);
        m_playBtn->setGeometry(3, 3, 24, 24);
        m_playBtn->show();
        m_playBtn->raise();
    } else if (PlayRow() == row) {
        m_playBtn->hide();
        m_playBtn->setParent(m_contents);
    }
}

bool PlaylistForm::PointerOver(PlaylistItem* row) const {
    const QPoint global = QCursor::pos();
    QWidget* viewport = m_scrollArea->viewport();
    // Both checks use one global pointer position: the row must contain it and so must the
    // viewport, so the part of a row scrolled out of view does not count.
    return row->isVisible() && row->rect().contains(row->mapFromGlobal(global)) &&
           viewport->rect().contains(viewport->mapFromGlobal(global));
}

void PlaylistForm::DetachButtons(PlaylistItem* row) {
    // After this, PlayRow or TestRow returns null for any button that was taken off `row`.
    for (QToolButton* button : {m_playBtn, m_stopBtn})
        if (button->parentWidget() == row) {
            button->hide();
            button->setParent(m_contents);
        }
}

void PlaylistForm::DeleteRow(PlaylistItem* row) {
    DetachButtons(row);
    delete row;
}
