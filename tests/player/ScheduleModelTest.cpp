/*
 * Tests for the schedule model: a reply's JSON is parsed into a schedule of playlist blocks and
 * file blocks, and the tests check how each field is converted or refused, how time texts become
 * millisecond offsets, how the hourly volume is picked, how a shuffled playlist orders its items,
 * how the item playing at a moment is found while file blocks hold the playlist back, and how
 * playlist references are counted. Most tests go through the Parsed helper. It makes a schedule
 * owned by a fake owner, and the refusal tests read that owner's captured log. Block times are the
 * schedule's date in milliseconds plus a day offset.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ScheduleTestSupport.h"
#include "content/CSchedule.h"
#include "content/CScheduleBlock.h"
#include "json/JSONValue.h"

namespace {

// Milliseconds per hour and per minute, the unit of every offset and time compared below.
const int64_t kHour = 3600000;
const int64_t kMin = 60000;

// A parsed schedule, gone before its owner.
struct Parsed {
    // Declared before schedule because members are destroyed in reverse order, so the schedule is
    // released while its owner still exists; the refusal tests read the owner's captured log.
    FakeScheduleOwner owner;
    std::shared_ptr<CSchedule> schedule;
    // Create fills the shared pointer passed as its last argument; "sch-1" is the schedule id that
    // the blocks later report through GetScheduleId.
    Parsed() { CSchedule::Create(0, false, "sch-1", "h1", &owner, schedule); }
    bool Parse(const std::string& text) { return schedule->ParseJson(text); }
    // at() throws std::out_of_range on a bad index, so asking for a block that was not parsed
    // fails the test instead of reading past the vector.
    CScheduleBlock* Block(size_t i) { return schedule->GetBlocks().at(i).get(); }
};

TEST(ScheduleModel, ParseTimeValueReadsTextsAndNumbers) {
    struct Case {
        JSONValue value;
        // Expected offset in milliseconds: the colon-separated fields add up, so "8:0:0:5" is 8 *
        // 3600000 + 5 = 28800005 and "23:59:59:999" is one millisecond short of 24 hours.
        int32_t ms;
    } cases[] = {
        {JSONValue("08:00"), int32_t(8 * kHour)},
        {JSONValue("8:0:0:5"), int32_t(8 * kHour + 5)},
        {JSONValue("23:59:59:999"), int32_t(24 * kHour - 1)},
        {JSONValue("24:30"), int32_t(24 * kHour + 30 * kMin)},  // a block running past midnight
        {JSONValue(3600000u), 3600000},
        {JSONValue("90"), 90},  // a text without ':' is a plain number of ms
        {JSONValue(""), 0},
        {JSONValue("abc"), 0},
        {JSONValue(), 0},  // member missing
    };
    // The failure message prints the JSON input, so a failing case can be told apart from the
    // others in the loop.
    for (const Case& c : cases) EXPECT_EQ(CSchedule::ParseTimeValue(c.value), c.ms) << SerializeJSON(c.value);
}

TEST(ScheduleModel, ParsesReplyIntoBlocksInJsonOrder) {
    Parsed p;
    // The reply holds three usable schedule entries and one usable file block, among a stray
    // number, a stray string and a non-object file entry that are skipped; four blocks result, the
    // schedule entries first in JSON order and the file block after them.
    ASSERT_TRUE(p.Parse(R"({"date":1782856800,"random":"0a0b",
        "schedule":[
          {"playlist_id":"P1","start_time":"08:00","stop_time":"10:00","shuffle":true},
          7,
          {"playlist_id":"P2","start_time":"23:30","stop_time":"00:30"},
          {"playlist_id":"P3","start_time":"22:00","stop_time":"24:30","shuffle":false}],
        "blocks":[
          {"start_time":"09:00","stop_time":"09:30","files":[
             {"name":"x.mp3","title":"X","hash":"hx","duration":10000,"campaign":42},
             {"name":"y.mp3","type":"jingle","duration":5000,"volume":150,"campaign":7},
             "not an item"]},
          "skip me"],
        "volume":[-1,150,50]})"));
    CSchedule* s = p.schedule.get();
    EXPECT_EQ(s->GetDate(), 1782856800);
    EXPECT_EQ(s->GetRandomString(), "0a0b");
    ASSERT_EQ(s->GetBlocks().size(), 4u);
    // The date is in seconds; block times are this value in milliseconds plus the parsed offsets,
    // so 08:00 gives day + 28800000.
    const int64_t day = 1782856800LL * 1000;

    CScheduleBlock* b = p.Block(0);
    EXPECT_EQ(b->GetPlaylistId(), "P1");
    EXPECT_EQ(b->GetScheduleId(), "sch-1");
    EXPECT_EQ(b->GetSchedule(), s);
    EXPECT_EQ(b->GetStartTime(), day + 8 * kHour);
    EXPECT_EQ(b->GetEndTime(), day + 10 * kHour);
    EXPECT_TRUE(b->IsShuffled());
    // The schedule's "random" text "0a0b" is read as hex pairs into the bytes 0x0a and 0x0b and
    // handed to the shuffled block.
    EXPECT_EQ(b->GetRandomBytes(), (std::vector<uint8_t>{10, 11}));

    b = p.Block(1);  // stop before start: an empty block
    EXPECT_EQ(b->GetPlaylistId(), "P2");
    EXPECT_EQ(b->GetStartOffset(), 23 * kHour + 30 * kMin);
    // Stop 00:30 lies before start 23:30, so the end is pulled back to the start instead of
    // wrapping past midnight; an entry with no "shuffle" member is not shuffled.
    EXPECT_EQ(b->GetEndOffset(), b->GetStartOffset());
    EXPECT_FALSE(b->IsShuffled());

    // Unlike block 1, a stop written as 24:30 is kept as an offset past midnight: 86400000 +
    // 1800000 = 88200000 ms.
    EXPECT_EQ(p.Block(2)->GetEndOffset(), 24 * kHour + 30 * kMin);
    EXPECT_FALSE(p.Block(2)->IsShuffled());

    b = p.Block(3);  // the file block: its end comes from its files, not "stop_time"
    EXPECT_TRUE(b->IsFileBlock());
    ASSERT_EQ(b->GetItemCount(), 2u);
    const CMediaItem& x = b->Items()[0];
    EXPECT_EQ(x.fileName, "x.mp3");
    EXPECT_EQ(x.title, "X");
    EXPECT_EQ(x.hash, "hx");
    EXPECT_EQ(x.type, ITEM_AD);  // the default in a file block
    EXPECT_EQ(x.campaign, 42);
    // x sends no volume and gets 100.
    EXPECT_EQ(x.volume, 100);
    const CMediaItem& y = b->Items()[1];
    EXPECT_EQ(y.type, ITEM_JINGLE);
    EXPECT_EQ(y.campaign, 0);  // only advertisements carry a campaign
    EXPECT_EQ(y.volume, 100);  // clamped
    // The end is the 09:00 start plus the 10000 ms and 5000 ms durations of the two kept items, so
    // 32400000 + 15000 = 32415000; "stop_time" 09:30 plays no part.
    EXPECT_EQ(b->GetEndOffset(), 9 * kHour + 15000);

    // Hour 0 sent -1 and prints as 255, hour 1's 150 is clamped to 100, hour 2 keeps 50, and the
    // 21 hours that were not sent default to 100.
    EXPECT_EQ(s->VolumeToString(),
              "255,100,50,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100");
}

TEST(ScheduleModel, PlaylistItemsDefaultToBackground) {
    FakeScheduleOwner owner;
    // A block made with null schedule and owner pointers and a playlist id holds playlist items:
    // their type defaults to background, and only an "ad" item keeps its campaign.
    auto block = std::make_shared<CScheduleBlock>(nullptr, nullptr, "P");
    block->AddItemFromJson(ParseJSON(R"({"name":"a","type":"ad","campaign":9,"volume":-5})"));
    block->AddItemFromJson(ParseJSON(R"({"name":"b","campaign":9})"));
    block->AddItemFromJson(ParseJSON(R"({"name":"c","type":"whatever"})"));
    ASSERT_EQ(block->GetItemCount(), 3u);
    EXPECT_EQ(block->Items()[0].type, ITEM_AD);
    EXPECT_EQ(block->Items()[0].campaign, 9);
    // A negative volume is clamped up to 0, as 150 is clamped down to 100 in the reply test.
    EXPECT_EQ(block->Items()[0].volume, 0);
    EXPECT_EQ(block->Items()[1].type, ITEM_BKG);
    EXPECT_EQ(block->Items()[1].campaign, 0);
    // An unknown type text falls back to the block's default, which is background here.
    EXPECT_EQ(block->Items()[2].type, ITEM_BKG);
}

TEST(ScheduleModel, BadRepliesAreLoggedAndRejected) {
    struct Case {
        // A reply that does not parse, is not an object or has trailing text gets the parse
        // message; parsed JSON with a missing or mistyped "schedule", "blocks", "date", "random"
        // or "volume" gets a "Wrong schedule JSON" message.
        const char* reply;
        // Start of the expected ERROR log line; some cases also pin part of the response text that
        // follows it.
        const char* message;
    } cases[] = {
        {"nonsense", "Can't parse JSON from get_schedule response: nonsense"},
        {"[1,2]", "Can't parse JSON from get_schedule response: [1,2]"},
        {R"({"date":1782856800,"schedule":[{"playlist_id":"P")",
         "Can't parse JSON from get_schedule response: "},  // cut reply
        {R"({"date":1782856800,"schedule":[],"blocks":[]} trailing)", "Can't parse JSON from get_schedule response: "},
        {R"({"date":1,"blocks":[]})", "Wrong schedule JSON, response: {\"date\":1,\"blocks\":[]}"},
        {R"({"date":1,"schedule":[],"blocks":{}})", "Wrong schedule JSON, response: "},
        {R"({"schedule":[{"playlist_id":"P"}],"blocks":[]})",
         "Wrong schedule JSON, date is not set, response: {\"schedule\""},
        // Every field read, missing or of a type with no reading (FieldTypesAreReadWithTheirConversions
        // has the types that are read).
        {R"({"date":null,"schedule":[],"blocks":[]})", "Wrong schedule JSON, date is not set"},
        {R"({"date":[1],"schedule":[],"blocks":[]})", "Wrong schedule JSON, response: "},
        {R"({"date":1782856800,"schedule":"x","blocks":[]})", "Wrong schedule JSON, response: "},
        {R"({"date":1782856800,"schedule":[],"blocks":[],"random":{}})", "Wrong schedule JSON, response: "},
        {R"({"date":1782856800,"schedule":[],"blocks":[],"volume":[50,{}]})", "Wrong schedule JSON, response: "},
        // Dates outside 2000..2200, as numbers and as calendar text.
        {R"({"date":1,"schedule":[],"blocks":[]})", "Wrong schedule JSON, date is out of range"},
        {R"({"date":-9223372036854775808,"schedule":[],"blocks":[]})", "Wrong schedule JSON, date is out of range"},
        {R"({"date":9223372036854775807,"schedule":[],"blocks":[]})", "Wrong schedule JSON, date is out of range"},
        {R"({"date":7258118400,"schedule":[],"blocks":[]})", "Wrong schedule JSON, date is out of range"},
        {R"({"date":"300000000-01-01","schedule":[],"blocks":[]})", "Wrong schedule JSON, date is out of range"},
        {R"({"date":"1999-12-31","schedule":[],"blocks":[]})", "Wrong schedule JSON, date is out of range"},
    };
    // Each case uses a fresh schedule, so the empty blocks and date 0 checked below come from the
    // refusal itself and not from an earlier case.
    for (const Case& c : cases) {
        Parsed p;
        EXPECT_FALSE(p.Parse(c.reply)) << c.reply;
        EXPECT_TRUE(p.owner.capture.Has("ERROR", c.message)) << p.owner.capture.All();
        EXPECT_TRUE(p.schedule->GetBlocks().empty()) << c.reply;
        EXPECT_EQ(p.schedule->GetDate(), 0) << c.reply;
    }
}

// What the server writes in "random", "date" and "volume" is taken with the conversion each
// field is read with: "random" as text, "date" as a whole number of seconds (a fraction cut off),
// "volume" hour by hour as numbers when it is an array and not at all otherwise. Only a value
// that has no such reading is refused, and the day with it, with its log line.
TEST(ScheduleModel, FieldTypesAreReadWithTheirConversions) {
    // Log text of 24 hours at the default volume 100, which an absent, non-array or refused
    // "volume" leaves in place.
    const std::string all100 =
        "100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100";
    // Index into names and members below; it picks the member a case replaces.
    enum EField { RANDOM, DATE, VOLUME };
    struct Case {
        EField field;
        const char* value;   // JSON text; null pointer: the member is left out
        const char* stored;  // what the schedule holds, or null when the reply is refused
        // "random" keeps any scalar as text, with null and absent giving an empty text; "date"
        // takes whole seconds from a number or numeric text, and true is refused as out of range;
        // "volume" takes an array of scalars hour by hour.
        const char* logged;  // the refusal's log line
    } cases[] = {
        {RANDOM, R"("0a1b")", "0a1b", nullptr},
        {RANDOM, "12345", "12345", nullptr},
        {RANDOM, "-7", "-7", nullptr},
        {RANDOM, "18446744073709551615", "18446744073709551615", nullptr},
        {RANDOM, "2.5", "2.500000", nullptr},
        {RANDOM, "true", "1", nullptr},
        {RANDOM, "null", "", nullptr},
        {RANDOM, nullptr, "", nullptr},
        {RANDOM, "{}", nullptr, "Wrong schedule JSON, response: "},
        {RANDOM, R"(["ab"])", nullptr, "Wrong schedule JSON, response: "},

        {DATE, "1782856800", "1782856800", nullptr},
        {DATE, R"("1782856800")", "1782856800", nullptr},
        {DATE, "1782856800.9", "1782856800", nullptr},
        {DATE, "1.7828568e9", "1782856800", nullptr},
        {DATE, "true", nullptr, "Wrong schedule JSON, date is out of range, response: "},
        {DATE, "18446744073709551615", nullptr, "Wrong schedule JSON, date is out of range, response: "},
        {DATE, "null", nullptr, "Wrong schedule JSON, date is not set, response: "},
        {DATE, nullptr, nullptr, "Wrong schedule JSON, date is not set, response: "},
        {DATE, R"({"unix":1782856800})", nullptr, "Wrong schedule JSON, response: "},
        {DATE, "[1782856800]", nullptr, "Wrong schedule JSON, response: "},

        {VOLUME, R"([50,"60",70.9,true,null,-1,150,"-5x",4294967295])",
         "50,60,70,1,0,255,100,255,255,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100", nullptr},
        {VOLUME, "[]", all100.c_str(), nullptr},
        {VOLUME, "50", all100.c_str(), nullptr},
        {VOLUME, R"("50,60")", all100.c_str(), nullptr},
        {VOLUME, R"({"0":50})", all100.c_str(), nullptr},
        {VOLUME, "null", all100.c_str(), nullptr},
        // Only the first 24 hours are read: what follows them is never looked at.
        {VOLUME, "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,{}]",
         "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24", nullptr},
        {VOLUME, "[50,{}]", nullptr, "Wrong schedule JSON, response: "},
        {VOLUME, "[[50]]", nullptr, "Wrong schedule JSON, response: "},
    };
    for (const Case& c : cases) {
        // The field under test among the usual values of the other two.
        const char* const names[3] = {"random", "date", "volume"};
        // Defaults: "ff" as random, the usual date, and volume 10 for hour 0 only, so the fields
        // that a case does not replace can be checked afterwards.
        std::string members[3] = {R"("random":"ff")", R"("date":1782856800)", R"("volume":[10])"};
        // A null value drops the member entirely, giving the "missing" cases; otherwise the member
        // becomes "name": followed by the case's JSON text.
        members[c.field] = c.value ? "\"" + std::string(names[c.field]) + "\":" + c.value : "";
        // One shuffled playlist entry and an empty "blocks" array, so an accepted reply yields
        // exactly one block.
        std::string reply = R"({"schedule":[{"playlist_id":"P","stop_time":5,"shuffle":true}],"blocks":[])";
        // Empty members are skipped so that no stray comma appears; each kept member follows the
        // "blocks" array.
        for (const std::string& member : members)
            if (!member.empty()) reply += "," + member;
        reply += "}";
        // SCOPED_TRACE attaches the full reply to every failure inside this iteration.
        SCOPED_TRACE(reply);

        Parsed p;
        // A refused reply leaves the schedule as it was created: no blocks, date 0, empty random
        // text and default volume, so nothing of the two valid fields is kept either.
        if (!c.stored) {
            EXPECT_FALSE(p.Parse(reply));
            // The expected log line is the case's prefix followed by the whole reply text.
            EXPECT_TRUE(p.owner.capture.Has("ERROR", c.logged + reply)) << p.owner.capture.All();
            EXPECT_TRUE(p.schedule->GetBlocks().empty());
            EXPECT_EQ(p.schedule->GetDate(), 0);
            EXPECT_EQ(p.schedule->GetRandomString(), "");
            EXPECT_EQ(p.schedule->VolumeToString(), all100);
            continue;
        }
        ASSERT_TRUE(p.Parse(reply)) << p.owner.capture.All();
        EXPECT_FALSE(p.owner.capture.Has("ERROR", "")) << p.owner.capture.All();
        ASSERT_EQ(p.schedule->GetBlocks().size(), 1u);
        // Each field is turned into text for comparison: the random text as it is, the date
        // through std::to_string, the volume as its comma list.
        const std::string held = c.field == RANDOM ? p.schedule->GetRandomString()
                                 : c.field == DATE ? std::to_string(p.schedule->GetDate())
                                                   : p.schedule->VolumeToString();
        EXPECT_EQ(held, c.stored);
        // The other fields are read as usual beside it.
        if (c.field != RANDOM) {
            EXPECT_EQ(p.schedule->GetRandomString(), "ff");
        }
        if (c.field != DATE) {
            EXPECT_EQ(p.schedule->GetDate(), 1782856800);
        }
        if (c.field != VOLUME) {
            // all100 begins with "100,", so dropping four characters and putting "10," in front
            // gives the default reply's volume: 10 for hour 0 and 100 for the rest.
            EXPECT_EQ(p.schedule->VolumeToString(), "10," + all100.substr(4));
        }
    }

    // A number in "random" drives the shuffle of a shuffled block like its text does.
    Parsed number, text;
    const char* rest =
        R"("date":1782856800,"schedule":[{"playlist_id":"P","stop_time":5,"shuffle":true}],"blocks":[]})";
    // The same digits sent as a number and as text produce the same bytes: "12345" is read in hex
    // pairs 0x12 and 0x34, and the odd last digit stands alone as 0x05.
    ASSERT_TRUE(number.Parse(std::string(R"({"random":12345,)") + rest));
    ASSERT_TRUE(text.Parse(std::string(R"({"random":"12345",)") + rest));
    EXPECT_TRUE(number.Block(0)->IsShuffled());
    EXPECT_EQ(number.Block(0)->GetRandomBytes(), (std::vector<uint8_t>{0x12, 0x34, 0x05}));
    EXPECT_EQ(number.Block(0)->GetRandomBytes(), text.Block(0)->GetRandomBytes());
}

TEST(ScheduleModel, DateFormsGiveUnixSecondsOrLocalMidnight) {
    // The expected seconds depend on the local zone: calendar text is taken as local midnight,
    // while a number or numeric text is taken as Unix seconds unchanged.
    ScopedTimeZone berlin("Europe/Berlin");
    struct Case {
        const char* date;
        int64_t expected;
    } cases[] = {
        {"1782856800", 1782856800},     {"\"1782856800\"", 1782856800},
        {"\"2026-07-01\"", 1782856800},  // summer: midnight is 22:00 UTC the day before
        {"\"2026-03-29\"", 1774738800},  // clocks go forward at 02:00: midnight is still winter time
        {"\"2026-10-25\"", 1792879200},  // clocks go back at 03:00: midnight is still summer time
        {"\"2026-1-5\"", 1767567600},
    };
    for (const Case& c : cases) {
        Parsed p;
        // "date" is placed last in the object, after the two required arrays, with the case's raw
        // JSON text.
        ASSERT_TRUE(p.Parse(std::string(R"({"schedule":[],"blocks":[],"date":)") + c.date + "}")) << c.date;
        EXPECT_EQ(p.schedule->GetDate(), c.expected) << c.date;
    }
}

TEST(ScheduleModel, VolumeTextRoundTrips) {
    Parsed p;
    ASSERT_TRUE(p.Parse(
        R"({"date":1782856800,"schedule":[],"blocks":[],"volume":[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,-7,99,55]})"));
    // Hour 22's -7 prints as 255, like the -1 in the other tests, and the 25th value 55 is
    // dropped.
    const std::string text = p.schedule->VolumeToString();
    EXPECT_EQ(text, "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,255,99");  // 25th value ignored
    Parsed q;
    // A fresh schedule loaded from the text prints the same text, so VolumeToString and
    // VolumeFromString agree on all 24 hours, 255 included.
    q.schedule->VolumeFromString(text);
    EXPECT_EQ(q.schedule->VolumeToString(), text);

    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"", "100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100"},
        {"5,255,7", "5,255,7,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100,100"},
    };
    for (const Case& c : cases) {
        // The same schedule q is reused: an empty text resets all 24 hours to 100 and a short one
        // fills only its leading hours, so nothing from the earlier load survives.
        q.schedule->VolumeFromString(c.text);
        EXPECT_EQ(q.schedule->VolumeToString(), c.expected) << c.text;
    }
}

TEST(ScheduleModel, HourlyVolumeStepsAtTheMiddleOfUnsetGaps) {
    Parsed p;
    const int64_t date = 1782856800;
    // Only hours 8 (volume 20) and 12 (volume 60) are set; each -1 hour is passed over when the
    // volume is looked up.
    ASSERT_TRUE(p.Parse(R"({"date":1782856800,"schedule":[],"blocks":[],
        "volume":[-1,-1,-1,-1,-1,-1,-1,-1,20,-1,-1,-1,60,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1]})"));
    const int64_t day = date * 1000;
    // Between two set hours the step falls at the middle of the gap from the end of the earlier
    // hour to the start of the later one: from 09:00 to 12:00 the middle is 10:30.
    struct Case {
        int64_t at;
        int volume;
    } cases[] = {
        {day + 8 * kHour, 20},
        {day + 9 * kHour + 30 * kMin, 20},   // 1800 s after hour 8, 9000 s before hour 12
        {day + 10 * kHour + 30 * kMin, 60},  // a tie goes to the later hour
        {day + 11 * kHour, 60},
        {day + 3 * kHour, 20},   // only a later hour is set
        {day + 23 * kHour, 60},  // only an earlier hour is set
        {day - 5 * kHour, 20},   // before the day: hour 0
        {day + 30 * kHour, 60},  // after the day: hour 23
    };
    // The failure message gives the offset in seconds from the day's start.
    for (const Case& c : cases) EXPECT_EQ(p.schedule->GetHourlyVolume(c.at), c.volume) << (c.at - day) / 1000;

    Parsed none;
    ASSERT_TRUE(none.Parse(
        R"({"date":1782856800,"schedule":[],"blocks":[],"volume":[-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1,-1]})"));
    // With no hour set, or with no "volume" member at all, the result is the default 100.
    EXPECT_EQ(none.schedule->GetHourlyVolume(date * 1000 + 5 * kHour), 100);
    Parsed missing;
    ASSERT_TRUE(missing.Parse(R"({"date":1782856800,"schedule":[],"blocks":[]})"));
    EXPECT_EQ(missing.schedule->GetHourlyVolume(date * 1000 + 5 * kHour), 100);
}

TEST(ScheduleModel, HourlyVolumeCountsElapsedHoursOnAClockChangeDay) {
    ScopedTimeZone berlin("Europe/Berlin");
    Parsed p;
    // Hour 2 of the day is 03:00-04:00 on the wall clock: 02:00 local does not exist.
    ASSERT_TRUE(p.Parse(R"({"date":"2026-03-29","schedule":[],"blocks":[],
        "volume":[10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33]})"));
    // struct tm counts years from 1900 and months from zero; tm_isdst -1 lets mktime decide
    // whether summer time applies at this wall time.
    struct tm local = {};
    local.tm_year = 126;
    local.tm_mon = 2;
    local.tm_mday = 29;
    local.tm_hour = 3;
    local.tm_min = 30;
    local.tm_isdst = -1;
    // mktime reads the fields as local time in the zone set above and returns seconds, scaled here
    // to milliseconds.
    const int64_t wall0330 = static_cast<int64_t>(mktime(&local)) * 1000;
    // Midnight was still winter time, so 03:30 summer time comes 2.5 hours after it: hour 2, whose
    // volume is 12.
    EXPECT_EQ(p.schedule->GetHourlyVolume(wall0330), 12);
    local.tm_hour = 23;
    local.tm_min = 59;
    // mktime writes its own summer-time answer back into local, so the flag is reset to -1 before
    // the second call.
    local.tm_isdst = -1;
    // The day has 23 hours: its last minute is still hour 22.
    EXPECT_EQ(p.schedule->GetHourlyVolume(static_cast<int64_t>(mktime(&local)) * 1000), 32);
}

// Collects the file names of items 0 to count-1 as numbers, with -1 where GetItem returns null;
// PlaylistOf names items by their index, so the vector shows the play order.
std::vector<int> Order(CScheduleBlock* block, int count) {
    std::vector<int> order;
    for (int i = 0; i < count; ++i) {
        const CMediaItem* item = block->GetItem(i);
        order.push_back(item ? std::atoi(item->fileName.c_str()) : -1);
    }
    return order;
}

// Builds a playlist block with no schedule whose items are named "0", "1", and so on, with equal
// durations, then applies the random text, which decides whether and how the block shuffles.
std::shared_ptr<CScheduleBlock> PlaylistOf(int items, const std::string& random, int durationMs = 60000) {
    auto block = std::make_shared<CScheduleBlock>(nullptr, nullptr, "P");
    for (int i = 0; i < items; ++i) {
        CMediaItem item;
        item.fileName = std::to_string(i);
        item.duration = durationMs;
        block->AddItem(item);
    }
    block->SetRandom(random);
    return block;
}

TEST(ScheduleModel, ShuffleFollowsTheRandomText) {
    struct Case {
        int items;
        const char* random;
        std::vector<int> order;
    } cases[] = {
        {3, "", {0, 1, 2, 0, 1, 2}},  // no shuffle: cycles for ever
        {3, "0a0b", {1, 2, 0, 1, 2, 0}},
        {4, "0a0b", {2, 3, 0, 1, 2, 3, 0, 1}},                                // short lists repeat the first pass
        {6, "0a0b", {4, 2, 0, 5, 1, 3, 2, 0, 4, 1, 3, 5, 0, 4, 2, 3, 5, 1}},  // halves reshuffled
        {3, "0a0", {1, 0, 2, 1, 0, 2}},                                       // odd length: bytes 10 and 0
        {3, "ZZ", {2, 1, 0}},                                                 // not hex: 'Z' counts as 0xA, so 0xAA
        {3, "aa", {2, 1, 0}},
        {3, "0A0B", {1, 2, 0}},
    };
    // A playlist block's GetItem keeps going past the item count, so asking for two or three
    // passes shows whether a later pass is reshuffled.
    for (const Case& c : cases) {
        auto block = PlaylistOf(c.items, c.random);
        EXPECT_EQ(Order(block.get(), static_cast<int>(c.order.size())), c.order) << c.items << " " << c.random;
    }
}

TEST(ScheduleModel, NonHexRandomTextMapsLowBitsOfEachCharacter) {
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"0a0b", {0x0a, 0x0b}},
        {"abc", {0xab, 0x0c}},
        {"zz", {0xaa}},         // 'z' = 0x7A
        {"g1-", {0x71, 0x0d}},  // 'g' = 0x67, '-' = 0x2D
        {"", {}},
    };
    // Hex digits of either case give their value, and any other character gives the low four bits
    // of its code; characters pair into bytes and an odd last one stands alone. A block is
    // shuffled only when at least one byte results.
    for (const Case& c : cases) {
        auto block = PlaylistOf(2, c.text);
        EXPECT_EQ(block->GetRandomBytes(), c.bytes) << c.text;
        EXPECT_EQ(block->IsShuffled(), c.bytes.size() > 0) << c.text;
    }
}

TEST(ScheduleModel, FileBlockPlaysEachItemOnce) {
    // Made without a playlist id this is a file block: GetItem returns null outside 0 to count-1
    // instead of cycling.
    auto block = std::make_shared<CScheduleBlock>(nullptr, nullptr);
    CMediaItem x, y;
    x.fileName = "x";
    y.fileName = "y";
    block->AddItem(x);
    block->AddItem(y);
    EXPECT_EQ(block->GetItem(0)->fileName, "x");
    EXPECT_EQ(block->GetItem(1)->fileName, "y");
    EXPECT_EQ(block->GetItem(2), nullptr);
    EXPECT_EQ(block->GetItem(-1), nullptr);
}

TEST(ScheduleModel, FindItemAtSkipsTheTimeOfFileBlocks) {
    Parsed p;
    // One playlist from 08:00 and three file blocks at 07:59, 08:01 and 09:00; the 07:59 block is
    // never counted against the playlist, while the 08:01 (15 s) and 09:00 (20 s) blocks are once
    // their start has passed.
    ASSERT_TRUE(p.Parse(R"({"date":1782856800,"schedule":[
          {"playlist_id":"P","start_time":"08:00","stop_time":"10:00"}],
        "blocks":[
          {"start_time":"07:59","files":[{"name":"early","duration":30000}]},
          {"start_time":"08:01","files":[{"name":"j1","duration":10000},{"name":"j2","duration":5000}]},
          {"start_time":"09:00","files":[{"name":"late","duration":20000}]}]})"));
    CScheduleBlock* playlist = p.Block(0);
    for (int i = 0; i < 3; ++i) {
        CMediaItem item;
        item.fileName = std::to_string(i);
        item.duration = (i + 1) * 30000;  // 30 s, 60 s, 90 s
        playlist->AddItem(item);
    }
    // The playlist's start, 08:00 of the parsed day, in milliseconds.
    const int64_t t8 = 1782856800LL * 1000 + 8 * kHour;
    struct Case {
        int64_t at;
        const char* item;
        int64_t start;
    } cases[] = {
        {t8, "0", t8},
        {t8 + 29999, "0", t8},
        {t8 + 30000, "1", t8 + 30000},         // the end is exclusive
        {t8 + kMin, "1", t8 + 30000},          // the jingle starts now: not yet counted
        {t8 + kMin + 1, "1", t8 + 45000},      // the jingle's 15 s are counted whole
        {t8 + kMin + 15000, "1", t8 + 45000},  // while the jingles play, item 1 does not advance
        {t8 + 105000, "2", t8 + 105000},
        {t8 + 195000, "0", t8 + 195000},      // the playlist cycles
        {t8 + kHour + 1, "2", t8 + 3545000},  // 19 cycles of 180 s after 35 s of jingles
    };
    // Last row traced: 3600001 ms minus 35000 ms of jingles leaves 3565001; 19 cycles of 180000
    // take 3420000, and the remaining 145001 falls in item 2's span from 90000 to 180000, so item
    // 2 starts at t8 + 35000 + 3420000 + 90000 = t8 + 3545000.
    for (const Case& c : cases) {
        int64_t start = -1;
        const CMediaItem* item = playlist->FindItemAt(c.at, &start);
        ASSERT_NE(item, nullptr) << c.at - t8;
        EXPECT_EQ(item->fileName, c.item) << c.at - t8;
        EXPECT_EQ(start, c.start) << c.at - t8;
    }

    // A file block is not held back by its own time (or the other jingles').
    CScheduleBlock* jingles = p.Block(2);
    int64_t start = -1;
    // Twelve seconds after 08:01, j1's 10 s are over, so j2 is playing; it started at 08:01 plus
    // 10 s.
    const CMediaItem* item = jingles->FindItemAt(t8 + kMin + 12000, &start);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->fileName, "j2");
    EXPECT_EQ(start, t8 + kMin + 10000);
    EXPECT_EQ(jingles->FindItemAt(t8 + kMin + 15000, &start), nullptr);  // past its last item
}

// The block queue may hold a block after its schedule has gone (a new copy of the day replaced
// it while the block played): the block keeps its items and times, and its link to the gone
// schedule is cleared, so placing its items reads nothing of that schedule.
TEST(ScheduleModel, BlockHeldByTheQueueOutlivesItsSchedule) {
    const int64_t t8 = 1782856800LL * 1000 + 8 * kHour;
    // Held outside the scope below, as the block queue would hold it.
    std::shared_ptr<CScheduleBlock> queued;
    // A weak pointer watches the schedule without keeping it alive, so expired() shows whether it
    // was destroyed.
    std::weak_ptr<CSchedule> replaced;
    {
        Parsed p;
        ASSERT_TRUE(p.Parse(R"({"date":1782856800,"schedule":[
              {"playlist_id":"P","start_time":"08:00","stop_time":"10:00"}],
            "blocks":[{"start_time":"08:01","files":[{"name":"j","duration":15000}]}]})"));
        queued = p.schedule->GetBlocks().at(0);
        replaced = p.schedule;
        for (int i = 0; i < 2; ++i) {
            CMediaItem item;
            item.fileName = std::to_string(i);
            item.duration = 30000;
            queued->AddItem(item);
        }
        EXPECT_EQ(queued->GetSchedule(), p.schedule.get());
        int64_t start = -1;
        ASSERT_NE(queued->FindItemAt(t8 + kMin + 1, &start), nullptr);
        // Inside the scope the schedule's 08:01 jingle of 15 s is counted, moving item 1's start
        // from 30000 to 45000.
        EXPECT_EQ(start, t8 + 45000) << "the schedule's jingles hold the playlist back";
    }
    EXPECT_TRUE(replaced.expired()) << "the block must not keep its schedule";
    EXPECT_EQ(queued->GetSchedule(), nullptr);
    // The id and the times stay readable after the schedule is gone; the end is 10:00, two hours
    // after t8.
    EXPECT_EQ(queued->GetScheduleId(), "sch-1");
    EXPECT_EQ(queued->GetEndTime(), t8 + 2 * kHour);
    ASSERT_EQ(queued->GetItemCount(), 2u);
    int64_t start = -1;
    // t8 + 40000 falls in item 1's span from 30000 to 60000, before the 08:01 jingle, so item 1
    // started at t8 + 30000.
    const CMediaItem* item = queued->FindItemAt(t8 + 40000, &start);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->fileName, "1");
    EXPECT_EQ(start, t8 + 30000);
}

TEST(ScheduleModel, FindItemAtGivesUpAfterTenThousandSteps) {
    auto block = PlaylistOf(3, "", 0);  // items without duration never reach t
    block->SetTimes(0, 0, int32_t(kHour));
    int64_t start = -1;
    const CMediaItem* item = block->FindItemAt(kMin, &start);
    ASSERT_NE(item, nullptr);
    // With zero durations the search never reaches the asked time and stops after
    // kFindItemMaxSteps steps, returning the item it stopped on: the index is kFindItemMaxSteps
    // modulo the 3 items, and the start is still 0.
    EXPECT_EQ(block->GetCurrentIndex(), CScheduleBlock::kFindItemMaxSteps);
    EXPECT_EQ(item->fileName, std::to_string(CScheduleBlock::kFindItemMaxSteps % 3));
    EXPECT_EQ(start, 0);

    auto empty = std::make_shared<CScheduleBlock>(nullptr, nullptr, "P");
    // A playlist with no items yields null instead of looping.
    EXPECT_EQ(empty->FindItemAt(0, &start), nullptr);
}

TEST(ScheduleModel, FindPlaylistBlockUsesHalfOpenWindows) {
    Parsed p;
    // The date differs from the other tests; block times are still that value in milliseconds plus
    // the offsets.
    ASSERT_TRUE(p.Parse(R"({"date":1782857000,"schedule":[
          {"playlist_id":"A","start_time":"08:00","stop_time":"09:00"},
          {"playlist_id":"B","start_time":"09:00","stop_time":"10:00"}],
        "blocks":[{"start_time":"08:30","files":[{"name":"j","duration":1000}]}]})"));
    const int64_t day = 1782857000LL * 1000;
    // Windows are [start, stop): 09:00 belongs to B, while 10:00 and one millisecond before 08:00
    // belong to no block.
    EXPECT_EQ(p.schedule->FindPlaylistBlock(day + 8 * kHour), p.Block(0));
    EXPECT_EQ(p.schedule->FindPlaylistBlock(day + 8 * kHour + 30 * kMin), p.Block(0));  // never a file block
    EXPECT_EQ(p.schedule->FindPlaylistBlock(day + 9 * kHour), p.Block(1));
    EXPECT_EQ(p.schedule->FindPlaylistBlock(day + 10 * kHour), nullptr);
    EXPECT_EQ(p.schedule->FindPlaylistBlock(day + 8 * kHour - 1), nullptr);
}

TEST(ScheduleModel, PlaylistReferencesAreCountedAcrossSchedules) {
    FakeScheduleOwner owner;
    std::shared_ptr<CSchedule> first;
    std::shared_ptr<CSchedule> second;
    // Both schedules share one fake owner, whose registry keeps a reference count per playlist id.
    CSchedule::Create(0, true, "a", "", &owner, first);
    CSchedule::Create(0, true, "b", "", &owner, second);
    const char* reply =
        R"({"date":1782856800,"schedule":[{"playlist_id":"P","stop_time":5},{"playlist_id":"Q","stop_time":5},
        {"playlist_id":"P","stop_time":5}],"blocks":[{"files":[]}]})";
    ASSERT_TRUE(first->ParseJson(reply));
    ASSERT_TRUE(second->ParseJson(reply));
    first->AddPlaylistRefs();
    first->AddPlaylistRefs();  // taken once only
    second->AddPlaylistRefs();
    ASSERT_EQ(owner.registry.size(), 2u);
    // P: two from first plus two from second gives 4; Q: one from each gives 2.
    EXPECT_EQ(owner.registry["P"]->refs, 4);
    EXPECT_EQ(owner.registry["Q"]->refs, 2);
    // Releasing first drops its two references to P and its one to Q.
    first->ReleasePlaylistRefs();
    EXPECT_EQ(owner.registry["P"]->refs, 2);
    second.reset();  // destruction drops its references too
    // Once second is gone, P and Q both reach zero and their registry entries are removed.
    EXPECT_TRUE(owner.registry.empty());
}

TEST(ScheduleModel, UpdatesReachEveryBlockOfTheSchedule) {
    Parsed p;
    ASSERT_TRUE(
        p.Parse(R"({"date":1782856800,"schedule":[{"playlist_id":"P","stop_time":5},{"playlist_id":"Q","stop_time":5}],
        "blocks":[{"files":[{"name":"j.mp3","hash":"old","duration":1}]}]})"));
    // The update is a playlist block with id "P" and two items; of the two playlist blocks it
    // reaches only the one for P.
    auto update = PlaylistOf(2, "");
    update->SetPlaylistHash("new");
    p.schedule->UpdatePlaylistBlocks(*update);
    EXPECT_EQ(p.Block(0)->GetItemCount(), 2u);
    EXPECT_EQ(p.Block(0)->GetPlaylistHash(), "new");
    EXPECT_EQ(p.Block(1)->GetItemCount(), 0u);  // another playlist

    CMediaItem reloaded;
    reloaded.fileName = "j.mp3";
    reloaded.hash = "fresh";
    reloaded.key = "k";
    reloaded.duration = 4000;
    // The reloaded item has the same file name as the file block's item, which then takes its
    // hash, key and duration.
    p.schedule->UpdateMediaInfo(reloaded);
    const CMediaItem& j = p.Block(2)->Items()[0];
    EXPECT_EQ(j.hash, "fresh");
    EXPECT_EQ(j.key, "k");
    EXPECT_EQ(j.duration, 4000);
}

}  // namespace
