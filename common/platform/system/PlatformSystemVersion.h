#pragma once
#include <string>

// The operating system's version in the shape the server was given on Windows
// ("win" major.minor.build platform): here "linux" + kernel major.minor.patch + " 0".
std::string GetSystemVersion();
