/*
 * Checks how CIniFile reads files. Each row of a table is written as raw bytes to its own file in
 * a temporary directory, loaded into a fresh object and looked up through Find, GetString and
 * GetInt. The other tests cover the list of dropped over-long lines, a failed load clearing the
 * values of an earlier one, files with no usable lines, and Trim on its own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "util/CIniFile.h"

namespace {

// Owns a directory made by mkdtemp under TMPDIR, or /tmp when that is unset, and deletes it with
// all its files when it goes out of scope.
class TempDir {
public:
    TempDir() {
        // mkdtemp rewrites the six X characters in place, so the template must sit in a writable
        // buffer such as this string's.
        std::string tmpl = (getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : std::string("/tmp")) + "/ini.XXXXXX";
        char* made = mkdtemp(&tmpl[0]);
        // EXPECT rather than ASSERT, since an ASSERT cannot end a constructor; a failure is
        // recorded and the test carries on.
        EXPECT_NE(made, nullptr);
        m_path = tmpl;
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + m_path + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << m_path;
    }
    std::string Write(const std::string& name, const std::string& bytes) const {
        std::string file = m_path + "/" + name;
        // Binary mode writes CR, NUL and BOM bytes unchanged; the unnamed stream is closed at the
        // end of this statement, so the file is complete before its path is returned.
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Selects the checks the loop runs for a row: text through Find and GetString, a number through
// GetInt, or no value at all.
enum class ELookup { String, Int, Absent };

// One row: the file's bytes, the section and key to look up and the expected result, with `what`
// naming the row in failure messages.
struct Case {
    const char* what;
    std::string bytes;
    std::string section;
    std::string key;
    ELookup lookup;
    std::string text;  // expected value for String
    int32_t number;    // expected value for Int
};

// Str, Int and None fill the expected field that their kind does not read with "" or 0.
Case Str(const char* what, std::string bytes, std::string section, std::string key, std::string text) {
    return {what, std::move(bytes), std::move(section), std::move(key), ELookup::String, std::move(text), 0};
}
Case Int(const char* what, std::string bytes, std::string section, std::string key, int32_t number) {
    return {what, std::move(bytes), std::move(section), std::move(key), ELookup::Int, "", number};
}
Case None(const char* what, std::string bytes, std::string section, std::string key) {
    return {what, std::move(bytes), std::move(section), std::move(key), ELookup::Absent, "", 0};
}

// Negative and nonzero, so a returned default is never mistaken for the 0 that non-numbers read
// as.
const int32_t kDefault = -7;

// A literal with its NUL bytes kept.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
    // N counts the literal's closing NUL, so N - 1 keeps every byte, embedded NULs included;
    // Bytes("a\0b") has N = 4 and gives 3 bytes.
    return std::string(text, N - 1);
}

}  // namespace

TEST(IniFile, LookupTable) {
    const std::string longLine = "x=" + std::string(4998, 'a');
    // A line whose tail after 2047 characters looks like a key of its own.
    const std::string hostile = "note=" + std::string(2042, 'n') + "password=x";
    // 2 + 2045 = 2047 characters, the longest line the table expects to keep; the next one, a
    // character longer, is expected to be dropped.
    const std::string limit2047 = "k=" + std::string(2045, 'v');
    const std::string limit2048 = "k=" + std::string(2046, 'v');
    // The rows also fix the section argument rules: a name starting with [ loses its first and
    // last characters whatever they are, so "[CFGx" finds CFG and "[" finds the keys before the
    // first header.
    const Case cases[] = {
        Str("blanks around key and value", "[CFG]\n  key  =  some value  \n", "CFG", "key", "some value"),
        Str("tabs around key and value", "[CFG]\n\tkey\t=\tv\t\n", "CFG", "key", "v"),
        Str("split at the first =", "[CFG]\na=b=c\n", "CFG", "a", "b=c"),
        None("section name keeps its blanks", "[ CFG ]\nport=1\n", "CFG", "port"),
        Str("section with blanks found by its own name", "[ CFG ]\nport=1\n", " CFG ", "port", "1"),
        Str("last occurrence wins", "[CFG]\nport=1\nport=2\n", "CFG", "port", "2"),
        Str("keys before the first header", "top=1\n[CFG]\nport=2\n", "", "top", "1"),
        Str("bracketed section name", "[CFG]\nk=v\n", "[CFG]", "k", "v"),
        Str("bracketed lookup drops the last character whatever it is", "[CFG]\nk=v\n", "[CFGx", "k", "v"),
        Str("a lone [ looks up the empty section", "top=1\n[CFG]\n", "[", "top", "1"),
        Str("a lone [ in the file opens the empty section", "[CFG]\n[\nk=v\n", "", "k", "v"),
        Int("non-number reads as 0", "[CFG]\nport=abc\n", "CFG", "port", 0),
        Int("empty value reads as 0", "[CFG]\nport=\n", "CFG", "port", 0),
        Str("empty value is a value", "[CFG]\nport=\n", "CFG", "port", ""),
        Int("absent key gives the default", "[CFG]\nport=1\n", "CFG", "other", kDefault),
        Int("digits up to the first non-digit", "[CFG]\nn=42abc\n", "CFG", "n", 42),
        Int("signs", "[CFG]\nn=-15\n", "CFG", "n", -15),
        Int("overflow saturates high", "[CFG]\nn=99999999999999999999\n", "CFG", "n", 2147483647),
        Int("overflow saturates low", "[CFG]\nn=-99999999999999999999\n", "CFG", "n", -2147483647 - 1),
        Int("largest value", "[CFG]\nn=2147483647\n", "CFG", "n", 2147483647),
        Int("smallest value", "[CFG]\nn=-2147483648\n", "CFG", "n", -2147483647 - 1),
        Int("CRLF line", "[CFG]\r\nport=27982\r\nx=1\r\n", "CFG", "port", 27982),
        Str("CRLF removed from the value", "[CFG]\r\nlisten=0.0.0.0\r\n", "CFG", "listen", "0.0.0.0"),
        Str("CRLF on the last line without LF", "[CFG]\r\nlisten=a\r", "CFG", "listen", "a"),
        Str("only one CR is removed", "[CFG]\nk=v\r\r\n", "CFG", "k", "v\r"),
        Str("BOM before the first header", "\xEF\xBB\xBF[CFG]\r\nport=1\r\n", "CFG", "port", "1"),
        Str("BOM before a key", "\xEF\xBB\xBFkey=v\n", "", "key", "v"),
        Str("BOM only at the start of the file", "[CFG]\n\xEF\xBB\xBFk=v\n", "CFG", "\xEF\xBB\xBFk", "v"),
        Str("header without ]", "[CFG\nport=3\n", "CFG", "port", "3"),
        Str("text after ] is ignored", "[CFG] ; main\nport=3\n", "CFG", "port", "3"),
        Str("section named again is continued", "[A]\nx=1\n[B]\ny=2\n[A]\nz=3\n", "A", "x", "1"),
        Str("names are case-sensitive", "[cfg]\nport=1\n[CFG]\nport=2\n", "cfg", "port", "1"),
        None("comment with ;", "[CFG]\n;port=1\n", "CFG", ";port"),
        None("comment with #", "[CFG]\n  #port=1\n", "CFG", "port"),
        Str("; after a value is part of it", "[CFG]\nk=v ; note\n", "CFG", "k", "v ; note"),
        Str("quotes are part of the value", "[CFG]\nk=\"a b\"\n", "CFG", "k", "\"a b\""),
        None("a line without = is ignored", "[CFG]\njusttext\n", "CFG", "justtext"),
        Str("last line without line feed", "[CFG]\nk=v", "CFG", "k", "v"),
        Str("line of 2047 characters is read", "[CFG]\n" + limit2047 + "\n", "CFG", "k", std::string(2045, 'v')),
        Str("line of 2047 characters and CRLF is read", "[CFG]\r\n" + limit2047 + "\r\n", "CFG", "k",
            std::string(2045, 'v')),
        None("line of 2048 characters is dropped", "[CFG]\n" + limit2048 + "\n", "CFG", "k"),
        None("a 5000-character line is dropped", "[CFG]\n" + longLine + "\nkey=v\n", "CFG", "x"),
        Str("the line after a 5000-character line counts", "[CFG]\n" + longLine + "\nkey=v\n", "CFG", "key", "v"),
        None("the tail of an over-long line is no key", "[CFG]\n" + hostile + "\n", "CFG", "password"),
        None("an over-long last line is dropped", "[CFG]\n" + hostile, "CFG", "password"),
        Int("NUL ends the line's text", Bytes("[CFG]\nport=80\0junk=1\nnext=2\n"), "CFG", "port", 80),
        None("NUL: the rest of the line is no key", Bytes("[CFG]\nport=80\0junk=1\nnext=2\n"), "CFG", "junk"),
        Str("binary junk before a good line", Bytes("\x00\xff\xfe=\x01\n\x80\x81\x82\n[CFG]\nport=7\n"), "CFG", "port",
            "7"),
    };
    // One directory for all rows; each row gets its own numbered file.
    TempDir dir;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CIniFile ini;
        ASSERT_TRUE(ini.Load(dir.Write("cfg" + std::to_string(index++) + ".ini", c.bytes)));
        const std::string* found = ini.Find(c.section, c.key);
        switch (c.lookup) {
            case ELookup::String:
                ASSERT_NE(found, nullptr);
                EXPECT_EQ(*found, c.text);
                // The "default" argument must be ignored whenever Find found the key, even for an
                // empty value.
                EXPECT_EQ(ini.GetString(c.section, c.key, "default"), c.text);
                break;
            case ELookup::Int:
                EXPECT_EQ(ini.GetInt(kDefault, c.section, c.key), c.number);
                break;
            case ELookup::Absent:
                EXPECT_EQ(found, nullptr);
                // An absent key must give each getter's default, not an empty string or 0.
                EXPECT_EQ(ini.GetString(c.section, c.key, "default"), "default");
                EXPECT_EQ(ini.GetInt(kDefault, c.section, c.key), kDefault);
                break;
        }
    }
}

TEST(IniFile, OverLongLinesAreReportedByLineNumber) {
    TempDir dir;
    CIniFile ini;
    std::string bytes = "[CFG]\r\nport=1\r\n" + std::string(3000, 'z') + "\r\nname=x\r\n" +
                        "k=" + std::string(2046, 'v') + "\r\nlast=" + std::string(5000, 'q');
    ASSERT_TRUE(ini.Load(dir.Write("cfg.ini", bytes)));
    EXPECT_EQ(ini.GetDiscardedLines(), (std::vector<int>{3, 5, 6}));
    EXPECT_EQ(ini.GetString("CFG", "name", ""), "x");
    EXPECT_EQ(ini.GetInt(0, "CFG", "port"), 1);
    // A following load starts a new report.
    ASSERT_TRUE(ini.Load(dir.Write("small.ini", "[CFG]\nport=2\n")));
    EXPECT_TRUE(ini.GetDiscardedLines().empty());
}

// Three paths Load must refuse: one that does not exist, one that is a directory, and the empty
// path.
TEST(IniFile, UnreadableFilesGiveFalseAndDefaults) {
    TempDir dir;
    mkdir((dir.Path() + "/dir.ini").c_str(), 0755);
    for (const std::string& path : {dir.Path() + "/missing.ini", dir.Path() + "/dir.ini", std::string()}) {
        SCOPED_TRACE(path);
        CIniFile ini;
        // A good file first: a failed load must not keep its values.
        ASSERT_TRUE(ini.Load(dir.Write("good.ini", "[CFG]\nport=1\n")));
        EXPECT_FALSE(ini.Load(path));
        // After the failed load the earlier port=1 is gone, so the caller's default comes back.
        EXPECT_EQ(ini.GetInt(27982, "CFG", "port"), 27982);
        EXPECT_EQ(ini.Find("CFG", "port"), nullptr);
    }
}

TEST(IniFile, EmptyOrUselessFilesLoad) {
    TempDir dir;
    // Each literal becomes a std::string per pass, so "" gives an empty file; all five contents
    // must load as true with no key in them.
    for (const std::string bytes : {"", "\n\n", "; only a comment\n", "\xEF\xBB\xBF", "\r\n"}) {
        CIniFile ini;
        EXPECT_TRUE(ini.Load(dir.Write("cfg.ini", bytes)));
        EXPECT_EQ(ini.GetString("", "", "d"), "d");
        EXPECT_EQ(ini.GetInt(5, "CFG", "port"), 5);
    }
}

// Trim strips only spaces and tabs at both ends; blanks between words stay, and a CR or LF at
// either end is kept.
TEST(IniFile, TrimRemovesBlanksAndTabsOnly) {
    EXPECT_EQ(CIniFile::Trim(" \t a b \t "), "a b");
    EXPECT_EQ(CIniFile::Trim(" \t "), "");
    EXPECT_EQ(CIniFile::Trim(""), "");
    EXPECT_EQ(CIniFile::Trim("\ra\n"), "\ra\n");
}
