#pragma once
// The argument split shared by both service programs.
#include <string>
#include <vector>

// Splits at blanks and tabs only; quotes have no meaning.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);
