#pragma once
// The "Плейлист" tab: the followed player instance's played and queued items, one
// PlaylistItem row each, with the status text, the volume slider, the mute button, the video
// button and test playback of single items. Polls the service while shown and hears the replies
// from the control client's signals.
//
// Threading: the GUI thread only.
// Failure policy: without a client nothing is sent and the rows stay; a lost reply re-arms
// polling after a time-out; playback records without a usable ID are ignored.
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "json/JSONArray.h"
#include "json/JSONObject.h"

class CControlClient;
class PlaylistItem;
class QLabel;
class QScrollArea;
class QSlider;
class QTimer;
class QToolButton;

class PlaylistForm : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPlaylistPollMs = 5000;
    static constexpr int kPlaybackPollMs = 300;
    static constexpr int kVolumeIntervalMs = 100;
    // A poll whose reply never came is sent again after these.
    static constexpr int kPlaylistReplyTimeoutMs = 10000;
    static constexpr int kPlaybackReplyTimeoutMs = 2000;
    static constexpr int kRefreshIntervalMs = 5000;
    static constexpr int64_t kConfirmationSeconds = 3600;

    explicit PlaylistForm(QWidget* parent = nullptr);
    ~PlaylistForm() override;

    // Not owned; null sends nothing. The form follows that client's playlist, playback, state
    // and test playback signals, and its disconnection.
    void SetClient(CControlClient* client);

    // What the client's signals deliver.
    void ShowPlaylist(const JSONArray& entries);  // null: the list did not change
    void ShowPlaybackInfo(const JSONArray& items);
    void ShowState(const JSONObject& state);
    void Restart();
    void ForgetTestConfirmation() { m_confirmedAt = 0; }
    void TestPlaybackPos(int64_t pos, int64_t len);
    void TestPlaybackStopped() { on_stop_item_clicked(); }
    // The connection closed: rows stay, test playback shows as stopped.
    void ConnectionLost();

    // Tests: the rows, the shared buttons, the widgets; and the confirmation question, which
    // answers true for "Да" at once (without it the form asks with a message box opened with
    // open(), and plays once the operator says yes).
    const std::vector<PlaylistItem*>& Rows() const { return m_rows; }
    QToolButton* PlayButton() const { return m_playBtn; }
    QToolButton* StopButton() const { return m_stopBtn; }
    QLabel* StatusLabel() const { return m_statusLabel; }
    QSlider* VolumeSlider() const { return m_volumeSlider; }
    QToolButton* MuteButton() const { return m_muteBtn; }
    QToolButton* VideoButton() const { return m_startVideoBtn; }
    QScrollArea* ScrollArea() const { return m_scrollArea; }
    // The open confirmation question, or null.
    QMessageBox* Question() const { return m_question.data(); }
    PlaylistItem* TestRow() const;
    // The polls' timers: the next poll, and the resend of a poll whose reply has not come.
    const QTimer* PlaylistPollTimer() const { return m_playlistTimer; }
    const QTimer* PlaybackPollTimer() const { return m_playbackTimer; }
    const QTimer* PlaylistReplyTimer() const { return m_playlistReplyTimer; }
    const QTimer* PlaybackReplyTimer() const { return m_playbackReplyTimer; }
    void SetConfirm(std::function<bool()> confirm) { m_confirm = std::move(confirm); }
    // The status text a SET_STATE object gives.
    static QString StatusText(const JSONObject& state);

public slots:
    void on_update();
    void on_update_playback();
    void on_volume_timer();
    void on_muteBtn_clicked();
    void on_volumeSlider_valueChanged(int value);
    void on_play_item_clicked();
    void on_stop_item_clicked();
    void on_startVideoBtn_clicked();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void BuildForm();
    void LayOutRows();
    void SendVolume();
    void AttachStop(PlaylistItem* row);
    void LeaveTest(PlaylistItem* row);
    void OnRowHover(PlaylistItem* row, bool inside);
    void DeleteRow(PlaylistItem* row);
    void DetachButtons(PlaylistItem* row);
    void SendStop(const std::string& file);
    PlaylistItem* PlayRow() const;
    // Test-plays `row`; `now` (when not 0) is the time of the confirmation just given. The
    // stop button moves to the row only when TEST_PLAY went out.
    void PlayConfirmed(PlaylistItem* row, int64_t now);
    bool PointerOver(PlaylistItem* row) const;

    CControlClient* m_client = nullptr;
    std::vector<PlaylistItem*> m_rows;
    QTimer* m_playlistTimer = nullptr;
    QTimer* m_playbackTimer = nullptr;
    QTimer* m_volumeTimer = nullptr;
    QTimer* m_playlistReplyTimer = nullptr;
    QTimer* m_playbackReplyTimer = nullptr;
    QElapsedTimer m_refreshClock;
    QElapsedTimer m_volumeClock;  // monotonic; invalid until the first send
    int m_lastVolume = -1;
    int64_t m_confirmedAt = 0;
    int m_scrolledId = 0;
    // A playback record named an item that the last list did not hold.
    bool m_listBehind = false;
    std::function<bool()> m_confirm;
    QPointer<QMessageBox> m_question;

    QLabel* m_statusLabel = nullptr;
    QScrollArea* m_scrollArea = nullptr;
    QWidget* m_contents = nullptr;
    QSlider* m_volumeSlider = nullptr;
    QToolButton* m_muteBtn = nullptr;
    QToolButton* m_startVideoBtn = nullptr;
    QToolButton* m_playBtn = nullptr;
    QToolButton* m_stopBtn = nullptr;
};
