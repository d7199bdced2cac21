#pragma once
// Ends every other process whose executable is exactly `fullPath`.
#include <string>

// Matches /proc/<pid>/exe (a binary replaced or deleted since the start still matches), skips
// the calling process, and sends SIGKILL (the Windows version ends them with exit code 9).
// Processes that cannot be inspected are skipped. Returns how many were signalled.
int TerminateProcessesByPath(const std::string& fullPath);
// How many other processes run the executable `fullPath` (matched as above).
int CountProcessesByPath(const std::string& fullPath);
