#pragma once
#include <string>
#include <vector>

// Runs a program with an argument vector (no shell) and waits for it. Returns its exit
// code, or -1 when it could not be started or did not exit normally. With `timeoutMs` >= 0 a
// child still running after that long is killed (and reaped); `timedOut` then reads true.
int SpawnAndWait(const std::vector<std::string>& argv, int timeoutMs = -1, bool* timedOut = nullptr);

// Starts a program with an argument vector (no shell) and does not wait for it. The program
// is not our child (it is handed to the system's reaper), so no zombie is left behind when it
// ends and nothing needs to watch it. Returns its process id, or 0 when it could not be
// started (then `*error`, when given, holds the errno-style reason).
int SpawnDetached(const std::vector<std::string>& argv, int* error = nullptr);
