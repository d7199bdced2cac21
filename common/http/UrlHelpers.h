#pragma once
// Form encoding, URL splitting and the cookie-expiry date format.
#include <cstddef>
#include <cstdint>
#include <string>

// Keeps A-Z a-z 0-9 - . _ ~, turns a space into '+', every other byte into %XX (upper case).
std::string URLEncode(const std::string& text);
std::string URLEncode(const char* text, size_t length);
// Writes the encoded text and a terminating NUL into buffer when bufferSize is large enough;
// returns the encoded length (without the NUL) either way, so a first call with size 0 measures.
size_t URLEncodeInto(const std::string& text, char* buffer, size_t bufferSize);
// '+' becomes a space, %XX (either case) one byte; a '%' not followed by two hex digits stays as is.
std::string URLDecode(const std::string& text);

// The text after "://" (from the start when there is none) up to the next '/'.
std::string GetURLHost(const std::string& url);
// Without "//" the whole text; otherwise from the first '/' after the host, or "/".
std::string GetURLPath(const std::string& url);
// scheme://host[:port]/path; port 0 when absent, path "/" when absent. A bracketed IPv6 host
// comes back without its brackets. False for an empty host, a port that is not a number in
// 0..65535, an unclosed bracket or an unbracketed host with several ':'.
bool SplitURL(const std::string& url, std::string& scheme, std::string& host, int& port, std::string& path);

// Index of the first entry equal to text (case-sensitive), -1 when none.
int FindStringInTable(const std::string& text, const char* const* table, int count);

// Cookie and HTTP dates ("Sun, 06 Nov 1994 08:49:37 GMT", "Wed, 09-Jun-2021 10:18:14 GMT",
// the asctime form) to Unix seconds (UTC); 0 when day, month or year cannot be read.
int64_t ParseHTTPDate(const std::string& text);
