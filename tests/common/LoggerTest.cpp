/*
 * Tests for CLogger line building and its sinks, with a FakeClock fixing the time each line
 * carries. They cover the default prefix, level parsing, prefix placeholders, line length limits,
 * LogExcerpt, copied messages, and the console sink. CLogFile is tested for date-pattern rotation
 * and retention, for bad patterns, and for threads sharing one file. FileLogging ties a bare
 * logger, a file sink and the clock together, so a test sets the day and logs in one call. FilesIn
 * and DayName build the file sets the retention tests compare against.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "FsTestUtil.h"
#include "log/CConsoleLogSink.h"
#include "log/CLogFile.h"
#include "log/CLogger.h"
#include "platform/fs/PlatformFiles.h"
#include "platform/fs/PlatformPaths.h"
#include "util/StringUtils.h"

using testutil::CaptureSink;
using testutil::TempDir;

namespace {
// Unix ms of a local date at noon (the tests never depend on today's date or the time zone).
int64_t LocalNoonMs(int year, int month, int day, int ms = 0) {
    // mktime reads the fields as local time, and tm_isdst = -1 lets it decide daylight saving, so
    // the result is local noon in any season; LocalNoonMs(2024, 3, 5, 7) prints as 12:00:00.007.
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return int64_t(mktime(&t)) * 1000 + ms;
}

std::set<std::string> FilesIn(const std::string& dir) {
    std::set<std::string> names;
    // An unreadable directory gives an empty set; names starting with '.' are skipped, which drops
    // "." and "..".
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// The default prefix: "2024-03-05 12:00:00.123 [LEVEL] " ('9' stands for any digit).
bool HasDefaultPrefix(const std::string& line, const std::string& level, std::string* rest = nullptr) {
    const std::string shape = "9999-99-99 99:99:99.999 [" + level + "] ";
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        // Each '9' in the shape accepts any digit and every other character must match exactly, so
        // only the prefix's layout is checked, not its values.
        bool ok = shape[i] == '9' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
        if (!ok) return false;
    }
    if (rest) *rest = line.substr(shape.size());
    return true;
}

std::string DayName(const char* prefix, int year, int month, int day) {
    char buf[64];
    // Fields are zero-padded: DayName("main_", 2024, 1, 5) is "main_2024-01-05.log".
    snprintf(buf, sizeof buf, "%s%04d-%02d-%02d.log", prefix, year, month, day);
    return buf;
}

// A bare logger (no prefix) writing to a file sink in a temp directory, on a fake clock.
struct FileLogging {
    TempDir dir;
    FakeClock clock;
    CLogger logger;
    CLogFile file;
    // The empty format leaves each line as just the text and "\r\n", which the file comparisons
    // rely on.
    FileLogging(int year, int month, int day) : clock(0, LocalNoonMs(year, month, day)) { logger.SetFormat(""); }
    // Members are destroyed in reverse order, file before logger, so the sink is detached first
    // and the logger never holds it once it is gone.
    ~FileLogging() { logger.RemoveRecorder(&file); }
    bool Open(const std::string& pattern, int maxFiles) {
        // The sink is attached only when the file opened, by short-circuit.
        return file.Open(dir / pattern, maxFiles) && logger.AddRecorder(&file);
    }
    void LogOn(int year, int month, int day, const std::string& text) {
        // Setting the clock first dates the line to that day, and the date picks the file it goes
        // to.
        clock.SetSystem(LocalNoonMs(year, month, day));
        logger.Log(LL_INFO) << text;
    }
};
}  // namespace

TEST(Logger, DefaultLineFormat) {
    FakeClock clock(0, LocalNoonMs(2024, 3, 5, 7));
    CLogger logger;
    CaptureSink sink;
    logger.AddRecorder(&sink);
    // The largest uint64_t and a negative int64_t both stream as plain decimals.
    logger.Log(LL_WARNING) << "disk " << 42 << " of " << uint64_t(18446744073709551615ull) << " " << int64_t(-5);
    clock.SetSystem(LocalNoonMs(2024, 3, 5, 999));
    logger.Log(LL_INFO) << std::string("second");
    auto lines = sink.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(HasDefaultPrefix(lines[0], "WARNING")) << lines[0];
    EXPECT_TRUE(HasDefaultPrefix(lines[1], "INFO")) << lines[1];
    // 7 ms shows as ".007": the fraction is always three digits.
    EXPECT_EQ(lines[0], "2024-03-05 12:00:00.007 [WARNING] disk 42 of 18446744073709551615 -5\r\n");
    EXPECT_EQ(lines[1], "2024-03-05 12:00:00.999 [INFO] second\r\n");
}

TEST(Logger, SetLevelTable) {
    struct {
        const char* text;
        int level;
    } cases[] = {{"Error", 3},      {"warning", 2},    {"DEBUG", 0}, {"fatal", 4},
                 {"2", 2},          {"99", 99},        {"100", 100}, {"250", 100},
                 {"DISABLED", 100}, {"disabled", 100}, {"", 0},      {"abc", 0},
                 {"4x", 4},         {" 3", 0},         {"-1", 0},    {"99999999999999999999", 100}};
    // Level names match in any case, and numbers are read from leading digits ("4x" is 4) and
    // capped at 100. Text that does not start with a digit, such as " 3" or "-1", gives 0.
    CLogger logger;
    for (auto c : cases) {
        logger.SetLevel(c.text);
        EXPECT_EQ(logger.GetLevel(), c.level) << '"' << c.text << '"';
    }
    CaptureSink sink;
    logger.AddRecorder(&sink);
    logger.SetLevel("99");
    for (int l = LL_DEBUG; l <= LL_FATAL; ++l) logger.Log(l) << "x";
    EXPECT_TRUE(sink.Lines().empty()) << "99 suppresses all five levels";
    // The level is a minimum: at "error" only ERROR and FATAL lines pass.
    logger.SetLevel("error");
    logger.Log(LL_WARNING) << "no";
    logger.Log(LL_ERROR) << "yes";
    logger.Log(LL_FATAL) << "yes";
    EXPECT_EQ(sink.Lines().size(), 2u);
}

TEST(Logger, PrefixFormats) {
    FakeClock clock(0, LocalNoonMs(2024, 3, 5, 42));
    struct {
        const char* format;
        int level;
        const char* expected;
    } cases[] = {
        {"${time:%S.%f|%f}|", LL_INFO, "00.042||"},
        {"<${bogus}>${level_name} ", LL_ERROR, "<>ERROR "},
        {"a${level} b ${time:%Y", LL_INFO, "a1 b "},
        {"${level_name}|${level}|", 7, "|7|"},
        {"${file}${line}${time:%%f %%%f}:", LL_DEBUG, "%f %042:"},
        {"${time:%Y-%m-%d %H:%M:%S %Y-%m-%d %H:%M:%S %Y-%m-%d.%f} ", LL_INFO,
         "2024-03-05 12:00:00 2024-03-05 12:00:00 2024-03-05.042 "},  // well past 40 characters
        {"", LL_FATAL, ""},
    };
    for (auto c : cases) {
        // A fresh logger per case keeps one format from leaking into the next.
        CLogger logger;
        CaptureSink sink;
        logger.AddRecorder(&sink);
        logger.SetFormat(c.format);
        // Traced: in "${file}${line}${time:%%f %%%f}:" file and line expand to nothing, "%%" gives
        // "%", and "%%%f" gives "%" then the milliseconds "042", so "%f %042:". An unknown
        // placeholder, an unterminated one and the name of level 7 expand to nothing.
        logger.Log(c.level) << "m";
        ASSERT_EQ(sink.Lines().size(), 1u) << c.format;
        EXPECT_EQ(sink.Lines()[0], std::string(c.expected) + "m\r\n") << c.format;
    }
}

// A line is kept up to the limit (its prefix included), never cut inside a UTF-8 character,
// and says how long it was; nothing after the cut is kept, however it was streamed.
TEST(Logger, LongLineIsCutAtTheLimitWithItsLength) {
    const std::string e = "\xC3\xA9";         // two bytes
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    struct {
        const char* name;
        std::string prefix;
        size_t limit;
        std::vector<std::string> pieces;
        std::string expected;
    } cases[] = {
        {"short", "", 10, {"abc"}, "abc"},
        {"exactly the limit", "", 10, {"0123456789"}, "0123456789"},
        {"one byte over", "", 10, {"0123456789x"}, "0123456789 ... [line of 11 bytes cut]"},
        {"over in a later piece", "", 10, {"01234", "56789", "abc", "d"}, "0123456789 ... [line of 14 bytes cut]"},
        {"the prefix counts", "P> ", 10, {"0123456789"}, "P> 0123456 ... [line of 13 bytes cut]"},
        {"a character across the limit", "", 10, {"012345678" + e}, "012345678 ... [line of 11 bytes cut]"},
        {"three bytes across", "", 10, {"01234567" + euro}, "01234567 ... [line of 11 bytes cut]"},
        {"a short piece after the cut", "", 10, {"012345678" + e, "z"}, "012345678 ... [line of 12 bytes cut]"},
        {"no limit", "", 0, {std::string(100000, 'a')}, std::string(100000, 'a')},
    };
    for (const auto& c : cases) {
        CLogger logger;
        logger.SetFormat(c.prefix);
        // A limit of 0 turns the cut off.
        logger.SetLineLimit(c.limit);
        CaptureSink sink;
        logger.AddRecorder(&sink);
        {
            // The line is written when the message is destroyed at the closing brace, so all
            // pieces form one line. The bytes of later pieces still count toward the stated
            // length: 5+5+3+1 gives 14. The prefix counts as well: "P> " plus 10 bytes is 13, cut
            // at 10 bytes including the prefix. A two-byte character starting at byte 9 would
            // cross the limit, so the cut moves back to 9.
            CLogMessage message = logger.Log(LL_INFO);
            for (const std::string& piece : c.pieces) message << piece;
        }
        ASSERT_EQ(sink.Lines().size(), 1u) << c.name;
        EXPECT_EQ(sink.Lines()[0], c.expected + "\r\n") << c.name;
    }
}

// Without being told, a logger keeps lines of 16 KiB: a 5 MB statement costs no more.
TEST(Logger, DefaultLineLimitBoundsAHugeStatement) {
    CLogger logger;
    CaptureSink sink;
    logger.AddRecorder(&sink);
    logger.Log(LL_ERROR) << "Wrong reply: " << std::string(5000000, '<');
    ASSERT_EQ(sink.Lines().size(), 1u);
    const std::string line = sink.Lines()[0];
    // The 64 bytes of slack hold the cut marker and the line end.
    EXPECT_LE(line.size(), CLogger::kDefaultLineLimit + 64);
    EXPECT_TRUE(HasDefaultPrefix(line, "ERROR")) << line.substr(0, 80);
    // The length is traced as prefix length, the position of "Wrong", plus 13 for "Wrong reply: "
    // plus the 5,000,000 filler bytes.
    const std::string end = " ... [line of " + std::to_string(line.find("Wrong") + 13 + 5000000) + " bytes cut]\r\n";
    EXPECT_EQ(line.substr(line.size() - end.size()), end);
}

// What a log line shows of a server's reply: the whole of a short one, else its first KiB in
// whole characters and its length; its control characters escaped, so it stays one line.
TEST(LogExcerpt, ShortTextWholeLongTextItsStartAndLength) {
    const std::string e = "\xC3\xA9";
    struct {
        std::string text;
        size_t limit;
        std::string expected;
    } cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd ... [5 bytes in all]"},
        {"abc" + e, 4, "abc ... [5 bytes in all]"},
        {e + e + "x", 4, e + e + " ... [5 bytes in all]"},
        // Not UTF-8 at all: a run of continuation bytes is cut where the limit is.
        {std::string(8, '\x80'), 4, std::string(4, '\x80') + " ... [8 bytes in all]"},
        {"<p>\r\n\tx\x01\x7f", 10, "<p>\\r\\n\\tx\\x01\\x7f"},
        {"a\nb\nc", 3, "a\\nb ... [5 bytes in all]"},
    };
    // Short text is returned whole; longer text keeps its first limit bytes, moved back to a
    // character start, plus the total byte count. Escaping comes after the cut: in "a\nb\nc" with
    // limit 3, the three raw bytes "a\nb" become "a\\nb".
    for (const auto& c : cases) EXPECT_EQ(LogExcerpt(c.text, c.limit), c.expected) << c.text;
    const std::string page(5000000, 'x');
    // With no limit given, the excerpt keeps 1024 bytes.
    EXPECT_EQ(LogExcerpt(page), std::string(1024, 'x') + " ... [5000000 bytes in all]");
}

TEST(Logger, CopiedMessageWritesOnceAndSinksAreIndependent) {
    CLogger logger;
    logger.SetFormat("");
    CaptureSink a, b;
    // A null sink is refused.
    EXPECT_FALSE(logger.AddRecorder(nullptr));
    logger.AddRecorder(&a);
    logger.AddRecorder(&b);
    logger.AddRecorder(&a);
    {
        CLogMessage m = logger.Log(LL_INFO);
        m << "one";
        {
            // The copy writes into the same pending line, and only the last copy to be destroyed
            // writes it, so " two" joins "one" in a single line.
            CLogMessage copy(m);
            copy << " two";
        }
        EXPECT_TRUE(b.Lines().empty()) << "nothing is written while a copy lives";
    }
    EXPECT_EQ(b.Lines(), (std::vector<std::string>{"one two\r\n"}));
    EXPECT_EQ(a.Lines().size(), 2u) << "a sink attached twice records twice";
    // Removal drops both attachments of a, while b goes on to record "three".
    logger.RemoveRecorder(&a);
    logger.Log(LL_INFO) << "three";
    EXPECT_EQ(a.Lines().size(), 2u) << "every occurrence is removed";
    EXPECT_EQ(b.Lines().size(), 2u);
}

TEST(Logger, ConsoleSinkPrintsTheLine) {
    CLogger logger;
    logger.SetFormat("[${level_name}] ");
    CConsoleLogSink console;
    logger.AddRecorder(&console);
    // Capture starts before the log call so the console sink's output, line end included, is
    // caught.
    testing::internal::CaptureStdout();
    logger.Log(LL_INFO) << "to the console";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[INFO] to the console\r\n");
}

TEST(Logger, DailyRotationKeepsTheNewestAndOnlyItsOwnFiles) {
    TempDir dir;
    FakeClock clock(0, LocalNoonMs(2024, 1, 1));
    std::string logs = dir / "logs";
    ASSERT_TRUE(CreateDirectoryTree(logs));
    // Neighbours that merely look alike must survive retention.
    const char* strangers[] = {"main_2024-1-05.log", "main_abcd-01-01.log", "main_2023-12-30.log.gz",
                               "main_2023-12-29.logx", "player_2023-12-01.log"};
    for (const char* s : strangers) testutil::WriteAll(logs + "/" + s, "keep");
    // An older file matching the pattern exactly counts toward retention.
    testutil::WriteAll(logs + "/main_2023-12-25.log", "old\r\n");

    CLogger logger;
    CLogFile file;
    // A Windows-style pattern: the backslash is a separator.
    ASSERT_TRUE(file.Open(dir.Path() + "/logs\\main_%Y-%m-%d.log", 30));
    logger.AddRecorder(&file);
    for (int day = 1; day <= 31; ++day) {
        clock.SetSystem(LocalNoonMs(2024, 1, day));
        logger.Log(LL_INFO) << "day " << day;
        EXPECT_EQ(file.GetCurrentFileName(), logs + "/" + DayName("main_", 2024, 1, day));
        // The list holds the old file and the new days: the 31st entry (day 30) pushes it out.
        EXPECT_EQ(FileExistsUtf8(logs + "/main_2023-12-25.log"), day < 30) << "day " << day;
    }
    std::set<std::string> expected(std::begin(strangers), std::end(strangers));
    // Thirty days are kept: on day 31 the files for days 1 to 31 make 31, and day 1 is removed.
    for (int day = 2; day <= 31; ++day) expected.insert(DayName("main_", 2024, 1, day));
    EXPECT_EQ(FilesIn(logs), expected);
    std::string last = testutil::ReadAll(logs + "/" + DayName("main_", 2024, 1, 31));
    EXPECT_NE(last.find("[INFO] day 31\r\n"), std::string::npos) << last;
    // Detached before file, declared after the logger, is destroyed first.
    logger.RemoveRecorder(&file);
}

TEST(Logger, ClockGoingBackNeverDeletesTheOpenFile) {
    FileLogging f(2024, 5, 10);
    ASSERT_TRUE(f.Open("main_%Y-%m-%d.log", 3));
    for (int day : {10, 11, 12}) f.LogOn(2024, 5, day, "d" + std::to_string(day));
    // With a limit of 3 the new day-5 file makes four; the one removed is day 10, not the open
    // file, though day 5 is the oldest date.
    f.LogOn(2024, 5, 5, "back");  // the clock jumps back before every file
    EXPECT_EQ(testutil::ReadAll(f.dir / DayName("main_", 2024, 5, 5)), "back\r\n");
    EXPECT_EQ(FilesIn(f.dir.Path()), (std::set<std::string>{DayName("main_", 2024, 5, 5), DayName("main_", 2024, 5, 11),
                                                            DayName("main_", 2024, 5, 12)}));
    // Going back to a day whose file exists appends to it rather than starting it over.
    f.LogOn(2024, 5, 11, "again");  // and forward to a day that has a file
    EXPECT_EQ(testutil::ReadAll(f.dir / DayName("main_", 2024, 5, 11)), "d11\r\nagain\r\n");
}

TEST(Logger, MonthlyPatternIgnoresDayChanges) {
    FileLogging f(2024, 2, 27);
    ASSERT_TRUE(f.Open("updater_%Y-%m.log", 100));
    f.LogOn(2024, 2, 27, "a");
    // Only a change of month changes the file, so 27 and 28 February share one file and 1 March
    // opens the next.
    f.LogOn(2024, 2, 28, "b");
    f.LogOn(2024, 3, 1, "c");
    EXPECT_EQ(testutil::ReadAll(f.dir / "updater_2024-02.log"), "a\r\nb\r\n");
    EXPECT_EQ(testutil::ReadAll(f.dir / "updater_2024-03.log"), "c\r\n");
}

TEST(Logger, BadPatternsAndUnwritableDirectories) {
    TempDir dir;
    testutil::WriteAll(dir / "plainfile", "x");
    struct {
        std::string pattern;
        bool opens;
        const char* fileName;  // expected file when it opens
    } cases[] = {
        {dir / "logs/%Y/main.log", false, nullptr},            // separator after a date token
        {dir / "main_%H.log", false, nullptr},                 // unknown token
        {dir / "plainfile/logs/main_%Y.log", false, nullptr},  // the directory cannot be made
        {dir / "fixed_100%%_%", true, "fixed_100%_%"},         // no date: one file, "%%" and a final "%"
        {dir / "day_%j.log", true, nullptr},
    };
    for (auto& c : cases) {
        CLogger logger;
        logger.SetFormat("");
        CLogFile file;
        CaptureSink other;
        EXPECT_EQ(file.Open(c.pattern, 5), c.opens) << c.pattern;
        logger.AddRecorder(&file);
        logger.AddRecorder(&other);
        logger.Log(LL_ERROR) << "line";
        // Whether or not the file opened, the line still reaches the other sink.
        EXPECT_EQ(other.Lines().size(), 1u) << "a failing sink does not stop the others";
        if (c.fileName) {
            EXPECT_EQ(testutil::ReadAll(dir / c.fileName), "line\r\n");
        }
        // For patterns that open, the line must be in whatever file the sink chose.
        if (c.opens) {
            EXPECT_EQ(testutil::ReadAll(file.GetCurrentFileName()), "line\r\n");
        }
        logger.RemoveRecorder(&file);
    }
}

// Run under ThreadSanitizer too: two loggers (two locks) share one file sink.
TEST(LoggerTsan, EightThreadsTwoLoggersShareOneFile) {
    TempDir dir;
    CLogFile file;
    ASSERT_TRUE(file.Open(dir / "shared_%Y-%m-%d.log", 10));
    CLogger loggers[2];
    for (auto& l : loggers) l.AddRecorder(&file);
    // Line lengths vary with i, so interleaved writes would show up as broken lines or wrong
    // fills.
    const int kThreads = 8, kLines = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                loggers[t % 2].Log(LL_INFO)
                    << "thread " << t << " line " << i << " " << std::string(50 + (i % 7) * 13, 'a' + t);
        });
    for (auto& th : threads) th.join();
    for (auto& l : loggers) l.RemoveRecorder(&file);

    std::string text = testutil::ReadAll(file.GetCurrentFileName());
    std::vector<int> next(kThreads, 0);
    size_t count = 0, pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos) << "unterminated tail";
        std::string l = text.substr(pos, end - pos);
        pos = end + 2;
        std::string body;
        ASSERT_TRUE(HasDefaultPrefix(l, "INFO", &body)) << "torn line: " << l;
        int t = -1, i = -1, used = 0;
        // %n records how far the scan got, so the fill is everything after "thread t line i ".
        ASSERT_EQ(sscanf(body.c_str(), "thread %d line %d %n", &t, &i, &used), 2) << l;
        ASSERT_TRUE(t >= 0 && t < kThreads) << l;
        // next[t] holds the next line number expected from thread t, so any reordering within a
        // thread fails.
        EXPECT_EQ(i, next[t]++) << "lines of one thread stay in order";
        std::string fill = body.substr(static_cast<size_t>(used));
        EXPECT_EQ(fill, std::string(static_cast<size_t>(50 + (i % 7) * 13), static_cast<char>('a' + t))) << l;
        ++count;
    }
    // Every line of every thread is there: 8 times 400 is 3200.
    EXPECT_EQ(count, size_t(kThreads * kLines));
}
