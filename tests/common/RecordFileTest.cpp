// The record files under the data folder (service records, registry values) on real files:
// what is written reads back exactly, whatever the values hold; a file cut off anywhere or
// filled with junk reads without error and keeps every complete line; a failed replace leaves
// the old file and no temporary behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "FsTestUtil.h"
#include "platform/service/PlatformRecordFile.h"

using namespace std::string_literals;

namespace {

// The names in a directory, one per line, sorted ("" for an empty one).
std::string Listing(const std::string& dir) { return testutil::Capture("ls -A '" + dir + "' | sort"); }

TFields HostileFields() {
    return {
        {"binary", "/opt/Tarnholt/Merrowdeck/Merrowdeck"},
        {"display", "Tarnholt Merrowdeck"},
        {"empty", ""},
        {"env.LANG", "ru_RU.UTF-8"},
        {"lines", "one\ntwo\r\nthree\n"},
        {"tabs", "\ta\tb\t"},
        {"backslashes", "C:\\ProgramData\\n\\\\x\\"},
        {"escapes", "\\n is not a line break"},
        {"equals", "a=b==c="},
        {"blanks", "  both ends  "},
        {"cyrillic", "\xd0\x9c\xd0\xb5\xd1\x80\xd1\x80\xd0\xbe\xd1\x83"},
        {"bytes", std::string("\x01\x7f\xff\xfe", 4)},
    };
}

TEST(PlatformRecordFile, EveryValueReadsBackExactlyAndEachFieldIsOneLine) {
    testutil::TempDir dir;
    const std::string path = dir / "config";
    const TFields written = HostileFields();
    ASSERT_TRUE(WriteFileAtomic(path, FormatFields(written), 0644)) << errno;

    std::string text = testutil::ReadAll(path);
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, written.size()) << text;
    EXPECT_EQ(text.find('\t'), std::string::npos) << "a tab in a value must be escaped";
    // Hand-readable: a plain value stands as it is.
    EXPECT_NE(text.find("display=Tarnholt Merrowdeck\n"), std::string::npos) << text;

    TFields read{{"stale", "from an earlier read"}};
    ASSERT_TRUE(ReadFields(path, read));
    EXPECT_EQ(read, written);
    for (const auto& f : written) EXPECT_EQ(FieldText(read, f.first.c_str()), f.second) << f.first;
    EXPECT_EQ(FieldText(read, "missing"), "");

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(Listing(dir.Path()), "config") << "no temporary file may stay";

    // Replacing keeps no trace of the old contents.
    ASSERT_TRUE(WriteFileAtomic(path, FormatFields({{"state", "1"}}), 0600));
    ASSERT_TRUE(ReadFields(path, read));
    EXPECT_EQ(read, (TFields{{"state", "1"}}));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Listing(dir.Path()), "config");
}

TEST(PlatformRecordFile, AFileCutOffAnywhereKeepsEveryCompleteLine) {
    testutil::TempDir dir;
    const std::string path = dir / "status";
    const TFields full = HostileFields();
    const std::string text = FormatFields(full);
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        testutil::WriteAll(path, text.substr(0, cut));
        TFields read;
        ASSERT_TRUE(ReadFields(path, read)) << cut;
        // Every line that ended before the cut reads as written; the cut line, if any, is the
        // only one that may differ, and nothing else appears.
        size_t complete = 0;
        for (size_t pos = 0; pos < cut; ++pos) complete += text[pos] == '\n';
        size_t same = 0;
        for (const auto& f : read) {
            auto it = full.find(f.first);
            if (it != full.end() && it->second == f.second) ++same;
        }
        EXPECT_GE(same, complete) << "cut at " << cut;
        EXPECT_LE(read.size(), complete + 1) << "cut at " << cut;
    }
}

TEST(PlatformRecordFile, JunkReadsWithoutErrorAndNumbersThatAreNotNumbersReadAsZero) {
    testutil::TempDir dir;
    const std::string path = dir / "status";
    testutil::WriteAll(path, "state=zz\x00\xff\nexit\n\n=orphan\npid=7\npid=12\nwaithint=-1\r\ncheckpoint=3\ntail=\\"s);
    TFields f;
    ASSERT_TRUE(ReadFields(path, f));
    EXPECT_EQ(f.count("exit"), 0u) << "a line without '=' is no field";
    EXPECT_EQ(FieldText(f, ""), "orphan");
    EXPECT_EQ(FieldText(f, "state"), std::string("zz\x00\xff", 4));
    EXPECT_EQ(FieldNumber(f, "pid"), 12u) << "the later line wins";
    EXPECT_EQ(FieldText(f, "tail"), "\\") << "a lone backslash at the end stays";

    struct Case {
        const char* value;
        uint64_t number;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"0040", 40},
        {"18446744073709551615", UINT64_MAX},
        {"-1", UINT64_MAX},
        {"-1073", static_cast<uint64_t>(-1073)},
        {"", 0},
        {"-", 0},
        {"+1", 0},
        {" 1", 0},
        {"1 ", 0},
        {"12a", 0},
        {"0x10", 0},
        {"1\r", 0},
        {"1.5", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(FieldNumber({{"n", c.value}}, "n"), c.number) << '"' << c.value << '"';
    EXPECT_EQ(FieldNumber(f, "missing"), 0u);
    EXPECT_EQ(FieldNumber(f, "state"), 0u);
    EXPECT_EQ(FieldNumber(f, "waithint"), 0u) << "\"-1\\r\" is not a number";
    EXPECT_EQ(FieldNumber(f, "checkpoint"), 3u);
}

TEST(PlatformRecordFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    testutil::TempDir dir;
    TFields fields;

    // No folder to write in: nothing is made, and the cause maps to "file not found".
    errno = 0;
    EXPECT_FALSE(WriteFileAtomic(dir / "missing/config", "a=1\n", 0644));
    EXPECT_EQ(ErrnoToWin32(errno), kErrorFileNotFound);
    EXPECT_FALSE(ReadFields(dir / "missing/config", fields));
    EXPECT_EQ(Listing(dir.Path()), "");

    // A directory where the file should go: the rename fails, the directory and what it
    // holds stay, and the temporary goes.
    ASSERT_EQ(mkdir((dir / "config").c_str(), 0755), 0);
    testutil::WriteAll(dir / "config/inner", "kept");
    EXPECT_FALSE(WriteFileAtomic(dir / "config", "a=1\n", 0644));
    EXPECT_EQ(testutil::ReadAll(dir / "config/inner"), "kept");
    EXPECT_EQ(Listing(dir.Path()), "config");

    struct Case {
        int err;
        uint32_t win32;
    } cases[] = {{ENOENT, kErrorFileNotFound}, {EACCES, kErrorAccessDenied}, {EPERM, kErrorAccessDenied},
                 {ENOSPC, kErrorGenFailure},   {EISDIR, kErrorGenFailure},   {0, kErrorGenFailure}};
    for (const Case& c : cases) EXPECT_EQ(ErrnoToWin32(c.err), c.win32) << c.err;
}

TEST(PlatformRecordFile, OnlyPlainNamesBecomeFileNames) {
    struct Case {
        std::string name;
        bool safe;
    } cases[] = {
        {"Tarnholt Merrowdeck", true},
        {"TypesSupported", true},
        {".hidden", true},
        {"a.b", true},
        {std::string(256, 'n'), true},
        {"", false},
        {".", false},
        {"..", false},
        {"a..b", false},
        {"../escape", false},
        {"a/b", false},
        {"a\\b", false},
        {"line\nbreak", false},
        {"tab\there", false},
        {std::string(257, 'n'), false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsSafeName(c.name), c.safe) << '"' << c.name << '"';
}

}  // namespace
