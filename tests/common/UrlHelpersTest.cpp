/*
 * Table-driven checks of the URL helpers: percent-encoding both ways, the sizing form of
 * URLEncodeInto, how decoding treats broken escapes, and host and path extraction. They also cover
 * what SplitURL accepts and refuses, lookups in a string table, and the HTTP date formats
 * ParseHTTPDate reads. Each row holds an input with its expected output, so a new case is one more
 * row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/UrlHelpers.h"

// Space becomes '+', the unreserved characters pass through, and every other byte becomes %XX with
// uppercase hex. The fourth row is built with an explicit length of 4 so that its embedded zero
// byte is kept.
TEST(UrlHelpers, EncodeDecodeTable) {
    struct Row {
        std::string plain, encoded;
    } rows[] = {
        {"a b&c", "a+b%26c"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"x=1/2?", "x%3D1%2F2%3F"},
        {std::string("\xC3\xA9\x00\xFF", 4), "%C3%A9%00%FF"},
        {"", ""},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(URLEncode(r.plain), r.encoded);
        EXPECT_EQ(URLEncode(r.plain.data(), r.plain.size()), r.encoded);
        // With a null buffer and size 0, URLEncodeInto only reports the length needed, without the
        // terminator.
        size_t n = URLEncodeInto(r.plain, nullptr, 0);
        ASSERT_EQ(n, r.encoded.size());
        // One extra byte for the terminator; filled with 'Z' so a missing terminator or a short
        // write would show in the string compare below.
        std::vector<char> buf(n + 1, 'Z');
        EXPECT_EQ(URLEncodeInto(r.plain, buf.data(), buf.size()), n);
        EXPECT_EQ(std::string(buf.data()), r.encoded.substr(0, r.encoded.find('\0')));
        EXPECT_EQ(URLDecode(r.encoded), r.plain);
    }
    // A buffer one byte short is left untouched.
    char small[4] = {'Q', 'Q', 'Q', 'Q'};
    // "a b&c" needs 7 characters plus a terminator, and 4 bytes are too few: the call still
    // returns 7 but writes nothing.
    EXPECT_EQ(URLEncodeInto("a b&c", small, sizeof(small)), 7u);
    EXPECT_EQ(small[0], 'Q');
}

TEST(UrlHelpers, DecodeOddPercents) {
    struct Row {
        const char* in;
        std::string out;
    } rows[] = {
        {"%41%62", "Ab"}, {"%e9", "\xE9"},  {"%zz1", "%zz1"}, {"50%", "50%"},
        {"%4", "%4"},     {"a%4g", "a%4g"}, {"%%41", "%A"},   {"1+1%3d2", "1 1=2"},
    };
    // Valid escapes decode with hex in either case; a '%' not followed by two hex digits is kept
    // as it is. In "%%41" the first '%' stays literal and "%41" decodes to 'A'. '+' decodes to a
    // space.
    for (const Row& r : rows) EXPECT_EQ(URLDecode(r.in), r.out) << r.in;
}

TEST(UrlHelpers, HostAndPath) {
    // The host keeps its port, and a URL without a scheme is read from its start up to the first
    // '/'.
    EXPECT_EQ(GetURLHost("https://api.example.test:8443/v1/x?y=1"), "api.example.test:8443");
    EXPECT_EQ(GetURLHost("example.test/path"), "example.test");
    EXPECT_EQ(GetURLPath("https://example.test/v1/x?y=1"), "/v1/x?y=1");
    // An empty path is returned as "/", and a string that is already a path comes back unchanged.
    EXPECT_EQ(GetURLPath("https://example.test"), "/");
    EXPECT_EQ(GetURLPath("/already/a/path"), "/already/a/path");
}

TEST(UrlHelpers, SplitURLTable) {
    struct Row {
        const char* url;
        bool ok;
        const char* scheme;
        const char* host;
        int port;
        const char* path;
    } rows[] = {
        {"https://example.test/a/b?c=d", true, "https", "example.test", 0, "/a/b?c=d"},
        {"http://127.0.0.1:8080", true, "http", "127.0.0.1", 8080, "/"},
        {"wss://live.example.test:65535/ws", true, "wss", "live.example.test", 65535, "/ws"},
        {"example.test:80/x", true, "", "example.test", 80, "/x"},
        {"http://[::1]:8443/p", true, "http", "::1", 8443, "/p"},
        {"http://[fe80::1]/", true, "http", "fe80::1", 0, "/"},
        {"http://example.test:65536/", false, "", "", 0, ""},
        {"http://example.test:80a/", false, "", "", 0, ""},
        {"http://example.test:/", false, "", "", 0, ""},
        {"http://example.test:-1/", false, "", "", 0, ""},
        {"http://example.test:0000080/", true, "http", "example.test", 80, "/"},
        {"http://example.test:99999999999999999999/", false, "", "", 0, ""},
        {"http://::1/", false, "", "", 0, ""},
        {"http://[::1/", false, "", "", 0, ""},
        {"http://[::1]x/", false, "", "", 0, ""},
        {"http:///nohost", false, "", "", 0, ""},
    };
    for (const Row& r : rows) {
        // Outputs are preset to values no row expects, so a refused URL can be shown to leave them
        // unwritten.
        std::string scheme = "keep", host = "keep", path = "keep";
        int port = -7;
        // Port 0 means none was given, and an empty scheme means the URL had none. Brackets around
        // an IPv6 host are stripped, and ports above 65535, with trailing text, empty, negative or
        // too long to fit are refused. Leading zeros are accepted ("0000080" is 80). An
        // unbracketed or unclosed IPv6 host, text after ']' and an empty host are refused.
        ASSERT_EQ(SplitURL(r.url, scheme, host, port, path), r.ok) << r.url;
        if (r.ok) {
            EXPECT_EQ(scheme, r.scheme) << r.url;
            EXPECT_EQ(host, r.host) << r.url;
            EXPECT_EQ(port, r.port) << r.url;
            EXPECT_EQ(path, r.path) << r.url;
        } else {
            // A refused URL leaves the outputs as they were.
            EXPECT_EQ(host, "keep") << r.url;
            EXPECT_EQ(port, -7) << r.url;
        }
    }
}

TEST(UrlHelpers, FindStringInTable) {
    static const char* const table[] = {"alpha", "beta", "beta", "Gamma"};
    // The first match wins, so the duplicate "beta" gives index 1; matching is case-sensitive, and
    // the count limits the search, so "Gamma" at index 3 is out of reach with 3.
    EXPECT_EQ(FindStringInTable("beta", table, 4), 1);
    EXPECT_EQ(FindStringInTable("gamma", table, 4), -1);
    EXPECT_EQ(FindStringInTable("Gamma", table, 3), -1);
}

TEST(UrlHelpers, ParseHTTPDateTable) {
    struct Row {
        const char* text;
        int64_t expected;
    } rows[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Wed, 09-Jun-2021 10:18:14 GMT", 1623233894},
        {"Wed, 09-Jun-21 10:18:14 GMT", 1623233894},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Fri, 29 Feb 2036 23:59:59 GMT", 2087942399},
        {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648LL},
        {"06 Nov 1994", 784080000},
        {"Sun, 06 1994 08:49:37 GMT", 0},
        {"Sun, Nov 1994 08:49:37 GMT", 0},
        {"sun, 06 nov 1994 08:49:37 GMT", 0},
        {"", 0},
    };
    // The three date forms give the same second, and two-digit years 94 and 21 read as 1994 and
    // 2021. A value past 2^31 shows that the result is not held to 32 bits. A date with no time is
    // midnight; a missing day or month, lowercase names or an empty string give 0.
    for (const Row& r : rows) EXPECT_EQ(ParseHTTPDate(r.text), r.expected) << r.text;
}
