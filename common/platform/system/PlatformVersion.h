#pragma once
#include <string>

// The program version, four dotted numbers, compiled in from the build's project version.
inline std::string GetFileVersionString() { return MD_VERSION_TEXT; }
