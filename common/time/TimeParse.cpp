/*
 * Splits schedule and setting texts on ':' or '-', reads each part with SafeAtoi, and scales the
 * parts into milliseconds or into tm fields.
 */
#include "time/TimeParse.h"

#include <climits>
#include <vector>

#include "util/StringUtils.h"

bool ParseHms(const std::string& text, struct tm& out) {
    if (text.find(':') == std::string::npos) return false;
    std::vector<std::string> parts;
    SplitString(text, ":", parts);
    out.tm_hour = SafeAtoi(parts[0]);
    out.tm_min = SafeAtoi(parts[1]);
    if (parts.size() > 2) out.tm_sec = SafeAtoi(parts[2]);
    return true;
}

int64_t ParseMinSecMs(const std::string& text) {
    std::vector<std::string> parts;
    SplitString(text, ":", parts);
    // No ':' means a plain count of minutes: "5" gives 5 * 60000 = 300000.
    if (parts.size() <= 1) return int64_t(SafeAtoi(text)) * 60000;
    // "2:30:250" gives 2 * 60000 + 30 * 1000 + 250 = 150250.
    int64_t ms = int64_t(SafeAtoi(parts[0])) * 60000 + int64_t(SafeAtoi(parts[1])) * 1000;
    if (parts.size() > 2) ms += SafeAtoi(parts[2]);
    return ms;
}

int64_t ParseTimeOfDayMs(const std::string& text) {
    std::string hours;
    // Hours come from before the first ':', and the rest goes to ParseMinSecMs: "1:02:03" gives
    // 3600000 + (2 * 60000 + 3 * 1000) = 3723000.
    std::string rest = SplitFirst(':', text, &hours);
    if (text.find(':') == std::string::npos) return SafeAtoi(text);
    return int64_t(SafeAtoi(hours)) * 3600000 + ParseMinSecMs(rest);
}

void ParseDate(const std::string& text, struct tm& out) {
    // Clearing the whole struct leaves only year, month and day set.
    out = tm();
    int year = 0, month = 0, day = 0;
    if (text.find('-') != std::string::npos) {
        std::vector<std::string> parts;
        SplitString(text, "-", parts);
        year = SafeAtoi(parts[0]);
        month = SafeAtoi(parts[1]);
        if (parts.size() > 2) day = SafeAtoi(parts[2]);
    }
    // Hostile numbers near INT_MIN must not overflow the adjustment.
    out.tm_year = year < INT_MIN + 1900 ? INT_MIN : year - 1900;
    // A month of 0 gives tm_mon -1.
    out.tm_mon = month < INT_MIN + 1 ? INT_MIN : month - 1;
    out.tm_mday = day;
}
