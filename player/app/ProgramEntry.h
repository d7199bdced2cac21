#pragma once
// Merrowdeck's command line: splitting, mode dispatch and the run loop.
#include <string>
#include <vector>

#include "util/CommandLine.h"

// args[0] is the program path. Returns the process exit code.
int RunMain(const std::vector<std::string>& args);
// "--play": plays one file through the sound card and returns the exit code.
int PlayFile(const std::string& path);
// True when this process already has administrator rights; otherwise relaunches
// itself elevated with the same arguments and returns false.
bool EnsureElevated(const std::vector<std::string>& args);
// The service framework's callbacks: the application object's start (as a service), tick,
// stop, pause and resume; wake ends the tick's wait for work.
bool OnServiceStart();
bool OnServiceTick();
void OnServiceWake();
void OnServiceStop();
void OnServicePause();
void OnServiceResume();
// Ends the operator GUI (and, when asked, other copies of this program) by executable path.
void KillMonitorProcesses(bool alsoOwnCopies);
// Ends the updater by executable path.
void KillUpdaterProcesses();
