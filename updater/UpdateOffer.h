#pragma once
// The update check's offer as the server sends it: how versions order, and what an offer must
// look like before any of it is used.
#include <string>

// 0 for equal texts; else -1 or 1: part by part as unsigned numbers of any size over the
// shorter length, then the one with more parts is the greater.
int CompareVersions(const std::string& a, const std::string& b);
// The server's offer is used in file names, a command line and a download: a dotted decimal
// version, 32 hex digits, an https URL. False with the reason in `why`.
bool ValidateOffer(const std::string& url, const std::string& hash, const std::string& version, std::string* why);
