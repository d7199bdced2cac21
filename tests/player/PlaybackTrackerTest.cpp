// The playback tracker against a real storage.db, real decoders and the fake HTTPS
// content server: records, playlist log, history rows and their upload.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "../common/FakeContentServer.h"
#include "../media/MediaTestSupport.h"
#include "../support/LoopTime.h"
#include "../support/WaitFor.h"
#include "PlaybackTestSupport.h"
#include "ScheduleTestSupport.h"
#include "StorageTestSupport.h"
#include "decode/CFileDecoder.h"
#include "playback/CPlaybackTracker.h"
#include "time/Clock.h"

namespace {

CMediaItem MakeItem(const std::string& name, int32_t type, int32_t durationMs, const std::string& title = "t") {
    CMediaItem item;
    item.fileName = name;
    item.title = title;
    item.type = type;
    item.duration = durationMs;
    return item;
}

HistoryRow Row(const std::string& name, int64_t time) {
    HistoryRow row;
    row.fileName = "music/" + name;
    row.title = "Title " + name;
    row.type = ITEM_JINGLE;
    row.duration = 5000;
    row.timestamp = time;
    return row;
}

// Accepted "add_history" rows per "filename|time|type", as the fake server counts them.
std::map<std::string, int> AcceptedRows(testutil::FakeContentServer& server) {
    rapidjson::Document doc;
    doc.Parse(server.Control("/control/state").c_str());
    std::map<std::string, int> rows;
    for (auto& m : doc["history"].GetObject()) rows[m.name.GetString()] = m.value.GetInt();
    return rows;
}

int CountPosts(testutil::FakeContentServer& server) {
    int n = 0;
    rapidjson::Document doc = server.Requests();
    for (const auto& entry : doc.GetArray())
        if (std::string(entry["endpoint"].GetString()) == "add_history") ++n;
    return n;
}

// Ticks the tracker with a test clock that moves `stepMs` per tick, pumping the HTTP
// requests until each reply is in, `ticks` times.
int64_t RunSender(CPlaybackTracker& tracker, CHttpSession& session, int64_t now, int ticks, int64_t stepMs = 11000) {
    for (int i = 0; i < ticks; ++i) {
        tracker.Tick(now);
        // Let any request in flight finish before the next tick looks at it.
        testutil::PumpUntil([&] { return session.GetActiveRequestCount() == 0; });
        now += stepMs;
    }
    return now;
}

// The rows the sqlite3 tool prints, each ending with a newline.
std::string Query(const std::string& db, const std::string& sql) {
    std::string rows = storagetest::Sqlite(db, sql);
    return rows.empty() ? rows : rows + "\n";
}

std::string Sent(const std::string& db, const std::string& where = "") {
    return Query(db, "select file_name, sent from history " + where + " order by id;");
}

// A decoder of a 1 s tone whose first samples the mixer has taken: the item sounds.
std::shared_ptr<CFileDecoder> SoundingDecoder(const std::string& dir) {
    const std::string wav = dir + "/tone.wav";
    EXPECT_EQ(std::system(("sox -n -r 44100 -c 2 '" + wav + "' synth 1 sine 440 2>&1").c_str()), 0);
    auto decoder = std::make_shared<CFileDecoder>(nullptr);
    EXPECT_TRUE(decoder->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, wav, ""));
    EXPECT_TRUE(WaitFor([&decoder] { return decoder->BufferedMs() >= 100; }));
    std::vector<uint8_t> buffer(4410);
    EXPECT_GT(decoder->Read(buffer.data(), static_cast<int32_t>(buffer.size())), 0);
    return decoder;
}

class PlaybackTrackerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host.storage->Open(host.DbPath())); }
    // The tracker, the test's locals and the records were the only holders.
    void TearDown() override { EXPECT_EQ(CFileDecoder::LiveDecoderCount(), 0u); }
    void StartServer() {
        server.reset(new testutil::FakeContentServer());
        host.session.SetBaseURL(server->BaseUrl());
    }

    TestPlaybackHost host;
    std::unique_ptr<testutil::FakeContentServer> server;
};

}  // namespace

TEST_F(PlaybackTrackerTest, LogLineHasTimeTypeAndEscapedTitle) {
    ScopedTimeZone zone("UTC0");
    CPlaybackTracker tracker(&host);
    LineSink sink;
    tracker.SetPlaylistLog(&sink);
    // 2026-03-01 14:00:05 UTC
    tracker.OnItemStarted(MakeItem("m.mp3", ITEM_JINGLE, 1000, "Morning"), nullptr, 1772373605, 1772373605, 1);
    tracker.OnItemStarted(MakeItem("a.mp3", ITEM_AD, 1000, "Sale\r\n2026-03-01 14:00:06 music  Forged\x01"), nullptr,
                          1772373606, 1772373606, 1);
    tracker.OnItemStarted(MakeItem("b.mp3", ITEM_BKG, 1000, "Song"), nullptr, 1772373607, 1772373607, 2);
    EXPECT_EQ(sink.lines,
              "2026-03-01 14:00:05 jingle Morning\r\n"
              "2026-03-01 14:00:06   ad   Sale\\r\\n2026-03-01 14:00:06 music  Forged\\x01\r\n"
              "2026-03-01 14:00:07 music  Song\r\n");
    ASSERT_EQ(tracker.GetRecords().size(), 3u);
    EXPECT_EQ(tracker.GetRecords()[0]->id, 1);
    EXPECT_EQ(tracker.GetRecords()[2]->id, 3);
    EXPECT_EQ(SerializeJSON(tracker.GetRecords()[0]->ToJson()),
              "{\"D\":1000,\"ID\":1,\"O\":0,\"P\":0,\"T\":1,\"file\":\"m.mp3\",\"sp\":0,\"sst\":1772373605,"
              "\"st\":1772373605,\"title\":\"Morning\"}");
    tracker.SetPlaylistLog(nullptr);
}

// An item queued behind the current one is due when that one ends, but sounds only when
// the mixer reaches it (later when a jingle paused the background meanwhile). Its line in
// the playlist log and its "sst" both give the moment it really began to sound.
TEST_F(PlaybackTrackerTest, LogLineAndStartAreTheMomentTheItemSounds) {
    ScopedTimeZone zone("UTC0");
    testutil::TempDir dir;
    const std::string wav = dir / "tone.wav";
    ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 '" + wav + "' synth 1 sine 440 2>&1").c_str()), 0);
    CFakeClock clock;
    CPlaybackTracker tracker(&host);
    LineSink sink;
    tracker.SetPlaylistLog(&sink);
    auto decoder = std::make_shared<CFileDecoder>(nullptr, &clock);
    ASSERT_TRUE(decoder->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, wav, ""));
    const int64_t due = clock.ServerNowMs() / 1000;  // 2023-11-14 22:30:00
    tracker.OnItemStarted(MakeItem("music/tone.wav", ITEM_BKG, 1000, "Song"), decoder, due, due, 1);
    // Opened at 0 s, a silent second item never sounds and is stopped at +30 s.
    auto unheard = std::make_shared<CFileDecoder>(nullptr, &clock);
    ASSERT_TRUE(unheard->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, wav, ""));
    tracker.OnItemStarted(MakeItem("music/quiet.wav", ITEM_BKG, 1000, "Quiet"), unheard, due + 1, due + 1, 2);
    tracker.Tick(0);
    EXPECT_EQ(sink.lines, "");
    // A 7 s jingle held the background: the mixer takes the first samples 7 s late.
    clock.ms += 7000;
    std::vector<uint8_t> buffer(4410);
    ASSERT_TRUE(WaitFor([&] { return decoder->Read(buffer.data(), static_cast<int32_t>(buffer.size())) > 0; }));
    tracker.Tick(1);
    EXPECT_EQ(tracker.GetRecords()[0]->serverStart, due + 7);
    EXPECT_EQ(sink.lines, "2023-11-14 22:30:07 music  Song\r\n");
    clock.ms += 23000;
    unheard->Stop();
    tracker.Tick(2);
    EXPECT_EQ(sink.lines, "2023-11-14 22:30:07 music  Song\r\n2023-11-14 22:30:01 music  Quiet\r\n");
    tracker.SetPlaylistLog(nullptr);
}

TEST_F(PlaybackTrackerTest, HundredAndFirstStartDropsTheOldest) {
    CPlaybackTracker tracker(&host);
    for (int i = 0; i < 101; ++i)
        tracker.OnItemStarted(MakeItem("f" + std::to_string(i), ITEM_BKG, 1000), nullptr, 1000 + i, 1000 + i, 1);
    ASSERT_EQ(tracker.GetRecords().size(), 100u);
    EXPECT_EQ(tracker.GetRecords().front()->item.fileName, "f1");
    EXPECT_EQ(tracker.GetRecords().front()->id, 2);
    EXPECT_EQ(tracker.GetRecords().back()->id, 101);
}

TEST_F(PlaybackTrackerTest, BackgroundUnderJinglesMovesBehindThemInsteadOfLeaving) {
    CPlaybackTracker tracker(&host);
    // A long background item at 1000 s, paused under two jingles of block 7 at 1100 s.
    tracker.OnItemStarted(MakeItem("bkg.mp3", ITEM_BKG, 600000), nullptr, 1000, 1000, 3);
    tracker.OnItemStarted(MakeItem("j1.mp3", ITEM_JINGLE, 10000), nullptr, 1100, 1100, 7);
    tracker.OnItemStarted(MakeItem("j2.mp3", ITEM_JINGLE, 10000), nullptr, 1110, 1110, 7);
    for (int i = 0; i < 98; ++i)
        tracker.OnItemStarted(MakeItem("x" + std::to_string(i), ITEM_AD, 1000), nullptr, 2000 + i, 2000 + i, 9);
    ASSERT_EQ(tracker.GetRecords().size(), 100u);
    const PlaybackRecord& first = *tracker.GetRecords()[0];
    const PlaybackRecord& second = *tracker.GetRecords()[1];
    EXPECT_EQ(first.item.fileName, "j2.mp3");  // j1 left instead
    ASSERT_EQ(second.item.fileName, "bkg.mp3");
    EXPECT_EQ(second.serverStart, 1120);              // end of j2
    EXPECT_EQ(second.startPosition, 120000 - 20000);  // 120 s later, minus 20 s of jingles
    EXPECT_EQ(second.localStart, 1120);
}

TEST_F(PlaybackTrackerTest, HistoryRowOnlyOnceTheItemSounds) {
    const std::string wav = host.dir / "tone.wav";
    ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 '" + wav + "' synth 1 sine 440 2>&1").c_str()), 0);
    CPlaybackTracker tracker(&host);
    CFakeClock clock;  // the stamp of the first read comes from the decoder's clock
    auto heard = std::make_shared<CFileDecoder>(nullptr, &clock);
    auto silent = std::make_shared<CFileDecoder>(nullptr);
    ASSERT_TRUE(heard->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, wav, ""));
    ASSERT_TRUE(silent->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, wav, ""));
    CMediaItem ad = MakeItem("music/tone.wav", ITEM_AD, 1000, "Tone & more");
    ad.campaign = 77;
    tracker.OnItemStarted(ad, heard, 0, 0, 1);
    tracker.OnItemStarted(MakeItem("music/quiet.wav", ITEM_BKG, 1000), silent, 0, 0, 2);
    silent.reset();                       // the record holds the only reference
    tracker.Tick(MonotonicMs() - 20000);  // nothing has sounded yet; no rows to load
    EXPECT_EQ(Sent(host.DbPath()), "");
    // The mixer pulls the first samples: the item really sounds now.
    std::vector<uint8_t> buffer(44100);
    ASSERT_TRUE(WaitFor([&heard] { return heard->BufferedMs() >= 100; }));
    ASSERT_GT(heard->Read(buffer.data(), static_cast<int32_t>(buffer.size())), 0);
    StartServer();
    int64_t now = MonotonicMs();
    tracker.Tick(now);
    EXPECT_TRUE(tracker.GetRecords()[0]->playing);
    EXPECT_FALSE(tracker.GetRecords()[1]->playing);
    const int64_t sst = tracker.GetRecords()[0]->serverStart;
    const int64_t readAt = clock.ServerNowMs();
    EXPECT_EQ(sst, readAt / 1000 + (readAt % 1000 > 500 ? 1 : 0));
    EXPECT_EQ(Query(host.DbPath(),
                    "select file_name, title, type, duration, campaign, timestamp, sent "
                    "from history;"),
              "music/tone.wav|Tone & more|2|1000|77|" + std::to_string(sst) + "|0\n");
    RunSender(tracker, host.session, now, 3);
    EXPECT_EQ(Sent(host.DbPath()), "music/tone.wav|1\n");
    rapidjson::Document doc = server->Requests();
    ASSERT_EQ(CountPosts(*server), 1);
    for (const auto& entry : doc.GetArray()) {
        if (std::string(entry["endpoint"].GetString()) != "add_history") continue;
        const auto& form = entry["form"];
        EXPECT_STREQ(form["filename"].GetString(), "tone.wav");
        EXPECT_STREQ(form["title"].GetString(), "Tone & more");
        EXPECT_EQ(std::string(form["time"].GetString()), std::to_string(sst));
        EXPECT_STREQ(form["duration"].GetString(), "1000");
        EXPECT_STREQ(form["type"].GetString(), "ad");
        EXPECT_STREQ(form["campaign"].GetString(), "77");
    }
}

TEST_F(PlaybackTrackerTest, FailedInsertIsKeptAndRetriedUntilStored) {
    CPlaybackTracker tracker(&host);
    host.storage->Close();  // closed for good: like a disk that refuses writes
    auto decoder = SoundingDecoder(host.dir.Path());
    tracker.OnItemStarted(MakeItem("a.mp3", ITEM_BKG, 1000), decoder, 5, 5, 1);
    decoder.reset();
    tracker.Tick(0);
    tracker.Tick(1);
    const PlaybackRecord& record = *tracker.GetRecords()[0];
    EXPECT_TRUE(record.playing);
    EXPECT_TRUE(record.historyPending);
    EXPECT_TRUE(host.capture.Has("ERROR", "history pending"));
    ASSERT_TRUE(host.storage->Open(host.DbPath()));
    // Tried again once its wait is over, not at every step.
    tracker.Tick(CPlaybackTracker::kWriteRetryFirstMs - 1);
    EXPECT_TRUE(record.historyPending);
    tracker.Tick(CPlaybackTracker::kWriteRetryFirstMs);
    EXPECT_FALSE(record.historyPending);
    EXPECT_EQ(Sent(host.DbPath()), "a.mp3|0\n");
    tracker.Tick(CPlaybackTracker::kWriteRetryFirstMs + 1);
    EXPECT_EQ(Sent(host.DbPath()), "a.mp3|0\n");  // stored once
}

TEST_F(PlaybackTrackerTest, PendingHistoryLeavingTheListIsLogged) {
    CPlaybackTracker tracker(&host);
    host.storageOn = false;
    tracker.OnItemStarted(MakeItem("a.mp3", ITEM_BKG, 1000), nullptr, 5, 5, 1);
    tracker.GetRecords()[0]->historyPending = true;
    for (int i = 0; i < 100; ++i) tracker.OnItemStarted(MakeItem("b.mp3", ITEM_BKG, 1000), nullptr, 6 + i, 6 + i, 1);
    EXPECT_TRUE(host.capture.Has("ERROR", "History of a.mp3 at 5 lost"));
}

TEST_F(PlaybackTrackerTest, OnlyTheExactOkMarksARowAndRejectedRowsDoNotBlockOthers) {
    StartServer();
    // Ten rows the server always refuses, then two it takes.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(host.storage->InsertHistoryRecord(Row("bad" + std::to_string(i), 100 + i)));
    ASSERT_TRUE(host.storage->InsertHistoryRecord(Row("good1", 200)));
    ASSERT_TRUE(host.storage->InsertHistoryRecord(Row("good2", 201)));
    for (int i = 0; i < 10; ++i)
        server->AddRule("{\"endpoint\":\"add_history\",\"field\":\"filename\",\"value\":\"bad" + std::to_string(i) +
                        "\",\"body\":\"" + (i % 2 ? "ok" : "ERROR") + "\"}");
    CPlaybackTracker tracker(&host);
    RunSender(tracker, host.session, 0, 40);
    EXPECT_EQ(Sent(host.DbPath(), "where file_name like '%good%'"), "music/good1|1\nmusic/good2|1\n");
    EXPECT_EQ(Query(host.DbPath(), "select count(*) from history where sent = 1;"), "2\n");
    EXPECT_TRUE(host.capture.Has("ERROR", "Can't add playback to history, response: ok"));
    EXPECT_TRUE(host.capture.Has("ERROR", "Can't add playback to history, response: ERROR"));
    EXPECT_EQ(AcceptedRows(*server), (std::map<std::string, int>{{"good1|200|jingle", 1}, {"good2|201|jingle", 1}}));
}

TEST_F(PlaybackTrackerTest, TransportFailureWaitsSixtySeconds) {
    StartServer();
    ASSERT_TRUE(host.storage->InsertHistoryRecord(Row("a", 100)));
    server->AddRule("{\"endpoint\":\"add_history\",\"status\":500,\"body\":\"fail\",\"times\":1}");
    CPlaybackTracker tracker(&host);
    RunSender(tracker, host.session, 1000, 3, 1);  // load, post (500), reply handled at 1002
    EXPECT_EQ(CountPosts(*server), 1);
    EXPECT_TRUE(host.capture.Has("ERROR", "add_history"));
    RunSender(tracker, host.session, 61000, 3, 1);  // up to 60 s after the failure: nothing
    EXPECT_EQ(CountPosts(*server), 1);
    RunSender(tracker, host.session, 61003, 3, 1);
    EXPECT_EQ(CountPosts(*server), 2);
    EXPECT_EQ(Sent(host.DbPath()), "music/a|1\n");
}

// After a transport failure the row that failed goes first: the server receives the plays
// in the order they happened.
TEST_F(PlaybackTrackerTest, RowThatFailedInTransportIsSentFirst) {
    StartServer();
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(host.storage->InsertHistoryRecord(Row(name, 100)));
    server->AddRule("{\"endpoint\":\"add_history\",\"status\":500,\"body\":\"fail\",\"times\":1}");
    CPlaybackTracker tracker(&host);
    RunSender(tracker, host.session, 1000, 3, 1);  // a fails
    RunSender(tracker, host.session, 61003, 8);
    std::vector<std::string> posted;
    rapidjson::Document doc = server->Requests();
    for (const auto& entry : doc.GetArray())
        if (std::string(entry["endpoint"].GetString()) == "add_history")
            posted.push_back(entry["form"]["filename"].GetString());
    EXPECT_EQ(posted, (std::vector<std::string>{"a", "a", "b", "c"}));
    EXPECT_EQ(Sent(host.DbPath()), "music/a|1\nmusic/b|1\nmusic/c|1\n");
}

// The playback information over lists of records: only what sounds now (started and not
// finished), and while a jingle or an advertisement sounds, only those. A monitor reads the
// first five elements and marks the playing row from them.
TEST_F(PlaybackTrackerTest, PlaybackInfoNamesWhatSoundsNow) {
    enum State { kQueued, kPlaying, kFinished };
    struct Record {
        std::string file;
        int32_t type;
        State state;
    };
    std::vector<Record> sixHeard;
    for (int i = 1; i <= 6; ++i) sixHeard.push_back({"s" + std::to_string(i) + ".wav", ITEM_BKG, kFinished});
    std::vector<Record> afterSix = sixHeard;
    afterSix.push_back({"s7.wav", ITEM_BKG, kPlaying});
    afterSix.push_back({"s8.wav", ITEM_BKG, kQueued});
    struct Case {
        const char* what;
        std::vector<Record> records;
        std::vector<std::string> sent;  // file#ID, "+play" while playing
    } cases[] = {
        {"a playing background",
         {{"old.wav", ITEM_BKG, kFinished}, {"song.wav", ITEM_BKG, kPlaying}, {"next.wav", ITEM_BKG, kQueued}},
         {"song.wav#2+play"}},
        {"a jingle playing over it",
         {{"song.wav", ITEM_BKG, kPlaying}, {"jingle.wav", ITEM_JINGLE, kPlaying}, {"ad.wav", ITEM_AD, kQueued}},
         {"jingle.wav#2+play"}},
        {"a finished jingle, the background playing again",
         {{"song.wav", ITEM_BKG, kPlaying}, {"jingle.wav", ITEM_JINGLE, kFinished}},
         {"song.wav#1+play"}},
        {"an advertisement after a finished jingle",
         {{"song.wav", ITEM_BKG, kPlaying}, {"jingle.wav", ITEM_JINGLE, kFinished}, {"ad.wav", ITEM_AD, kPlaying}},
         {"ad.wav#3+play"}},
        {"two timed items sounding together",
         {{"song.wav", ITEM_BKG, kPlaying}, {"jingle.wav", ITEM_JINGLE, kPlaying}, {"ad.wav", ITEM_AD, kPlaying}},
         {"jingle.wav#2+play", "ad.wav#3+play"}},
        {"more than five records", afterSix, {"s7.wav#7+play"}},
        {"six heard, nothing sounding", sixHeard, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CPlaybackTracker tracker(&host);
        for (const Record& r : c.records) {
            tracker.OnItemStarted(MakeItem(r.file, r.type, 4000), nullptr, 100, 100, 1);
            PlaybackRecord& record = *tracker.GetRecords().back();
            record.playing = r.state == kPlaying;
            record.finished = r.state == kFinished;
            record.position = r.state == kQueued ? 0 : r.state == kPlaying ? 1500 : 4000;
        }
        tracker.Tick(0);
        const JSONValue info = tracker.GetPlaybackInfo();
        const JSONArray& items = info.GetArray();
        std::vector<std::string> sent;
        for (size_t i = 0; i < items.Size(); ++i) {
            const JSONValue& item = items[i];
            sent.push_back(item.Get("file").AsString() + "#" + item.Get("ID").AsString() +
                           (item.Get("play").AsBool() ? "+play" : ""));
            // The start times and the zone offset are the playlist view's business.
            std::string keys;
            for (const auto& member : item.GetObject()) keys += member.first + " ";
            EXPECT_EQ(keys, "D ID P T file play sp title ");
            EXPECT_EQ(item.Get("P").AsInt(), 1500);
        }
        EXPECT_EQ(sent, c.sent);
    }
}

// The same with real decoders: the records follow what the mixer takes from them.
TEST_F(PlaybackTrackerTest, PlaybackInfoFollowsTheDecoders) {
    StartServer();
    CPlaybackTracker tracker(&host);
    std::vector<std::shared_ptr<CFileDecoder>> ours;
    auto start = [&](const std::string& name, int32_t type, uint32_t block, bool sound) {
        testutil::TempDir dir;
        std::shared_ptr<CFileDecoder> decoder;
        if (sound) {
            decoder = SoundingDecoder(dir.Path());
        } else {  // opened, but the mixer never takes a sample
            const std::string wav = dir / "quiet.wav";
            EXPECT_EQ(std::system(("sox -n -r 44100 -c 2 '" + wav + "' synth 1 sine 220 2>&1").c_str()), 0);
            decoder = std::make_shared<CFileDecoder>(nullptr);
            EXPECT_TRUE(decoder->Open(kStereoChannelMask, EPcmFormat::S16, 44100, 0, wav, ""));
        }
        tracker.OnItemStarted(MakeItem(name, type, 1000), decoder, 0, 0, block);
        ours.push_back(decoder);
        return decoder;
    };
    // Who is named, each with its "play" flag.
    auto named = [&] {
        std::vector<std::string> out;
        const JSONValue info = tracker.GetPlaybackInfo();
        const JSONArray& items = info.GetArray();
        for (size_t i = 0; i < items.Size(); ++i)
            out.push_back(items[i].Get("file").AsString() + (items[i].Get("play").AsBool() ? "+play" : ""));
        return out;
    };
    int64_t now = 0;
    // Six songs that were heard to their end: more than a monitor reads.
    for (int i = 0; i < 6; ++i) {
        auto song = start("old" + std::to_string(i) + ".wav", ITEM_BKG, 1, true);
        tracker.Tick(now++);
        EXPECT_EQ(named(), std::vector<std::string>{"old" + std::to_string(i) + ".wav+play"});
        song->Stop();
        tracker.Tick(now++);
    }
    EXPECT_EQ(named(), std::vector<std::string>{});
    // One that never sounded, then the seventh, which sounds.
    start("unheard.wav", ITEM_BKG, 1, false);
    start("song.wav", ITEM_BKG, 1, true);
    tracker.Tick(now++);
    EXPECT_EQ(named(), std::vector<std::string>{"song.wav+play"});
    // A jingle over the song: only the jingle while it sounds.
    auto jingle = start("jingle.wav", ITEM_JINGLE, 2, true);
    start("unheard-ad.wav", ITEM_AD, 2, false);
    tracker.Tick(now++);
    EXPECT_EQ(named(), std::vector<std::string>{"jingle.wav+play"});
    // Its end: the song alone again, the finished jingle no longer named.
    jingle->Stop();
    tracker.Tick(now++);
    EXPECT_TRUE(tracker.GetRecords()[8]->finished);
    EXPECT_EQ(named(), std::vector<std::string>{"song.wav+play"});
    // An advertisement later: named alone while it sounds.
    start("ad.wav", ITEM_AD, 3, true);
    tracker.Tick(now++);
    EXPECT_EQ(named(), std::vector<std::string>{"ad.wav+play"});
    ours.clear();
}

// How many times a write that keeps failing is tried within `ms` of its first failure.
int TriesWithin(int64_t ms) {
    int tries = 1;
    for (int64_t at = 0, wait = CPlaybackTracker::kWriteRetryFirstMs; at + wait <= ms;
         at += wait, wait = std::min(wait * 2, CPlaybackTracker::kWriteRetryMaxMs))
        ++tries;
    return tries;
}

constexpr int64_t kHourMs = 3600000;
constexpr int64_t kPlaybackStepMs = 500;  // how often the instance's playback step runs while playing

// A history table that refuses every new row for an hour, while the playback steps go on twice a
// second: the play is kept and tried again after 5 s, then twice as long each time up to 5 min;
// the log hears of it once when it begins to fail and once when it works again. Then it is
// stored and posted, once.
TEST_F(PlaybackTrackerTest, AStoreThatKeepsFailingIsTriedLessAndLessOftenAndPostedOnceWritable) {
    StartServer();
    storagetest::Sqlite(host.DbPath(),
                        "CREATE TRIGGER refuse BEFORE INSERT ON history BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    CPlaybackTracker tracker(&host);
    auto decoder = SoundingDecoder(host.dir.Path());
    tracker.OnItemStarted(MakeItem("music/a.wav", ITEM_BKG, 1000), decoder, 0, 0, 1);
    decoder.reset();
    int64_t now = RunSender(tracker, host.session, 0, static_cast<int>(kHourMs / kPlaybackStepMs), kPlaybackStepMs);
    const size_t tries = host.capture.Count("ERROR", "'InsertHistoryRecord'");
    EXPECT_EQ(tries, static_cast<size_t>(TriesWithin(kHourMs - kPlaybackStepMs)));
    EXPECT_LE(tries, 20u);
    EXPECT_EQ(host.capture.Count("", "history pending"), 1u);
    EXPECT_TRUE(tracker.GetRecords()[0]->historyPending);
    EXPECT_EQ(CountPosts(*server), 0);

    storagetest::Sqlite(host.DbPath(), "DROP TRIGGER refuse;");
    now = RunSender(tracker, host.session, now,
                    static_cast<int>((CPlaybackTracker::kWriteRetryMaxMs + 10 * CPlaybackTracker::kLoadIntervalMs) /
                                     kPlaybackStepMs),
                    kPlaybackStepMs);
    const int64_t sst = tracker.GetRecords()[0]->serverStart;
    EXPECT_EQ(AcceptedRows(*server), (std::map<std::string, int>{{"a.wav|" + std::to_string(sst) + "|bkg", 1}}));
    EXPECT_EQ(CountPosts(*server), 1);
    EXPECT_EQ(Sent(host.DbPath()), "music/a.wav|1\n");
    EXPECT_EQ(host.capture.Count("INFO", "History is stored again, after " + std::to_string(tries) + " failed tries"),
              1u);
    EXPECT_EQ(host.capture.Count("", "history pending"), 1u);
}

// The retry runs from the tracker's own timer: on a loop in loop time (tests/support/LoopTime.h)
// where nothing else steps it, a play that could not be stored is stored and posted once the
// table takes rows again.
TEST_F(PlaybackTrackerTest, AFailedStoreIsTriedAgainByTheTrackersOwnTimer) {
    StartServer();
    storagetest::Sqlite(host.DbPath(),
                        "CREATE TRIGGER refuse BEFORE INSERT ON history BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    testutil::HttpLoop http;
    // Its timers run by the clock the tracker reads, which loop time moves.
    http.loop.SetClock(+[]() -> uint64_t { return static_cast<uint64_t>(MonotonicMs()); });
    host.session.SetHttpDriver(&http.driver);
    {
        CLoopTime time(http.loop, &http.driver, 1898856000000);
        CPlaybackTracker tracker(&host);
        tracker.AttachLoop(http.loop);
        tracker.SetUploading(true);
        auto decoder = SoundingDecoder(host.dir.Path());
        tracker.OnItemStarted(MakeItem("music/a.wav", ITEM_BKG, 1000), decoder, 0, 0, 1);
        decoder.reset();
        tracker.UpdateRecords(MonotonicMs());  // the item sounds: the one playback step there is
        time.RunTo(60000);
        // Tried at once, then 5, 10 and 20 s later.
        EXPECT_EQ(host.capture.Count("ERROR", "'InsertHistoryRecord'"), static_cast<size_t>(TriesWithin(59000)));
        storagetest::Sqlite(host.DbPath(), "DROP TRIGGER refuse;");
        EXPECT_TRUE(time.RunUntil([&] { return CountPosts(*server) == 1; }, 60000 + 2 * 40000 + 20000));
        EXPECT_FALSE(tracker.GetRecords()[0]->historyPending);
        time.RunTo(time.Elapsed() + 60000);
        EXPECT_EQ(CountPosts(*server), 1);
        tracker.CancelUpload();
    }
    host.session.SetHttpDriver(&testutil::TestHttp().driver);
    EXPECT_EQ(Sent(host.DbPath()), "music/a.wav|1\n");
}

// The server accepts rows that storage cannot mark as sent: they are never posted again, only
// the mark is tried again, less and less often, until it is written.
TEST_F(PlaybackTrackerTest, ARowAcceptedButNotMarkedIsNeverPostedAgain) {
    StartServer();
    for (const char* name : {"a", "b"}) ASSERT_TRUE(host.storage->InsertHistoryRecord(Row(name, 100)));
    storagetest::Sqlite(host.DbPath(),
                        "CREATE TRIGGER refuse BEFORE UPDATE ON history BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    CPlaybackTracker tracker(&host);
    const std::map<std::string, int> once = {{"a|100|jingle", 1}, {"b|100|jingle", 1}};
    int64_t now = RunSender(tracker, host.session, 0, static_cast<int>(kHourMs / kPlaybackStepMs), kPlaybackStepMs);
    EXPECT_EQ(AcceptedRows(*server), once);
    EXPECT_EQ(CountPosts(*server), 2);
    EXPECT_EQ(tracker.GetUnmarkedCount(), 2u);
    EXPECT_EQ(Sent(host.DbPath()), "music/a|0\nmusic/b|0\n");
    EXPECT_LE(host.capture.Count("ERROR", "'UpdateHistorySent'"), static_cast<size_t>(TriesWithin(kHourMs)));
    EXPECT_EQ(host.capture.Count("ERROR", "as sent"), 1u);
    // Marks that fail hold no play back: a new one is stored at once.
    auto decoder = SoundingDecoder(host.dir.Path());
    tracker.OnItemStarted(MakeItem("music/c.wav", ITEM_BKG, 1000), decoder, 0, 0, 1);
    decoder.reset();
    tracker.UpdateRecords(now);
    EXPECT_FALSE(tracker.GetRecords()[0]->historyPending);
    EXPECT_EQ(Sent(host.DbPath()), "music/a|0\nmusic/b|0\nmusic/c.wav|0\n");

    storagetest::Sqlite(host.DbPath(), "DROP TRIGGER refuse;");
    now = RunSender(tracker, host.session, now,
                    static_cast<int>((CPlaybackTracker::kWriteRetryMaxMs + 10 * CPlaybackTracker::kLoadIntervalMs) /
                                     kPlaybackStepMs),
                    kPlaybackStepMs);
    EXPECT_EQ(tracker.GetUnmarkedCount(), 0u);
    EXPECT_EQ(Sent(host.DbPath()), "music/a|1\nmusic/b|1\nmusic/c.wav|1\n");
    const std::string c = "c.wav|" + std::to_string(tracker.GetRecords()[0]->serverStart) + "|bkg";
    EXPECT_EQ(AcceptedRows(*server), (std::map<std::string, int>{{"a|100|jingle", 1}, {"b|100|jingle", 1}, {c, 1}}));
    EXPECT_EQ(CountPosts(*server), 3);
}

// The first half of the restart test: runs in a forked child until it is killed.
[[noreturn]] void PostUntilKilled(const std::string& db, const std::string& url) {
    TestPlaybackHost host;
    if (!host.storage->Open(db)) _exit(2);
    // A loop of the child's own: the test's loop (and its epoll set) belongs to the parent.
    testutil::HttpLoop http;
    host.session.SetHttpDriver(&http.driver);
    host.session.SetBaseURL(url);
    for (int i = 0; i < 3; ++i)
        if (!host.storage->InsertHistoryRecord(Row("r" + std::to_string(i), 300 + i))) _exit(3);
    CPlaybackTracker tracker(&host);
    int64_t now = 0;
    for (;;) {
        tracker.Tick(now);
        http.loop.RunOnce(5);
        now += 100;
    }
}

TEST_F(PlaybackTrackerTest, HistorySurvivesKillAndRestart) {
    StartServer();
    server->AddRule("{\"endpoint\":\"add_history\",\"status\":500,\"body\":\"down\"}");
    pid_t child = fork();
    if (child == 0) {
        PostUntilKilled(host.DbPath(), server->BaseUrl());
    }
    ASSERT_GT(child, 0);
    ASSERT_TRUE(testutil::PumpUntil([&] { return CountPosts(*server) >= 1; }));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(Query(host.DbPath(), "select count(*) from history where sent = 0;"), "3\n");

    // Restart with the server answering.
    server->Control("/control/rules", "{\"rules\":[],\"replace\":true}");
    const int before = CountPosts(*server);
    CPlaybackTracker tracker(&host);
    RunSender(tracker, host.session, 0, 12);
    EXPECT_EQ(Query(host.DbPath(), "select count(*) from history where sent = 1;"), "3\n");
    EXPECT_EQ(CountPosts(*server) - before, 3);
    EXPECT_EQ(AcceptedRows(*server),
              (std::map<std::string, int>{{"r0|300|jingle", 1}, {"r1|301|jingle", 1}, {"r2|302|jingle", 1}}));
}

// The tracker reads the decoders' positions and stamps while another thread (the mixer's,
// here a plain reader) consumes them.
TEST_F(PlaybackTrackerTest, TsanRecordsFollowDecodersReadOnAnotherThread) {
    CPlaybackTracker tracker(&host);
    std::vector<std::shared_ptr<CFileDecoder>> decoders;
    for (int i = 0; i < 3; ++i) {
        testutil::TempDir dir;
        auto decoder = SoundingDecoder(dir.Path());
        tracker.OnItemStarted(MakeItem("f" + std::to_string(i) + ".wav", ITEM_BKG, 1000), decoder, 0, 0, 1);
        decoders.push_back(decoder);  // this reference is the reader's
    }
    std::thread reader([&decoders] {
        std::vector<uint8_t> buffer(8820);
        for (bool more = true; more;) {
            more = false;
            for (const auto& decoder : decoders) {
                if (decoder->IsFinished()) continue;
                more = true;
                decoder->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto allFinished = [&tracker] {
        for (const PlaybackRecord* record : tracker.GetRecords())
            if (!record->finished) return false;
        return true;
    };
    WaitFor([&] {
        tracker.Tick(0);
        return allFinished();
    });
    reader.join();
    decoders.clear();
    ASSERT_TRUE(allFinished());
    EXPECT_EQ(tracker.GetStartedCount(), 3u);
    EXPECT_EQ(tracker.GetFinishedCount(), 3u);
    for (const PlaybackRecord* record : tracker.GetRecords()) {
        EXPECT_NEAR(record->item.duration, 1000, 100);  // the position reached
        EXPECT_EQ(record->decoder, nullptr);
    }
    EXPECT_EQ(Query(host.DbPath(), "select count(*) from history;"), "3\n");
}
