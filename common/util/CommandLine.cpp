/*
 * Splits a command line into words at blanks, tabs and NUL bytes.
 */
#include "util/CommandLine.h"

std::vector<std::string> SplitCommandLine(const std::string& commandLine) {
    std::vector<std::string> words;
    std::string cur;
    for (char c : commandLine) {
        if (c == ' ' || c == '\t' || c == '\0') {
            // Runs of separators produce no empty words.
            if (!cur.empty()) words.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) words.push_back(cur);
    return words;
}
