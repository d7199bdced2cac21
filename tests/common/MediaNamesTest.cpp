// The one check that turns a server's file name into a path and a URL path.
#include <gtest/gtest.h>

#include <string>

#include "file/MediaNames.h"

namespace {
// Five segments: four of `length` bytes and a last one of `last` bytes.
std::string Segments(size_t length, size_t last) {
    std::string name;
    for (int i = 0; i < 4; ++i) name += std::string(length, 'a' + i) + "/";
    return name + std::string(last, 'z');
}
}  // namespace

TEST(MediaDownload, SafeMediaNameTable) {
    struct Case {
        std::string name;
        bool safe;
    } cases[] = {
        {"a.mp3", true},
        {"music/2024/a b.mp3", true},
        {"..a/b..", true},  // dots inside a segment are fine
        {".hidden.mp3", true},
        {"\xc3\xa9t\xc3\xa9.mp3", true},  // UTF-8
        {"", false},
        {"/etc/passwd", false},
        {"../up.mp3", false},
        {"a/../../up.mp3", false},
        {"a/./b.mp3", false},
        {".", false},
        {"..", false},
        {"a//b.mp3", false},
        {"a/", false},
        {"a\\b.mp3", false},
        {"..\\up.mp3", false},
        {std::string("a\0b.mp3", 7), false},
        {"a\nb.mp3", false},
        {"a\tb.mp3", false},
        {"a\x7f.mp3", false},
        {std::string(255, 'x'), true},
        {std::string(256, 'x'), false},
        {Segments(204, 204), true},   // 1024 bytes
        {Segments(204, 205), false},  // 1025 bytes
    };
    for (const Case& c : cases) EXPECT_EQ(IsSafeMediaName(c.name), c.safe) << '"' << c.name << '"';
}

TEST(MediaDownload, UrlPathEncodesEachSegment) {
    EXPECT_EQ(MediaNameToUrlPath("music/a b&c.mp3"), "/music/a%20b%26c.mp3");
    EXPECT_EQ(MediaNameToUrlPath("x/\xc3\xa9?#%.mp3"), "/x/%C3%A9%3F%23%25.mp3");
    EXPECT_EQ(MediaNameToUrlPath("A-Z_0.9~"), "/A-Z_0.9~");
}
