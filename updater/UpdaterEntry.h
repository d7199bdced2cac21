#pragma once
// The updater's command line: mode choice, the management modes, and the service and console runs.
#include <string>
#include <vector>

// Added by a copy that relaunched itself for administrator rights, so that the elevated copy
// never relaunches again when the elevation did not make it an administrator.
extern const char* const kElevatedMarker;

// The mode named by the last "--mode"/"-mode" with an argument after it; "service" otherwise.
std::string ParseUpdaterMode(const std::vector<std::string>& args);
// args[0] is the program path. Returns the process exit code.
int UpdaterMain(const std::vector<std::string>& args);
