#pragma once
#include <string>
#include <vector>

// Runs a program with an argument vector (no shell) and waits for it. Returns its exit
// code, or -1 when it could not be started or did not exit normally. With `timeoutMs` >= 0 a
// child still running after that long is killed (and reaped); `timedOut` then reads true.
int SpawnAndWait(const std::vector<std::string>& argv, int timeoutMs = -1, bool* timedOut = nullptr);
