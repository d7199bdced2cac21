#pragma once
// Media file names come from the content server and become paths below the media
// folder and URL paths on the server. One check decides whether a name may be used.
#include <cstddef>
#include <string>

constexpr size_t kMaxMediaNameLength = 1024;
constexpr size_t kMaxMediaSegmentLength = 255;

// True for a relative name made of "/"-separated segments, none of them empty, "." or
// "..", without "\", NUL or any other control character, at most kMaxMediaNameLength
// bytes long with segments of at most kMaxMediaSegmentLength bytes.
bool IsSafeMediaName(const std::string& name);

// "/" followed by the name's segments, each percent-encoded (A-Z a-z 0-9 - . _ ~ kept,
// every other byte as %XX in upper-case hex), joined by "/".
std::string MediaNameToUrlPath(const std::string& name);
