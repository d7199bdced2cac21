#pragma once
// Text helpers shared by the time parsers, the HTTP and websocket code and the log.
#include <cstddef>
#include <string>
#include <vector>

// Cuts `text` at every occurrence of `delimiter`; the remainder after the last one is the
// last piece ("a,b," gives "a", "b", ""). Empty text gives no pieces; an empty delimiter
// gives the whole text as one piece. Returns the number of pieces.
size_t SplitString(const std::string& text, const std::string& delimiter, std::vector<std::string>& pieces);
// The text after the first `delimiter`; `head` (when given and the delimiter was found) gets
// the text before it. Without the delimiter the whole text is returned and `head` is untouched.
std::string SplitFirst(char delimiter, const std::string& text, std::string* head);
// Removes white space (isspace) at both ends.
std::string TrimSpaces(const std::string& text);
// Copy with every byte lower-cased (C locale).
std::string ToLowerCopy(const std::string& text);
// atoi that never overflows: leading blanks, an optional sign and digits, clamped to int;
// anything else ends the number (so "" and "x" give 0).
int SafeAtoi(const std::string& text);

// The longest start of `text` (its first `n` bytes) no longer than `limit` bytes that ends
// between two UTF-8 characters: a cut never leaves half a character behind.
size_t Utf8PrefixLength(const char* text, size_t n, size_t limit);

// What a log line shows of a text from outside (a server's reply): the text itself when it
// has at most `limit` bytes, else its first `limit` bytes (whole characters) followed by
// " ... [N bytes in all]". Control characters are written as escapes ("\n", "\x01"), so the
// text stays on the line it is logged on.
constexpr size_t kLogExcerptBytes = 1024;
std::string LogExcerpt(const std::string& text, size_t limit = kLogExcerptBytes);
