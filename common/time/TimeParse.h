#pragma once
// Parsers for the time and date texts of schedules and settings. Every number is read like
// atoi (it stops at its first non-digit; a missing or empty part counts 0), so unparsable
// text gives zeros rather than an error.
#include <cstdint>
#include <ctime>
#include <string>

// "H:M:S" into tm_hour, tm_min, tm_sec; with one ':' only hours and minutes are set.
// False (nothing set) when the text has no ':'.
bool ParseHms(const std::string& text, struct tm& out);
// "H:M", "H:M:S" or "H:M:S:ms" to milliseconds since midnight; a text without ':' is a
// plain number of milliseconds.
int64_t ParseTimeOfDayMs(const std::string& text);
// "M", "M:S" or "M:S:ms" to milliseconds.
int64_t ParseMinSecMs(const std::string& text);
// "Y-M-D" to a broken-down date (year - 1900, month - 1, day; every other field 0). With
// one '-' the day is 0; without '-' year, month and day all read as 0.
void ParseDate(const std::string& text, struct tm& out);
