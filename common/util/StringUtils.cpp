/*
 * Byte-level string helpers: splitting, trimming, lower-casing, clamped integer parsing, and a log
 * excerpt that cuts at a UTF-8 boundary and escapes control bytes. LogExcerpt relies on
 * Utf8PrefixLength for its cut; the other functions stand alone.
 */
#include "util/StringUtils.h"

#include <cctype>
#include <climits>
#include <cstdint>

size_t SplitString(const std::string& text, const std::string& delimiter, std::vector<std::string>& pieces) {
    pieces.clear();
    if (text.empty()) return 0;
    if (delimiter.empty()) {
        pieces.push_back(text);
        return 1;
    }
    size_t start = 0;
    for (;;) {
        size_t at = text.find(delimiter, start);
        if (at == std::string::npos) break;
        pieces.push_back(text.substr(start, at - start));
        // The search resumes after the whole delimiter, so "a,,b" split at "," gives an empty
        // middle piece.
        start = at + delimiter.size();
    }
    pieces.push_back(text.substr(start));
    return pieces.size();
}

std::string SplitFirst(char delimiter, const std::string& text, std::string* head) {
    size_t at = text.find(delimiter);
    // Only the first delimiter counts: "k=v=w" split at '=' returns "v=w" and sets head to "k".
    if (at == std::string::npos) return text;
    if (head) *head = text.substr(0, at);
    return text.substr(at + 1);
}

std::string TrimSpaces(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

std::string ToLowerCopy(const std::string& text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

int SafeAtoi(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        // Capping at INT_MAX + 1 keeps v from overflowing and lets "-2147483648" reach INT_MIN; a
        // positive "3000000000" is capped there and then clamped to INT_MAX below.
        if (v > int64_t(INT_MAX) + 1) v = int64_t(INT_MAX) + 1;
    }
    if (negative) v = -v;
    if (v > INT_MAX) v = INT_MAX;
    return static_cast<int>(v);
}

size_t Utf8PrefixLength(const char* text, size_t n, size_t limit) {
    if (n <= limit) return n;
    size_t cut = limit;
    // Back up over continuation bytes (10xxxxxx) to the start of the character that the
    // limit splits; a run longer than any character is no UTF-8 and is cut where it is.
    size_t back = 0;
    // text[cut] is the first byte left out, readable because n > limit. Example: "a€b" (61 E2 82
    // AC 62) with limit 2: text[2] is 82, so cut falls to 1 and only "a" is kept.
    while (cut > 0 && back < 4 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
        ++back;
    }
    return back < 4 ? cut : limit;
}

std::string LogExcerpt(const std::string& text, size_t limit) {
    const size_t n = Utf8PrefixLength(text.data(), text.size(), limit);
    std::string excerpt;
    excerpt.reserve(n + 32);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Bytes 0x80 and up pass through unchanged, so multi-byte UTF-8 characters survive; only
        // C0 controls and DEL are escaped.
        if (c >= 0x20 && c != 0x7F) {
            excerpt += static_cast<char>(c);
            continue;
        }
        // One record stays one line, and a reply cannot write lines of its own into the log.
        static const char kHex[] = "0123456789abcdef";
        if (c == '\n') {
            excerpt += "\\n";
        } else if (c == '\r') {
            excerpt += "\\r";
        } else if (c == '\t') {
            excerpt += "\\t";
        } else {
            excerpt += "\\x";
            excerpt += kHex[c >> 4];
            excerpt += kHex[c & 0xF];
        }
    }
    // The suffix gives the full size, so a cut excerpt can be told from a whole one.
    if (n < text.size()) excerpt += " ... [" + std::to_string(text.size()) + " bytes in all]";
    return excerpt;
}
