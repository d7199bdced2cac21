#pragma once
// One row of the operator's playlist tab: an entry of the played and queued list, or a
// playback record about it. Shows the UTC start time, the title, the type's background, a
// state icon and, while the item plays (or is test-played), a progress bar.
//
// Threading: the GUI thread only.
// Failure policy: a key absent from an entry gives the field its default, whatever the row
// showed before.
#include <QColor>
#include <QFrame>
#include <QString>
#include <cstdint>
#include <string>

#include "json/JSONValue.h"

class QLabel;
class QProgressBar;

class PlaylistItem : public QFrame {
    Q_OBJECT
public:
    static const QColor kPlaylistColor;
    static const QColor kJingleColor;
    static const QColor kAdvertisementColor;
    static const QColor kGreyColor;
    static const QColor kLineColor;
    static const char* const kGreenBarStyle;
    static const char* const kRedBarStyle;
    static constexpr int kHeight = 30;

    // What Update is given: an entry of the list, or a playback record of the row's own item.
    enum class Source { Entry, PlaybackRecord };

    explicit PlaylistItem(QWidget* parent);

    // Takes an entry or a playback record. `underTest` says whether the stop button sits on
    // this row (its bar then belongs to the test playback).
    void Update(const JSONValue& entry, bool underTest, Source source = Source::Entry);
    // The row is no longer current; its bar goes unless it shows a test playback.
    void LeaveCurrent(bool underTest);
    // Test playback display: the bar (if any) turns red, or green again when the test ends
    // (and goes when the row is not current).
    void EnterTest();
    void LeaveTest();
    void SetTestPosition(int64_t pos, int64_t len);

    int Id() const { return m_id; }
    const std::string& File() const { return m_file; }
    int Type() const { return m_type; }
    int Volume() const { return m_volume; }
    int64_t ScheduledStart() const { return m_scheduledStart; }
    // Where in the file this entry starts ("sp", ms): the later pieces of an item that a jingle
    // or an advertisement split start further in.
    int64_t StartPosition() const { return m_startPosition; }
    bool IsPlayed() const { return m_played; }
    bool IsCurrent() const { return m_current; }
    bool IsHovered() const { return m_hovered; }
    // The row moved away from under the pointer without a leave event.
    void ForgetHover() { m_hovered = false; }
    bool HasError() const { return m_error; }
    QColor Background() const;
    QColor TitleColor() const;
    QColor TimeColor() const;
    QString TimeText() const;
    QString Title() const;
    const QString& IconStyle() const { return m_iconStyle; }
    QProgressBar* ProgressBar() const { return m_bar; }

signals:
    void hoverChanged(bool inside);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void ApplyType();
    void ApplyTime();
    void ApplyPlayed();
    void ApplyIcon();
    void LayOut();
    void MakeBar(const char* style, int maximum);
    void RemoveBar();

    int m_id = 0;
    std::string m_file;
    std::string m_title;
    int m_type = -1;  // no type applied yet
    int m_volume = 100;
    int m_position = -1;
    int64_t m_scheduledStart = -1;
    int64_t m_startPosition = 0;
    int m_offset = 0;
    bool m_error = false;
    bool m_played = false;
    bool m_current = false;
    bool m_hovered = false;
    QString m_iconStyle;

    QFrame* m_icon = nullptr;
    QLabel* m_time = nullptr;
    QLabel* m_titleLabel = nullptr;
    QProgressBar* m_bar = nullptr;
};
