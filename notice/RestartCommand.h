#pragma once
// The program that Brevetta starts when the service is back, as an argument vector: it is
// started directly, never through a shell, so blanks and shell characters in the path need no
// quoting and cannot run anything else.
#include <string>
#include <vector>

struct RestartCommand {
    // Empty when there is nothing to start (no argument and the own folder is unknown).
    std::string program;
    std::vector<std::string> arguments;
};

// `args` is Brevetta's own argument vector, program name first. The program is the first
// argument after the name that is not "--minimized", with one pair of surrounding double quotes removed (callers that
// build a Windows-style command line quote the path), else `moduleDirectory` (with its
// trailing separator) + "Quillane". "--minimized" is passed on when `hidden`.
RestartCommand BuildRestartCommand(const std::vector<std::string>& args, const std::string& moduleDirectory,
                                   bool hidden);
// True when some argument, the program name included, is "--minimized".
bool HasMinimizedArgument(const std::vector<std::string>& args);
