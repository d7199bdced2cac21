/*
 * Tests CHttpParser by feeding it HTTP response streams in pieces and comparing what its message
 * callback reports. Collector renders each delivered message to a string through Render, so a
 * whole stream's output can be compared as a list. FeedPieces cuts one stream at given offsets and
 * stops at the first Feed that returns false. The split tests require every way of cutting a
 * case's stream to give the same messages and the same failure. The remaining tests cover waiting
 * for a body, recovery after an error, refusal by the callback, deleting the parser inside its
 * callback, and header lookup.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/CHttpParser.h"

namespace {
// Renders a message so whole sequences of callbacks can be compared as text.
std::string Render(const CHttpMessage& m) {
    // The format is "[part0|part1|part2]", then "{name=value}" for each header in order, then
    // "(Content-Length)" and the body. For example, the crlf case renders "X-A:  1 " as {X-A=1},
    // which shows that header values are trimmed.
    std::string out = "[" + m.GetStartLinePart(0) + "|" + m.GetStartLinePart(1) + "|" + m.GetStartLinePart(2) + "]";
    for (const auto& h : m.GetHeaders()) out += "{" + h.first + "=" + h.second + "}";
    out += "(" + std::to_string(m.GetContentLength()) + ")" + m.GetBody();
    return out;
}

// Used as the parser's user pointer. Its callback's return value decides whether the parser goes
// on, so setting refuse makes Feed fail after the first message.
struct Collector {
    std::vector<std::string> messages;
    bool refuse = false;
    static bool OnMessage(void* user, CHttpMessage* m) {
        auto* self = static_cast<Collector*>(user);
        self->messages.push_back(Render(*m));
        return !self->refuse;
    }
};

// One stream, the renderings it must produce, and whether it must fail. The same table drives
// every split test.
struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> expected;
    bool fails;  // some Feed must return false (after the expected messages)
};

// Limits given to every parser here. length_over_body_limit fails because 65 exceeds 64, and
// header_block_over_limit fails because its 200-byte value exceeds 160.
const size_t kBodyLimit = 64;
const size_t kHeaderLimit = 160;

// The expected renderings pin down several rules. Folded lines are joined with single spaces ("a b
// c"). A repeated header keeps the first spelling of its name with the last value
// ({Set-Cookie=y=2}). A line without a colon becomes an empty-valued header. Bare LF line endings
// work. A body may hold "\r\n\r\n". In the last case, the first message is delivered before the
// start line " 200 OK", whose first part is empty, fails the stream, so the third message never
// comes.
std::vector<Case> Cases() {
    return {
        {"crlf",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A:  1 \r\n\r\nhello",
         {"[HTTP/1.1|200|OK]{Content-Length=5}{X-A=1}(5)hello"},
         false},
        {"lf_only",
         "HTTP/1.1 101 Switching Protocols\nUpgrade: websocket\n\n",
         {"[HTTP/1.1|101|Switching Protocols]{Upgrade=websocket}(0)"},
         false},
        {"folded_and_repeated",
         "HTTP/1.1 200 OK\r\nX-Fold: a\r\n\tb\r\n  c\r\nSet-Cookie: x=1\r\nset-cookie: "
         "y=2\r\nEmpty:\r\nNoColon\r\n\r\n",
         {"[HTTP/1.1|200|OK]{X-Fold=a b c}{Set-Cookie=y=2}{Empty=}{NoColon=}(0)"},
         false},
        {"two_messages",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 204 No Content\r\n\r\n",
         {"[HTTP/1.1|200|OK]{Content-Length=3}(3)abc", "[HTTP/1.1|204|No Content](0)"},
         false},
        {"no_reason_and_terminator_in_body",
         "HTTP/1.1 404\r\ncontent-length: 4\r\n\r\n\r\n\r\n",
         {"[HTTP/1.1|404|]{content-length=4}(4)\r\n\r\n"},
         false},
        {"same_length_twice",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
         {"[HTTP/1.1|200|OK]{Content-Length=2}(2)ok"},
         false},
        {"start_line_without_space", "garbage\r\n\r\n", {}, true},
        {"empty_header_name", "HTTP/1.1 200 OK\r\n: x\r\n\r\n", {}, true},
        {"negative_length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", {}, true},
        {"non_numeric_length", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", {}, true},
        {"huge_length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", {}, true},
        {"length_over_body_limit", "HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n", {}, true},
        {"conflicting_lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", {}, true},
        {"header_block_over_limit", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(200, 'a') + "\r\n\r\n", {}, true},
        {"empty_first_part_after_good_one",
         "HTTP/1.1 204 A\r\n\r\n 200 OK\r\n\r\nHTTP/1.1 204 B\r\n\r\n",
         {"[HTTP/1.1|204|A](0)"},
         true},
    };
}

// What FeedPieces saw: the messages delivered before it stopped, and whether a Feed failed.
struct Outcome {
    std::vector<std::string> messages;
    bool failed = false;
};

// Cuts are ascending offsets, and the stream's size is appended so the last piece is fed too. For
// example, cuts {3,5} feed [0,3), [3,5) and [5,end). A cut equal to the previous one feeds an
// empty piece, so zero-length Feed calls are exercised as well.
Outcome FeedPieces(const std::string& stream, const std::vector<size_t>& cuts) {
    Collector c;
    CHttpParser parser(kBodyLimit, kHeaderLimit, &Collector::OnMessage, &c);
    Outcome o;
    size_t prev = 0;
    std::vector<size_t> all = cuts;
    all.push_back(stream.size());
    for (size_t cut : all) {
        if (!parser.Feed(stream.data() + prev, cut - prev)) {
            o.failed = true;
            break;
        }
        prev = cut;
    }
    o.messages = c.messages;
    return o;
}
}  // namespace

// Cut runs from 0 to size inclusive, so an empty first piece and an empty last piece are both
// tried.
TEST(HttpParser, EverySplitGivesTheSameMessages) {
    for (const Case& tc : Cases()) {
        for (size_t cut = 0; cut <= tc.stream.size(); ++cut) {
            Outcome o = FeedPieces(tc.stream, {cut});
            ASSERT_EQ(o.failed, tc.fails) << tc.name << " split at " << cut;
            ASSERT_EQ(o.messages, tc.expected) << tc.name << " split at " << cut;
        }
        // The same for three pieces (covers a terminator spread over three calls).
        for (size_t a = 0; a < tc.stream.size(); ++a) {
            // b starts at a, so the middle piece can be empty. Capping b below a+5 keeps the
            // middle piece at most four bytes, enough to spread a four-byte terminator over three
            // calls without trying every pair.
            for (size_t b = a; b < tc.stream.size() && b < a + 5; ++b) {
                Outcome o = FeedPieces(tc.stream, {a, b});
                ASSERT_EQ(o.failed, tc.fails) << tc.name << " split at " << a << "," << b;
                ASSERT_EQ(o.messages, tc.expected) << tc.name << " split at " << a << "," << b;
            }
        }
    }
}

// Cuts at 1 through size-1 feed the stream one byte per call.
TEST(HttpParser, OneByteDribble) {
    for (const Case& tc : Cases()) {
        std::vector<size_t> cuts;
        for (size_t i = 1; i < tc.stream.size(); ++i) cuts.push_back(i);
        Outcome o = FeedPieces(tc.stream, cuts);
        EXPECT_EQ(o.failed, tc.fails) << tc.name;
        EXPECT_EQ(o.messages, tc.expected) << tc.name;
    }
}

TEST(HttpParser, WaitsForTheRestOfTheBody) {
    Collector c;
    CHttpParser parser(kBodyLimit, kHeaderLimit, &Collector::OnMessage, &c);
    // The 41 bytes are the 38-byte header block (17 + 19 + 2) plus "abc", which is only three of
    // the five body bytes, so nothing may be reported yet.
    ASSERT_TRUE(parser.Feed("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", 41));
    EXPECT_TRUE(c.messages.empty());
    ASSERT_TRUE(parser.Feed("de", 2));
    ASSERT_EQ(c.messages.size(), 1u);
    EXPECT_EQ(c.messages[0], "[HTTP/1.1|200|OK]{Content-Length=5}(5)abcde");
}

TEST(HttpParser, AfterAnErrorNothingPartialIsKept) {
    Collector c;
    CHttpParser parser(kBodyLimit, kHeaderLimit, &Collector::OnMessage, &c);
    // Half a header block, then an over-limit piece: the half block must not survive.
    ASSERT_TRUE(parser.Feed("HTTP/1.1 500 Half\r\n", 19));
    // Adding 160 bytes with no line end pushes the unfinished block past kHeaderLimit, so this
    // Feed must fail.
    std::string big(kHeaderLimit, 'x');
    EXPECT_FALSE(parser.Feed(big.data(), big.size()));
    std::string good = "HTTP/1.1 200 OK\r\n\r\n";
    // If the half block had been kept, the message would carry the start line "HTTP/1.1 500 Half"
    // instead.
    ASSERT_TRUE(parser.Feed(good.data(), good.size()));
    ASSERT_EQ(c.messages.size(), 1u);
    EXPECT_EQ(c.messages[0], "[HTTP/1.1|200|OK](0)");
}

TEST(HttpParser, CallbackRefusalFailsFeed) {
    Collector c;
    c.refuse = true;
    CHttpParser parser(kBodyLimit, kHeaderLimit, &Collector::OnMessage, &c);
    std::string two = "HTTP/1.1 200 A\r\n\r\nHTTP/1.1 200 B\r\n\r\n";
    // The callback returns false on the first message, so Feed fails and the second message in the
    // same buffer is never delivered.
    EXPECT_FALSE(parser.Feed(two.data(), two.size()));
    EXPECT_EQ(c.messages.size(), 1u);
}

namespace {
// Its callback deletes the parser that is calling it and still returns true. This lets the tests
// check that the parser touches nothing after a callback that freed it.
struct Destroyer {
    CHttpParser* parser = nullptr;
    int calls = 0;
    static bool OnMessage(void* user, CHttpMessage* m) {
        auto* self = static_cast<Destroyer*>(user);
        ++self->calls;
        // Only the first message may be reported; the second message in the buffer must not be.
        EXPECT_EQ(m->GetStartLinePart(2), "First");
        delete self->parser;
        self->parser = nullptr;
        return true;
    }
};
}  // namespace

TEST(HttpParser, ParserDestroyedInItsCallback) {
    Destroyer d;
    d.parser = new CHttpParser(kBodyLimit, kHeaderLimit, &Destroyer::OnMessage, &d);
    std::string two = "HTTP/1.1 200 First\r\nContent-Length: 1\r\n\r\nxHTTP/1.1 200 Second\r\n\r\n";
    // Under the address sanitizer, any touch of the freed parser or message fails the test.
    EXPECT_TRUE(d.parser->Feed(two.data(), two.size()));
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.parser, nullptr);
}

// Feed's third argument reports how many bytes of that call belong to messages the parser took.
// When the parser is deleted in its callback, the count stops where the message ended, so the
// caller can keep the trailing bytes.
TEST(HttpParser, ParserDestroyedInItsCallbackReportsWhereTheMessageEnded) {
    // A client that switches protocols after a response keeps the bytes that follow it.
    const std::string first = "HTTP/1.1 200 First\r\nContent-Length: 1\r\n\r\nx";
    const std::string all = first + "\x81\x05hello";
    for (size_t split : {size_t(0), size_t(10), first.size() - 1}) {
        Destroyer d;
        d.parser = new CHttpParser(kBodyLimit, kHeaderLimit, &Destroyer::OnMessage, &d);
        // A sentinel value that shows whether Feed actually wrote the count.
        size_t consumed = 12345;
        if (split > 0) {
            ASSERT_TRUE(d.parser->Feed(all.data(), split, &consumed));
            // A Feed that ends before the message is complete counts all of its bytes as consumed.
            EXPECT_EQ(consumed, split);
        }
        EXPECT_TRUE(d.parser->Feed(all.data() + split, all.size() - split, &consumed));
        // The count is relative to this call's buffer. For example, with split 10 it is
        // first.size()-10, and the trailing bytes are excluded.
        EXPECT_EQ(consumed, first.size() - split) << split;
        EXPECT_EQ(d.parser, nullptr);
    }
}

// Header lookup ignores case, and a missing name yields an empty string.
TEST(HttpParser, GetHeaderIgnoresCase) {
    CHttpMessage m;
    m.SetHeader("Sec-WebSocket-Accept", "abc");
    EXPECT_EQ(m.GetHeader("sec-websocket-accept"), "abc");
    EXPECT_EQ(m.GetHeader("missing"), "");
}
