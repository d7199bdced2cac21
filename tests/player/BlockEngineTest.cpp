// The block queue: which blocks it takes, how a new schedule replaces queued and
// running blocks, and the exact text of the playlist view.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "../media/MediaTestSupport.h"
#include "../support/WaitFor.h"
#include "PlaybackTestSupport.h"
#include "ScheduleTestSupport.h"
#include "content/CSchedule.h"
#include "content/CScheduleBlock.h"
#include "decode/CFileDecoder.h"
#include "playback/CBlockEngine.h"
#include "playback/CPlaybackTracker.h"
#include "sound/CAudioOutput.h"
#include "time/Clock.h"

namespace {

class BlockHost : public IPlaybackContext {
public:
    CLogger* GetLogger() override { return &logger; }
    // Blocks only play: they neither store, nor ask the server, nor place items in a day.
    CStorageDB* GetStorage() override { return nullptr; }
    CHttpSession* GetSession() override { return nullptr; }
    int32_t GetTimeZoneOffset() override { return 0; }
    std::string GetMediaDirectory() override { return mediaDir; }
    std::shared_ptr<CFileDecoder> CreateDecoder() override {
        // With a stepped mixer the decoders read its clock, and it awaits them before each buffer.
        auto decoder = std::make_shared<CFileDecoder>(nullptr, mixer ? &mixer->clock : nullptr);
        if (mixer) mixer->Track(decoder);
        return decoder;
    }
    IItemStartListener* GetItemStartListener() override { return listener; }
    IFileReloader* GetFileReloader() override { return nullptr; }
    CLogger logger;
    std::string mediaDir;
    IItemStartListener* listener = nullptr;
    CSteppedMixer* mixer = nullptr;
};

CMediaItem Item(const std::string& name, int32_t durationMs, int32_t volume = 100) {
    CMediaItem item;
    item.fileName = name;
    item.title = "T " + name;
    item.duration = durationMs;
    item.volume = volume;
    return item;
}

// The entries of a view, each as its keys and their values as written.
std::vector<std::map<std::string, std::string>> ViewEntries(const std::string& view) {
    // The entries are flat objects whose texts hold neither braces nor quotes.
    std::vector<std::map<std::string, std::string>> entries;
    for (size_t open = view.find('{'); open != std::string::npos; open = view.find('{', open + 1)) {
        const size_t close = view.find('}', open);
        const std::string text = view.substr(open + 1, close - open - 1);
        std::map<std::string, std::string> entry;
        for (size_t key = text.find('"'); key != std::string::npos;) {
            const size_t keyEnd = text.find('"', key + 1);
            size_t valueEnd = keyEnd + 2;
            if (text[valueEnd] == '"') valueEnd = text.find('"', valueEnd + 1) + 1;
            valueEnd = std::min(text.find(',', valueEnd), text.size());
            entry[text.substr(key + 1, keyEnd - key - 1)] = text.substr(keyEnd + 2, valueEnd - keyEnd - 2);
            key = text.find('"', valueEnd);
        }
        entries.push_back(entry);
    }
    return entries;
}

// "file:sst-base:sp" for each entry ("fi" standing for the file it refers to).
std::vector<std::string> ViewTimes(const std::string& view, int64_t baseSeconds) {
    auto entries = ViewEntries(view);
    std::vector<std::string> times;
    for (const auto& entry : entries) {
        std::string file = entry.count("file") ? entry.at("file")
                           : entry.count("fi") ? entries[std::stoul(entry.at("fi"))].at("file")
                                               : "T" + entry.at("T");
        file.erase(std::remove(file.begin(), file.end(), '"'), file.end());
        times.push_back(file + ":" + std::to_string(std::stoll(entry.at("sst")) - baseSeconds) + ":" +
                        (entry.count("sp") ? entry.at("sp") : "0"));
    }
    return times;
}

class BlockEngineTest : public ::testing::Test {
protected:
    // The playlist view converts with the process-wide server offset: these tests expect none.
    void SetUp() override { SetServerTimeOffsetMs(0); }
    void TearDown() override {
        made.clear();
        mix.Clear();
    }
    // A block of this test: times in ms from `base`; a file block has one item of end - start ms.
    std::shared_ptr<CScheduleBlock> Block(bool file, int64_t base, int32_t start, int32_t end,
                                          const std::string& id = "S") {
        auto block = file ? std::make_shared<CScheduleBlock>(&blockHost, nullptr)
                          : std::make_shared<CScheduleBlock>(&blockHost, nullptr, "P");
        block->SetScheduleId(id);
        block->AddItem(Item(file ? "j.wav" : "a.wav", file ? end - start : 60000));
        block->SetTimes(base, start, file ? 0 : end);
        made.push_back(block);
        return block;
    }

    // Declared first: the decoders read its clock until they are gone.
    CSteppedMixer mix;
    BlockHost blockHost;
    TestPlaybackHost host;
    std::vector<std::shared_ptr<CScheduleBlock>> made;
};

}  // namespace

TEST_F(BlockEngineTest, EnqueueTakesOrRefusesBlocks) {
    const int64_t now = 1000000000;
    struct Case {
        const char* what;
        bool file;
        int32_t start, end;  // ms from now
        bool taken;
    } cases[] = {
        {"file block at now", true, 0, 5000, true},
        {"file block one second late", true, -1000, 4000, false},
        {"file block running into the next one", true, 50000, 60001, false},
        {"file block ending as the next begins", true, 50000, 60000, true},
        {"file block after the others", true, 70000, 71000, true},
        {"playlist block", false, -10000, 100000, true},
        {"playlist block inside the queued one", false, 20000, 90000, false},
        {"playlist block already over", false, -10000, 0, false},
        {"playlist block going on after the queued one", false, 50000, 200000, true},
    };
    CBlockEngine engine(&host, nullptr, nullptr);
    ASSERT_TRUE(engine.Enqueue(Block(true, now, 60000, 65000), now));
    for (const Case& c : cases) EXPECT_EQ(engine.Enqueue(Block(c.file, now, c.start, c.end), now), c.taken) << c.what;
    std::vector<int32_t> fileStarts, playlistStarts;
    for (const auto& b : engine.GetFileQueue()) fileStarts.push_back(b->GetStartOffset());
    for (const auto& b : engine.GetPlaylistQueue()) playlistStarts.push_back(b->GetStartOffset());
    EXPECT_EQ(fileStarts, (std::vector<int32_t>{0, 50000, 60000, 70000}));
    EXPECT_EQ(playlistStarts, (std::vector<int32_t>{-10000, 50000}));
    EXPECT_EQ(engine.GetCurrentBlockId(), "S");
    EXPECT_FALSE(engine.IsPlaying());
}

TEST_F(BlockEngineTest, RescheduleKeepsOrCutsTheRunningBlock) {
    testutil::TempDir media;
    blockHost.mediaDir = media.Path() + "/";
    ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 '" + media.Path() + "/a.wav' synth 60 sine 440 2>&1").c_str()), 0);
    FakeScheduleOwner owner;
    owner.host = &blockHost;
    CAudioOutput output(&blockHost.logger);
    const int64_t now = ServerNowMs();
    const int64_t base = now - 10000;  // the running block began 10 s ago

    struct Case {
        const char* playlist;
        int32_t start;
        int64_t expectedEnd;  // from now
    } cases[] = {
        {"P", 0, 300000},   // same playlist and start: plays on to the new end
        {"Q", 0, 6000},     // another playlist: ends 6 s from now
        {"P", 1000, 6000},  // another start: the same
    };
    for (const Case& c : cases) {
        CBlockEngine engine(&host, &output, nullptr);
        auto running = Block(false, base, 0, 120000);
        ASSERT_TRUE(engine.Enqueue(running, now));
        auto later = Block(true, base, 200000, 205000);  // not started: replaced
        ASSERT_TRUE(engine.Enqueue(later, now));
        engine.Tick(now);
        ASSERT_TRUE(running->IsStarted());

        std::shared_ptr<CSchedule> schedule;
        ASSERT_TRUE(CSchedule::Create(0, true, "S", "h2", &owner, schedule));
        auto replacement = std::make_shared<CScheduleBlock>(&blockHost, schedule.get(), c.playlist);
        replacement->AddItem(Item("a.wav", 60000));
        replacement->SetTimes(base, c.start, static_cast<int32_t>(now + 300000 - base));
        schedule->AddBlock(replacement);
        engine.Reschedule(schedule.get(), now);

        EXPECT_EQ(engine.GetPlaylistQueue().front(), running) << c.playlist << c.start;
        EXPECT_EQ(running->GetEndTime() - now, c.expectedEnd) << c.playlist << c.start;
        EXPECT_EQ(engine.GetFileQueue().size(), 0u);
        // The new block follows the running one only when it is not the same block.
        EXPECT_EQ(engine.GetPlaylistQueue().size(), c.expectedEnd == 6000 ? 2u : 1u);
        engine.Clear();
    }
}

TEST_F(BlockEngineTest, ViewWritesGapsOnlyAboveFiveSeconds) {
    ScopedTimeZone zone("UTC0");
    struct Case {
        int32_t firstDuration;
        bool gap;
    } cases[] = {{10000, false}, {9999, true}};
    for (const Case& c : cases) {
        CPlaybackTracker tracker(&host);
        CBlockEngine engine(&host, nullptr, &tracker);
        // Played at 1000 s, then at 1015 s: 5000 ms or 5001 ms of silence between.
        tracker.OnItemStarted(Item("a.wav", c.firstDuration), nullptr, 1000, 1000, 1);
        tracker.OnItemStarted(Item("b.wav", 1000), nullptr, 1015, 1015, 1);
        std::string out;
        engine.BuildPlaylist(out);
        std::string expected = "{\"D\":" + std::to_string(c.firstDuration) +
                               ",\"ID\":1,\"sst\":1000,\"st\":1000,\"title\":\"T a.wav\",\"file\":\"a.wav\"}";
        if (c.gap) expected += ",{\"O\":0,\"sst\":1010,\"st\":1010,\"sp\":0,\"T\":10,\"title\":\"\"}";
        expected += ",{\"D\":1000,\"ID\":2,\"sst\":1015,\"st\":1015,\"title\":\"T b.wav\",\"file\":\"b.wav\"}";
        EXPECT_EQ(out, expected) << c.firstDuration;
    }
}

TEST_F(BlockEngineTest, ViewMarksTheNewDayAfterAGapOverMidnight) {
    ScopedTimeZone zone("XXX-2");  // two hours east of UTC
    host.zoneOffset = 7200;
    // 2031-05-04 00:00 local = 2031-05-03 22:00 UTC.
    const int64_t day1 = 1935612000LL * 1000, day2 = day1 + 86400000;
    CBlockEngine engine(&host, nullptr, nullptr);
    auto evening = Block(false, day1, 86340000 - 60000, 86340000);  // 23:58 to 23:59
    auto morning = Block(false, day2, 60000, 120000);               // 00:01 to 00:02
    ASSERT_TRUE(engine.Enqueue(evening, day1));
    ASSERT_TRUE(engine.Enqueue(morning, day1));
    std::string out;
    engine.BuildPlaylist(out);
    const std::string a = std::to_string(day1 / 1000 + 86280), gap = std::to_string(day1 / 1000 + 86340),
                      b = std::to_string(day2 / 1000 + 60);
    EXPECT_EQ(out, "{\"D\":60000,\"O\":7200,\"sst\":" + a + ",\"st\":" + a +
                       ",\"title\":\"T a.wav\",\"file\":\"a.wav\"}"
                       ",{\"O\":7200,\"sst\":" +
                       gap + ",\"st\":" + gap +
                       ",\"sp\":0,\"T\":11,\"title\":\"\"}"
                       ",{\"O\":0,\"sst\":0,\"st\":0,\"sp\":0,\"T\":12,\"title\":\"2031-05-05\"}"
                       ",{\"D\":60000,\"O\":7200,\"sst\":" +
                       b + ",\"st\":" + b + ",\"fi\":0}");
}

TEST_F(BlockEngineTest, ViewShowsVolumeAndRefersToRepeatedFiles) {
    const int64_t t = (ServerNowMs() / 1000 + 3600) * 1000;
    CBlockEngine engine(&host, nullptr, nullptr);
    auto block = Block(false, t, 0, 3000);
    block->Items()[0] = Item("x.wav", 1000, 80);
    block->AddItem(Item("y.wav", 1000));
    ASSERT_TRUE(engine.Enqueue(block, t));
    std::string out;
    engine.BuildPlaylist(out);
    const std::string s = std::to_string(t / 1000);
    EXPECT_EQ(out, "{\"D\":1000,\"O\":0,\"sst\":" + s + ",\"st\":" + s +
                       ",\"V\":80,\"title\":\"T x.wav\",\"file\":\"x.wav\"}"
                       ",{\"D\":1000,\"O\":0,\"sst\":" +
                       std::to_string(t / 1000 + 1) + ",\"st\":" + std::to_string(t / 1000 + 1) +
                       ",\"title\":\"T y.wav\",\"file\":\"y.wav\"}"
                       ",{\"D\":1000,\"O\":0,\"sst\":" +
                       std::to_string(t / 1000 + 2) + ",\"st\":" + std::to_string(t / 1000 + 2) +
                       ",\"V\":80,\"fi\":0}");
}

TEST_F(BlockEngineTest, ViewPutsJinglesInsideTheBackgroundAndReportsChanges) {
    CPlaybackTracker tracker(&host);
    CBlockEngine engine(&host, nullptr, &tracker);
    // Background from 1000 s for 100 s; a jingle block of two 5 s items at 1050 s.
    tracker.OnItemStarted(Item("bkg.wav", 100000), nullptr, 1000, 1000, 1);
    CMediaItem jingle = Item("j.wav", 5000);
    jingle.type = ITEM_JINGLE;
    tracker.OnItemStarted(jingle, nullptr, 1050, 1050, 2);
    tracker.OnItemStarted(jingle, nullptr, 1055, 1055, 2);
    std::string out;
    CBlockEngine::ViewStamp stamp;
    EXPECT_TRUE(engine.BuildPlaylist(out, &stamp));
    EXPECT_EQ(out,
              "{\"D\":100000,\"ID\":1,\"sst\":1000,\"st\":1000,\"title\":\"T bkg.wav\",\"file\":\"bkg.wav\"}"
              ",{\"D\":5000,\"ID\":2,\"sst\":1050,\"st\":1050,\"T\":1,\"title\":\"T j.wav\",\"file\":\"j.wav\"}"
              ",{\"D\":5000,\"ID\":3,\"sst\":1055,\"st\":1055,\"T\":1,\"fi\":1}"
              ",{\"D\":100000,\"ID\":1,\"sst\":1060,\"sp\":50000,\"st\":1060,\"fi\":0}");
    std::string again;
    EXPECT_FALSE(engine.BuildPlaylist(again, &stamp));  // nothing changed for this client
    EXPECT_EQ(again, "");
}

// A new schedule that replaces the running playlist: the old one fades out over its
// last 3000 ms and ends 6000 ms after the schedule came, then the new one plays. The test
// pulls the mixer buffer by buffer on the clock the engine is ticked with.
TEST_F(BlockEngineTest, ReplacedRunningBlockFadesOutAndEndsSixSecondsLater) {
    testutil::TempDir media;
    blockHost.mediaDir = media.Path() + "/";
    const double amplitude = 0.5 * 32767;
    for (const char* tone : {"a.wav' synth 20 sine 440", "b.wav' synth 20 sine 660"})
        ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 16 '" + media.Path() + "/" + tone + " vol 0.5 2>&1").c_str()),
                  0);
    FakeScheduleOwner owner;
    owner.host = &blockHost;
    blockHost.mixer = &mix;
    mix.output.SetOverlayExclusive();
    const int64_t openMs = mix.ServerNowMs();
    int64_t cut = 0;
    {
        CBlockEngine engine(&host, &mix.output, nullptr);
        auto running = Block(false, openMs + 300, 0, 60000);
        ASSERT_TRUE(engine.Enqueue(running, openMs));
        auto tick = [&engine](int64_t now) { engine.Tick(now); };
        ASSERT_TRUE(mix.RunUntil(openMs + 2550, tick));
        ASSERT_TRUE(running->IsStarted());
        std::shared_ptr<CSchedule> schedule;
        ASSERT_TRUE(CSchedule::Create(0, true, "S", "h2", &owner, schedule));
        auto replacement = std::make_shared<CScheduleBlock>(&blockHost, schedule.get(), "Q");
        replacement->AddItem(Item("b.wav", 20000));
        replacement->SetTimes(openMs + 300, 0, 60000);
        schedule->AddBlock(replacement);
        cut = mix.ServerNowMs();
        engine.Reschedule(schedule.get(), cut);
        EXPECT_EQ(running->GetEndTime(), cut + 6000);
        EXPECT_TRUE(mix.RunUntil(cut + 9000, tick));
        engine.Clear();
    }
    const int64_t c = mix.MsOf(cut);  // the moment of the new schedule in the mix
    auto tone = [this](double hz, int64_t from, int64_t to) { return ToneAmplitude(mix.pcm, hz, from, to); };
    EXPECT_NEAR(tone(440, c - 1500, c + 3000), amplitude, amplitude * 0.02) << "full until the fade";
    // A linear fade over the last 3000 ms: its mean over a window is the gain at the window's middle.
    EXPECT_NEAR(tone(440, c + 4200, c + 4800), amplitude * 0.5, amplitude * 0.03) << "half way out";
    EXPECT_NEAR(tone(440, c + 3300, c + 3900), amplitude * 0.8, amplitude * 0.03) << "a fifth of the way out";
    EXPECT_LT(tone(440, c + 6000, c + 9000), amplitude * 0.01) << "gone at its end";
    EXPECT_LT(tone(660, c - 1500, c + 6000), amplitude * 0.01) << "the new playlist waits for the old one";
    // It fades in over 3000 ms from the old one's end.
    EXPECT_NEAR(tone(660, c + 7500, c + 8500), amplitude * 2 / 3, amplitude * 0.03) << "the new playlist comes in";
}

// A new copy of the day that keeps the running playlist replaces the schedule while its block
// plays. The old copy goes at once, as the synchroniser drops it; the block it held stays with
// the queue and plays on without a break, and goes when the queue lets it go.
TEST_F(BlockEngineTest, RunningBlockPlaysOnAfterItsScheduleIsReplaced) {
    testutil::TempDir media;
    blockHost.mediaDir = media.Path() + "/";
    const double amplitude = 0.5 * 32767;
    ASSERT_EQ(
        std::system(("sox -n -r 44100 -c 2 -b 16 '" + media.Path() + "/a.wav' synth 20 sine 440 vol 0.5 2>&1").c_str()),
        0);
    FakeScheduleOwner owner;
    owner.host = &blockHost;
    blockHost.mixer = &mix;
    mix.output.SetOverlayExclusive();
    const int64_t openMs = mix.ServerNowMs();
    // One copy of the day: a playlist block held by nothing but its schedule.
    auto day = [&](const char* hash) {
        std::shared_ptr<CSchedule> schedule;
        EXPECT_TRUE(CSchedule::Create(0, true, "S", hash, &owner, schedule));
        auto block = std::make_shared<CScheduleBlock>(&blockHost, schedule.get(), "P");
        block->AddItem(Item("a.wav", 20000));
        block->SetTimes(openMs + 300, 0, 60000);
        schedule->AddBlock(std::move(block));
        return schedule;
    };
    int64_t replacedAt = 0;
    std::weak_ptr<CScheduleBlock> playing;
    {
        CBlockEngine engine(&host, &mix.output, nullptr);
        auto tick = [&engine](int64_t now) { engine.Tick(now); };
        std::shared_ptr<CSchedule> first = day("h1");
        engine.Reschedule(first.get(), openMs);
        ASSERT_EQ(engine.GetPlaylistQueue().size(), 1u);
        playing = engine.GetPlaylistQueue().front();
        ASSERT_TRUE(mix.RunUntil(openMs + 2550, tick));
        ASSERT_TRUE(engine.IsPlaying());

        std::shared_ptr<CSchedule> second = day("h2");
        replacedAt = mix.ServerNowMs();
        engine.Reschedule(second.get(), replacedAt);
        first.reset();
        ASSERT_FALSE(playing.expired()) << "the queue lets go of the block its schedule no longer has";
        EXPECT_EQ(playing.lock()->GetSchedule(), nullptr);
        // The new copy's block is the one playing already: it is not queued beside it.
        ASSERT_EQ(engine.GetPlaylistQueue().size(), 1u);
        EXPECT_EQ(engine.GetPlaylistQueue().front(), playing.lock());
        EXPECT_TRUE(mix.RunUntil(replacedAt + 8000, tick));
        EXPECT_TRUE(engine.IsPlaying());
        engine.Clear();
        EXPECT_TRUE(playing.expired()) << "the queue was the block's last holder";
    }
    const int64_t c = mix.MsOf(replacedAt);
    EXPECT_NEAR(ToneAmplitude(mix.pcm, 440, c - 1500, c + 8000), amplitude, amplitude * 0.02)
        << "it plays on without a break or a fade";
}

// Each control client keeps its own stamp. A reschedule rebuilds the coming items once, for
// whichever client asks first; every other client must still be told that the view changed.
TEST_F(BlockEngineTest, EveryClientSeesTheViewChangeAfterAReschedule) {
    CPlaybackTracker tracker(&host);
    CBlockEngine engine(&host, nullptr, &tracker);
    FakeScheduleOwner owner;
    owner.host = &blockHost;
    const int64_t now = ServerNowMs();
    const int64_t base = now + 60000;  // nothing has begun yet
    ASSERT_TRUE(engine.Enqueue(Block(false, base, 0, 600000), now));

    CBlockEngine::ViewStamp first, second;
    std::string view;
    auto changed = [&](CBlockEngine::ViewStamp& stamp) {
        view.clear();
        return engine.BuildPlaylist(view, &stamp);
    };
    ASSERT_TRUE(changed(first));
    ASSERT_TRUE(changed(second));
    EXPECT_FALSE(changed(first));
    EXPECT_FALSE(changed(second));

    struct Step {
        const char* what;
        std::function<void()> apply;
        const char* file;  // the first coming item after the step
    } steps[] = {
        {"reschedule to another playlist",
         [&] {
             std::shared_ptr<CSchedule> schedule;
             ASSERT_TRUE(CSchedule::Create(0, true, "S", "h2", &owner, schedule));
             auto replacement = std::make_shared<CScheduleBlock>(&blockHost, schedule.get(), "Q");
             replacement->AddItem(Item("b.wav", 60000));
             replacement->SetTimes(base, 0, 600000);
             schedule->AddBlock(replacement);
             engine.Reschedule(schedule.get(), now);
         },
         "b.wav"},
        {"coming lists dropped (playlist reloaded)", [&] { engine.ClearUpcomingLists(); }, "b.wav"},
        {"queue cleared", [&] { engine.Clear(); }, nullptr},
    };
    for (const Step& step : steps) {
        step.apply();
        EXPECT_TRUE(changed(first)) << step.what;
        EXPECT_EQ(view.find(step.file ? step.file : "\"file\"") != std::string::npos, step.file != nullptr)
            << step.what << ": " << view;
        EXPECT_TRUE(changed(second)) << step.what << ": the second client keeps a stale view";
        EXPECT_EQ(view.find(step.file ? step.file : "\"file\"") != std::string::npos, step.file != nullptr)
            << step.what << ": " << view;
        EXPECT_FALSE(changed(first)) << step.what;
        EXPECT_FALSE(changed(second)) << step.what;
    }
}

// Background items after a jingle group follow the rest of the item the group interrupted.
TEST_F(BlockEngineTest, ViewListsTheBackgroundAfterAJingleGroupWhereItReallyPlays) {
    const int64_t t = (ServerNowMs() / 1000 + 3600) * 1000;
    CBlockEngine engine(&host, nullptr, nullptr);
    auto music = Block(false, t, 0, 240000);  // 60 s items m0, m1, m2 for 240 s
    music->Items() = {Item("m0.wav", 60000), Item("m1.wav", 60000), Item("m2.wav", 60000)};
    auto jingles = Block(true, t, 90000, 0);  // two 10 s items at +90 s
    jingles->Items().clear();
    jingles->AddItem(Item("j1.wav", 10000));
    jingles->AddItem(Item("j2.wav", 10000));
    for (CMediaItem& item : jingles->Items()) item.type = ITEM_JINGLE;
    ASSERT_TRUE(engine.Enqueue(music, t));
    ASSERT_TRUE(engine.Enqueue(jingles, t));
    std::string out;
    engine.BuildPlaylist(out);
    // m1 plays +60..+90, the jingles +90..+110, the rest of m1 +110..+140; m2 follows it,
    // and the second m0 ends with the block at +240.
    EXPECT_EQ(ViewTimes(out, t / 1000),
              (std::vector<std::string>{"m0.wav:0:0", "m1.wav:60:0", "j1.wav:90:0", "j2.wav:100:0", "m1.wav:110:30000",
                                        "m2.wav:140:0", "m0.wav:200:0"}))
        << out;
}

// A day-long block of short items must not crowd out the jingles queued within its span;
// a file block whose items have no known duration is listed too.
TEST_F(BlockEngineTest, ViewListsEveryQueuedFileBlockWithinTheBackgroundsSpan) {
    const int64_t t = (ServerNowMs() / 1000 + 3600) * 1000;
    CBlockEngine engine(&host, nullptr, nullptr);
    auto music = Block(false, t, 0, 86400000);  // 24 h of 60 s items
    ASSERT_TRUE(engine.Enqueue(music, t));
    struct Queued {
        int32_t start;
        std::vector<CMediaItem> items;
        bool listed;
    } queued[] = {
        {3600000, {Item("hour.wav", 10000)}, true},
        {7200000, {Item("zero1.wav", 0), Item("zero2.wav", 0)}, true},
        // 1000 coming background items reach +1000 min (plus the jingles): later ones
        // lie past what the view shows.
        {72000000, {Item("late.wav", 10000)}, false},
    };
    for (Queued& q : queued) {
        auto block = Block(true, t, q.start, 0);
        block->Items().clear();
        for (CMediaItem& item : q.items) {
            item.type = ITEM_JINGLE;
            block->AddItem(item);
        }
        ASSERT_TRUE(engine.Enqueue(block, t)) << q.items[0].fileName;
    }
    std::string out;
    engine.BuildPlaylist(out);
    const std::vector<std::string> times = ViewTimes(out, t / 1000);
    auto at = [&](const std::string& file) {
        for (const std::string& entry : times)
            if (entry.rfind(file + ":", 0) == 0) return entry;
        return std::string("missing");
    };
    EXPECT_EQ(at("hour.wav"), "hour.wav:3600:0");
    EXPECT_EQ(at("zero1.wav"), "zero1.wav:7200:0");
    EXPECT_EQ(at("zero2.wav"), "zero2.wav:7200:0");
    EXPECT_EQ(at("late.wav"), "missing");
    size_t background = 0;
    for (const std::string& entry : times)
        if (entry.rfind("a.wav:", 0) == 0 && entry.substr(entry.rfind(':')) == ":0") ++background;
    // 1000 whole coming items, each one entry, and the copies that carry on after the jingles.
    EXPECT_EQ(background, 1000u) << out.size();
}

// A jingle at 23:59:57 that sounds for 6 s, over midnight, while the day's last block plays: the
// background waits under it, and its block ends at midnight, before the jingle does. What the
// playlist view lists of that block must lie within it: nothing of the day that ended follows
// the jingle. The block plays for real, on the stepped mixer's clock, with the tracker keeping
// what started.
TEST_F(BlockEngineTest, ViewListsNothingOfTheOldDayAfterAJingleOverMidnight) {
    ScopedTimeZone zone("UTC0");
    testutil::TempDir media;
    blockHost.mediaDir = media.Path() + "/";
    for (const char* tone : {"a.wav' synth 9.88 sine 440", "b.wav' synth 10 sine 550", "j.wav' synth 6 sine 660"})
        ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 16 '" + media.Path() + "/" + tone + " 2>&1").c_str()), 0);
    blockHost.mixer = &mix;
    mix.output.SetOverlayExclusive();
    // A midnight of the mixer's server clock, a day after this one's (the view's own clock, which
    // the coming items of blocks not yet begun go by, stays before it).
    const int64_t midnight = (ServerNowMs() / 86400000 + 2) * 86400000;
    const int64_t day = midnight - 86400000;
    mix.clock.ms = static_cast<uint64_t>(midnight - 10000 - 1700000000000LL);
    ASSERT_EQ(mix.ServerNowMs(), midnight - 10000);
    CPlaybackTracker tracker(&host);
    blockHost.listener = &tracker;
    {
        CBlockEngine engine(&host, &mix.output, &tracker);
        // 23:59:50 to midnight: a.wav, then the first 120 ms of b.wav.
        auto evening = Block(false, day, 86390000, 86400000);
        evening->Items() = {Item("a.wav", 9880), Item("b.wav", 10000)};
        auto jingle = Block(true, day, 86397000, 0);
        jingle->Items() = {Item("j.wav", 6000)};
        jingle->Items()[0].type = ITEM_JINGLE;
        ASSERT_TRUE(engine.Enqueue(evening, mix.ServerNowMs()));
        ASSERT_TRUE(engine.Enqueue(jingle, mix.ServerNowMs()));
        bool jingleListed = false;
        std::string late;  // the first view that lists the old day past its end
        auto tick = [&](int64_t now) {
            engine.Tick(now);
            tracker.UpdateRecords(MonotonicMs());
            std::string view;
            engine.BuildPlaylist(view);
            for (const auto& entry : ViewEntries(view)) {
                const std::string file = entry.count("file") ? entry.at("file") : "";
                jingleListed |= file == "\"j.wav\"";
            }
            for (const std::string& time : ViewTimes(view, midnight / 1000)) {
                if (time.rfind("a.wav:", 0) != 0 && time.rfind("b.wav:", 0) != 0) continue;
                // "file:seconds from midnight:start position"; starts are listed in whole seconds.
                const long long seconds = std::stoll(time.substr(6, time.find(':', 6) - 6));
                if (seconds > 0 && late.empty())
                    late = time + " at " + std::to_string(now - midnight) + " ms from midnight: " + view;
            }
        };
        ASSERT_TRUE(mix.RunUntil(midnight + 5000, tick));
        EXPECT_EQ(late, "");
        EXPECT_TRUE(jingleListed);
        std::vector<std::string> started;
        for (const PlaybackRecord* record : tracker.GetRecords()) started.push_back(record->item.fileName);
        EXPECT_EQ(started, (std::vector<std::string>{"a.wav", "j.wav"})) << "b.wav never plays";
        engine.Clear();
    }
    blockHost.listener = nullptr;
}
