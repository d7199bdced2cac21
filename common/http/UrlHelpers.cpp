/*
 * Percent-encodes and decodes form text, splits URLs into scheme, host, port and path by plain
 * string searches, and turns HTTP date text into Unix seconds. Date parsing breaks the text into
 * tokens, sorts each token by its first character, and converts the civil date through
 * DaysFromCivil.
 */
#include "http/UrlHelpers.h"

#include <cstdlib>
#include <vector>

#include "time/TimeParse.h"

namespace {
const char kHex[] = "0123456789ABCDEF";

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsDecimal(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Counts years from March, so January and February belong to the previous year and the leap
    // day falls at the year's end.
    y -= m <= 2;
    // Floors the division for negative years: y = -1 gives era -1, not 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Day of the year counted from March 1 (0); January 1 gives (153*10+2)/5 = 306.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Tracing 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, then 4*146097 + 135080 -
    // 719468 = 0.
    return era * 146097 + doe - 719468;
}

}  // namespace

std::string URLEncode(const char* text, size_t length) {
    std::string out;
    out.reserve(length * 3);
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (IsUnreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            // A space becomes '+', as in form bodies; URLDecode turns '+' back into a space.
            out += '+';
        } else {
            out += '%';
            // High nibble first: '/' (0x2F) gives %2F.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string URLEncode(const std::string& text) { return URLEncode(text.data(), text.size()); }

size_t URLEncodeInto(const std::string& text, char* buffer, size_t bufferSize) {
    size_t needed = 0;
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        // Counts exactly as URLEncode emits: one byte for unreserved characters and spaces, three
        // otherwise. For example, "a b/" needs 5.
        needed += (IsUnreserved(c) || c == ' ') ? 1 : 3;
    }
    // The buffer must also hold the terminator (6 bytes for "a b/"). A null or smaller buffer is
    // left untouched, and the needed size is still returned.
    if (buffer && bufferSize > needed) {
        std::string encoded = URLEncode(text);
        encoded.copy(buffer, needed);
        buffer[needed] = '\0';
    }
    return needed;
}

std::string URLDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            // A '%' without two hex digits is kept as literal text rather than guessed at.
            out += c;
        }
    }
    return out;
}

std::string GetURLHost(const std::string& url) {
    size_t sep = url.find("://");
    size_t start = sep == std::string::npos ? 0 : sep + 3;
    size_t slash = url.find('/', start);
    return url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
}

std::string GetURLPath(const std::string& url) {
    size_t dbl = url.find("//");
    if (dbl == std::string::npos) return url;
    size_t slash = url.find('/', dbl + 2);
    return slash == std::string::npos ? std::string("/") : url.substr(slash);
}

bool SplitURL(const std::string& url, std::string& scheme, std::string& host, int& port, std::string& path) {
    size_t sep = url.find("://");
    size_t start = 0;
    std::string sch;
    if (sep != std::string::npos) {
        sch = url.substr(0, sep);
        start = sep + 3;
    }
    size_t slash = url.find('/', start);
    std::string hostPart = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    std::string pth = slash == std::string::npos ? std::string("/") : url.substr(slash);

    std::string h;
    std::string portText;
    bool hasPort = false;
    // A bracketed IPv6 host; a port, if present, must follow the ']' directly after a ':'.
    if (!hostPart.empty() && hostPart[0] == '[') {
        size_t close = hostPart.find(']');
        if (close == std::string::npos) return false;
        h = hostPart.substr(1, close - 1);
        std::string after = hostPart.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        size_t colon = hostPart.find(':');
        if (colon != std::string::npos) {
            // Several ':' without brackets is an IPv6 address we cannot tell from its port.
            if (hostPart.find(':', colon + 1) != std::string::npos) return false;
            hasPort = true;
            portText = hostPart.substr(colon + 1);
        }
        h = hostPart.substr(0, colon);
    }
    if (h.empty()) return false;
    int p = 0;
    if (hasPort) {
        // An empty port text, as in "h:", fails here because IsDecimal rejects empty text.
        if (!IsDecimal(portText)) return false;
        for (char c : portText) {
            p = p * 10 + (c - '0');
            // Checked after each digit, so a long digit string cannot overflow int.
            if (p > 65535) return false;
        }
    }
    // Outputs are written only on success; a URL without a port gives port 0.
    scheme = sch;
    host = h;
    port = p;
    path = pth;
    return true;
}

int FindStringInTable(const std::string& text, const char* const* table, int count) {
    for (int i = 0; i < count; ++i)
        if (table[i] && text == table[i]) return i;
    return -1;
}

int64_t ParseHTTPDate(const std::string& text) {
    static const char* const kDays[] = {"Mon",    "Tue",     "Wed",       "Thu",      "Fri",    "Sat",      "Sun",
                                        "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::vector<std::string> tokens;
    std::string cur;
    for (char c : text) {
        // Commas, spaces and hyphens all separate tokens, so dates joined by '-' split the same
        // way as space-separated ones.
        if (c == ',' || c == ' ' || c == '-') {
            if (!cur.empty()) tokens.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) tokens.push_back(cur);

    int day = -1, month = -1, year = -1;
    int hour = 0, minute = 0, second = 0;
    bool haveTime = false;
    for (const std::string& t : tokens) {
        // Tokens are never empty here. A non-numeric token is a day name (skipped), the first
        // month name, or something else that is ignored, such as a zone name.
        if (!(t[0] >= '0' && t[0] <= '9')) {
            if (FindStringInTable(t, kDays, 14) >= 0) continue;
            int m = FindStringInTable(t, kMonths, 12);
            if (m >= 0 && month < 0) month = m;
            continue;
        }
        struct tm timeOfDay = {};
        // The first token ParseHms accepts becomes the time of day; without one the time stays
        // 00:00:00.
        if (ParseHms(t, timeOfDay)) {
            if (!haveTime) {
                hour = timeOfDay.tm_hour;
                minute = timeOfDay.tm_min;
                second = timeOfDay.tm_sec;
                haveTime = true;
            }
            continue;
        }
        // atol reads the leading digits. The first number below 32 becomes the day and the next
        // number the year, so their order decides which is which.
        long n = std::atol(t.c_str());
        if (n < 32 && day < 0) {
            day = static_cast<int>(n);
        } else if (year < 0) {
            // Two-digit years as cookies use them: 70-99 are 19yy, 0-69 are 20yy.
            if (n >= 1900)
                year = static_cast<int>(n);
            else if (n >= 70 && n < 100)
                year = 1900 + static_cast<int>(n);
            else if (n < 70)
                year = 2000 + static_cast<int>(n);
            else
                year = 1900;
        }
    }
    // Day, month and year are all required; a day of 0 or a missing month returns 0.
    if (day < 1 || month < 0 || year < 0) return 0;
    int64_t result = DaysFromCivil(year, month + 1, day) * 86400 + int64_t(hour) * 3600 + int64_t(minute) * 60 + second;
    // A result of -1 is reported as 0, the same value returned when parsing fails.
    return result == -1 ? 0 : result;
}
