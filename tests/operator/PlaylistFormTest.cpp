// The playlist tab fed directly and through a real control client talking to a scripted peer:
// row display, status text, row recycling, playback records, volume throttling and test
// playback.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCursor>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <cmath>
#include <string>
#include <vector>

#include "FormPeer.h"
#include "tabs/PlaylistForm.h"
#include "tabs/PlaylistItem.h"

namespace {

JSONArray Parse(const std::string& text) { return ParseJSON(text).GetArray(); }

// Ten plain entries with IDs from..from+count-1, files f<ID>.mp3, one minute apart.
JSONArray Entries(int from, int count) {
    std::string text = "[";
    for (int id = from; id < from + count; ++id) {
        if (id != from) text += ",";
        text += "{\"ID\":" + std::to_string(id) + ",\"title\":\"t" + std::to_string(id) + "\",\"file\":\"f" +
                std::to_string(id) + ".mp3\",\"T\":0,\"V\":90,\"sst\":" + std::to_string(1700000000 + 60 * id) +
                ",\"O\":0,\"P\":0}";
    }
    return Parse(text + "]");
}

std::vector<std::string> Commands(const std::vector<std::string>& messages, const std::string& cmd) {
    std::vector<std::string> out;
    for (const auto& m : messages)
        if (ParseJSON(m).Get("cmd").AsString() == cmd) out.push_back(m);
    return out;
}

class PlaylistFormTest : public ::testing::Test {
protected:
    void SetUp() override { FormTestApplication(); }
    // The form on the peer's client, shown, with what showing it sent read away.
    void Show(PlaylistForm& form, FormPeer& peer) {
        form.SetClient(&peer.client);
        form.show();
        peer.Drain(50);
    }
};

TEST_F(PlaylistFormTest, RowsShowTypeTimePlayedCurrentAndError) {
    const QColor white(255, 255, 255), jingle(255, 221, 134), ad(255, 244, 216), grey(223, 223, 223);
    const QString none, current = "QFrame{background-image: url(:/icons/current16.png)}",
                        complete = "QFrame{background-image: url(:/icons/complete16.png)}",
                        incorrect = "QFrame{background-image: url(:/icons/incorrect16.png)}",
                        error16 = "QFrame{background-image: url(:/icons/error16.png)}";
    struct Row {
        const char* entry;
        QColor background;
        QColor title;
        QColor time;
        QString icon;
        const char* timeText;
        bool bar;
    } rows[] = {
        {R"({"ID":1,"T":0,"sst":1699952598,"O":0,"P":0})", white, Qt::black, Qt::gray, none, "09:03:18", false},
        {R"({"ID":1,"T":1,"sst":1699952598,"O":2,"P":5})", jingle, Qt::black, Qt::black, complete, "09:03:20", false},
        {R"({"ID":1,"T":2,"sst":1699952598,"O":0,"P":3,"play":true,"D":10})", ad, Qt::black, Qt::black, current,
         "09:03:18", true},
        {R"({"ID":1,"T":2,"sst":1699952598,"O":0,"P":0,"error":true})", ad, Qt::black, Qt::gray, incorrect, "09:03:18",
         false},
        {R"({"ID":1,"T":2,"sst":1699952598,"O":0,"P":4,"error":true})", ad, Qt::black, Qt::black, incorrect, "09:03:18",
         false},
        {R"({"ID":0,"T":0,"sst":1699952598,"O":0,"P":4})", white, Qt::black, Qt::gray, none, "09:03:18", false},
        {R"({"ID":1,"T":10,"sst":0,"P":0,"play":true,"D":5})", white, Qt::gray, Qt::gray, error16, "", true},
        {R"({"ID":1,"T":11,"sst":86399})", white, Qt::black, Qt::gray, none, "23:59:59", false},
        {R"({"ID":1,"T":12,"sst":1699952598})", grey, Qt::black, Qt::gray, none, "", false},
    };
    for (const Row& row : rows) {
        PlaylistForm form;
        form.ShowPlaylist(Parse(std::string("[") + row.entry + "]"));
        ASSERT_EQ(form.Rows().size(), 1u);
        PlaylistItem* item = form.Rows()[0];
        EXPECT_EQ(item->Background(), row.background) << row.entry;
        EXPECT_EQ(item->TitleColor(), row.title) << row.entry;
        EXPECT_EQ(item->TimeColor(), row.time) << row.entry;
        EXPECT_EQ(item->IconStyle(), row.icon) << row.entry;
        EXPECT_EQ(item->TimeText().toStdString(), row.timeText) << row.entry;
        EXPECT_EQ(item->ProgressBar() != nullptr, row.bar) << row.entry;
    }
    PlaylistForm form;
    form.ShowPlaylist(Parse(R"([{"ID":3,"T":10,"title":"x"},{"ID":4,"title":"<b>y</b>","hidden":true}])"));
    ASSERT_EQ(form.Rows().size(), 1u);
    EXPECT_EQ(form.Rows()[0]->Title(), QString("плейлист не задан"));
}

TEST_F(PlaylistFormTest, AReusedRowTakesEveryFieldFromItsNewEntry) {
    const QColor white(255, 255, 255), jingle(255, 221, 134), ad(255, 244, 216);
    const QString none, current = "QFrame{background-image: url(:/icons/current16.png)}",
                        error16 = "QFrame{background-image: url(:/icons/error16.png)}";
    PlaylistForm form;
    form.resize(624, 400);
    form.show();
    // Songs, a jingle, an advertisement and a gap, one of them playing and one failed...
    form.ShowPlaylist(Parse(
        R"([{"ID":1,"title":"one","file":"music/one.mp3","T":0,"V":90,"sst":1700000000,"O":0,"P":5,"play":1,"D":100},)"
        R"({"ID":2,"title":"jingle","file":"jingles/j.mp3","T":1,"V":40,"sst":1700000060,"O":0,"P":3,"error":1},)"
        R"({"ID":3,"title":"ad","file":"ads/a.mp3","T":2,"V":70,"sst":1700000120,"O":0},)"
        R"({"ID":4,"T":10,"sst":1700000180,"O":0}])"));
    std::vector<PlaylistItem*> before = form.Rows();
    ASSERT_EQ(before.size(), 4u);
    ASSERT_NE(before[0]->ProgressBar(), nullptr);
    ASSERT_EQ(before[1]->Background(), jingle);
    ASSERT_EQ(before[2]->Background(), ad);
    // ...then, as after a service restart, a list that does not line up with it and leaves out
    // every key it may: no type, no volume, no position, nothing playing.
    form.ShowPlaylist(Parse(R"([{"ID":11,"title":"two","file":"music/two.mp3","sst":1700001000,"O":0},)"
                            R"({"ID":12,"title":"three","file":"music/three.mp3","V":55,"sst":1700001060,"O":0},)"
                            R"({"ID":13,"sst":1700001120,"T":10,"O":0},)"
                            R"({"ID":14,"title":"four","file":"music/four.mp3","sst":1700001180,"O":0}])"));
    ASSERT_EQ(form.Rows(), before) << "the rows are reused in place";
    struct Expect {
        QColor background;
        QColor title;
        QString icon;
        const char* titleText;
        const char* file;
        int type;
        int volume;
        const char* time;
    } expect[] = {
        {white, Qt::black, none, "two", "music/two.mp3", 0, 100, "22:30:00"},
        {white, Qt::black, none, "three", "music/three.mp3", 0, 55, "22:31:00"},
        {white, Qt::gray, error16, "плейлист не задан", "", 10, 100, "22:32:00"},
        {white, Qt::black, none, "four", "music/four.mp3", 0, 100, "22:33:00"},
    };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        PlaylistItem* row = form.Rows()[i];
        EXPECT_EQ(row->Background(), expect[i].background);
        EXPECT_EQ(row->TitleColor(), expect[i].title);
        EXPECT_EQ(row->IconStyle(), expect[i].icon);
        EXPECT_EQ(row->Title().toStdString(), expect[i].titleText);
        EXPECT_EQ(row->File(), expect[i].file);
        EXPECT_EQ(row->Type(), expect[i].type);
        EXPECT_EQ(row->Volume(), expect[i].volume);
        EXPECT_EQ(row->TimeText().toStdString(), expect[i].time);
        EXPECT_EQ(row->TimeColor(), QColor(Qt::gray));
        EXPECT_FALSE(row->IsCurrent());
        EXPECT_FALSE(row->HasError());
        EXPECT_EQ(row->ProgressBar(), nullptr);
    }

    // A playback record is about the row's own item: it marks it current and leaves it the
    // volume and start time that only the list gives; without "play" the row stops being current.
    form.ShowPlaybackInfo(
        Parse(R"([{"ID":12,"title":"three","file":"music/three.mp3","T":0,"P":2,"D":50,"play":true}])"));
    PlaylistItem* row = form.Rows()[1];
    EXPECT_TRUE(row->IsCurrent());
    EXPECT_EQ(row->IconStyle(), current);
    ASSERT_NE(row->ProgressBar(), nullptr);
    EXPECT_EQ(row->Volume(), 55);
    EXPECT_EQ(row->TimeText().toStdString(), "22:31:00");
    form.ShowPlaybackInfo(Parse(R"([{"ID":12,"title":"three","file":"music/three.mp3","T":0,"P":50,"D":50}])"));
    EXPECT_FALSE(row->IsCurrent());
    EXPECT_EQ(row->ProgressBar(), nullptr);
    EXPECT_EQ(row->IconStyle(), "QFrame{background-image: url(:/icons/complete16.png)}");
}

TEST_F(PlaylistFormTest, ThePlayButtonLeavesARowWithoutAFileOrWithoutThePointer) {
    FormPeer peer;
    ASSERT_TRUE(peer.Ready);
    PlaylistForm form;
    form.SetClient(&peer.client);
    form.SetConfirm([] { return true; });
    form.resize(624, 431);
    form.show();
    peer.Drain(50);
    auto pointAt = [&](PlaylistItem* row) {
        QCursor::setPos(row->mapToGlobal(row->rect().center()));
        QApplication::processEvents();
        if (!row->IsHovered()) {
            QEvent enter(QEvent::Enter);
            QApplication::sendEvent(row, &enter);
        }
    };
    // A music row under the pointer offers test playback...
    form.ShowPlaylist(Parse(R"([{"ID":1,"title":"two","file":"music/two.mp3","V":40,"sst":1700000000,"O":0},)"
                            R"({"ID":2,"title":"x","file":"music/x.mp3","sst":1700000060,"O":0}])"));
    pointAt(form.Rows()[0]);
    ASSERT_EQ(form.PlayButton()->parentWidget(), form.Rows()[0]);
    ASSERT_TRUE(form.PlayButton()->isVisible());
    // ...and a gap entry landing on that row takes the button away with the file.
    form.ShowPlaylist(Parse(R"([{"ID":5,"T":10,"sst":1700000100,"O":0},)"
                            R"({"ID":6,"title":"y","file":"music/y.mp3","sst":1700000160,"O":0}])"));
    EXPECT_NE(form.PlayButton()->parentWidget(), form.Rows()[0]);
    EXPECT_FALSE(form.PlayButton()->isVisible());
    form.PlayButton()->click();
    EXPECT_TRUE(Commands(peer.Drain(200), "TEST_PLAY").empty());

    // Rows that scrolled off the top are reused at the end: the row the pointer was on moves
    // away from under it and does not keep the button.
    form.ShowPlaylist(Entries(1, 10));
    ASSERT_EQ(form.ScrollArea()->verticalScrollBar()->value(), 0);
    PlaylistItem* third = form.Rows()[2];
    pointAt(third);
    ASSERT_EQ(form.PlayButton()->parentWidget(), third);
    form.ShowPlaylist(Entries(3, 10));
    ASSERT_EQ(form.Rows()[0], third) << "the row was reused, not rebuilt";
    EXPECT_NE(form.PlayButton()->parentWidget(), third);
    EXPECT_FALSE(form.PlayButton()->isVisible());
    QCursor::setPos(-1000, -1000);
    QApplication::processEvents();
}

TEST_F(PlaylistFormTest, StatusTextFollowsPlaybackAndDownload) {
    struct Row {
        const char* state;
        const char* text;
    } rows[] = {
        {R"({})", "Ожидание"},
        {R"({"playbackID":"","downloadID":""})", "Ожидание"},
        {R"({"playbackID":"s-42","playback":true})", "Воспроизведение: s-42"},
        {R"({"playbackID":"s-42","playback":false})", "Ожидание воспроизведения"},
        {R"({"downloadID":"s-43"})", "Загрузка: s-43"},
        {R"({"playbackID":"s-42","playback":true,"downloadID":"update-1.2.3"})",
         "Воспроизведение: s-42\nОбновление: 1.2.3"},
        {R"({"playbackID":"<b>x</b>","playback":true})", "Воспроизведение: <b>x</b>"},
    };
    PlaylistForm form;
    EXPECT_EQ(form.StatusLabel()->textFormat(), Qt::PlainText);
    for (const Row& row : rows) {
        form.ShowState(ParseJSON(row.state).GetObject());
        EXPECT_EQ(form.StatusLabel()->text().toStdString(), row.text) << row.state;
    }
}

TEST_F(PlaylistFormTest, EveryVolumeComesBackAsTheSliderValue) {
    PlaylistForm form;
    for (int v = 0; v <= 100; ++v) {
        // What the service echoes: the float the console sent, widened.
        JSONValue state = MakeJSONObject();
        state["volume"] = JSONValue(double(float(v / 100.0)));
        state["mute"] = JSONValue(v % 2 == 1);
        form.ShowState(state.GetObject());
        EXPECT_EQ(form.VolumeSlider()->value(), v);
        EXPECT_EQ(form.MuteButton()->isChecked(), v % 2 == 1);
    }
}

TEST_F(PlaylistFormTest, LosingAFewTopRowsReusesThemAndTheViewHolds) {
    struct Row {
        int lost;
        bool reused;
    } rows[] = {{1, true}, {3, true}, {4, false}};
    for (const Row& row : rows) {
        PlaylistForm form;
        form.resize(624, 220);
        form.show();
        form.ShowPlaylist(Entries(1, 10));
        std::vector<PlaylistItem*> before = form.Rows();
        QScrollBar* bar = form.ScrollArea()->verticalScrollBar();
        ASSERT_GT(bar->maximum(), 100);
        bar->setValue(bar->maximum());
        PlaylistItem* last = before.back();
        int shownAt = last->y() - bar->value();
        form.ShowPlaylist(Entries(1 + row.lost, 10));
        ASSERT_EQ(form.Rows().size(), 10u);
        if (row.reused) {
            // The same widgets show the same entries at the same place on screen.
            EXPECT_EQ(form.Rows()[9 - row.lost], last) << row.lost;
            EXPECT_EQ(last->Id(), 10);
            EXPECT_EQ(last->y() - bar->value(), shownAt) << row.lost;
            EXPECT_EQ(form.Rows()[9], before[row.lost - 1]);
        } else {
            EXPECT_EQ(form.Rows()[0], before[0]);
        }
        for (int k = 0; k < 10; ++k) EXPECT_EQ(form.Rows()[k]->Id(), 1 + row.lost + k);
    }
}

TEST_F(PlaylistFormTest, PlaybackRecordsMarkTheCurrentRowAndUnknownIdsRefreshOncePerFiveSeconds) {
    FormPeer peer;
    ASSERT_TRUE(peer.Ready);
    const auto made = std::chrono::steady_clock::now();
    PlaylistForm form;
    Show(form, peer);
    form.ShowPlaylist(Entries(1, 4));
    form.ShowPlaybackInfo(Parse(R"([{"ID":0,"play":true},{"ID":-1,"play":true},{"ID":2,"P":3,"D":10,"play":true}])"));
    PlaylistItem* row = form.Rows()[1];
    ASSERT_NE(row->ProgressBar(), nullptr);
    EXPECT_EQ(row->ProgressBar()->styleSheet().toStdString(), PlaylistItem::kGreenBarStyle);
    EXPECT_EQ(row->ProgressBar()->value(), 3);
    EXPECT_TRUE(row->IsCurrent());
    for (PlaylistItem* other : {form.Rows()[0], form.Rows()[2], form.Rows()[3]}) EXPECT_FALSE(other->IsCurrent());
    // The current item moves on: the bar follows it.
    form.ShowPlaybackInfo(Parse(R"([{"ID":3,"P":1,"D":10,"play":true}])"));
    EXPECT_EQ(row->ProgressBar(), nullptr);
    EXPECT_TRUE(form.Rows()[2]->IsCurrent());

    // A record for an entry the list does not hold yet asks for a fresh list, at most every 5 s
    // (counted from the form's start): records come until the first ask and a few more after
    // it. Every ask was sent since the form was made, 5 s after the one before, so that span
    // bounds their number however slowly the machine runs.
    size_t refreshes = 0;
    auto unknownRecord = [&] {
        form.ShowPlaybackInfo(Parse(R"([{"ID":99,"play":true}])"));
        peer.Pump();
        std::string msg;
        while (peer.peer.NextMessage(&msg, 3)) refreshes += ParseJSON(msg).Get("cmd").AsString() == "REFRESH_PLAYLIST";
    };
    ASSERT_TRUE(WaitFor([&] {
        unknownRecord();
        return refreshes > 0;
    }));
    for (int i = 0; i < 5; ++i) unknownRecord();
    refreshes += Commands(peer.Drain(300), "REFRESH_PLAYLIST").size();
    const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - made).count();
    EXPECT_LE(double(refreshes), span / (PlaylistForm::kRefreshIntervalMs / 1000.0))
        << refreshes << " asks in " << span << " s";

    // Rows reused for entries without an ID (an upcoming list) forget the IDs they had: a record
    // of the item a row used to show does not mark it current.
    form.ShowPlaylist(Parse(R"([{"title":"a","sst":1700000000,"O":0},{"title":"b","sst":1700000060,"O":0},)"
                            R"({"title":"c","sst":1700000120,"O":0},{"title":"d","sst":1700000180,"O":0}])"));
    form.ShowPlaybackInfo(Parse(R"([{"ID":2,"P":3,"D":10,"play":true}])"));
    for (PlaylistItem* reused : form.Rows()) EXPECT_FALSE(reused->IsCurrent());
}

TEST_F(PlaylistFormTest, ARecordOfASplitItemMarksOnlyThePieceThatPlays) {
    PlaylistForm form;
    form.show();
    // A jingle interrupts the background item at 40 s: the list shows the item's two pieces,
    // both with the item's record ID, the second starting 40 s into the file.
    form.ShowPlaylist(Parse(R"([{"D":600000,"ID":1,"P":5000,"sst":1797163200,"st":1797163200,"play":1,)"
                            R"("title":"Long","file":"music/long.wav"},)"
                            R"({"D":4000,"sst":1797163240,"st":1797163240,"T":1,"title":"Morning","file":"ads/j.wav"},)"
                            R"({"D":600000,"ID":1,"sst":1797163244,"sp":40000,"st":1797163244,"fi":0,)"
                            R"("title":"Long","file":"music/long.wav"}])"));
    ASSERT_EQ(form.Rows().size(), 3u);
    PlaylistItem* before = form.Rows()[0];
    PlaylistItem* after = form.Rows()[2];
    struct Step {
        const char* records;
        bool beforeCurrent, afterCurrent, afterPlayed;
    } steps[] = {
        // Before the jingle: the first piece plays, the second is still to come.
        {R"([{"ID":1,"P":10000,"D":600000,"sp":0,"T":0,"file":"music/long.wav","play":true}])", true, false, false},
        // The jingle plays, an item the list does not hold yet; the background waits at 40 s
        // and has no record meanwhile.
        {R"([{"ID":2,"P":1000,"D":4000,"sp":0,"T":1,"file":"ads/j.wav","play":true}])", false, false, false},
        // After it, the second piece plays.
        {R"([{"ID":1,"P":45000,"D":600000,"sp":0,"T":0,"file":"music/long.wav","play":true}])", false, true, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.records);
        form.ShowPlaybackInfo(Parse(s.records));
        EXPECT_EQ(before->IsCurrent(), s.beforeCurrent);
        EXPECT_EQ(before->ProgressBar() != nullptr, s.beforeCurrent);
        EXPECT_EQ(after->IsCurrent(), s.afterCurrent);
        EXPECT_EQ(after->ProgressBar() != nullptr, s.afterCurrent);
        EXPECT_EQ(after->IsPlayed(), s.afterPlayed);
        EXPECT_EQ(after->IconStyle().isEmpty(), !s.afterCurrent);
    }
}

// An advertisement at 12:00:40 splits a background item that began at 12:00:00.3. The service
// lists the item from whole seconds, so its second piece starts at 40000 ms into the file,
// while the item really stopped a little before or after that. The lists and records are those
// the service sends: the coming advertisement without an ID and the second piece without a
// position until the advertisement begins; no background record while the advertisement sounds.
TEST_F(PlaylistFormTest, AroundAnAdvertisementTheBarIsOnThePieceThatPlays) {
    auto piece = [](int64_t sp, int64_t sst, int64_t position) {
        std::string text = R"({"D":600000,"ID":1,)";
        if (position) text += R"("P":)" + std::to_string(position) + ",";
        text += R"("sst":)" + std::to_string(sst) + (sp ? R"(,"sp":)" + std::to_string(sp) : "") + R"(,"st":)" +
                std::to_string(sst) + (position ? R"(,"play":1)" : "");
        return text + (sp ? R"(,"fi":0})" : R"(,"title":"Long","file":"music/long.wav"})");
    };
    // Before the advertisement, and once it has begun (`stopped`: where the item stopped).
    auto before = [&] {
        return "[" + piece(0, 1797163200, 20000) +
               R"(,{"D":30000,"O":0,"sst":1797163240,"st":1797163240,"T":2,"title":"Sale","file":"ads/sale.wav"},)" +
               piece(40000, 1797163270, 0) + "]";
    };
    auto during = [&](int64_t stopped) {
        return "[" + piece(0, 1797163200, stopped) +
               R"(,{"D":30000,"ID":2,"P":5000,"sst":1797163240,"st":1797163240,"T":2,"play":1,"title":"Sale",)"
               R"("file":"ads/sale.wav"},)" +
               piece(40000, 1797163270, stopped) + "]";
    };
    auto background = [](int64_t position) {
        return R"([{"file":"music/long.wav","title":"Long","D":600000,"sp":0,"P":)" + std::to_string(position) +
               R"(,"ID":1,"T":0,"play":true}])";
    };
    const std::string ad =
        R"([{"file":"ads/sale.wav","title":"Sale","D":30000,"sp":0,"P":5000,"ID":2,"T":2,"play":true}])";
    struct Step {
        std::string list;  // empty: no new list before the records
        std::string records;
        int current;  // the row that shows the bar: 0 and 2 the pieces, 1 the advertisement; -1 none
    };
    struct Scenario {
        const char* what;
        std::vector<Step> steps;
    } scenarios[] = {
        {"stopped at 39.7 s",
         {{before(), background(20000), 0},
          {"", ad, -1},  // an item the list does not hold yet
          {during(39700), ad, 1},
          {"", background(39750), 2},  // right after the advertisement
          {"", background(40500), 2}}},
        {"stopped at 40.3 s",
         {{before(), background(40100), 0},  // the advertisement has not begun
          {"", ad, -1},
          {during(40300), ad, 1},
          {"", background(40350), 2}}},
        // A short jingle may sound and end before a list made while it sounded comes: the list
        // is behind, and the position decides.
        {"no list while it sounded",
         {{before(), background(39000), 0},
          {"", ad, -1},
          {"", background(40350), 2},
          {during(40300), background(40400), 2}}},
    };
    for (const Scenario& scenario : scenarios) {
        PlaylistForm form;
        form.show();
        for (const Step& step : scenario.steps) {
            SCOPED_TRACE(std::string(scenario.what) + ": " + step.records);
            if (!step.list.empty()) form.ShowPlaylist(Parse(step.list));
            ASSERT_EQ(form.Rows().size(), 3u);
            form.ShowPlaybackInfo(Parse(step.records));
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(form.Rows()[size_t(k)]->IsCurrent(), k == step.current) << "row " << k;
                EXPECT_EQ(form.Rows()[size_t(k)]->ProgressBar() != nullptr, k == step.current) << "row " << k;
            }
        }
    }
}

TEST_F(PlaylistFormTest, DraggingTheVolumeSendsAtMostOneSetVolumePerIntervalAndTheLastValue) {
    FormPeer peer;
    ASSERT_TRUE(peer.Ready);
    PlaylistForm form;
    Show(form, peer);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> received;
    std::string msg;
    for (int v = 0; v <= 100; v += 2) {
        form.VolumeSlider()->setValue(v);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(8);
        while (std::chrono::steady_clock::now() < until) {
            peer.Pump();
            while (peer.peer.NextMessage(&msg, 3)) received.emplace_back(msg, std::chrono::steady_clock::now());
        }
    }
    form.VolumeSlider()->setValue(73);
    auto dragMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    for (const auto& m : peer.Drain(400)) received.emplace_back(m, std::chrono::steady_clock::now());
    std::vector<double> volumes;
    for (const auto& r : received)
        if (ParseJSON(r.first).Get("cmd").AsString() == "SET_VOLUME")
            volumes.push_back(ParseJSON(r.first).Get("volume").AsDouble());
    ASSERT_GE(volumes.size(), 2u);
    EXPECT_LE(volumes.size(), size_t(dragMs / PlaylistForm::kVolumeIntervalMs + 2)) << dragMs << " ms";
    EXPECT_EQ(std::lround(volumes.back() * 100), 73);
    // The service's echo of what was set leaves the slider where it was put.
    JSONValue state = MakeJSONObject();
    state["volume"] = JSONValue(volumes.back());
    form.ShowState(state.GetObject());
    EXPECT_EQ(form.VolumeSlider()->value(), 73);
    EXPECT_TRUE(Commands(peer.Drain(200), "SET_VOLUME").empty());
}

TEST_F(PlaylistFormTest, TestPlaybackAsksOnceAnHourAndFollowsItsFile) {
    FormPeer peer;
    ASSERT_TRUE(peer.Ready);
    PlaylistForm form;
    Show(form, peer);
    form.ShowPlaylist(Parse(R"([{"ID":1,"title":"a","file":"a.mp3","T":2,"V":80,"sst":1700000000,"O":0},)"
                            R"({"ID":2,"title":"no file","T":0,"sst":1700000060},)"
                            R"({"ID":3,"title":"c","file":"c.mp3","T":1,"V":70,"sst":1700000120}])"));
    auto hover = [&](int index, bool inside) {
        QEvent event(inside ? QEvent::Enter : QEvent::Leave);
        QApplication::sendEvent(form.Rows()[index], &event);
    };
    // No play button on a row without a file.
    hover(1, true);
    EXPECT_FALSE(form.PlayButton()->isVisible());
    hover(1, false);

    // The real question box, opened with open(): the click returns with it open and nothing
    // sent; a second click asks nothing more; "Да" goes ahead.
    hover(0, true);
    ASSERT_EQ(form.PlayButton()->parentWidget(), form.Rows()[0]);
    EXPECT_TRUE(form.PlayButton()->isVisible());
    form.PlayButton()->click();
    QMessageBox* box = form.Question();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ((box->windowTitle() + "|" + box->text()).toStdString(), "Вопрос|Воспроизвести выбранный трек?");
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    form.PlayButton()->click();
    EXPECT_EQ(form.Question(), box) << "one question at a time";
    EXPECT_TRUE(Commands(peer.Drain(100), "TEST_PLAY").empty()) << "nothing plays before the answer";
    for (QAbstractButton* b : box->buttons())
        if (b->text() == "Да") b->click();
    EXPECT_EQ(form.Question(), nullptr);
    auto plays = Commands(peer.Collect("TEST_PLAY", 1, 100), "TEST_PLAY");
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0], R"({"cmd":"TEST_PLAY","filename":"a.mp3","play":true,"time":1700000000,"type":2,"volume":80})");
    EXPECT_EQ(form.TestRow(), form.Rows()[0]);
    EXPECT_FALSE(form.PlayButton()->isVisible());

    form.TestPlaybackPos(4, 10);
    ASSERT_NE(form.Rows()[0]->ProgressBar(), nullptr);
    EXPECT_EQ(form.Rows()[0]->ProgressBar()->styleSheet().toStdString(), PlaylistItem::kRedBarStyle);
    EXPECT_EQ(form.Rows()[0]->ProgressBar()->value(), 4);

    // Within the hour: no question.
    int questions = 0;
    form.SetConfirm([&] { return ++questions, true; });
    hover(0, false);
    hover(2, true);
    form.PlayButton()->click();
    EXPECT_EQ(questions, 0);
    EXPECT_EQ(form.TestRow(), form.Rows()[2]);
    EXPECT_EQ(form.Rows()[0]->ProgressBar(), nullptr);  // not current: the test bar goes

    // The stop button; then after the window was hidden the question comes again.
    form.StopButton()->click();
    plays = Commands(peer.Collect("TEST_PLAY", 2, 100), "TEST_PLAY");
    ASSERT_EQ(plays.size(), 2u);
    EXPECT_EQ(plays[1], R"({"cmd":"TEST_PLAY","filename":"c.mp3","play":false,"time":0,"type":0,"volume":100})");
    EXPECT_EQ(form.TestRow(), nullptr);
    form.ForgetTestConfirmation();
    hover(2, false);
    hover(2, true);
    form.PlayButton()->click();
    EXPECT_EQ(questions, 1);
    ASSERT_EQ(form.TestRow(), form.Rows()[2]);

    // A new list whose rows moved keeps the test on its file; one without the file stops it,
    // although the row that held the stop button is deleted.
    form.ShowPlaylist(Parse(R"([{"ID":3,"title":"c","file":"c.mp3","T":1,"V":70,"sst":1700000121},)"
                            R"({"ID":4,"title":"d","file":"d.mp3","sst":1700000180},{"ID":5,"file":"e.mp3"}])"));
    EXPECT_EQ(form.TestRow(), form.Rows()[0]);
    form.ShowPlaylist(Parse(R"([{"ID":4,"title":"d","file":"d.mp3","sst":1700000180}])"));
    EXPECT_EQ(form.TestRow(), nullptr);
    plays = Commands(peer.Collect("TEST_PLAY", 2, 100), "TEST_PLAY");
    ASSERT_EQ(plays.size(), 2u);
    EXPECT_EQ(plays[1], R"({"cmd":"TEST_PLAY","filename":"c.mp3","play":false,"time":0,"type":0,"volume":100})");
}

// Each poll is one request at a time: the next is sent after the reply, or after the reply's
// time-out when none comes; hiding the form ends polling. Checked by the order of what is sent
// and by which timer runs after each step, so a slow machine changes nothing.
TEST_F(PlaylistFormTest, PollsWhileShownAndAgainAfterALostReply) {
    FormPeer peer;
    ASSERT_TRUE(peer.Ready);
    PlaylistForm form;
    form.SetClient(&peer.client);
    auto outstanding = [&](const QTimer* poll, const QTimer* reply, int timeoutMs) {
        EXPECT_FALSE(poll->isActive()) << "no next poll while a request is out";
        EXPECT_TRUE(reply->isActive()) << "the request is sent again if its reply never comes";
        EXPECT_EQ(reply->interval(), timeoutMs);
    };
    form.show();
    // Showing asks for the state and the list at once; the position follows on its timer.
    auto first = peer.Collect("GET_PLAYBACK_INFO", 1, 0);
    std::vector<std::string> order;
    for (const auto& m : first) order.push_back(ParseJSON(m).Get("cmd").AsString());
    EXPECT_EQ(order, (std::vector<std::string>{"SUBSCRIBE", "GET_PLAYLIST", "GET_PLAYBACK_INFO"}));
    outstanding(form.PlaylistPollTimer(), form.PlaylistReplyTimer(), PlaylistForm::kPlaylistReplyTimeoutMs);
    outstanding(form.PlaybackPollTimer(), form.PlaybackReplyTimer(), PlaylistForm::kPlaybackReplyTimeoutMs);

    // No reply came: the request goes again once its time-out has passed, and waits again.
    auto resent = peer.Collect("GET_PLAYBACK_INFO", 1, 0);
    EXPECT_EQ(Commands(resent, "GET_PLAYBACK_INFO").size(), 1u);
    EXPECT_TRUE(Commands(resent, "SUBSCRIBE").empty());
    outstanding(form.PlaybackPollTimer(), form.PlaybackReplyTimer(), PlaylistForm::kPlaybackReplyTimeoutMs);

    // The reply ends the wait; the next poll comes on the poll timer.
    form.ShowPlaybackInfo(JSONArray());
    EXPECT_FALSE(form.PlaybackReplyTimer()->isActive());
    EXPECT_TRUE(form.PlaybackPollTimer()->isActive());
    EXPECT_EQ(form.PlaybackPollTimer()->interval(), PlaylistForm::kPlaybackPollMs);
    auto next = peer.Collect("GET_PLAYBACK_INFO", 1, 0);
    EXPECT_EQ(Commands(next, "GET_PLAYBACK_INFO").size(), 1u);
    outstanding(form.PlaybackPollTimer(), form.PlaybackReplyTimer(), PlaylistForm::kPlaybackReplyTimeoutMs);

    // Hidden, it unsubscribes and no timer is left to poll or resend.
    form.hide();
    for (const QTimer* timer :
         {form.PlaylistPollTimer(), form.PlaybackPollTimer(), form.PlaylistReplyTimer(), form.PlaybackReplyTimer()})
        EXPECT_FALSE(timer->isActive());
    auto after = peer.Collect("UNSUBSCRIBE", 1, 300);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(Commands(after, "UNSUBSCRIBE").size(), 1u);
    EXPECT_TRUE(Commands(after, "GET_PLAYBACK_INFO").empty());
}

TEST_F(PlaylistFormTest, AnAnswerWithoutAListAndALostConnectionKeepTheRows) {
    FormPeer peer;
    ASSERT_TRUE(peer.Ready);
    PlaylistForm form;
    form.SetConfirm([] { return true; });
    Show(form, peer);
    form.ShowPlaylist(Entries(1, 3));
    std::vector<PlaylistItem*> rows = form.Rows();
    form.ShowPlaylist(JSONArray());  // NOT_MODIFIED
    EXPECT_EQ(form.Rows(), rows);
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(rows[1], &enter);
    form.PlayButton()->click();
    form.TestPlaybackPos(30, 20);
    ASSERT_EQ(form.TestRow(), rows[1]);
    ASSERT_NE(rows[1]->ProgressBar(), nullptr);
    EXPECT_EQ(rows[1]->ProgressBar()->value(), 20);
    form.ConnectionLost();
    EXPECT_EQ(form.Rows(), rows);
    EXPECT_EQ(form.TestRow(), nullptr);
    EXPECT_EQ(rows[1]->ProgressBar(), nullptr);
}

// The question was open when the service went down, and the operator answers "Да": nothing can
// go out, so no row shows a test playback (there would be nothing to stop, ever). Once the
// service is back nothing is sent on its own, and the next click plays without asking again.
TEST_F(PlaylistFormTest, YesWhileTheServiceIsDownSendsNothingAndGivesNoStopButton) {
    FormPeer peer;
    ASSERT_TRUE(peer.Ready);
    PlaylistForm form;
    Show(form, peer);
    form.ShowPlaylist(Entries(1, 3));
    PlaylistItem* row = form.Rows()[1];
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(row, &enter);
    ASSERT_TRUE(form.PlayButton()->isVisible());
    form.PlayButton()->click();
    QMessageBox* box = form.Question();
    ASSERT_NE(box, nullptr);

    // The service dies while the question is open.
    peer.peer.Close();
    ASSERT_TRUE(WaitFor([&] {
        peer.Pump();
        return peer.listener.Count("OnDisconnected") > 0;
    }));
    for (QAbstractButton* b : box->buttons())
        if (b->text() == "Да") b->click();
    EXPECT_EQ(form.Question(), nullptr);
    EXPECT_EQ(form.TestRow(), nullptr);
    EXPECT_FALSE(form.StopButton()->isVisible());
    EXPECT_EQ(row->ProgressBar(), nullptr);

    // The service is back and greets again: no TEST_PLAY of its own, no stop button.
    ASSERT_TRUE(peer.client.Connect("127.0.0.1", peer.server.Port()));
    peer.peer.Adopt(peer.server.Accept());
    ASSERT_TRUE(peer.peer.Send(std::string(R"({"cmd":"INIT","version":"1.0.0.1","instances":[{"id":"1"}],)"
                                           R"("cur_instance":"1"})") +
                               '\0'));
    auto greeted = peer.Collect("GET_CONFIGS", 1, 300);
    EXPECT_TRUE(Commands(greeted, "TEST_PLAY").empty());
    EXPECT_EQ(form.TestRow(), nullptr);

    // The "Да" counted as the confirmation: the next click plays at once.
    int questions = 0;
    form.SetConfirm([&] { return ++questions, true; });
    ASSERT_TRUE(form.PlayButton()->isVisible());
    form.PlayButton()->click();
    EXPECT_EQ(questions, 0);
    auto plays = Commands(peer.Collect("TEST_PLAY", 1, 100), "TEST_PLAY");
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0],
              R"({"cmd":"TEST_PLAY","filename":"f2.mp3","play":true,"time":1700000120,"type":0,"volume":90})");
    EXPECT_EQ(form.TestRow(), row);
    EXPECT_TRUE(form.StopButton()->isVisible());
}

}  // namespace
