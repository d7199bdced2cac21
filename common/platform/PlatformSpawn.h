#pragma once
#include <string>
#include <vector>

// Runs a program with an argument vector (no shell) and waits for it. Returns its exit
// code, or -1 when it could not be started or did not exit normally.
int SpawnAndWait(const std::vector<std::string>& argv);
